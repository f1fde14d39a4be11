/*
 * Control API of the simulated torv-x86 card, exported by the simulated-card
 * library (libbiosflash-sim.so) beside the library's own interface.
 *
 * A card lives in a state directory: $BIOS_SIM_DIR, or ~/.bios-sim when the
 * variable is unset (see docs/simulated-card.md for the files inside). The
 * card is opened lazily by the first access of a process; bios_sim_reset()
 * makes a fresh card there. Chips are numbered like the flash selector: 0 primary,
 * 1 golden.
 */
#ifndef BIOS_SIM_H
#define BIOS_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "lib_bios.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BIOS_SIM_API __attribute__((visibility("default")))

/* Path of the state directory in use (opens the card if needed). */
BIOS_SIM_API const char *bios_sim_dir(void) LIB_BIOS_NOEXCEPT;

/* Why the card's state was refused (a damaged file, a state directory that
 * is a file, not writable or another user's), or NULL when the card is open
 * or its state directory does not exist yet: the first access to the card's
 * hardware makes it, while calls that only read an image file make none.
 * The files of a refused card are left as they are; only a reset makes a
 * fresh card there. */
BIOS_SIM_API const char *bios_sim_state_error(void) LIB_BIOS_NOEXCEPT;

/* Makes a fresh card in the state directory ($BIOS_SIM_DIR is read again),
 * with the default configuration except `blank`, which a card.conf that
 * parses hands on: a card in service, both flashes holding a valid BIOS image
 * (the golden one an older version), both chips at block protection level 7
 * (status 0x3c), or with `blank = yes` both flashes erased (all 0xFF) and
 * status registers 0; FPGA register 0x6800 (both write-protect bits, primary
 * chosen), controller registers 0, clock 0, no faults, empty records.
 * Returns 0 or -1. */
BIOS_SIM_API int bios_sim_reset(void) LIB_BIOS_NOEXCEPT;

/* Configuration (card.conf): keys and defaults are listed in docs/simulated-card.md.
 * Returns 0, or -1 for an unknown key, a bad value or a card not open. */
BIOS_SIM_API int bios_sim_config_set(const char *key, const char *value) LIB_BIOS_NOEXCEPT;

/* Backdoor to the flash contents, bypassing the controller. */
BIOS_SIM_API int bios_sim_flash_read(unsigned chip, uint32_t off, void *buf,
                                     uint32_t len) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API int bios_sim_flash_load(unsigned chip, uint32_t off, const void *buf,
                                     uint32_t len) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API int bios_sim_flash_fill(unsigned chip, uint8_t value) LIB_BIOS_NOEXCEPT;

/* Hardware registers. */
BIOS_SIM_API uint32_t bios_sim_fpga_reg(void) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API void bios_sim_set_fpga_reg(uint32_t value) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API uint8_t bios_sim_chip_status(unsigned chip) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API void bios_sim_set_chip_status(unsigned chip, uint8_t value) LIB_BIOS_NOEXCEPT;
/* Controller register at `offset` from the register base, as last written
 * or as the hardware set it (status byte included). */
BIOS_SIM_API uint32_t bios_sim_ctrl_reg(uint32_t offset) LIB_BIOS_NOEXCEPT;

/* Virtual clock: nanoseconds of card time since the reset, one clock for
 * every process using the card. Reading it adds this process's time so far
 * to it. */
BIOS_SIM_API uint64_t bios_sim_clock_ns(void) LIB_BIOS_NOEXCEPT;
/* The part of that clock the library spent asleep, for every process using
 * the card: its waits for a busy chip when they sleep (what each asked, plus
 * the card's sleep_overshoot_ns) and its fixed pauses. The clock less this
 * is the time the library kept the processor busy. Reading it adds this
 * process's time so far to it. */
BIOS_SIM_API uint64_t bios_sim_asleep_ns(void) LIB_BIOS_NOEXCEPT;

/* Faults. A rule is one line of text, as in the `faults` file:
 *   <kind> <effect> [at N | from N]
 * cycle kinds: read, program, erase, read_status, write_status, id
 *   effects: timeout, error (flash cycle error), access (access error)
 * erase noop            an erase cycle leaves the block unchanged
 * program flip          a program cycle flips bit 0 of its first byte
 * status stuck          the status byte's done and error bits will not clear
 * fpga_read fail, fpga_write fail       hwsvc_call returns -1
 * card_record fail, sprom fail          the platform call returns -1
 * ipcx_send fail, ipcx_recv fail        the transport returns -1 (errno EIO)
 * ipcx_send busy, ipcx_recv busy        the transport returns 16, errno untouched
 * devmem open, devmem map               mapping a physical page fails
 * power cut             the process is killed in the middle of a write cycle
 * "at N" applies to the N-th occurrence only, "from N" to the N-th and all
 * later ones; without either, to every occurrence. Occurrences are counted
 * per process from the moment the rules are loaded or set.
 * Returns 0, or -1 for a rule that does not parse. */
