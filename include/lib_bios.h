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
 * (a few functions document other values); lib_bios_strerror gives their
 * meaning. An operation that fails because a step below it failed returns
 * that step's code unchanged, so a code names the first thing that went
 * wrong. Output arguments are left unwritten when an operation fails.
 *
 * A flash is chosen by `which`: LIB_BIOS_FLASH_PRIMARY or
 * LIB_BIOS_FLASH_GOLDEN; any other value gives LIB_BIOS_E_INVALID_ARG, as
 * does a null pointer argument. "The codes of reaching the flash" below are
 * those of opening and closing a flash context: LIB_BIOS_E_INVALID_ARG (bad
 * selector, unsupported card), LIB_BIOS_E_OPEN or LIB_BIOS_E_MMAP (the
 * controller cannot be mapped), LIB_BIOS_E_FPGA (the flash cannot be chosen,
 * or the primary flash chosen again at the close), LIB_BIOS_E_FLASH_ID,
 * LIB_BIOS_E_SPI_CYCLE and LIB_BIOS_E_LIB_STATE.
 *
 * Every operation that touches the card takes the card lock first (see
 * lib_bios_set_lock_wait_ms) and returns LIB_BIOS_E_BUSY, with nothing
 * touched, when another thread or program holds it past the wait, or
 * LIB_BIOS_E_OPEN when the lock itself cannot be taken.
 *
 * The library prints its trace lines on standard output, each headed by
 * "file:function:line: ", and also to the platform's event history and
 * debug trace when the environment variable SYSMGR_SERVICE_NAME is set.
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
/* Codes of this library's signed images (see "Signed images" below). */
#define LIB_BIOS_E_UNSIGNED           0x40710037u /* a signature is required; the image has none */
#define LIB_BIOS_E_SIGNATURE          0x40710038u /* signature unreadable or not of this image */
#define LIB_BIOS_E_SIGNER             0x40710039u /* signer untrusted, expired or may not sign */
#define LIB_BIOS_E_TRUST              0x4071003au /* trust directory or policy unsafe or damaged */
#define LIB_BIOS_E_DOWNGRADE          0x4071003bu /* image older than the flash's; not allowed */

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
/* The BIOS version string of the primary flash, "v05.02(08/14/2015)",
 * NUL-padded; filled when the library reads that flash's version. */
LIB_BIOS_API extern char primary_ver[128];
/* The BIOS version string of the golden flash, as primary_ver. */
LIB_BIOS_API extern char golden_ver[128];
/* The signals the signal guard catches, each with its handler; read by
 * lib_bios_install_signals. */
LIB_BIOS_API extern lib_bios_sig_entry_t bbf_sig_handler[34];
/* Whether the box is of the OE edition, as its user recorded it with
 * zt5_set_is_oe; 0 at load. Nothing in the library reads it. */
LIB_BIOS_API extern uint8_t zt5_is_oe_pid;
/* The transport queue handle of the programming request program_bios_flash
 * is serving; 0 when none is. */
LIB_BIOS_API extern uint32_t ipcx_q_biosd;

/* ---- Public flash operations ---- */
/* The card id from the platform's card record: 0 when the record cannot be
 * read (the public operations then fail with LIB_BIOS_E_NO_CARD_ID). */
LIB_BIOS_API uint16_t lib_bios_get_sw_card_id(void) LIB_BIOS_NOEXCEPT;
/* Reads the identification of flash `which` (LIB_BIOS_FLASH_PRIMARY or
 * LIB_BIOS_FLASH_GOLDEN) into `id`: manufacturer, memory type and capacity
 * byte. Codes: 0; LIB_BIOS_E_INVALID_ARG (bad selector, unsupported card,
 * null `id`); LIB_BIOS_E_NO_CARD_ID; LIB_BIOS_E_FLASH_ID; LIB_BIOS_E_FPGA,
 * LIB_BIOS_E_OPEN or LIB_BIOS_E_MMAP when the flash cannot be reached;
 * LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_get_flash_id(uint32_t which, uint32_t id[3]) LIB_BIOS_NOEXCEPT;
/* Copies 0x800000 bytes of flash `which` from flash address `start` into
 * the file `path`, created or truncated (mode 0600); on an 8 MiB flash
 * `start` is therefore 0. Codes: 0; LIB_BIOS_E_READ (range past the end of
 * the flash, or a read cycle failed); LIB_BIOS_E_OPEN, LIB_BIOS_E_FILE_WRITE
 * for the file; LIB_BIOS_E_NO_MEMORY; LIB_BIOS_E_INVALID_ARG;
 * LIB_BIOS_E_NO_CARD_ID; the codes of reaching the flash (see
 * lib_bios_get_flash_id); LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_read_flash(uint32_t which, uint32_t start,
                                          const char *path) LIB_BIOS_NOEXCEPT;
/* Programs the image file `path` into flash `which` from address `start`
 * (0: an image fills the flash). The image is validated first (size, magic
 * string, checksum), both write protections are lifted, every block erased,
 * programmed and read back, the protections set again and the flash
 * validated as an image; the version cache is refreshed. Prints the
 * operator banner. Codes: 0; the validation codes of lib_bios_verify_file;
 * LIB_BIOS_E_INVALID_ARG (`start` not 0, bad selector, null `path`);
 * LIB_BIOS_E_FPGA; LIB_BIOS_E_ERASE; LIB_BIOS_E_SPI_CYCLE; LIB_BIOS_E_VERIFY;
 * LIB_BIOS_E_WRITE_ENABLE_PRE, LIB_BIOS_E_WRITE_ENABLE_POST;
 * LIB_BIOS_E_NO_CARD_ID; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_write_flash(uint32_t which, uint32_t start,
                                           const char *path) LIB_BIOS_NOEXCEPT;
/* Writing a digital signature is not provided: returns
 * LIB_BIOS_E_NO_CARD_ID on every card. */
