// The card's platform services, as the library calls them. The card's own
// platform libraries define them; on this machine the simulated card does.
#pragma once

#include <stdint.h>

#include "lib_bios.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_API __attribute__((visibility("default")))

// ---- Hardware service: FPGA register access ----
#define FPGA_REG_READ  0x33C
#define FPGA_REG_WRITE 0x33D

typedef struct fpga_reg_req {
    uint32_t offset;
    uint32_t value;
    uint32_t reserved; // always 0
} fpga_reg_req_t;

// Returns 0 on success; for FPGA_REG_READ the value word then holds the register.
PLATFORM_API int hwsvc_call(uint32_t cmd, fpga_reg_req_t *req) LIB_BIOS_NOEXCEPT;

// ---- Event history and debug trace ----
// Returns 0 when an event of this id and level is to be recorded.
PLATFORM_API int evlog_hist_event_subtype_check(uint32_t event_id, int level) LIB_BIOS_NOEXCEPT;
PLATFORM_API int evlog_hist_event(uint32_t event_id, uint32_t len,
                                  const void *record) LIB_BIOS_NOEXCEPT;
// Returns non-zero when the debug trace is enabled for the level.
PLATFORM_API int evlog_chk_int(int level, int a, int b, int c) LIB_BIOS_NOEXCEPT;
PLATFORM_API int dbgout(int flags, const char *modname, int c, const char *fmt, ...)
    LIB_BIOS_NOEXCEPT __attribute__((format(printf, 4, 5)));
PLATFORM_API extern char evlog_dbg_modname[32];

// ---- Message transport ----
typedef lib_bios_ipc_addr_t ipcx_addr_t;

typedef struct ipcx_seg {
    const void *base;
    uint32_t len;
} ipcx_seg_t;

typedef struct ipcx_send_desc {
    uint32_t version; // 1
    const ipcx_seg_t *segs;
    uint32_t nsegs;
    uint8_t option;
} ipcx_send_desc_t;

typedef struct ipcx_rr_token {
    uint32_t words[4];
} ipcx_rr_token_t;

typedef struct ipcx_recv_desc {
    uint32_t version; // 1
    uint32_t reserved;
    uint32_t match;   // 1: match the reply token
    uint32_t token;
} ipcx_recv_desc_t;

typedef struct ipcx_msg {
    void *impl; // owned by the transport until ipcx_drop
} ipcx_msg_t;

// Send: 0 on success, -1 with errno set, or another non-zero failure value.
// The payload is `payload`/`len`, or the segments of `desc` when payload is null.
PLATFORM_API int ipcx_send(uint32_t handle, ipcx_addr_t dest, uint32_t opcode,
                           const void *payload, uint32_t len, ipcx_rr_token_t *rr_token,
                           int flags, const ipcx_send_desc_t *desc) LIB_BIOS_NOEXCEPT;
PLATFORM_API uint32_t ipcx_rr_token_get(const ipcx_rr_token_t *rr_token) LIB_BIOS_NOEXCEPT;
PLATFORM_API int ipcx_recv(uint32_t handle, ipcx_msg_t *msg,
                           const ipcx_recv_desc_t *desc) LIB_BIOS_NOEXCEPT;
PLATFORM_API const void *ipcx_payload_get(const ipcx_msg_t *msg) LIB_BIOS_NOEXCEPT;
// Releases a received message or a request token.
PLATFORM_API void ipcx_drop(uint32_t handle, void *msg_or_token) LIB_BIOS_NOEXCEPT;

// ---- Card information ----
typedef struct inv_card_record {
    uint16_t slot;
    uint16_t card_id;
    uint16_t revision;
} inv_card_record_t;

PLATFORM_API int inv_read_card_record(inv_card_record_t *rec) LIB_BIOS_NOEXCEPT;
PLATFORM_API int inv_get_sprom(uint32_t arg, int a, int b, int try_no, void *buf,
                               uint32_t size) LIB_BIOS_NOEXCEPT;
PLATFORM_API int cardutil_is_card_wbox(void) LIB_BIOS_NOEXCEPT;
PLATFORM_API int cardutil_is_card_wbox_wedge(void) LIB_BIOS_NOEXCEPT;

#ifdef __cplusplus
}
#endif
