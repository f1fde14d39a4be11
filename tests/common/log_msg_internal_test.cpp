// System-log message: the header and text that reach the transport, the
// argument checks, and the reply handling, through the simulated transport.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <vector>

#include "lib_bios_intf.h"
#include "sim_card.h"

namespace {

constexpr uint32_t kHandle = 77;

// The arguments of one call, preset to those of the daemon's report of an
// image file whose status cannot be taken.
struct LogMsg {
    uint16_t field_a = 129;
    uint16_t field_b = 115;
    uint16_t field_c = 1024;
    uint8_t flag_d = 0;
    uint32_t tag = 0;
    // Counts the terminating NUL when set by the constructor. A test may set it lower to send the
    // text without it.
    uint16_t text_len;
    uint8_t field_f = 8;
    // Not owned: the text must stay alive until send() has returned.
    const void *text;
    uint32_t node = 0xFE000000u;
    // Null means that no reply is awaited. Otherwise it points to the one byte that receives the
    // reply.
    uint8_t *reply = nullptr;
    uint8_t flag_g = 0;
    uint32_t msg_code = 1151;

    explicit LogMsg(const char *t)
        : text_len(static_cast<uint16_t>(std::strlen(t) + 1)), text(t) {}

    // Passes the fields as they stand at the time of the call, so one object can be changed and
    // sent again.
    int send() const {
        return lib_bios_send_log_msg(kHandle, field_a, field_b, field_c, flag_d, tag, text_len,
                                     field_f, text, node, reply, flag_g, msg_code);
    }
};

// Copies the bytes of the message at `index`, counted from 0 in the order of sending. A failed
// lookup is reported as a test failure but does not stop the caller.
std::vector<uint8_t> sent_bytes(size_t index) {
    bios_sim_ipcx_msg_t msg{};
    EXPECT_EQ(bios_sim_ipcx_get(index, &msg), 0);
    return std::vector<uint8_t>(msg.data, msg.data + msg.len);
}

// Reads four bytes, highest first: 01 02 03 04 gives 0x01020304. The caller must make sure that
// off + 3 lies inside the vector.
uint32_t be32(const std::vector<uint8_t> &b, size_t off) {
    return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
           b[off + 3];
}

// The transport calls in order, each as its first word ("send", "recv", "drop ...").
std::vector<std::string> transport_calls() {
    std::vector<char> log(1 << 20);
    bios_sim_record("ipcx.log", log.data(), log.size());
    std::vector<std::string> calls;
    for (const std::string &line : split_lines(log.data())) {
        std::string first = line.substr(0, line.find(' '));
        // The drop lines are kept whole because their second word tells a dropped message from a
        // dropped token. On a line without a space, find() gives npos and `first` is the whole
        // line.
        calls.push_back(first == "drop" ? line : first);
    }
    return calls;
}

class LogMsgTest : public SimCardTest {};

TEST_F(LogMsgTest, DaemonReportCarriesHeaderAndTextToTheLogService) {
    const char text[] = "BIOSD:program_bios_flash:42 stat failed";
    LogMsg m(text);
    // The two clock readings enclose the call, so the time in the header can be checked without
    // knowing it exactly.
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    EXPECT_EQ(m.send(), 0);
    gettimeofday(&after, nullptr);

    ASSERT_EQ(bios_sim_ipcx_count(), 1u);
    bios_sim_ipcx_msg_t msg{};
    ASSERT_EQ(bios_sim_ipcx_get(0, &msg), 0);
    EXPECT_EQ(msg.handle, kHandle);
    EXPECT_EQ(msg.node, 0xFE000000u);
    EXPECT_EQ(msg.service, 1016u);
    EXPECT_EQ(msg.opcode, 1151u);
    // The header takes 24 bytes. The text has 39 characters and its NUL, so the message is 64
    // bytes long.
    ASSERT_EQ(msg.len, 24u + sizeof text);

    std::vector<uint8_t> b = sent_bytes(0);
    // Numbers go highest byte first: field_a 129 is 00 81, field_c 1024 is 04 00, then the text
    // length in two bytes, field_f and flag_d.
    const std::vector<uint8_t> first8 = {0x00, 0x81, 0x04, 0x00, 0x00, sizeof text, 0x08, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), first8);
    EXPECT_GE(be32(b, 8), static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(be32(b, 8), static_cast<uint32_t>(after.tv_sec));
    // The second half of the time is a count of microseconds, which stays below one million.
    EXPECT_LT(be32(b, 12), 1000000u);
    // field_b 115 is 00 73. The next two bytes are the reply mode and a zero, and the last four
    // are the tag.
    const std::vector<uint8_t> bytes16 = {0x00, 0x73, 0x00, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 24), bytes16);
    EXPECT_EQ(std::string(b.begin() + 24, b.end()), std::string(text, sizeof text));
    // With no reply pointer the call ends after the send: nothing is received and nothing is
    // dropped.
    EXPECT_EQ(transport_calls(), std::vector<std::string>{"send"});
}