LIB_BIOS_API uint32_t lib_bios_write_digsig(uint32_t which) LIB_BIOS_NOEXCEPT;
/* Reads `len` bytes of flash `which` from flash address `offset` into `buf`
 * (at least `len` bytes). Codes: 0; LIB_BIOS_E_READ (range outside the flash
 * the identification reports, or a read cycle failed); LIB_BIOS_E_FLASH_ID;
 * LIB_BIOS_E_INVALID_ARG (null `buf`, bad selector); LIB_BIOS_E_NO_CARD_ID;
 * the codes of reaching the flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_read_flash_offset(uint32_t which, uint32_t offset, uint8_t *buf,
                                                 uint32_t len) LIB_BIOS_NOEXCEPT;
/* Programs the image file `path` into flash `which` from address 0 as
 * lib_bios_write_flash does, without the banner, and sends a progress report
 * to the transport address `addr` through `queue` before each 64 KiB block
 * and after the last one: three big-endian words, `tag`, the progress value
 * on the scale of `progress` (whose `base` advances by `span` at the end of
 * the run) and progress->code (set to 1024). `flag` is passed down unused.
 * Codes: those of lib_bios_write_flash; LIB_BIOS_E_INVALID_ARG also for a
 * null `progress`. */
LIB_BIOS_API uint32_t lib_bios_write_flash_pr(uint32_t which, const char *path, uint32_t queue,
                                              lib_bios_ipc_addr_t addr, uint32_t tag, uint8_t flag,
                                              lib_bios_progress_t *progress) LIB_BIOS_NOEXCEPT;
/* Erases the whole flash `which` (every byte 0xFF) and prints the erase
 * banner: the card has no BIOS until it is programmed again. Both write
 * protections are lifted for the erase and set again. Codes: 0;
 * LIB_BIOS_E_ERASE; LIB_BIOS_E_WRITE_ENABLE_PRE, LIB_BIOS_E_WRITE_ENABLE_POST;
 * LIB_BIOS_E_SPI_CYCLE; LIB_BIOS_E_FPGA; LIB_BIOS_E_INVALID_ARG;
 * LIB_BIOS_E_NO_CARD_ID; the codes of reaching the flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_erase_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
/* Whether the file `path` is a valid BIOS image: exactly
 * LIB_BIOS_FLASH_SIZE bytes, the magic string in its magic block, and the
 * MD5 digest stored in it. Prints the stored and calculated checksums.
 * Codes: 0; LIB_BIOS_E_STAT; LIB_BIOS_E_FILE_SIZE; LIB_BIOS_E_MAGIC;
 * LIB_BIOS_E_CHECKSUM; LIB_BIOS_E_OPEN, LIB_BIOS_E_MMAP;
 * LIB_BIOS_E_INVALID_ARG (unsupported card, null `path`);
 * LIB_BIOS_E_NO_CARD_ID. */
LIB_BIOS_API uint32_t lib_bios_verify_file(const char *path) LIB_BIOS_NOEXCEPT;
/* Whether the contents of flash `which` are a valid BIOS image (magic
 * string and checksum; the checksum is checked on a private temporary copy
 * of the flash). Codes: 0; LIB_BIOS_E_MAGIC; LIB_BIOS_E_CHECKSUM;
 * LIB_BIOS_E_OPEN (no temporary copy can be made); LIB_BIOS_E_READ;
 * LIB_BIOS_E_INVALID_ARG; LIB_BIOS_E_NO_CARD_ID; the codes of reaching the
 * flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_verify_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
/* Write-protects flash `which`: its status register gets the block
 * protection of level 7 (0x3c), then its FPGA write-protect bit is set, also
 * when the status-register write failed. Codes: 0 when both are set; else
 * the first failure: LIB_BIOS_E_SPI_CYCLE (status register), LIB_BIOS_E_FPGA;
 * LIB_BIOS_E_INVALID_ARG; LIB_BIOS_E_NO_CARD_ID; the codes of reaching the
 * flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_protect_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
/* Lifts the write protection of flash `which`: its status register is
 * written with no block protection (a failed write is only logged), then
 * its FPGA write-protect bit is cleared. The next operation that opens the
 * flash sets the block protection again; the FPGA bit stays clear. Codes:
 * 0; LIB_BIOS_E_FPGA; LIB_BIOS_E_INVALID_ARG; LIB_BIOS_E_NO_CARD_ID; the
 * codes of reaching the flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_unprotect_flash(uint32_t which) LIB_BIOS_NOEXCEPT;
/* Stores through `status` 1 when the FPGA write protect of flash `which` is
 * set, 0 when it is not; the flash's status register is logged. `status` is
 * left alone on failure. Codes: 0; LIB_BIOS_E_FPGA; LIB_BIOS_E_INVALID_ARG
 * (also a null `status`); LIB_BIOS_E_NO_CARD_ID; the codes of reaching the
 * flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_check_protection(uint32_t which, uint32_t *status) LIB_BIOS_NOEXCEPT;
/* The BIOS version of the image file `path` into `ver` (LIB_BIOS_VERSION_LEN
 * bytes), e.g. "v05.02(08/14/2015)"; `ver` is emptied first. Codes: 0;
 * LIB_BIOS_E_MAGIC; LIB_BIOS_E_STAT; LIB_BIOS_E_FILE_SIZE; LIB_BIOS_E_OPEN,
 * LIB_BIOS_E_MMAP; LIB_BIOS_E_INVALID_ARG; LIB_BIOS_E_NO_CARD_ID. */