BIOS_SIM_API int bios_sim_fault_set(const char *rule) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API void bios_sim_faults_clear(void) LIB_BIOS_NOEXCEPT;
/* How many occurrences of a fault kind ("fpga_read", "program", "devmem",
 * "power", ...) this process has counted since its rules were last loaded or
 * cleared, whether a rule hit them or not: a campaign learns from a clean run
 * how many occurrences there are to hit. */
BIOS_SIM_API uint64_t bios_sim_fault_seen(const char *kind) LIB_BIOS_NOEXCEPT;

/* Register trace of the controller: when enabled, every register access the
 * driver makes is recorded (at most `capacity` entries, the rest dropped). */
typedef struct bios_sim_reg_access {
    char op;         /* 'r' read, 'w' write */
    uint8_t width;   /* 8 or 32 */
    uint32_t offset; /* from the register base */
    uint32_t value;
} bios_sim_reg_access_t;
BIOS_SIM_API void bios_sim_reg_trace_start(size_t capacity) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API size_t bios_sim_reg_trace(bios_sim_reg_access_t *out, size_t max) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API void bios_sim_reg_trace_stop(void) LIB_BIOS_NOEXCEPT;

/* FPGA register writes made through hwsvc_call in this process, oldest first. */
BIOS_SIM_API size_t bios_sim_fpga_writes(uint32_t *out, size_t max) LIB_BIOS_NOEXCEPT;

/* Message transport. Every send is recorded in this process (and appended to
 * the `ipcx.log` file); a message sent with a segment list is recorded as
 * the concatenation of its segments. */
typedef struct bios_sim_ipcx_msg {
    uint32_t handle;
    uint32_t node;
    uint32_t service;
    uint32_t opcode;
    uint32_t len;
    const uint8_t *data; /* valid until the next reset */
    /* The send's arguments: whether a payload pointer was given, the length
     * argument, and the fields of the send descriptor when one was given. */
    int payload_given;
    uint32_t len_arg;
    int desc_given;
    uint32_t desc_version;
    uint32_t desc_nsegs;
    uint32_t desc_seg_len[2]; /* lengths of its first two segments */
    uint8_t desc_option;
} bios_sim_ipcx_msg_t;
BIOS_SIM_API size_t bios_sim_ipcx_count(void) LIB_BIOS_NOEXCEPT;
BIOS_SIM_API int bios_sim_ipcx_get(size_t index, bios_sim_ipcx_msg_t *out) LIB_BIOS_NOEXCEPT;
/* Called for every send, in the sender's thread. */
typedef void (*bios_sim_ipcx_listener_t)(const bios_sim_ipcx_msg_t *msg, void *ctx);
BIOS_SIM_API void bios_sim_ipcx_listen(bios_sim_ipcx_listener_t fn, void *ctx) LIB_BIOS_NOEXCEPT;
/* How a request that awaits a reply is answered:
 * mode 0 a reply whose payload is `len` bytes of `payload`,
 * mode 1 a reply without payload, mode 2 the receive fails (-1, errno EIO). */
BIOS_SIM_API void bios_sim_ipcx_reply(int mode, const void *payload,
                                      uint32_t len) LIB_BIOS_NOEXCEPT;

/* Write commands a chip ignored, as a real chip ignores them: a program,
 * erase or status write sent without Write Enable first; a program or erase
 * while the FPGA write-protects the chip, or a status write then while the
 * status register's SRWD bit is set; a program or erase inside the range its
 * block-protect bits cover. When more than one holds, the first in that
 * order is the reason. Each is recorded as a line of the "ignored" record. */
typedef enum bios_sim_write_command {
    BIOS_SIM_PROGRAM,
    BIOS_SIM_ERASE,
    BIOS_SIM_WRITE_STATUS,
} bios_sim_write_command_t;
typedef enum bios_sim_ignore_reason {
    BIOS_SIM_NO_WRITE_ENABLE,
    BIOS_SIM_FPGA_WRITE_PROTECT,
    BIOS_SIM_BLOCK_PROTECTION,
} bios_sim_ignore_reason_t;
/* How many `command`s chip `chip` ignored for `reason` since the card's reset,
 * by every process that used the card. */
BIOS_SIM_API uint32_t bios_sim_ignored_count(unsigned chip, bios_sim_write_command_t command,
                                             bios_sim_ignore_reason_t reason) LIB_BIOS_NOEXCEPT;

/* Records of the platform services, as text: one entry per line.
 * Names: "evlog", "evlog.checks", "dbgout", "ipcx.log" (sends, receives,
 * drops), "fpga.log", "faults", "ignored".
 * "evlog"  event history: "<event id hex> <level> <len> <text>"
 * "evlog.checks" the services' checks with their arguments:
 *          "subtype_check <event id hex> <level>", "chk_int <level> <a> <b> <c>"
 * "dbgout" debug trace:   "<modname> <text>"
 * "ignored" ignored writes: "<chip> <command> <reason>", and for a program
 *          or erase " 0x<address>"; command program, erase, write_status;
 *          reason no_write_enable, fpga_write_protect, block_protection
 * Returns the number of bytes copied (NUL-terminated, cut to `size`). */
BIOS_SIM_API size_t bios_sim_record(const char *name, char *out, size_t size) LIB_BIOS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* BIOS_SIM_H */
