// System-log message: a text behind a fixed header, sent over the message
// transport to the platform's log service, optionally awaiting its reply.
#include <cerrno>
#include <sys/time.h>

#include "lib_bios_intf.h"
#include "platform_services.h"

namespace {

constexpr uint32_t kLogService = 1016;
constexpr uint32_t kHeaderLen = 24;

// The limits are inclusive: check_args accepts 2630 for field_a, 119 for field_b and 16360 for the
// text length.
constexpr uint16_t kFieldAMax = 2630;
constexpr uint16_t kFieldCMin = 1024;
constexpr uint16_t kFieldBMax = 119;
constexpr uint16_t kTextLenMax = 16360;
constexpr uint8_t kFieldFMin = 8;

// Header offsets; multi-byte fields in network byte order.
constexpr uint32_t kOffFieldA = 0;
constexpr uint32_t kOffFieldC = 2;
constexpr uint32_t kOffTextLen = 4;
constexpr uint32_t kOffFieldF = 6;
constexpr uint32_t kOffFlagD = 7;
constexpr uint32_t kOffSeconds = 8;
constexpr uint32_t kOffMicros = 12;
constexpr uint32_t kOffFieldB = 16;
constexpr uint32_t kOffReplyMode = 18;
constexpr uint32_t kOffTag = 20;

// Writes byte by byte, high byte first, so neither the host's byte order nor the alignment of `p`
// matters: 1016 (0x03F8) becomes 03 F8.
void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

// 0 no reply awaited, 1 reply awaited, 2 reply awaited with flag_g,
// 3 flag_g without a reply.
uint8_t reply_mode(bool reply_awaited, uint8_t flag_g) {
    // Only the exact value 1 sets the flag; any other value counts as 0 and is not rejected, since
    // check_args never sees flag_g.
    bool g = flag_g == 1;
    if (reply_awaited)
        return g ? 2 : 1;
    return g ? 3 : 0;
}

// The first failing check decides the result, so the order matters when several arguments are bad.
// A field_b out of range gives -EBADF and a null text -EFAULT; the other failures give -EINVAL.
int check_args(uint16_t field_a, uint16_t field_b, uint16_t field_c, uint8_t flag_d,
               uint16_t text_len, uint8_t field_f, const void *text) {
    if (field_a == 0 || field_a > kFieldAMax)
        return -EINVAL;
    if (field_c < kFieldCMin)
        return -EINVAL;
    if (field_b == 0 || field_b > kFieldBMax)
        return -EBADF;
    if (text == nullptr)
        return -EFAULT;
    if (text_len == 0 || text_len > kTextLenMax)
        return -EINVAL;
    if (field_f < kFieldFMin)
        return -EINVAL;
    if (flag_d > 1)
        return -EINVAL;
    return 0;
}

// A transport result as this operation reports it: minus errno for -1.
int transport_failure(int rc, int err) { return rc == -1 ? -err : rc; }

} // namespace

int lib_bios_send_log_msg(uint32_t handle, uint16_t field_a, uint16_t field_b, uint16_t field_c,
                          uint8_t flag_d, uint32_t tag, uint16_t text_len, uint8_t field_f,
                          const void *text, uint32_t node, uint8_t *reply, uint8_t flag_g,
                          uint32_t msg_code) noexcept {
    // Runs before `*reply` is written, so a refused call leaves the caller's byte as it was.
    int rc = check_args(field_a, field_b, field_c, flag_d, text_len, field_f, text);
    if (rc != 0)
        return rc;

    timeval now{};
    if (gettimeofday(&now, nullptr) != 0)
        return -errno;

    ipcx_rr_token_t token{};
    ipcx_rr_token_t *token_area = nullptr;
    // Clearing the byte first means that a failed send or receive leaves 0 there, not an old
    // value. The token is handed to the send only when a reply is wanted.
    if (reply != nullptr) {
        *reply = 0;
        token_area = &token;
    }

    // Zeroed because byte 19, between the reply mode at 18 and the tag at 20, is never set below.
    uint8_t header[kHeaderLen] = {};
    put_be16(header + kOffFieldA, field_a);
    put_be16(header + kOffFieldC, field_c);
    put_be16(header + kOffTextLen, text_len);
    header[kOffFieldF] = field_f;
    header[kOffFlagD] = flag_d;
    put_be32(header + kOffSeconds, static_cast<uint32_t>(now.tv_sec));
    put_be32(header + kOffMicros, static_cast<uint32_t>(now.tv_usec));
    put_be16(header + kOffFieldB, field_b);
    header[kOffReplyMode] = reply_mode(reply != nullptr, flag_g);
    put_be32(header + kOffTag, tag);

    // Header and text go as two segments, so the text needs no joining buffer. Their lengths must
    // add up to the total given to ipcx_send, at most 24 + 16360 = 16384 bytes.
    const ipcx_seg_t segs[2] = {{header, kHeaderLen}, {text, text_len}};
    ipcx_send_desc_t desc{};
    desc.version = 1;
    desc.segs = segs;
    desc.nsegs = 2;
    desc.option = 1;

    rc = ipcx_send(handle, ipcx_addr_t{node, kLogService}, msg_code, nullptr,
                   kHeaderLen + text_len, token_area, 0, &desc);
    if (rc != 0)
        return transport_failure(rc, errno);
    if (reply == nullptr)
        return 0;

    ipcx_recv_desc_t recv_desc{};
    recv_desc.version = 1;
    recv_desc.match = 1;
    recv_desc.token = ipcx_rr_token_get(&token);
    ipcx_msg_t msg{};
    rc = ipcx_recv(handle, &msg, &recv_desc);
    if (rc != 0) {
        // Saved before the token is dropped, as that call may change errno.
        int err = errno;
        ipcx_drop(handle, &token);
        return transport_failure(rc, err);
    }

    // The payload is reached through `msg`, so its first byte is copied out before the message is
    // dropped.
    const auto *payload = static_cast<const uint8_t *>(ipcx_payload_get(&msg));
    bool has_payload = payload != nullptr;
    if (has_payload)
        *reply = payload[0];
    ipcx_drop(handle, &msg);
    ipcx_drop(handle, &token);
    // A reply without a payload gives -1 and leaves `*reply` at 0.
    return has_payload ? 0 : -1;
}
