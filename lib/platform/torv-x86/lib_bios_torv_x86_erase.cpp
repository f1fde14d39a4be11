// Changing a flash other than by writing a whole image: erasing the whole
// flash, erasing one 64 KiB sector, and rewriting one 32-bit word.
//
// Each lifts the FPGA write protection and the block protection around its
// work and sets both again. A failure while a protection is lifted returns
// at once and leaves it lifted: the next context open sets the block
// protection again, the next write or protect sets the FPGA write protection.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"
#include "lib_bios_torv_x86.h"

namespace {

// Result of an argument outside the flash: the positive EINVAL, not a
// library code.
constexpr uint32_t kOutOfRange = EINVAL;

// Size in bytes of the open context's flash, from its identification.
uint32_t read_flash_size(uint32_t *size) {
    uint32_t id[3] = {};
    const uint32_t result = lib_bios_spi_id_read(&lib_bios_state, id);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR:Flash ID read Failed \n");
        return result;
    }
    *size = lib_bios_capacity_size(id[2]);
    return LIB_BIOS_OK;
}

// Sectors count from 1; each is one block, and it must start inside the flash.
bool sector_valid(uint32_t sector, uint32_t flash_size) {
    return sector >= 1 && sector <= flash_size / lib_bios_state.block_size;
}

// An aligned word that lies inside the flash.
bool word_offset_valid(uint32_t offset, uint32_t flash_size) {
    return offset <= flash_size - 1 && offset % 4 == 0;
}

// Stores `value` least significant byte first, as the card's x86 processor does.
void store_word(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Lifts both protections of the open context of `which`, runs `change` on
// the flash and sets both again; the FPGA write protection is set again
// after the block protection, while the context is still open. `failure`
// is the line logged when the change itself fails; `recover` then runs,
// with both protections still lifted.
template <typename Change, typename Recover>
uint32_t change_with_protections_lifted(uint32_t which, uint16_t card, const char *failure,
                                        Change change, Recover recover) {
    uint32_t result = lib_bios_pfm_set_flash_write_enable(which, card, 1);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n");
        return result;
    }
    result = lib_bios_spi_unprotect_flash(&lib_bios_state);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: SPI unprotect flash failed.\n");
        return result;
    }
    lib_bios_pfm_forget_version(which);
    result = change();
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "%s", failure);
        recover();
        return result;
    }
    result = lib_bios_spi_protect_flash(&lib_bios_state, BIOS_PROTECT_LEVEL);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: SPI protect flash failed.\n");
        return result;
    }
    result = lib_bios_pfm_set_flash_write_enable(which, card, 0);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n");
    return result;
}

// Erases the sector's block in the open context of `which`.
uint32_t erase_sector_in_context(uint32_t which, uint16_t card, uint32_t sector) {
    const uint32_t address = lib_bios_state.block_size * (sector - 1);
    return change_with_protections_lifted(
        which, card, "ERROR: Flash erase failed.\n",
        [&] { return lib_bios_spi_flash_erase_sector(&lib_bios_state, address); }, [] {});
}

// The word at `at`, least significant byte first.
uint32_t load_word(const uint8_t *at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

// Copies the block at `block` into the scratch file and stores the word at
// byte `word` of it, keeping the word it replaced in `old_value`. Nothing is
// unprotected yet.
uint32_t patch_block_copy(const char *scratch, uint32_t block, uint32_t word, uint32_t value,
                          uint32_t *old_value) {
    const uint32_t block_size = lib_bios_state.block_size;
    uint32_t result = lib_bios_spi_read_flash(&lib_bios_state, block, scratch, block_size);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR:Flash read Failed \n");
        return result;
    }
    // A shared mapping, so the store reaches the file.
    FileMapping copy;
    result = copy.map(scratch, block_size, O_RDWR);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: file mmap failed.\n");
        return result;
    }
    *old_value = load_word(copy.data() + word);
    store_word(copy.data() + word, value);
    return LIB_BIOS_OK;
}

// After the patched copy could not be written, the block may be erased or
// half programmed, and the copy is the only whole one left: the word's old
// value goes back into the copy and the block is written from it again, so
// the flash holds what it held before. When that fails too, the copy is kept
// under a name that an ERROR line gives.
void write_saved_block_back(ScratchFile &scratch, uint32_t block, uint32_t word,
                            uint32_t old_value) {
    uint8_t old_bytes[4];
    store_word(old_bytes, old_value);
    uint32_t result = LIB_BIOS_E_FILE_WRITE;
    if (pwrite(scratch.fd(), old_bytes, sizeof old_bytes, word) ==
        static_cast<ssize_t>(sizeof old_bytes)) {
        BIOS_LOG(INFO, "Writing the saved block back @ 0x%x\n", block);
        result = lib_bios_spi_write_flash(&lib_bios_state, block, scratch.path(),
                                          lib_bios_state.block_size);
    }
    if (result == LIB_BIOS_OK)
        return;
    const char *kept = scratch.keep();
    if (kept != nullptr)
        BIOS_LOG(ERROR, "ERROR: The block @ 0x%x could not be written back; it is kept in %s\n",
                 block, kept);
    else
        BIOS_LOG(ERROR, "ERROR: The block @ 0x%x could not be written back nor kept, err %d\n",
                 block, errno);
}

