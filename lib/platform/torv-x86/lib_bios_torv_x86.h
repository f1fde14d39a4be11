// Card platform layer, internal interface shared by its source files.
#pragma once

#include <cstdint>

#include "lib_bios.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"

extern "C" {
// The one flash context record.
extern lib_bios_state_t lib_bios_state;
}

// Bits of ver_valid_mask: which in-process version copies are valid.
extern uint32_t ver_valid_mask;
constexpr uint32_t VER_VALID_PRIMARY = 1u << 0;
constexpr uint32_t VER_VALID_GOLDEN = 1u << 1;

// The version cache file (a machine file of the hardware seam) is shared by
// every process on the card: written once a process has read both flashes'
// versions, removed after programming.
// Removes the version cache file; a missing file is fine.
void lib_bios_pfm_remove_version_cache();
// Called before a flash's contents change other than by programming an
// image: its remembered version no longer holds, in this process or in the
// cache file, and is read from the flash again when next asked for.
void lib_bios_pfm_forget_version(uint32_t which);

constexpr uint32_t BIOS_FLASH_SIZE = 0x800000u;
constexpr uint32_t BIOS_BLOCK_SIZE = 0x10000u;
constexpr uint32_t BIOS_MAX_DATA = 64u;
constexpr uint32_t BIOS_POLL_LIMIT = 0xFFFFFFu;
constexpr uint8_t BIOS_PROTECT_LEVEL = 7;

bool lib_bios_card_supported(uint16_t card);

// The flash selector and card id of an exported operation, checked before it
// touches the FPGA, a flash or a file: 0 when both are valid, else
// LIB_BIOS_E_INVALID_ARG (a bad selector logged as the flash context logs it,
// an unsupported card id without a message, as there).
uint32_t lib_bios_pfm_check_target(uint32_t which, uint16_t card, const char *op = BIOS_CALLER);

// Flash context
uint32_t lib_bios_pfm_init(uint32_t which, uint16_t card);
uint32_t lib_bios_pfm_cleanup(uint32_t which, uint16_t card);
uint32_t lib_bios_pfm_choose_flash(uint32_t which, uint16_t card);
// The card boots from the flash the FPGA chooses, and a context's close puts
// the choice back to the primary flash without looking at the outcome. An
// operation that must not end with the golden flash chosen reads the choice
// and, when it is not the primary flash, writes it once more: 0 when the
// primary flash is chosen afterwards, else LIB_BIOS_E_FPGA after its line.
uint32_t lib_bios_pfm_keep_primary_chosen(const char *op = BIOS_CALLER);

// The flash size a capacity byte of the identification stands for.
constexpr uint32_t lib_bios_capacity_size(uint32_t capacity) { return 1u << (capacity % 32); }

// FPGA write protection
uint32_t lib_bios_pfm_set_flash_write_enable(uint32_t which, uint16_t card, uint32_t enable);
uint32_t lib_bios_pfm_get_protect_status(uint32_t which, uint16_t card, uint32_t *status);

// Image format
constexpr uint32_t MAGIC_BLOCK_LEN = 56;
uint32_t lib_bios_pfm_file_size_check(const char *path, uint16_t card);
uint32_t lib_bios_pfm_get_magic_string(uint16_t card, const char *path, char *dest);
uint32_t lib_bios_pfm_get_magic_string_flash(uint32_t which, uint16_t card, char *dest);
uint32_t lib_bios_pfm_magic_string_verify(const char *block, uint16_t card);
// An image file read once into memory: the whole 0x800000 bytes, with pread
// rather than a mapping, so no later change of the file reaches the bytes
// and a file shortened meanwhile gives 0x4071001f instead of SIGBUS.
uint32_t lib_bios_pfm_read_image(const char *path, MallocBuffer *image,
                                 const char *op = BIOS_CALLER);
// The validation of an image file (size, magic string, checksum) made on
// one snapshot of it, left in `image`: what was validated is what the
// caller goes on to use.
uint32_t lib_bios_pfm_verify_image(uint16_t card, const char *path, MallocBuffer *image,
                                   const char *op = BIOS_CALLER);
void lib_bios_pfm_get_ver_from_magic_string(const char *block, char *dest);

// Programming an image as lib_bios_pfm_write_flash_pr does (validation,
// protections, read-back, validation of the flash, version refresh), with
// only the blocks that differ from the flash programmed; their number goes
// to `programmed` when the run succeeds.
uint32_t lib_bios_pfm_write_flash_changed_pr(uint32_t which, uint16_t card, const char *path,
                                             uint32_t queue, lib_bios_ipc_addr_t addr,
                                             uint32_t tag, lib_bios_progress_t *progress,
                                             uint32_t *programmed);