TEST_F(LogMsgTest, EveryParameterLandsInItsHeaderField) {
    const char text[] = "abc";
    LogMsg m(text);
    // 2630 here and 119 below are the highest values that the argument checks accept. Each field
    // gets a value of its own, so two swapped fields would show in the bytes.
    m.field_a = 2630;
    m.field_b = 119;
    m.field_c = 0xBEEF;
    m.flag_d = 1;
    m.tag = 0x01020304;
    m.text_len = 3; // without the NUL: the text is sent as counted
    m.field_f = 0xFE;
    EXPECT_EQ(m.send(), 0);
    std::vector<uint8_t> b = sent_bytes(0);
    ASSERT_EQ(b.size(), 27u);
    const std::vector<uint8_t> first8 = {0x0A, 0x46, 0xBE, 0xEF, 0x00, 0x03, 0xFE, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), first8);
    const std::vector<uint8_t> last8 = {0x00, 0x77, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 24), last8);
    EXPECT_EQ(std::string(b.begin() + 24, b.end()), "abc");
}

struct ArgCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. That is why
    // long_text is static.
    void (*change)(LogMsg &);
    int expected;
};

TEST_F(LogMsgTest, ArgumentChecksDecideInTheirOrder) {
    static const std::string long_text(16361, 'x');
    const ArgCase cases[] = {
        {"field_a 0", [](LogMsg &m) { m.field_a = 0; }, -EINVAL},
        {"field_a 1", [](LogMsg &m) { m.field_a = 1; }, 0},
        {"field_a 2630", [](LogMsg &m) { m.field_a = 2630; }, 0},
        {"field_a 2631", [](LogMsg &m) { m.field_a = 2631; }, -EINVAL},
        {"field_c 1023", [](LogMsg &m) { m.field_c = 1023; }, -EINVAL},
        {"field_c 1024", [](LogMsg &m) { m.field_c = 1024; }, 0},
        {"field_b 0", [](LogMsg &m) { m.field_b = 0; }, -EBADF},
        {"field_b 119", [](LogMsg &m) { m.field_b = 119; }, 0},
        {"field_b 120", [](LogMsg &m) { m.field_b = 120; }, -EBADF},
        {"text null", [](LogMsg &m) { m.text = nullptr; }, -EFAULT},
        {"text_len 0", [](LogMsg &m) { m.text_len = 0; }, -EINVAL},
        {"text_len 16360",
         [](LogMsg &m) {
             m.text = long_text.data();
             // The longest text accepted: with the 24 header bytes it makes 16384 bytes. One byte
             // more is refused.
             m.text_len = 16360;
         },
         0},
        {"text_len 16361",
         [](LogMsg &m) {
             m.text = long_text.data();
             m.text_len = 16361;
         },
         -EINVAL},
        {"field_f 7", [](LogMsg &m) { m.field_f = 7; }, -EINVAL},
        {"field_f 8", [](LogMsg &m) { m.field_f = 8; }, 0},
        {"flag_d 1", [](LogMsg &m) { m.flag_d = 1; }, 0},
        {"flag_d 2", [](LogMsg &m) { m.flag_d = 2; }, -EINVAL},
        {"field_a 0 and text null",
         [](LogMsg &m) {
             // The cases from here on break two rules at once, and the error returned shows which
             // check comes first. Here -EINVAL rather than -EFAULT puts field_a before the text
             // pointer.
             m.field_a = 0;
             m.text = nullptr;
         },
         -EINVAL},
        {"field_c 1023 and field_b 0",
         [](LogMsg &m) {
             // -EINVAL rather than -EBADF: field_c is checked before field_b.
             m.field_c = 1023;
             m.field_b = 0;
         },
         -EINVAL},
        {"field_b 120 and text null",
         [](LogMsg &m) {
             // -EBADF rather than -EFAULT: field_b is checked before the text pointer.
             m.field_b = 120;
             m.text = nullptr;
         },
         -EBADF},
        {"text null and text_len 0",
         [](LogMsg &m) {
             // -EFAULT rather than -EINVAL: the pointer is checked before the length.
             m.text = nullptr;
             m.text_len = 0;
         },
         -EFAULT},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Messages add up over the cases, so each case looks at the difference: one more after
        // success, none after a refused argument.
        size_t sent_before = bios_sim_ipcx_count();
        LogMsg m("checked");
        c.change(m);
        EXPECT_EQ(m.send(), c.expected);
        EXPECT_EQ(bios_sim_ipcx_count() - sent_before, c.expected == 0 ? 1u : 0u);
    }
}

struct ModeCase {
    bool reply_awaited;
    uint8_t flag_g;
    uint8_t mode;
};