LIB_BIOS_API uint32_t lib_bios_get_version_img(const char *path, char *ver) LIB_BIOS_NOEXCEPT;
/* The BIOS version of flash `which` into `ver` (LIB_BIOS_VERSION_LEN bytes),
 * from this process's copy, the machine's version cache, or the flash; an
 * empty string and 0 when the flash holds no magic string. Codes: 0;
 * LIB_BIOS_E_INVALID_ARG; LIB_BIOS_E_NO_CARD_ID; the codes of reaching the
 * flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_get_version_flash(uint32_t which, char *ver) LIB_BIOS_NOEXCEPT;
/* Whether the checksum stored in flash `which` matches the MD5 digest of its
 * contents, checked on a private temporary copy of the flash. Codes: 0;
 * LIB_BIOS_E_CHECKSUM; LIB_BIOS_E_OPEN (no temporary copy can be made);
 * LIB_BIOS_E_READ; LIB_BIOS_E_INVALID_ARG; LIB_BIOS_E_NO_CARD_ID; the codes
 * of reaching the flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_checksum(uint32_t which) LIB_BIOS_NOEXCEPT;
/* Signature verification of an image is not provided: returns 0xFFFFFFFF
 * whatever the two arguments are. */
LIB_BIOS_API uint32_t lib_bios_digital_signature_img(uint32_t arg1,
                                                     uint32_t arg2) LIB_BIOS_NOEXCEPT;
/* Erases 64 KiB sector `sector` of flash `which`, counted from 1 (sector 1
 * is the block at 0, sector 128 the one at 0x7f0000 on an 8 MiB flash).
 * Codes: 0; 22 (EINVAL) for a sector outside the flash; LIB_BIOS_E_ERASE;
 * LIB_BIOS_E_WRITE_ENABLE_PRE, LIB_BIOS_E_WRITE_ENABLE_POST;
 * LIB_BIOS_E_FLASH_ID; LIB_BIOS_E_FPGA; LIB_BIOS_E_INVALID_ARG;
 * LIB_BIOS_E_NO_CARD_ID; the codes of reaching the flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_erase_flash_sector(uint32_t which,
                                                  uint32_t sector) LIB_BIOS_NOEXCEPT;
/* Stores the 32-bit `value`, least significant byte first, at `offset` of
 * flash `which` (a multiple of 4 inside the flash): the 64 KiB block around
 * it is read, erased and programmed again with the change. Codes: 0; 22
 * (EINVAL) for an offset not a multiple of 4 or outside the flash;
 * LIB_BIOS_E_OPEN, LIB_BIOS_E_MMAP (scratch copy); LIB_BIOS_E_READ;
 * LIB_BIOS_E_ERASE; LIB_BIOS_E_SPI_CYCLE; LIB_BIOS_E_VERIFY; LIB_BIOS_E_FPGA;
 * LIB_BIOS_E_INVALID_ARG; LIB_BIOS_E_NO_CARD_ID; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_write_flash_value(uint32_t which, uint32_t offset,
                                                 uint32_t value) LIB_BIOS_NOEXCEPT;
/* Whether flash `which` from `first` to `last` (both included) holds the
 * bytes of the file `path`, which must be as long as the range. Codes: 0
 * when they match; the memcmp-like non-zero value of the first differing
 * byte (file minus flash) when they do not; LIB_BIOS_E_FILE_SIZE (file of
 * another length); an errno value when the file cannot be looked up;
 * LIB_BIOS_E_READ (range outside the flash, or a read failed);
 * LIB_BIOS_E_OPEN; LIB_BIOS_E_NO_MEMORY; LIB_BIOS_E_INVALID_ARG;
 * LIB_BIOS_E_NO_CARD_ID; the codes of reaching the flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_compare_region(uint32_t which, uint32_t first, uint32_t last,
                                              const char *path) LIB_BIOS_NOEXCEPT;

/* ---- Daemon entry points ---- */
/* The BIOS daemon's programming request: programs the image file `path`
 * into flash `which` (a byte: 0 primary, 1 golden) through
 * lib_bios_write_flash_pr with `queue`, `addr`, `tag`, `flag` and
 * `progress`, after printing the banner, making standard output unbuffered
 * and installing the signal guard; `ipcx_q_biosd` holds `queue` meanwhile.
 * Codes: LIB_BIOS_E_STAT when the file does not exist (then also a log
 * message to the platform's log service when `queue` is not 0); otherwise
 * those of lib_bios_write_flash_pr. */
LIB_BIOS_API uint32_t program_bios_flash(uint32_t queue, lib_bios_ipc_addr_t addr, uint32_t tag,
                                         const char *path, uint8_t flag,
                                         lib_bios_progress_t *progress,
                                         uint8_t which) LIB_BIOS_NOEXCEPT;
/* lib_bios_checksum(which) for the daemon; its codes. */
LIB_BIOS_API uint32_t bios_verify_checksum(uint8_t which) LIB_BIOS_NOEXCEPT;
/* lib_bios_digital_signature_img(arg1, arg2) for the daemon: always -1. */
LIB_BIOS_API int32_t bios_verify_digital_signature_img(uint32_t arg1,
                                                       uint32_t arg2) LIB_BIOS_NOEXCEPT;
