// Daemon interface, internal declarations shared by its source files.
#pragma once

#include <cstdint>

// Sends `text_len` bytes of `text` behind a 24-byte big-endian header with
// the time of sending to service 1016 at `node`. With `reply` given, waits
// for the reply and stores its first byte there. Returns 0, a negative
// errno value, or the transport's own failure value.
int lib_bios_send_log_msg(uint32_t handle, uint16_t field_a, uint16_t field_b, uint16_t field_c,
                          uint8_t flag_d, uint32_t tag, uint16_t text_len, uint8_t field_f,
                          const void *text, uint32_t node, uint8_t *reply, uint8_t flag_g,
                          uint32_t msg_code) noexcept;
