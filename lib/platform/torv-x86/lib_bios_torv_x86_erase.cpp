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
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"

namespace {

// Result of an argument outside the flash: the positive EINVAL, not a
// library code.
constexpr uint32_t kOutOfRange = EINVAL;

// Size in bytes of the open context's flash, from its identification.
uint32_t read_flash_id_size(const FlashSession &session, uint32_t *size,
                            const char *op = BIOS_CALLER) {
    uint32_t id[3] = {};
    const uint32_t result = lib_bios_spi_id_read(session.context(), id);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR:Flash ID read Failed \n");
        return result;
    }
    *size = lib_bios_capacity_size(id[2]);
    return LIB_BIOS_OK;
}

// Sectors count from 1; each is one block, and it must start inside the flash.
bool sector_valid(const FlashSession &session, uint32_t sector, uint32_t flash_size) {
    return sector >= 1 && sector <= flash_size / session.block_size();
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

// The window of a sector erase and a value write: inside a context opened
// first, so the argument is checked against the flash before any
// protection is lifted; both protections are set again before the close.
constexpr std::initializer_list<WindowStep> kInContextSteps = {
    {Step::LiftFpga}, {Step::LiftBlock}, {Step::Change}, {Step::SetBlock}, {Step::SetFpga},
};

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
uint32_t patch_block_copy(const FlashSession &session, const char *scratch, uint32_t block,
                          uint32_t word, uint32_t value, uint32_t *old_value,
                          const char *op = BIOS_CALLER) {
    const uint32_t block_size = session.block_size();
    uint32_t result = lib_bios_spi_read_flash(session.context(), block, scratch, block_size);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR:Flash read Failed \n");
        return result;
    }
    // A shared mapping, so the store reaches the file.
    FileMapping copy;
    result = copy.map(scratch, block_size, O_RDWR);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: file mmap failed.\n");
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
void write_saved_block_back(const FlashSession &session, ScratchFile &scratch, uint32_t block,
                            uint32_t word, uint32_t old_value, const char *op = BIOS_CALLER) {
    uint8_t old_bytes[4];
    store_word(old_bytes, old_value);
    uint32_t result = LIB_BIOS_E_FILE_WRITE;
    if (pwrite(scratch.fd(), old_bytes, sizeof old_bytes, word) ==
        static_cast<ssize_t>(sizeof old_bytes)) {
        BIOS_LOG_AS(op, INFO, "Writing the saved block back @ 0x%x\n", block);
        result = lib_bios_spi_write_flash(session.context(), block, scratch.path(),
                                          session.block_size());
    }
    if (result == LIB_BIOS_OK)
        return;
    const char *kept = scratch.keep();
    if (kept != nullptr)
        BIOS_LOG_AS(op, ERROR,
                    "ERROR: The block @ 0x%x could not be written back; it is kept in %s\n",
                    block, kept);
    else
        BIOS_LOG_AS(op, ERROR,
                    "ERROR: The block @ 0x%x could not be written back nor kept, err %d\n",
                    block, errno);
}

uint32_t lib_bios_pfm_erase_flash(const CardLock &hold, Flash flash, uint16_t card) {
    static const ProtectionWindow kWindow = {
        kWholeFlashSteps,
        "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n",
        "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n",
        "ERROR: Flash erase failed.\n",
    };
    FlashSession session(hold);
    auto erase = [&] { return lib_bios_spi_erase_flash(session.context()); };
    auto nothing = [] {};
    const uint32_t result =
        lib_bios_pfm_run_window(session, kWindow, flash, card, erase, nothing);
    if (result != LIB_BIOS_OK)
        return result;
    // The card has no BIOS now until it is programmed again.
    lib_bios_banner_erase();
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_erase_flash_sector(const CardLock &hold, Flash flash, uint16_t card,
                                         uint32_t sector) {
    static const ProtectionWindow kWindow = {
        kInContextSteps,
        "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n",
        "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n",
        "ERROR: Flash erase failed.\n",
    };
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    uint32_t flash_size = 0;
    result = read_flash_id_size(session, &flash_size);
    if (result != LIB_BIOS_OK)
        return result;
    if (!sector_valid(session, sector, flash_size)) {
        BIOS_LOG(ERROR, "ERROR: Invalid Sector number\n");
        return kOutOfRange;
    }
    const uint32_t address = session.block_size() * (sector - 1);
    auto erase = [&] { return lib_bios_spi_flash_erase_sector(session.context(), address); };
    auto nothing = [] {};
    result = lib_bios_pfm_run_window(session, kWindow, flash, card, erase, nothing);
    return session.close_with(result);
}

// Rewrites the word at `offset` through a scratch copy of its block: read
// and patch the copy, lift both protections, erase and program the block
// from the copy, set both protections again.
uint32_t lib_bios_pfm_write_flash_value(const CardLock &hold, Flash flash, uint16_t card,
                                        uint32_t offset, uint32_t value) {
    static const ProtectionWindow kWindow = {
        kInContextSteps,
        "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n",
        "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n",
        "ERROR: Flash programming failed.\n",
    };
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    uint32_t flash_size = 0;
    result = read_flash_id_size(session, &flash_size);
    if (result != LIB_BIOS_OK)
        return result;
    // The driver writes no further than the context's flash size, also on a
    // larger part: an offset past it is refused before anything is touched.
    if (!word_offset_valid(offset, std::min(flash_size, session.flash_size()))) {
        BIOS_LOG(ERROR, "ERROR: Invalid Flash offset\n");
        return kOutOfRange;
    }
    const uint32_t block_size = session.block_size();
    const uint32_t block = offset / block_size * block_size;
    const std::string scratch_base = hw::machine_path(hw::MachineFile::ValueScratch);
    ScratchFile scratch;
    // No file could be created for the copy: reported as a file that
    // cannot be opened.
    if (!scratch.create(scratch_base.c_str()))
        return LIB_BIOS_E_OPEN;
    const uint32_t word = offset - block;
    uint32_t old_value = 0;
    result = patch_block_copy(session, scratch.path(), block, word, value, &old_value);
    if (result != LIB_BIOS_OK)
        return result;
    auto write = [&] {
        return lib_bios_spi_write_flash(session.context(), block, scratch.path(), block_size);
    };
    const char *op = __func__;
    auto write_back = [&] { write_saved_block_back(session, scratch, block, word, old_value, op); };
    result = lib_bios_pfm_run_window(session, kWindow, flash, card, write, write_back);
    return session.close_with(result);
}

} // namespace

extern "C" uint32_t lib_bios_pfm_erase_flash(uint32_t which, uint16_t card) noexcept {
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_erase_flash(hold, flash, card);
    });
}

extern "C" uint32_t lib_bios_pfm_erase_flash_sector(uint32_t which, uint16_t card,
                                                    uint32_t sector) noexcept {
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_erase_flash_sector(hold, flash, card, sector);
    });
}

extern "C" uint32_t lib_bios_pfm_write_flash_value(uint32_t which, uint16_t card,
                                                   uint32_t offset, uint32_t value) noexcept {
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_write_flash_value(hold, flash, card, offset, value);
    });
}