/* lib_bios_verify_flash(which) for the daemon; its codes. */
LIB_BIOS_API int32_t bios_check_flash_image(uint8_t which) LIB_BIOS_NOEXCEPT;
/* lib_bios_check_protection(which, status) for the daemon; its codes. */
LIB_BIOS_API int32_t bios_check_protection(uint8_t which, uint32_t *status) LIB_BIOS_NOEXCEPT;
/* The BIOS version of flash `which` into `ver` (LIB_BIOS_VERSION_LEN bytes).
 * On a white-box card it asks the running system (mod_get_wbox_bios_version)
 * for the primary flash and answers "NA" for the golden one; elsewhere it
 * is lib_bios_get_version_flash. Codes: those of the query made (-2 from
 * the white-box one). */
LIB_BIOS_API uint32_t get_bios_flash_version(char *ver, uint8_t which) LIB_BIOS_NOEXCEPT;
/* The BIOS version of the image file `path` into `ver`:
 * lib_bios_get_version_img; `unused` is not looked at. Codes: its codes. */
LIB_BIOS_API int32_t get_bios_src_version(const char *path, uint32_t unused,
                                          char *ver) LIB_BIOS_NOEXCEPT;
/* On a white-box card: "v<version>(<release date>)" of the running BIOS, as
 * the system's dmidecode reports them, into `ver` (LIB_BIOS_VERSION_LEN
 * bytes). Codes: 0; -2 (-ENOENT) when its output file cannot be made, read
 * or removed. */
LIB_BIOS_API int32_t mod_get_wbox_bios_version(char *ver) LIB_BIOS_NOEXCEPT;

/* ---- Card platform operations ---- */
/* Platform form of lib_bios_get_flash_id for card `card`; the same codes
 * without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_read_flash_id(uint32_t which, uint16_t card,
                                                 uint32_t id[3]) LIB_BIOS_NOEXCEPT;
/* Does nothing; kept for the daemon. */
LIB_BIOS_API void lib_bios_pfm_dev_port_open(void) LIB_BIOS_NOEXCEPT;
/* Does nothing; kept for the daemon. */
LIB_BIOS_API void lib_bios_pfm_dev_port_close(void) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_verify_file for card `card`; its codes
 * without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_verify_file(uint16_t card, const char *path) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_verify_flash for card `card`; its codes
 * without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_verify_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
/* Whether the checksum stored in the image file `path` (at 0x460080, else at
 * 0x450080) matches the image's MD5 digest; prints both. Codes: 0;
 * LIB_BIOS_E_CHECKSUM; LIB_BIOS_E_OPEN, LIB_BIOS_E_MMAP;
 * LIB_BIOS_E_INVALID_ARG. `card` is not used. */
LIB_BIOS_API uint32_t lib_bios_pfm_verify_checksum_img(uint16_t card,
                                                       const char *path) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_checksum for card `card`; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_verify_checksum_flash(uint32_t which,
                                                         uint16_t card) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_get_version_img: the version into `out`
 * (LIB_BIOS_VERSION_LEN bytes); its codes without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_get_version_img(uint16_t card, const char *path,
                                                   char *out) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_get_version_flash: the version into `out`
 * (LIB_BIOS_VERSION_LEN bytes); its codes without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_get_version_flash(uint32_t which, uint16_t card,
                                                     char *out) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_read_flash: 0x800000 bytes from `offset` into
 * `path`; its codes without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_read_flash(uint32_t which, uint16_t card, uint32_t offset,
                                              const char *path) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_read_flash_offset (`offset` signed; a negative
 * one gives LIB_BIOS_E_READ); its codes without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_read_flash_off(uint32_t which, uint16_t card, int32_t offset,
                                                  uint8_t *buf, uint32_t len) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_compare_region for the range `start` to `end`
 * (both included); its results without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_compare_region(uint32_t which, uint16_t card, uint32_t start,
                                                  uint32_t end, const char *path) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_write_flash (`offset` must be 0); its codes
 * without LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_write_flash(uint32_t which, uint16_t card, uint32_t offset,
                                               const char *path) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_write_flash_pr; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_write_flash_pr(uint32_t which, uint16_t card, const char *path,
                                                  uint32_t queue, lib_bios_ipc_addr_t addr,
                                                  uint32_t tag, uint8_t flag,
                                                  lib_bios_progress_t *progress) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_erase_flash; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_erase_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_erase_flash_sector; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_erase_flash_sector(uint32_t which, uint16_t card,
                                                      uint32_t sector) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_write_flash_value; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_write_flash_value(uint32_t which, uint16_t card, uint32_t offset,
                                                     uint32_t value) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_protect_flash; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_protect_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_unprotect_flash; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_unprotect_flash(uint32_t which, uint16_t card) LIB_BIOS_NOEXCEPT;
/* Platform form of lib_bios_check_protection; its codes without
 * LIB_BIOS_E_NO_CARD_ID. `card` is the card id (one of the supported cards, else
 * LIB_BIOS_E_INVALID_ARG). */
LIB_BIOS_API uint32_t lib_bios_pfm_check_protection(uint32_t which, uint16_t card,
                                                    uint32_t *status) LIB_BIOS_NOEXCEPT;

