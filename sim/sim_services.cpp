// Platform services of the simulated card: the FPGA behind hwsvc_call, event
// history and debug trace, message transport, card record, SPROM and
// card-type answers. Records go to files of the state directory.
#include "sim_services.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform_services.h"
#include "sim_board.h"
#include "fpga_regs.h"
#include "spi_regs.h"

namespace sim {

namespace {

// The info handed out points into bytes, so an entry must stay where it is once info.data is set.
// The deque holding the entries keeps them in place as more are added at the end.
struct SentMessage {
    bios_sim_ipcx_msg_t info;
    std::vector<uint8_t> bytes;
};

struct Reply {
    bool has_payload;
    std::vector<uint8_t> payload;
};

// State of this process alone, next to the record files in the state directory. Nothing here takes
// a lock.
struct Records {
    std::vector<uint32_t> fpga_writes;
    std::deque<SentMessage> sent;
    bios_sim_ipcx_listener_t listener = nullptr;
    void *listener_ctx = nullptr;
    // 0 gives a reply with reply_payload, 2 makes ipcx_recv fail with EIO, and other values give a
    // reply without a payload.
    int reply_mode = 0;
    std::vector<uint8_t> reply_payload{0};
    // Starts at 1 because ipcx_recv rejects token 0.
    uint32_t next_token = 1;
    uint32_t sprom_calls = 0;
    // Owns each received reply, keyed by the address of the caller's message area, until ipcx_drop
    // is called with that address.
    std::map<void *, std::unique_ptr<Reply>> live_replies;
};

Records &records() {
    static Records r;
    return r;
}

// Two lowercase digits a byte, high half first: 0x3a becomes "3a".
std::string hex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// One record line per entry: newlines inside a text are shown as "\n".
std::string one_line(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        // A newline that ends the text is dropped, so "a\nb\n" becomes a\nb on one line. Looking
        // at p[1] stays within the string, since at worst it is the terminator.
        if (*p == '\n')
            out += p[1] == '\0' ? "" : "\\n";
        else
            out += *p;
    }
    return out;
}

bool fails(FaultKind kind) { return Card::existing().faults().fire(kind).has_value(); }

// Result of a transport call under a "busy" fault: a failure other than -1,
// which leaves errno alone.
constexpr int kTransportBusy = 16;

} // namespace

// Also removes the listener, restarts the tokens at 1 and frees the live replies, so payload
// pointers taken earlier end here. The record files are left alone.
void reset_service_records() {
    Records &r = records();
    r = Records{};
}

const std::vector<uint32_t> &fpga_writes() { return records().fpga_writes; }

size_t ipcx_count() { return records().sent.size(); }

// The copy in `out` is shallow: its data pointer still refers to the stored message and holds
// until the records are reset.
bool ipcx_get(size_t index, bios_sim_ipcx_msg_t &out) {
    if (index >= records().sent.size())
        return false;
    out = records().sent[index].info;
    return true;
}

void ipcx_listen(bios_sim_ipcx_listener_t fn, void *ctx) {
    records().listener = fn;
    records().listener_ctx = ctx;
}

void ipcx_reply(int mode, const void *payload, uint32_t len) {
    records().reply_mode = mode;
    const auto *p = static_cast<const uint8_t *>(payload);
    // A null payload gives an empty one whatever `len` says.
    records().reply_payload.assign(p, p + (p != nullptr ? len : 0));
}

} // namespace sim

using sim::Card;
using sim::records;