// Rewrites the word at `offset` through a scratch copy of its block, in the
// open context of `which`: read and patch the copy, lift both protections,
// erase and program the block from the copy, set both protections again.
uint32_t write_value_in_context(uint32_t which, uint16_t card, uint32_t offset, uint32_t value) {
    const uint32_t block_size = lib_bios_state.block_size;
    const uint32_t block = offset / block_size * block_size;

    const std::string scratch_base = hw::machine_path(hw::MachineFile::ValueScratch);
    ScratchFile scratch;
    // No file could be created for the copy: reported as a file that
    // cannot be opened.
    if (!scratch.create(scratch_base.c_str()))
        return LIB_BIOS_E_OPEN;

    const uint32_t word = offset - block;
    uint32_t old_value = 0;
    const uint32_t result = patch_block_copy(scratch.path(), block, word, value, &old_value);
    if (result != LIB_BIOS_OK)
        return result;
    return change_with_protections_lifted(
        which, card, "ERROR: Flash programming failed.\n",
        [&] { return lib_bios_spi_write_flash(&lib_bios_state, block, scratch.path(), block_size); },
        [&] { write_saved_block_back(scratch, block, word, old_value); });
}

// Opens the context of `which` and reads the flash size; on failure nothing
// is left open.
uint32_t open_and_size(uint32_t which, uint16_t card, uint32_t *flash_size) {
    uint32_t result = lib_bios_pfm_init(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib bios init failed.\n");
        return result;
    }
    result = read_flash_size(flash_size);
    if (result != LIB_BIOS_OK)
        lib_bios_pfm_cleanup(which, card);
    return result;
}

// Lifts the block protection, erases every block of the open context's
// flash and sets the block protection again.
uint32_t erase_all_blocks() {
    uint32_t result = lib_bios_spi_unprotect_flash(&lib_bios_state);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: SPI unprotect flash failed.\n");
        return result;
    }
    lib_bios_pfm_forget_version(lib_bios_state.which);
    result = lib_bios_spi_erase_flash(&lib_bios_state);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: Flash erase failed.\n");
        return result;
    }
    result = lib_bios_spi_protect_flash(&lib_bios_state, BIOS_PROTECT_LEVEL);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI protect flash failed.\n");
    return result;
}

} // namespace

extern "C" uint32_t lib_bios_pfm_erase_flash(uint32_t which, uint16_t card) noexcept {
    // The FPGA step treats any selector but 0 as the golden flash: a bad
    // one must not get that far.
    uint32_t result = lib_bios_pfm_check_target(which, card);
    if (result != LIB_BIOS_OK)
        return result;
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    result = lib_bios_pfm_set_flash_write_enable(which, card, 1);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n");
        return result;
    }
    result = lib_bios_pfm_init(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib bios init failed.\n");
        return result;
    }
    result = erase_all_blocks();
    lib_bios_pfm_cleanup(which, card);
    if (result != LIB_BIOS_OK)
        return result;
    result = lib_bios_pfm_set_flash_write_enable(which, card, 0);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n");
        return result;
    }
    // The card has no BIOS now until it is programmed again.
    lib_bios_banner_erase();
    return LIB_BIOS_OK;
}

extern "C" uint32_t lib_bios_pfm_erase_flash_sector(uint32_t which, uint16_t card,
                                                    uint32_t sector) noexcept {
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    uint32_t flash_size = 0;
    uint32_t result = open_and_size(which, card, &flash_size);
    if (result != LIB_BIOS_OK)
        return result;
    if (!sector_valid(sector, flash_size)) {
        BIOS_LOG(ERROR, "ERROR: Invalid Sector number\n");
        result = kOutOfRange;
    } else {
        result = erase_sector_in_context(which, card, sector);
    }
    lib_bios_pfm_cleanup(which, card);
    return result;
}

extern "C" uint32_t lib_bios_pfm_write_flash_value(uint32_t which, uint16_t card,
                                                   uint32_t offset, uint32_t value) noexcept {
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    uint32_t flash_size = 0;
    uint32_t result = open_and_size(which, card, &flash_size);
    if (result != LIB_BIOS_OK)
        return result;
    // The driver writes no further than the context's flash size, also on a
    // larger part: an offset past it is refused before anything is touched.
    if (!word_offset_valid(offset, std::min(flash_size, lib_bios_state.flash_size))) {
        BIOS_LOG(ERROR, "ERROR: Invalid Flash offset\n");
        result = kOutOfRange;
    } else {
        result = write_value_in_context(which, card, offset, value);
    }
    lib_bios_pfm_cleanup(which, card);
    return result;
}