/* ---- SPI driver operations (need an open flash context) ---- */
/* One read cycle: `size` bytes (1 to 64) of the flash at `addr` into `buf`.
 * Codes: 0; LIB_BIOS_E_INVALID_ARG (no buffer, size 0 or above 64);
 * LIB_BIOS_E_SPI_CYCLE. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_data_read(lib_bios_state_t *state, uint32_t addr, uint8_t *buf,
                                             uint32_t size) LIB_BIOS_NOEXCEPT;
/* Reads the flash identification into `id`: manufacturer, memory type,
 * capacity byte. Codes: 0; LIB_BIOS_E_FLASH_ID; LIB_BIOS_E_INVALID_ARG
 * (null `id`). `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_id_read(lib_bios_state_t *state,
                                           uint32_t id[3]) LIB_BIOS_NOEXCEPT;
/* Programs the controller's opcode menu and clears the flash's block
 * protection. Codes: 0; LIB_BIOS_E_SPI_CYCLE. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_init_reset_flash(lib_bios_state_t *state) LIB_BIOS_NOEXCEPT;
/* Writes the block protection of `level` (7: every block, status register
 * 0x3c) into the flash's status register. Codes: 0;
 * LIB_BIOS_E_SPI_CYCLE. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_protect_flash(lib_bios_state_t *state,
                                                 uint8_t level) LIB_BIOS_NOEXCEPT;
/* Writes a status register without block protection. Codes: 0;
 * LIB_BIOS_E_SPI_CYCLE. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_unprotect_flash(lib_bios_state_t *state) LIB_BIOS_NOEXCEPT;
/* Reads the flash's status register into `status`. Codes: 0;
 * LIB_BIOS_E_SPI_CYCLE; LIB_BIOS_E_INVALID_ARG (null `status`). `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_check_protection(lib_bios_state_t *state,
                                                    uint8_t *status) LIB_BIOS_NOEXCEPT;
/* Writes the flash bytes from `offset`, `size` of them, into the file
 * `path`, created or truncated (mode 0600). Codes: 0; LIB_BIOS_E_OPEN;
 * LIB_BIOS_E_NO_MEMORY; LIB_BIOS_E_READ; LIB_BIOS_E_FILE_WRITE;
 * LIB_BIOS_E_INVALID_ARG. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_read_flash(lib_bios_state_t *state, uint32_t offset,
                                              const char *path, uint32_t size) LIB_BIOS_NOEXCEPT;
/* Whether the flash from `offset` holds the `size` bytes at `image`. Codes:
 * 0; LIB_BIOS_E_VERIFY; LIB_BIOS_E_READ; LIB_BIOS_E_NO_MEMORY;
 * LIB_BIOS_E_INVALID_ARG. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_verify_flash(lib_bios_state_t *state, const uint8_t *image,
                                                uint32_t offset, uint32_t size) LIB_BIOS_NOEXCEPT;
/* Erases every block of the flash; the caller has lifted the protections.
 * Codes: 0; LIB_BIOS_E_ERASE; LIB_BIOS_E_WRITE_ENABLE_PRE,
 * LIB_BIOS_E_WRITE_ENABLE_POST. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_erase_flash(lib_bios_state_t *state) LIB_BIOS_NOEXCEPT;
/* Erases the 64 KiB block holding flash address `address` and checks it
 * blank. Codes: 0; LIB_BIOS_E_ERASE; LIB_BIOS_E_WRITE_ENABLE_PRE,
 * LIB_BIOS_E_WRITE_ENABLE_POST. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_flash_erase_sector(lib_bios_state_t *state,
                                                      uint32_t address) LIB_BIOS_NOEXCEPT;
/* Programs the first `size` bytes of the file `path` at flash address
 * `offset`, block by block (erase, check blank, write), then reads them back.
 * Codes: 0; LIB_BIOS_E_INVALID_ARG (a range not starting on a block or
 * running past the flash, null `path`); LIB_BIOS_E_OPEN, LIB_BIOS_E_FILE_SIZE
 * (the file cannot be read, or is shorter); LIB_BIOS_E_NO_MEMORY;
 * LIB_BIOS_E_ERASE; LIB_BIOS_E_SPI_CYCLE; LIB_BIOS_E_VERIFY;
 * LIB_BIOS_E_WRITE_ENABLE_PRE, LIB_BIOS_E_WRITE_ENABLE_POST. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_write_flash(lib_bios_state_t *state, uint32_t offset,
                                               const char *path, uint32_t size) LIB_BIOS_NOEXCEPT;
/* lib_bios_spi_write_flash from address 0 with the progress reports of
 * lib_bios_write_flash_pr (`queue`, `addr`, `tag`, `flag`, `progress`).
 * Codes: as lib_bios_spi_write_flash; LIB_BIOS_E_INVALID_ARG also for a
 * null `progress`. `state` is &lib_bios_state with a flash context open (else
 * LIB_BIOS_E_LIB_STATE); LIB_BIOS_E_BUSY while another holds the card. */
LIB_BIOS_API uint32_t lib_bios_spi_write_flash_pr(lib_bios_state_t *state, const char *path,
                                                  uint32_t size, uint32_t queue,
                                                  lib_bios_ipc_addr_t addr, uint32_t tag,
                                                  uint8_t flag,
                                                  lib_bios_progress_t *progress) LIB_BIOS_NOEXCEPT;

/* ---- Common services ---- */
/* 1 when the product id in the SPROM (read with `sprom_arg` as its first
 * argument, tried twice) contains "-OE", else 0, also when it cannot be
 * read. */
LIB_BIOS_API uint32_t zt5_is_oe_platform(uint32_t sprom_arg) LIB_BIOS_NOEXCEPT;
/* Records in zt5_is_oe_pid whether the box is of the OE edition. */
LIB_BIOS_API void zt5_set_is_oe(uint8_t is_oe) LIB_BIOS_NOEXCEPT;
/* Installs the signal guard for the signals of bbf_sig_handler: each signal
 * is noted on standard output and ignored, SIGCHLD is never counted, and the
 * third counted signal ends the process with status 0 after a warning that
 * the flash may not boot. Each install starts the count at 0; the handlers
 * stay for the life of the process. */
LIB_BIOS_API void lib_bios_install_signals(void) LIB_BIOS_NOEXCEPT;
/* Prints the operator banner of a programming run: the image file `path`,
 * its `size` in bytes, and the warning not to interrupt the card. */
