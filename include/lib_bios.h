/*
 * BIOS flash library of the torv-x86 card: read, program, verify, erase and
 * write-protect the primary and golden SPI flash.
 *
 * This is the one public header. It can be included from C (C99 or later)
 * and C++. Every function runs to completion in the caller's thread; the
 * library keeps its state in a few process-wide globals, so callers run one
 * flash operation at a time per process.
 *
 * Result codes: 0 is success, everything else a LIB_BIOS_E_* code below
 * (a few functions document other values).
 */
#ifndef LIB_BIOS_H
#define LIB_BIOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIB_BIOS_API __attribute__((visibility("default")))

/* No C++ exception leaves the library. */
#ifndef LIB_BIOS_NOEXCEPT
#ifdef __cplusplus
#define LIB_BIOS_NOEXCEPT noexcept
#else
#define LIB_BIOS_NOEXCEPT
#endif
#endif

/* Result codes. */
#define LIB_BIOS_OK                   0x00000000u
#define LIB_BIOS_E_STAT               0x40710003u /* status of the image file cannot be taken */
#define LIB_BIOS_E_INVALID_ARG        0x40710005u /* bad selector, card id or argument */
#define LIB_BIOS_E_SPI_CYCLE          0x40710008u /* SPI cycle timed out or ended in error */
#define LIB_BIOS_E_ERASE              0x4071000cu /* block erase failed, or block not blank */
#define LIB_BIOS_E_READ               0x4071000eu /* flash read failed, or range outside */
#define LIB_BIOS_E_MMAP               0x40710019u /* a file cannot be mapped */
#define LIB_BIOS_E_WRITE_ENABLE_PRE   0x4071001au /* per-block write enable failed before a block */
#define LIB_BIOS_E_WRITE_ENABLE_POST  0x4071001bu /* per-block write enable failed after a block */
#define LIB_BIOS_E_OPEN               0x4071001cu /* a file cannot be opened */
#define LIB_BIOS_E_FILE_SIZE          0x4071001fu /* image file is not exactly 0x800000 bytes */
#define LIB_BIOS_E_CHECKSUM           0x40710020u /* stored checksum differs from the MD5 digest */
#define LIB_BIOS_E_FILE_WRITE         0x40710022u /* writing a file with flash contents failed */
#define LIB_BIOS_E_FLASH_ID           0x40710026u /* identification read of the flash failed */
#define LIB_BIOS_E_VERIFY             0x40710027u /* flash differs from the image written */
#define LIB_BIOS_E_NO_MEMORY          0x40710028u /* no memory for a transfer buffer */
#define LIB_BIOS_E_NO_CARD_ID         0x40710029u /* no card id was found */
#define LIB_BIOS_E_LIB_STATE          0x4071002au /* flash context already open, or none open */
#define LIB_BIOS_E_MAGIC              0x4071002bu /* magic block lacks the magic string */
#define LIB_BIOS_E_FPGA               0x40710035u /* FPGA register cannot be read or written */
#define LIB_BIOS_E_BUSY               0x40710036u /* another operation holds the card */

/* Flash selector `which`. */
#define LIB_BIOS_FLASH_PRIMARY 0u
#define LIB_BIOS_FLASH_GOLDEN  1u

#define LIB_BIOS_FLASH_SIZE    0x800000u /* bytes in one flash and in an image */
#define LIB_BIOS_VERSION_LEN   128u      /* size of every version buffer */

/* A 64-bit message-transport address, passed by value. */
typedef struct lib_bios_ipc_addr {
    uint32_t node;
    uint32_t service;
} lib_bios_ipc_addr_t;

/* Progress record of a progress-reporting programming run, host byte order. */
typedef struct lib_bios_progress {
    uint32_t code; /* set to 1024 at the start of a run; third word of every report */
    uint32_t span; /* part of the progress scale one run covers */
    uint32_t base; /* progress reached before the run; advanced by span at its end */
} lib_bios_progress_t;

/* The flash context record; the library holds the one instance. */
typedef struct lib_bios_state {
    uint32_t lib_state;   /* 1 while a context is open */
    int32_t mem_fd;
    void *map_addr;
    uint32_t which;
    uint32_t poll_limit;
    uint32_t block_size;
    uint32_t max_data;
    volatile uint8_t *spi_regs;
    uint32_t flash_id;
    uint32_t flash_size;
    volatile uint32_t *reg_faddr;
    volatile uint8_t *reg_fdata;
    volatile uint32_t *reg_fdata0;
    volatile uint8_t *reg_ssfsts;
    volatile uint32_t *reg_ssfctlsts;
    volatile uint32_t *reg_preop_optype;
    volatile uint32_t *reg_opmenu_hi;
    volatile uint32_t *reg_opmenu_lo;
    volatile uint32_t *reg_bcr;
} lib_bios_state_t;