TEST_F(LogMsgTest, ReplyModeCombinesTheAwaitedReplyWithFlagG) {
    // The mode is not a plain sum of two bits: flag_g turns 0 into 3 without an awaited reply, but
    // 1 into 2 with one.
    const ModeCase cases[] = {{false, 0, 0}, {true, 0, 1}, {true, 1, 2}, {false, 1, 3}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ModeCase &c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        uint8_t reply = 0xEE;
        LogMsg m("mode");
        m.flag_g = c.flag_g;
        m.reply = c.reply_awaited ? &reply : nullptr;
        EXPECT_EQ(m.send(), 0);
        // Each case sends exactly one message, so the case number is also the message index.
        EXPECT_EQ(sent_bytes(i)[18], c.mode);
        EXPECT_EQ(sent_bytes(i)[19], 0);
    }
}

TEST_F(LogMsgTest, ReplyFirstByteIsHandedBack) {
    const uint8_t payload[] = {0x5A, 0x11, 0x22};
    bios_sim_ipcx_reply(0, payload, sizeof payload);
    uint8_t reply = 0;
    LogMsg m("ask");
    m.reply = &reply;
    EXPECT_EQ(m.send(), 0);
    // Only the first of the three payload bytes reaches the caller. The received message is
    // dropped before the token of the request.
    EXPECT_EQ(reply, 0x5A);
    EXPECT_EQ(transport_calls(),
              (std::vector<std::string>{"send", "recv", "drop message", "drop token"}));
}

TEST_F(LogMsgTest, ReplyWithoutPayloadGivesMinusOne) {
    bios_sim_ipcx_reply(1, nullptr, 0);
    // A value other than 0, so that the 0 expected afterwards proves that the call itself cleared
    // the byte.
    uint8_t reply = 0xEE;
    LogMsg m("ask");
    m.reply = &reply;
    EXPECT_EQ(m.send(), -1);
    EXPECT_EQ(reply, 0);
    // The empty reply is an error for the caller, yet the message and the token are still dropped,
    // just as after a good reply.
    EXPECT_EQ(transport_calls(),
              (std::vector<std::string>{"send", "recv", "drop message", "drop token"}));
}

struct TransportFailure {
    const char *rule;
    int expected;
    // A failed send leaves no entry at all. After a failed receive there is no message to drop,
    // only the token that the send produced.
    std::vector<std::string> calls; // the transport calls made, in order
};

TEST_F(LogMsgTest, TransportFailuresAreReturnedAndTheRequestDropped) {
    const TransportFailure cases[] = {
        // -1 is returned as minus errno, any other value unchanged.
        {"ipcx_send fail", -EIO, {}},
        {"ipcx_send busy", 16, {}},
        {"ipcx_recv fail", -EIO, {"send", "drop token"}},
        {"ipcx_recv busy", 16, {"send", "drop token"}},
    };
    for (const TransportFailure &c : cases) {
        SCOPED_TRACE(c.rule);
        // Clears the previous case's fault and call log; otherwise the comparison of the calls
        // would see older entries.
        ASSERT_EQ(bios_sim_reset(), 0);
        ASSERT_EQ(bios_sim_fault_set(c.rule), 0);
        uint8_t reply = 0xEE;
        LogMsg m("ask");
        m.reply = &reply;
        EXPECT_EQ(m.send(), c.expected);
        EXPECT_EQ(reply, 0);
        EXPECT_EQ(transport_calls(), c.calls);
    }
}

TEST_F(LogMsgTest, HeaderAndTextGoAsTwoSegmentsOfTheSendDescriptor) {
    const char text[] = "two segments";
    LogMsg m(text);
    ASSERT_EQ(m.send(), 0);
    bios_sim_ipcx_msg_t msg{};
    ASSERT_EQ(bios_sim_ipcx_get(0, &msg), 0);
    // No payload pointer is passed, yet the length argument still gives the total of both
    // segments: 24 + 13 = 37.
    EXPECT_EQ(msg.payload_given, 0);
    EXPECT_EQ(msg.len_arg, 24u + sizeof text);
    ASSERT_EQ(msg.desc_given, 1);
    EXPECT_EQ(msg.desc_version, 1u);
    EXPECT_EQ(msg.desc_nsegs, 2u);
    EXPECT_EQ(msg.desc_seg_len[0], 24u);
    EXPECT_EQ(msg.desc_seg_len[1], sizeof text);
    EXPECT_EQ(msg.desc_option, 1u);
}

TEST_F(LogMsgTest, NothingIsLogged) {
    // With this variable set, a log statement would also write to the event history, so both
    // outputs are watched.
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    StdoutCapture capture;
    LogMsg m("quiet");
    // A refused call comes first and a successful one second, so silence is checked on both paths.
    m.field_b = 0;
    EXPECT_EQ(m.send(), -EBADF);
    m.field_b = 115;
    EXPECT_EQ(m.send(), 0);
    EXPECT_EQ(capture.text(), "");
    char history[256];
    EXPECT_EQ(bios_sim_record("evlog", history, sizeof history), 0u);
}

} // namespace