LIB_BIOS_API void lib_bios_print_banner(const char *path, int size) LIB_BIOS_NOEXCEPT;
/* Prints the banner that the flash is erased: the card has no BIOS until it
 * is programmed again. */
LIB_BIOS_API void lib_bios_banner_erase(void) LIB_BIOS_NOEXCEPT;
/* Opens `path` with `oflag` (O_RDONLY, O_WRONLY or O_RDWR) and maps `len`
 * bytes of it at offset `off`, shared; stores the address in `*map_out` and
 * the descriptor in `*fd_out`, to be released with lib_bios_unmap. Codes:
 * 0; LIB_BIOS_E_OPEN (the descriptor stored is negative); LIB_BIOS_E_MMAP
 * (the descriptor is closed again); LIB_BIOS_E_INVALID_ARG for a null
 * pointer argument. */
LIB_BIOS_API uint32_t lib_bios_mmap(const char *path, uint32_t len, int oflag, uint32_t off,
                                    void **map_out, int *fd_out) LIB_BIOS_NOEXCEPT;
/* Unmaps `len` bytes at `addr` and closes `fd`, as lib_bios_mmap made them.
 * Always returns 0; failures are logged. */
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
 * to use (see docs/library.md), gives LIB_BIOS_E_OPEN. */
LIB_BIOS_API void lib_bios_set_lock_wait_ms(uint32_t ms) LIB_BIOS_NOEXCEPT;
/* This library's own programming run, not one of the card's operations:
 * lib_bios_write_flash_pr programming only the 64 KiB blocks whose bytes
 * differ from the image. The image file is validated and read once. The
 * card is held for the whole run. First the flash is compared with the
 * image block by block (a block is read up to its first difference); a
 * flash that already holds the image is left as it is: no protection is
 * lifted, nothing is programmed, its FPGA write protect is set again if it
 * was found off (the compare's open sets its block protection), one final
 * progress report is sent and 0 blocks go to `programmed`. Otherwise both protections are lifted and set
 * again as for the full write; each differing block is erased and
 * programmed with a progress report before it (values over the blocks
 * programmed) and one report follows the last; the whole flash is read back
 * and compared with the image; a flash that reads back as the validated
 * image is valid as an image (its magic block and checksum lines are logged
 * as the flash check logs them, without a further read); and both
 * flashes' versions are refreshed. On success the number of blocks
 * programmed (0 to 128) goes to `programmed`. Returns what
 * lib_bios_write_flash_pr returns, and LIB_BIOS_E_INVALID_ARG for a null
 * `programmed`. */
LIB_BIOS_API uint32_t lib_bios_write_flash_changed_pr(uint32_t which, const char *path,
                                                      uint32_t queue, lib_bios_ipc_addr_t addr,
                                                      uint32_t tag, uint8_t flag,
                                                      lib_bios_progress_t *progress,
                                                      uint32_t *programmed) LIB_BIOS_NOEXCEPT;
/* ---- Signed images: this library's own extension ----
 *
 * A signature is a detached CMS (PKCS#7) signedData over the image file's
 * bytes, DER or PEM, as `openssl cms -sign -binary` makes it, carrying the
 * signer's certificate (and any intermediate). It passes when its digest
 * matches the image, its signer's chain ends at a trust anchor, every
 * certificate of the chain is within its validity dates, the chain is fit
 * for signing (OpenSSL's S/MIME signing purpose) and the signer's
 * certificate has the digitalSignature key usage.
 *
 * The anchors are the X.509 certificates (PEM, one or more a file) of the
 * files in the trust directory, /etc/biosflash/trust; the policy is
 * /etc/biosflash/policy.conf, lines of `key = value` ('#' begins a comment):
 * `require_signature = yes|no` (no unless set) and `allow_downgrade =
 * yes|no` (no unless set). Both are refused (LIB_BIOS_E_TRUST) unless they
 * belong to root, no one else may write them, and every entry of the trust
 * directory is a regular file, not a link; so is a policy with another key
 * or value. The simulated card keeps `trust/` and `policy.conf` in its
 * state directory, belonging to the user it runs as.
 *
 * Without a policy file every programming run goes as it always has. With
 * `require_signature = yes`, every run that programs an image file, the
 * ones above included, refuses an image without a signature
 * (LIB_BIOS_E_UNSIGNED) before it touches the card; a signed run refuses a
 * bad signature, and an image older than the one the flash holds
 * (LIB_BIOS_E_DOWNGRADE) unless the policy or the run's options allow it. */
#define LIB_BIOS_SIGNED_ALLOW_DOWNGRADE 0x1u /* option: an older image may be written */
#define LIB_BIOS_SIGNED_CHANGED_ONLY    0x2u /* option: program only the blocks that differ */

/* What a signature check found. Strings are NUL-terminated, "" when not known. */
typedef struct lib_bios_signature_info {
    char signer[256];   /* the signer's subject, one line: "CN = ..., O = ..." */
    char digest[32];    /* the signer's digest, as OpenSSL names it: "SHA256" */
    char not_after[32]; /* end of the signer certificate's validity: "2027-12-31 05:00:00 UTC" */
    char reason[256];   /* why the check failed; "" when it passed */
} lib_bios_signature_info_t;

/* The signing policy as the library finds it. */
typedef struct lib_bios_signature_policy {
    uint32_t present;           /* 1 when the policy file exists */
    uint32_t require_signature; /* 1 when every image must be signed */
    uint32_t allow_downgrade;   /* 1 when an older image may be written */
    uint32_t anchors;           /* certificates in the trust directory */
} lib_bios_signature_policy_t;