/* One entry of the signal guard's table. */
typedef struct lib_bios_sig_entry {
    int sig;
    void (*handler)(int);
} lib_bios_sig_entry_t;

/* ---- Exported data ---- */
LIB_BIOS_API extern char primary_ver[128];
LIB_BIOS_API extern char golden_ver[128];
LIB_BIOS_API extern lib_bios_sig_entry_t bbf_sig_handler[34];
LIB_BIOS_API extern uint8_t zt5_is_oe_pid;
LIB_BIOS_API extern uint32_t ipcx_q_biosd;

/* ---- Public flash operations ---- */
LIB_BIOS_API uint16_t lib_bios_get_sw_card_id(void) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_get_flash_id(uint32_t which, uint32_t id[3]) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_read_flash(uint32_t which, uint32_t start,
                                          const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_write_flash(uint32_t which, uint32_t start,
                                           const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_write_digsig(uint32_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_read_flash_offset(uint32_t which, uint32_t offset, uint8_t *buf,
                                                 uint32_t len) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_write_flash_pr(uint32_t which, const char *path, uint32_t queue,
                                              lib_bios_ipc_addr_t addr, uint32_t tag, uint8_t flag,
                                              lib_bios_progress_t *progress) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_erase_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_verify_file(const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_verify_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_protect_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_unprotect_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_check_protection(uint32_t which, uint32_t *status) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_get_version_img(const char *path, char *ver) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_get_version_flash(uint32_t which, char *ver) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_checksum(uint32_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_digital_signature_img(uint32_t arg1,
                                                     uint32_t arg2) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_erase_flash_sector(uint32_t which,
                                                  uint32_t sector) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_write_flash_value(uint32_t which, uint32_t offset,
                                                 uint32_t value) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_compare_region(uint32_t which, uint32_t first, uint32_t last,
                                              const char *path) LIB_BIOS_NOEXCEPT;

/* ---- Daemon entry points ---- */
LIB_BIOS_API uint32_t program_bios_flash(uint32_t queue, lib_bios_ipc_addr_t addr, uint32_t tag,
                                         const char *path, uint8_t flag,
                                         lib_bios_progress_t *progress,
                                         uint8_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t bios_verify_checksum(uint8_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API int32_t bios_verify_digital_signature_img(uint32_t arg1,
                                                       uint32_t arg2) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API int32_t bios_check_flash_image(uint8_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API int32_t bios_check_protection(uint8_t which, uint32_t *status) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t get_bios_flash_version(char *ver, uint8_t which) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API int32_t get_bios_src_version(const char *path, uint32_t unused,
                                          char *ver) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API int32_t mod_get_wbox_bios_version(char *ver) LIB_BIOS_NOEXCEPT;

/* ---- Card platform operations ---- */
LIB_BIOS_API uint32_t lib_bios_pfm_read_flash_id(uint32_t which, uint16_t card,
                                                 uint32_t id[3]) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API void lib_bios_pfm_dev_port_open(void) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API void lib_bios_pfm_dev_port_close(void) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_verify_file(uint16_t card, const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_verify_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_verify_checksum_img(uint16_t card,
                                                       const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_verify_checksum_flash(uint32_t which,
                                                         uint16_t card) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_get_version_img(uint16_t card, const char *path,
                                                   char *out) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_get_version_flash(uint32_t which, uint16_t card,
                                                     char *out) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_read_flash(uint32_t which, uint16_t card, uint32_t offset,
                                              const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_read_flash_off(uint32_t which, uint16_t card, int32_t offset,
                                                  uint8_t *buf, uint32_t len) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_compare_region(uint32_t which, uint16_t card, uint32_t start,
                                                  uint32_t end, const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_write_flash(uint32_t which, uint16_t card, uint32_t offset,
                                               const char *path) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_write_flash_pr(uint32_t which, uint16_t card, const char *path,
                                                  uint32_t queue, lib_bios_ipc_addr_t addr,
                                                  uint32_t tag, uint8_t flag,
                                                  lib_bios_progress_t *progress) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_erase_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_erase_flash_sector(uint32_t which, uint16_t card,
                                                      uint32_t sector) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_write_flash_value(uint32_t which, uint16_t card, uint32_t offset,
                                                     uint32_t value) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_protect_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_unprotect_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_pfm_check_protection(uint32_t which, uint16_t card,
                                                    uint32_t *status) LIB_BIOS_NOEXCEPT;

/* ---- SPI driver operations (need an open flash context) ---- */
LIB_BIOS_API uint32_t lib_bios_spi_data_read(lib_bios_state_t *state, uint32_t addr, uint8_t *buf,
                                             uint32_t size) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_id_read(lib_bios_state_t *state,
                                           uint32_t id[3]) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_init_reset_flash(lib_bios_state_t *state) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_protect_flash(lib_bios_state_t *state,
                                                 uint8_t level) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_unprotect_flash(lib_bios_state_t *state) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_check_protection(lib_bios_state_t *state,
                                                    uint8_t *status) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_read_flash(lib_bios_state_t *state, uint32_t offset,
                                              const char *path, uint32_t size) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_verify_flash(lib_bios_state_t *state, const uint8_t *image,
                                                uint32_t offset, uint32_t size) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_erase_flash(lib_bios_state_t *state) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_flash_erase_sector(lib_bios_state_t *state,
                                                      uint32_t address) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_write_flash(lib_bios_state_t *state, uint32_t offset,
                                               const char *path, uint32_t size) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_spi_write_flash_pr(lib_bios_state_t *state, const char *path,
                                                  uint32_t size, uint32_t queue,
                                                  lib_bios_ipc_addr_t addr, uint32_t tag,
                                                  uint8_t flag,
                                                  lib_bios_progress_t *progress) LIB_BIOS_NOEXCEPT;

/* ---- Common services ---- */
LIB_BIOS_API uint32_t zt5_is_oe_platform(uint32_t sprom_arg) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API void zt5_set_is_oe(uint8_t is_oe) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API void lib_bios_install_signals(void) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API void lib_bios_print_banner(const char *path, int size) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API void lib_bios_banner_erase(void) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_mmap(const char *path, uint32_t len, int oflag, uint32_t off,
                                    void **map_out, int *fd_out) LIB_BIOS_NOEXCEPT;
LIB_BIOS_API uint32_t lib_bios_unmap(void *addr, uint32_t len, int fd) LIB_BIOS_NOEXCEPT;

/* ---- Extension ---- */
/* The meaning of a result code in words ("unknown result code" for others). */
LIB_BIOS_API const char *lib_bios_strerror(uint32_t code) LIB_BIOS_NOEXCEPT;
/* One flash operation at a time per card: every operation that touches the
 * card (controller, FPGA register or a flash) holds it from its first access
 * to its last, against other threads and other programs. An operation that
 * finds the card held waits for it up to `ms` milliseconds (10000 unless
 * set; 0 tries once), then returns LIB_BIOS_E_BUSY with nothing touched.
 * Waiters are served in turn. The bound holds for every thread of the
 * process. A lock file that cannot be opened or locked, or that is not safe
 * to use (see the README), gives LIB_BIOS_E_OPEN. */
LIB_BIOS_API void lib_bios_set_lock_wait_ms(uint32_t ms) LIB_BIOS_NOEXCEPT;
/* This library's own programming run, not one of the card's operations:
 * lib_bios_write_flash_pr programming only the 64 KiB blocks whose bytes
 * differ from the image. The image file is validated and read once; both
 * protections are lifted and set again as for the full write; the whole
 * flash is read and compared block by block, each differing block is erased
 * and programmed with a progress report before it (values over the blocks
 * programmed) and one report follows the last; then the whole flash is read
 * back and compared with the image, validated as an image, and both
 * flashes' versions are refreshed. The card is held for the whole run. A
 * flash that already holds the image has no block programmed, and is still
 * read back, validated and its versions refreshed. On success the number of
 * blocks programmed (0 to 128) goes to `programmed`. Returns what
 * lib_bios_write_flash_pr returns, and LIB_BIOS_E_INVALID_ARG for a null
 * `programmed`. */
LIB_BIOS_API uint32_t lib_bios_write_flash_changed_pr(uint32_t which, const char *path,
                                                      uint32_t queue, lib_bios_ipc_addr_t addr,
                                                      uint32_t tag, uint8_t flag,
                                                      lib_bios_progress_t *progress,
                                                      uint32_t *programmed) LIB_BIOS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIB_BIOS_H */
