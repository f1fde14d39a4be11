// Programming a whole BIOS image into one flash. The safeguards come in a
// fixed order: validate the image file; lift the FPGA write protection;
// open the flash context and lift the block protection; program and read
// back; set the block protection and close the context; set the FPGA write
// protection; validate the flash as an image; refresh both cached versions.
//
// A failure while a protection is lifted returns at once and leaves it
// lifted: the next context open sets the block protection again, the next
// write or protect sets the FPGA write protection.
#include <cstdint>

#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"

namespace {

// The versions are re-read with this card id whatever card was programmed.
constexpr uint16_t kVersionRefreshCard = 386;

// Opens the flash context and lifts the block protection. On failure
// nothing is left open.
uint32_t open_for_writing(uint32_t which, uint16_t card) {
    uint32_t result = lib_bios_pfm_init(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib bios init failed.\n");
        return result;
    }
    result = lib_bios_spi_unprotect_flash(&lib_bios_state);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: SPI unprotect flash failed.\n");
        lib_bios_pfm_cleanup(which, card);
    }
    return result;
}

// Sets the block protection again and closes the context in either case.
uint32_t protect_and_close(uint32_t which, uint16_t card) {
    const uint32_t result = lib_bios_spi_protect_flash(&lib_bios_state, BIOS_PROTECT_LEVEL);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI protect flash failed.\n");
    lib_bios_pfm_cleanup(which, card);
    return result;
}

// Forgets every cached version, in the process and in the shared cache
// file, and reads both flashes' versions again; reading both rewrites the
// cache file.
void refresh_versions() {
    ver_valid_mask = 0;
    lib_bios_pfm_remove_version_cache();
    char scratch[LIB_BIOS_VERSION_LEN] = {};
    lib_bios_pfm_get_version_flash(LIB_BIOS_FLASH_PRIMARY, kVersionRefreshCard, scratch);
    lib_bios_pfm_get_version_flash(LIB_BIOS_FLASH_GOLDEN, kVersionRefreshCard, scratch);
}

// Validates what is now in the flash as an image, then refreshes the
// versions whatever the validation found; its result is the operation's.
// The refresh ends with a context on the golden flash, so the run makes
// sure the card is left choosing the primary flash: a run that cannot is
// not reported as done.
uint32_t validate_flash_and_refresh(uint32_t which, uint16_t card) {
    const uint32_t result = lib_bios_pfm_verify_flash(which, card);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: Flash Magic/checksum verification failed.\n");
    refresh_versions();
    const uint32_t chosen = lib_bios_pfm_keep_primary_chosen();
    return result != LIB_BIOS_OK ? result : chosen;
}

// The lines the two forms log when the FPGA write protection cannot be
// cleared or set again; everything else they log alike.
struct FpgaStepLines {
    const char *clear_failed;
    const char *set_failed;
};

// Validates the image file, lifts both protections, runs `program` on the
// open context with the image's bytes, sets both protections again, then
// validates the flash and refreshes the versions; each failure returns its
// step's code. The file is read once: the bytes validated are the bytes
// programmed and read back, whatever becomes of the file meanwhile.
template <typename Program>
uint32_t program_image(uint32_t which, uint16_t card, const char *path,
                       const FpgaStepLines &lines, Program program, const char *op = BIOS_CALLER) {
    // The FPGA step treats any selector but 0 as the golden flash: a bad
    // one must not get that far.
    uint32_t result = lib_bios_pfm_check_target(which, card, op);
    if (result != LIB_BIOS_OK)
        return result;
    MallocBuffer image;
    result = lib_bios_pfm_verify_image(card, path, &image, op);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: File verification failed.\n");
        return result;
    }
    result = lib_bios_pfm_set_flash_write_enable(which, card, 1);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "%s", lines.clear_failed);
        return result;
    }
    result = open_for_writing(which, card);
    if (result != LIB_BIOS_OK)
        return result;
    // From the first erase on the flash no longer holds the version
    // remembered for it, whether or not the programming gets to its end.
    lib_bios_pfm_forget_version(which);
    result = program(image.get());
    image.reset();
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: SPI write flash failed.\n");
        lib_bios_pfm_cleanup(which, card);
        return result;
    }
    result = protect_and_close(which, card);
    if (result != LIB_BIOS_OK)
        return result;
    result = lib_bios_pfm_set_flash_write_enable(which, card, 0);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "%s", lines.set_failed);
        return result;
    }
    return validate_flash_and_refresh(which, card);
}

} // namespace

extern "C" uint32_t lib_bios_pfm_write_flash(uint32_t which, uint16_t card, uint32_t offset,
                                             const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    // A whole image is 0x800000 bytes, the size of the flash: from any
    // other offset it would run past the end of the flash, where the
    // addresses wrap to its start.
    if (offset != 0) {
        BIOS_LOG(ERROR, "ERROR: Invalid flash offset %#x; an image is programmed from 0\n",
                 offset);
        return LIB_BIOS_E_INVALID_ARG;
    }
    static constexpr FpgaStepLines kLines = {
        "ERROR: lib_bios_pfm_set_flash_write_enable(1) failed.\n",
        "ERROR: lib_bios_pfm_set_flash_write_enable(0) failed.\n",
    };
    return program_image(which, card, path, kLines, [&](const uint8_t *image) {
        lib_bios_print_banner(path, LIB_BIOS_FLASH_SIZE);
        return lib_bios_spi_write_image(&lib_bios_state, offset, image, LIB_BIOS_FLASH_SIZE);
    });
}

extern "C" uint32_t lib_bios_pfm_write_flash_pr(uint32_t which, uint16_t card, const char *path,
                                                uint32_t queue, lib_bios_ipc_addr_t addr,
                                                uint32_t tag, uint8_t flag,
                                                lib_bios_progress_t *progress) noexcept {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(progress);
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    static constexpr FpgaStepLines kLines = {
        "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n",
        "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n",
    };
    return program_image(which, card, path, kLines, [&](const uint8_t *image) {
        return lib_bios_spi_write_image_pr(&lib_bios_state, image, LIB_BIOS_FLASH_SIZE, queue,
                                           addr, tag, flag, progress);
    });
}

uint32_t lib_bios_pfm_write_flash_changed_pr(uint32_t which, uint16_t card, const char *path,
                                             uint32_t queue, lib_bios_ipc_addr_t addr,
                                             uint32_t tag, lib_bios_progress_t *progress,
                                             uint32_t *programmed) {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(progress);
    RETURN_IF_NULL_ARG(programmed);
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    static constexpr FpgaStepLines kLines = {
        "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n",
        "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n",
    };
    const ProgressTarget target{queue, addr, tag, progress};
    uint32_t blocks = 0;
    const uint32_t result = program_image(which, card, path, kLines, [&](const uint8_t *image) {
        return lib_bios_spi_write_changed_pr(&lib_bios_state, image, LIB_BIOS_FLASH_SIZE, target,
                                             &blocks);
    });
    if (result == LIB_BIOS_OK)
        *programmed = blocks;
    return result;
}