/* Reads the policy and counts the trust anchors into `*policy`. Codes: 0;
 * LIB_BIOS_E_TRUST (policy file or trust directory unsafe or damaged; the
 * log says why); LIB_BIOS_E_INVALID_ARG for a null pointer. */
LIB_BIOS_API uint32_t lib_bios_signature_policy(lib_bios_signature_policy_t *policy)
    LIB_BIOS_NOEXCEPT;
/* Checks the signature file `signature` of the image file `path`, read once,
 * against the trust anchors, whatever the policy; the card is not touched.
 * What was found goes into `*info`, the signer where known also when the
 * check fails. Codes: 0; LIB_BIOS_E_SIGNATURE (signature file missing, not a
 * regular file, empty, over 1 MiB, not a CMS signature, or not of these
 * bytes); LIB_BIOS_E_SIGNER; LIB_BIOS_E_TRUST (also: no anchor at all);
 * LIB_BIOS_E_OPEN, LIB_BIOS_E_FILE_SIZE (the image cannot be read or is not
 * 8 MiB); LIB_BIOS_E_INVALID_ARG for a null pointer. */
LIB_BIOS_API uint32_t lib_bios_check_signature(const char *path, const char *signature,
                                               lib_bios_signature_info_t *info) LIB_BIOS_NOEXCEPT;
/* lib_bios_write_flash (from address 0) of a signed image: the image file is
 * read once; its signature `signature` (NULL: none) is checked on those
 * bytes, as lib_bios_check_signature checks it, before the card is touched,
 * and the same bytes are validated, programmed and read back, so a file
 * changed after the check cannot reach the flash. A NULL `signature` is
 * refused when the policy requires one. When the policy requires
 * signatures, an image whose version is older than the flash's is refused
 * unless the policy or LIB_BIOS_SIGNED_ALLOW_DOWNGRADE in `options` allows
 * it. Codes: those of lib_bios_write_flash and of lib_bios_check_signature;
 * LIB_BIOS_E_UNSIGNED; LIB_BIOS_E_DOWNGRADE. */
LIB_BIOS_API uint32_t lib_bios_write_flash_signed(uint32_t which, const char *path,
                                                  const char *signature,
                                                  uint32_t options) LIB_BIOS_NOEXCEPT;
/* The progress form: lib_bios_write_flash_pr, or with
 * LIB_BIOS_SIGNED_CHANGED_ONLY lib_bios_write_flash_changed_pr, of a signed
 * image, checked as lib_bios_write_flash_signed checks it. On success the
 * number of blocks programmed goes to `programmed` unless it is NULL.
 * Codes: those of lib_bios_write_flash_signed; LIB_BIOS_E_INVALID_ARG also
 * for a null `progress`. */
LIB_BIOS_API uint32_t lib_bios_write_flash_signed_pr(uint32_t which, const char *path,
                                                     const char *signature, uint32_t options,
                                                     uint32_t queue, lib_bios_ipc_addr_t addr,
                                                     uint32_t tag, uint8_t flag,
                                                     lib_bios_progress_t *progress,
                                                     uint32_t *programmed) LIB_BIOS_NOEXCEPT;
/* This library's own extension: programs flash `which` with the contents of
 * the other flash `from`, in one run with the card held. The flash `from` is
 * read whole into the run's snapshot and validated as an image (magic
 * string and checksum, as lib_bios_verify_flash checks a flash); then the
 * snapshot is programmed into `which` as lib_bios_write_flash_pr programs
 * an image file, or with LIB_BIOS_SIGNED_CHANGED_ONLY in `options` as
 * lib_bios_write_flash_changed_pr does: the same progress reports, the
 * read-back, the validation of the flash and the refresh of the versions.
 * The flash `from` is only read; its protections are never lifted. The
 * bytes come from the card itself, not from a file: no signature is
 * checked and no downgrade refused, whatever the signing policy. A flash
 * `from` that is not a valid image is refused before anything of `which`
 * is lifted, erased or programmed, and progress->code is then left as it
 * was; the programming sets it to 1024 as the runs above do. On success
 * the number of blocks programmed goes to `programmed` unless it is NULL.
 * Codes: 0; LIB_BIOS_E_MAGIC, LIB_BIOS_E_CHECKSUM (`from` holds no valid
 * image); LIB_BIOS_E_READ and the codes of reaching the flash (reading
 * `from`); LIB_BIOS_E_NO_MEMORY; those of lib_bios_write_flash_pr;
 * LIB_BIOS_E_INVALID_ARG also for `from` equal to `which`, another bit in
 * `options`, or a null `progress`. */
LIB_BIOS_API uint32_t lib_bios_copy_flash_pr(uint32_t which, uint32_t from, uint32_t options,
                                             uint32_t queue, lib_bios_ipc_addr_t addr,
                                             uint32_t tag, uint8_t flag,
                                             lib_bios_progress_t *progress,
                                             uint32_t *programmed) LIB_BIOS_NOEXCEPT;
/* A loaded image: the library's one snapshot of an image file, validated and
 * its signature checked, ready to be programmed. A caller that must touch
 * the card between the check and the programming (a backup, a compare, a
 * question to the operator) loads the image first, so that an image the
 * policy refuses is refused before anything of the card is touched, and the
 * bytes checked are the bytes programmed. Made by lib_bios_load_image,
 * released by lib_bios_free_image. */
typedef struct lib_bios_image lib_bios_image_t;