extern "C" {

char evlog_dbg_modname[32] = "biosflash";

int hwsvc_call(uint32_t cmd, fpga_reg_req_t *req) noexcept {
    Card &card = Card::get();
    if (!card.ready()) {
        // A card whose state is damaged has no FPGA to reach.
        std::fprintf(stderr, "%s\n", card.error().c_str());
        errno = EIO;
        return -1;
    }
    // One register is reachable, and a request with its reserved field set is refused before any
    // fault rule is asked.
    if (req == nullptr || req->offset != fpga::FPGA_BIOS_REG || req->reserved != 0) {
        errno = EINVAL;
        return -1;
    }
    if (cmd == FPGA_REG_READ) {
        if (sim::fails(sim::FaultKind::FpgaRead)) {
            errno = EIO;
            return -1;
        }
        req->value = card.hw().fpga_reg;
        return 0;
    }
    if (cmd == FPGA_REG_WRITE) {
        // Asked before the register changes, so a failed write leaves the register, the list of
        // writes and the log as they were.
        if (sim::fails(sim::FaultKind::FpgaWrite)) {
            errno = EIO;
            return -1;
        }
        card.hw().fpga_reg = req->value;
        records().fpga_writes.push_back(req->value);
        char line[32];
        std::snprintf(line, sizeof line, "write 0x%08x", req->value);
        card.record(sim::files::kFpgaLog, line);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// Returns 0 when the history is on and 1 when it is off, the reverse of evlog_chk_int.
int evlog_hist_event_subtype_check(uint32_t event_id, int level) noexcept {
    char line[48];
    std::snprintf(line, sizeof line, "subtype_check %06x %d", event_id, level);
    Card::existing().record(sim::files::kEvlogChecks, line);
    return Card::existing().config().evlog_history ? 0 : 1;
}

// The record is a 32-bit level followed directly by text. The text must end in a NUL, because
// `len` is logged but does not bound the reading.
int evlog_hist_event(uint32_t event_id, uint32_t len, const void *record) noexcept {
    uint32_t level = 0;
    std::memcpy(&level, record, sizeof level);
    const char *text = static_cast<const char *>(record) + sizeof level;
    char head[48];
    std::snprintf(head, sizeof head, "%06x %u %u ", event_id, level, len);
    Card::existing().record(sim::files::kEvlog, head + sim::one_line(text));
    return 0;
}

int evlog_chk_int(int level, int a, int b, int c) noexcept {
    char line[64];
    std::snprintf(line, sizeof line, "chk_int %d %d %d %d", level, a, b, c);
    Card::existing().record(sim::files::kEvlogChecks, line);
    return Card::existing().config().evlog_debug ? 1 : 0;
}

int dbgout(int, const char *modname, int, const char *fmt, ...) noexcept {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut off here, before newlines are replaced.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    Card::existing().record(sim::files::kDbgout, std::string(modname) + " " + sim::one_line(text));
    return 0;
}

int ipcx_send(uint32_t handle, ipcx_addr_t dest, uint32_t opcode, const void *payload,
              uint32_t len, ipcx_rr_token_t *rr_token, int, const ipcx_send_desc_t *desc) noexcept {
    Card &card = Card::existing();
    const std::optional<sim::FaultEffect> fault = card.faults().fire(sim::FaultKind::IpcxSend);
    if (fault == sim::FaultEffect::Busy)
        return sim::kTransportBusy;
    if (fault) {
        errno = EIO;
        return -1;
    }
    sim::SentMessage msg;
    // A payload takes precedence over a descriptor. Without one, the segments are joined in order:
    // lengths 4 and 8 make a 12-byte message, whatever `len` was passed.
    if (payload != nullptr) {
        const auto *p = static_cast<const uint8_t *>(payload);
        msg.bytes.assign(p, p + len);
    } else if (desc != nullptr) {
        for (uint32_t i = 0; i < desc->nsegs; ++i) {
            const auto *p = static_cast<const uint8_t *>(desc->segs[i].base);
            msg.bytes.insert(msg.bytes.end(), p, p + desc->segs[i].len);
        }
    }
    records().sent.push_back(std::move(msg));
    // Filled in after the message has reached its place in the deque, so that info.data points at
    // the stored bytes.
    sim::SentMessage &stored = records().sent.back();
    stored.info = bios_sim_ipcx_msg_t{};
    stored.info.handle = handle;
    stored.info.node = dest.node;
    stored.info.service = dest.service;
    stored.info.opcode = opcode;
    stored.info.len = static_cast<uint32_t>(stored.bytes.size());
    stored.info.data = stored.bytes.data();
    stored.info.payload_given = payload != nullptr;
    stored.info.len_arg = len;
    stored.info.desc_given = desc != nullptr;
    if (desc != nullptr) {
        stored.info.desc_version = desc->version;
        stored.info.desc_nsegs = desc->nsegs;
        stored.info.desc_option = desc->option;
        // At most two segment lengths are kept, though desc_nsegs holds the full count and the
        // bytes come from every segment.
        for (uint32_t i = 0; i < desc->nsegs && i < 2; ++i)
            stored.info.desc_seg_len[i] = desc->segs[i].len;
    }
    if (rr_token != nullptr)
        rr_token->words[0] = records().next_token++;

    char head[96];
    std::snprintf(head, sizeof head, "send handle=%u dest=0x%08x:%u opcode=0x%x len=%u data=",
                  handle, dest.node, dest.service, opcode, stored.info.len);
    card.record(sim::files::kIpcxLog, head + sim::hex(stored.bytes.data(), stored.bytes.size()));
    // Called last, before the send returns, so the listener already finds the message counted and
    // logged.
    if (records().listener != nullptr)
        records().listener(&stored.info, records().listener_ctx);
    return 0;
}

uint32_t ipcx_rr_token_get(const ipcx_rr_token_t *rr_token) noexcept { return rr_token->words[0]; }

int ipcx_recv(uint32_t, ipcx_msg_t *msg, const ipcx_recv_desc_t *desc) noexcept {
    const std::optional<sim::FaultEffect> fault =
        Card::existing().faults().fire(sim::FaultKind::IpcxRecv);
    if (fault == sim::FaultEffect::Busy)
        return sim::kTransportBusy;
    // Tokens handed out so far are accepted: after two of them next_token is 3, so 1 and 2 pass
    // and 3 fails. Receiving does not use a token up.
    if (fault || records().reply_mode == 2 || desc == nullptr ||
        desc->token == 0 || desc->token >= records().next_token) {
        errno = EIO;
        return -1;
    }
    // The reply copies the mode and payload of this moment; a later ipcx_reply does not alter it.
    auto reply = std::make_unique<sim::Reply>(
        sim::Reply{records().reply_mode == 0, records().reply_payload});
    msg->impl = reply.get();
    // Moving the pointer leaves the reply at the address stored in msg->impl. Receiving into the
    // same area again frees the reply it held before.
    records().live_replies[msg] = std::move(reply);
    Card::existing().record(sim::files::kIpcxLog, "recv token=" + std::to_string(desc->token));
    return 0;
}

// The pointer belongs to the reply and ends with it, at ipcx_drop or a reset.
const void *ipcx_payload_get(const ipcx_msg_t *msg) noexcept {
    auto *reply = static_cast<const sim::Reply *>(msg->impl);
    return reply != nullptr && reply->has_payload ? reply->payload.data() : nullptr;
}

void ipcx_drop(uint32_t, void *msg_or_token) noexcept {
    // A message area that received a reply releases the reply; anything else
    // is a request token.
    auto &live = records().live_replies;
    auto it = live.find(msg_or_token);
    if (it != live.end()) {
        // Frees the reply but leaves msg->impl as it was, so the message must not be asked for its
        // payload after this.
        live.erase(it);
        Card::existing().record(sim::files::kIpcxLog, "drop message");
        return;
    }
    Card::existing().record(sim::files::kIpcxLog, "drop token");
}

int inv_read_card_record(inv_card_record_t *rec) noexcept {
    Card &card = Card::existing();
    if (sim::fails(sim::FaultKind::CardRecord))
        return -1;
    rec->slot = 1;
    rec->card_id = card.config().card_id;
    rec->revision = 0;
    return 0;
}

int inv_get_sprom(uint32_t, int, int, int, void *buf, uint32_t size) noexcept {
    Card &card = Card::existing();
    // A call failed by a fault rule is not counted, as the count stands behind the ||. With
    // sprom_fail_tries at 2, the first two counted calls fail and the third succeeds.
    if (sim::fails(sim::FaultKind::Sprom) || records().sprom_calls++ < card.config().sprom_fail_tries)
        return -1;
    constexpr uint32_t kPidOffset = 34;
    std::memset(buf, 0, size);
    // Keeps the subtraction below from wrapping. A size of 40 leaves room for 5 characters (40 -
    // 34 - 1), and the zero fill supplies the terminator.
    if (size > kPidOffset) {
        const std::string &pid = card.config().sprom_pid;
        std::memcpy(static_cast<char *>(buf) + kPidOffset, pid.data(),
                    std::min<size_t>(pid.size(), size - kPidOffset - 1));
    }
    return 0;
}

int cardutil_is_card_wbox(void) noexcept { return Card::existing().config().wbox ? 1 : 0; }

int cardutil_is_card_wbox_wedge(void) noexcept {
    return Card::existing().config().wbox_wedge ? 1 : 0;
}

} // extern "C"