/* The loading of lib_bios_write_flash_signed_pr, kept: the image file
 * `path` is read once into a snapshot and validated as lib_bios_verify_file
 * validates a file, then its signature `signature` (NULL: none) is checked
 * on those bytes under the signing policy as the signed runs check it; the
 * card is not touched. What the check found goes into `*info`: the signer,
 * digest and end of validity where known, and, when the signing check
 * refuses the image (no signature where one is required, a bad signature or
 * signer, an unsafe trust directory or policy), the reason; `info->reason`
 * stays "" when the image itself is refused. On success `*image` is the
 * loaded image. Codes: 0; those of lib_bios_write_flash_signed before it
 * reaches the card: the validation codes of lib_bios_verify_file, those of
 * lib_bios_check_signature, LIB_BIOS_E_UNSIGNED; LIB_BIOS_E_NO_MEMORY;
 * LIB_BIOS_E_INVALID_ARG for a null `path`, `image` or `info`;
 * LIB_BIOS_E_NO_CARD_ID. */
LIB_BIOS_API uint32_t lib_bios_load_image(const char *path, const char *signature,
                                          lib_bios_image_t **image,
                                          lib_bios_signature_info_t *info) LIB_BIOS_NOEXCEPT;
/* The LIB_BIOS_FLASH_SIZE bytes of the loaded `image`, valid until it is
 * programmed or released (NULL for a null `image`, or once programmed). */
LIB_BIOS_API const uint8_t *lib_bios_image_bytes(const lib_bios_image_t *image) LIB_BIOS_NOEXCEPT;
/* Whether lib_bios_write_image_pr of `image` into flash `which` with
 * `options` would pass the downgrade rule, checked on the flash with the
 * card held and nothing changed: 0 when it would (the image is not older
 * than the flash's, the flash holds no valid image, or the rule does not
 * hold: no signature required, downgrades allowed by the policy or by
 * LIB_BIOS_SIGNED_ALLOW_DOWNGRADE), LIB_BIOS_E_DOWNGRADE when the run would
 * refuse the image. On both the image's and the flash's versions go into
 * `image_ver` and `flash_ver` (LIB_BIOS_VERSION_LEN bytes each; "" for a
 * flash that holds no valid image). Codes: 0; LIB_BIOS_E_DOWNGRADE;
 * LIB_BIOS_E_INVALID_ARG (a null pointer, a bad selector, an image
 * programmed already); LIB_BIOS_E_NO_CARD_ID; the codes of reaching the
 * flash; LIB_BIOS_E_BUSY. */
LIB_BIOS_API uint32_t lib_bios_image_check_downgrade(uint32_t which, const lib_bios_image_t *image,
                                                     uint32_t options, char *image_ver,
                                                     char *flash_ver) LIB_BIOS_NOEXCEPT;
/* The run of lib_bios_write_flash_signed_pr on the loaded `image`, its
 * checks made when it was loaded: with the card held, an image older than
 * the flash's is refused as that run refuses it (`options` as there), then
 * the snapshot is programmed, read back and the flash validated. The run
 * lets the snapshot's bytes go once it has programmed them, as every
 * programming run does: a loaded image is programmed at most once, and
 * from then on lib_bios_image_bytes gives NULL and a further run or
 * downgrade check LIB_BIOS_E_INVALID_ARG (a run refused before it
 * programs, a downgrade for one, keeps them). Codes: those of
 * lib_bios_write_flash_signed_pr after its loading; LIB_BIOS_E_INVALID_ARG
 * for a null `image` or `progress`, or an image programmed already. */
LIB_BIOS_API uint32_t lib_bios_write_image_pr(uint32_t which, lib_bios_image_t *image,
                                              uint32_t options, uint32_t queue,
                                              lib_bios_ipc_addr_t addr, uint32_t tag,
                                              uint8_t flag, lib_bios_progress_t *progress,
                                              uint32_t *programmed) LIB_BIOS_NOEXCEPT;
/* Releases the loaded `image` (NULL: nothing). */
LIB_BIOS_API void lib_bios_free_image(lib_bios_image_t *image) LIB_BIOS_NOEXCEPT;
/* How the library waits while the flash chip is busy (lib_bios_set_wait_mode). */
#define LIB_BIOS_WAIT_SPIN  0u /* poll without a pause (the default) */
#define LIB_BIOS_WAIT_SLEEP 1u /* sleep through most of the chip's busy time, then poll */
/* This library's own extension: how a wait for the end of a cycle passes
 * the time while the flash chip is busy with the cycle's work, for every
 * later operation of the process. LIB_BIOS_WAIT_SPIN, the default, polls
 * the controller's status without a pause, as the card's own programs do.
 * LIB_BIOS_WAIT_SLEEP gives the processor back meanwhile: after starting a
 * block erase, a page program or a status register write on a chip whose
 * identification the library knows, the wait first sleeps for seven
 * eighths of that part's typical time for the work less 60 µs (a sleep's
 * usual lateness), in whole microseconds, then polls as the spinning wait
 * does, with the same bound on its polls, result codes and
 * messages; any other cycle, and every cycle on a chip of another part,
 * is polled at once. The flash contents and results are the same in both
 * modes; only the number of polls differs. Returns 0, or
 * LIB_BIOS_E_INVALID_ARG for another `mode`, which leaves the mode as it
 * was. */
LIB_BIOS_API uint32_t lib_bios_set_wait_mode(uint32_t mode) LIB_BIOS_NOEXCEPT;
/* This library's own extension: returns the version of this library
 * ("MAJOR.MINOR.PATCH"), a string that lives as long as the library is
 * loaded; the major number is the one in the library's file name
 * (libbiosflash.so.MAJOR). */
LIB_BIOS_API const char *lib_bios_library_version(void) LIB_BIOS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIB_BIOS_H */
