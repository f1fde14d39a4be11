// Programming a whole BIOS image into one flash. The safeguards come in a
// fixed order: validate the image file; lift the FPGA write protection;
// open the flash context and lift the block protection; program and read
// back; set the block protection and close the context; set the FPGA write
// protection; validate the flash as an image; refresh both cached versions.
//
// A failure while a protection is lifted returns at once and leaves it
// lifted: the next context open sets the block protection again, the next
// write or protect sets the FPGA write protection.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_pfm_extensions.h"
#include "lib_bios_signature.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"

namespace {

// The versions are re-read with card id 386, not the card's own, whatever
// card was programmed: a read needs only a supported card id, and the
// versions callers then see are the ones read so. Deliberate; it stays 386.
constexpr uint16_t kVersionRefreshCard = 386;

// Forgets every cached version, in the process and in the shared cache
// file, and reads both flashes' versions again; reading both rewrites the
// cache file.
void refresh_versions(const CardLock &hold) {
    ver_valid_mask = 0;
    lib_bios_pfm_remove_version_cache();
    char scratch[LIB_BIOS_VERSION_LEN] = {};
    lib_bios_pfm_get_version_flash(hold, Flash::Primary, kVersionRefreshCard, scratch);
    lib_bios_pfm_get_version_flash(hold, Flash::Golden, kVersionRefreshCard, scratch);
}

// The end of a programming run, once the window is closed: the flash's
// validation `checked`, its line when it failed, the versions refreshed.
// The refresh ends with a context on the golden flash, so the run makes
// sure the card is left choosing the primary flash: a run that cannot is
// not reported as done.
uint32_t check_and_refresh(const CardLock &hold, uint32_t checked, LogSite op) {
    if (checked != LIB_BIOS_OK)
        BIOS_LOG_AT(op, ERROR, "ERROR: Flash Magic/checksum verification failed.\n");
    refresh_versions(hold);
    const uint32_t chosen = lib_bios_pfm_keep_primary_chosen(op.func);
    return lib_bios_pfm_result_of(checked, chosen);
}

// A programming run's change of the flash with the card held: the window
// with `program` as its change on the snapshot's bytes, which are let go
// once programmed, then the validation of the flash and the version
// refresh.
template <typename Program>
uint32_t program_held(const CardLock &hold, Flash flash, uint16_t card, ImageSnapshot &image,
                      const ProtectionWindow &window, Program &program, LogSite op) {
    FlashSession session(hold);
    auto change = [&] {
        const uint32_t programmed = program(session.context(), image.bytes.get());
        image.bytes.reset();
        return programmed;
    };
    auto recover = [] {};
    const uint32_t result =
        lib_bios_pfm_run_window(session, window, flash, card, change, recover, op);
    if (result != LIB_BIOS_OK)
        return result;
    return check_and_refresh(hold, lib_bios_pfm_verify_flash(hold, flash, card), op);
}

// The start addresses of the blocks of the flash whose bytes differ from
// the image's, found in a context of its own before anything is lifted.
uint32_t differing_blocks(const CardLock &hold, Flash flash, uint16_t card,
                          const uint8_t *image, std::vector<uint32_t> *blocks, LogSite op) {
    FlashSession session(hold);
    const uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result, op);
    return session.close_with(
        lib_bios_spi_differing_blocks(session.context(), image, LIB_BIOS_FLASH_SIZE, blocks));
}

// A flash that holds the image already keeps its bytes, and ends protected
// as a programmed one does: the compare's open has set its block
// protection, and an FPGA write protect found off (an unprotect, a run cut
// short) is set again.
uint32_t protect_in_place(Flash flash, uint16_t card, const ProtectionWindow &window,
                          LogSite op) {
    uint32_t set = 0;
    uint32_t result = lib_bios_pfm_get_protect_status(flash, card, &set);
    if (result == LIB_BIOS_OK && set == 0)
        result = lib_bios_pfm_set_flash_write_enable(flash, card, 0);
    if (result != LIB_BIOS_OK)
        BIOS_LOG_AT(op, ERROR, "%s", window.fpga_set_failed);
    return result;
}

// The changed-blocks run with the card held: the compare, then, when a
// block differs, the window that programs those blocks and reads the whole
// flash back, the validation of the flash from that read-back and the
// version refresh. A flash that holds the image is left as it is, its
// protections set. The snapshot's bytes are let go once the flash is
// validated from them, as a full run lets them go once they are
// programmed: the refresh reads only the flashes.
uint32_t program_changed_held(const CardLock &hold, Flash flash, uint16_t card,
                              ImageSnapshot &image,
                              const ProtectionWindow &window, const ProgressTarget &target,
                              uint32_t *programmed, LogSite op) {
    std::vector<uint32_t> blocks;
    const uint32_t compared = differing_blocks(hold, flash, card, image.bytes.get(), &blocks, op);
    if (compared != LIB_BIOS_OK)
        return compared;
    if (blocks.empty()) {
        BIOS_LOG_AT(op, INFO, "The flash holds the image: no block is programmed\n");
        if (const uint32_t rc = protect_in_place(flash, card, window, op);
            rc != LIB_BIOS_OK)
            return rc;
        lib_bios_spi_send_no_blocks_progress(target);
        *programmed = 0;
        return LIB_BIOS_OK;
    }
    FlashSession session(hold);
    auto change = [&] {
        return lib_bios_spi_write_blocks_pr(session.context(), image.bytes.get(),
                                            LIB_BIOS_FLASH_SIZE, blocks, target);
    };
    auto recover = [] {};
    uint32_t result = lib_bios_pfm_run_window(session, window, flash, card, change, recover, op);
    if (result != LIB_BIOS_OK)
        return result;
    // The read-back has found the flash holding the snapshot's bytes.
    const uint32_t checked = lib_bios_pfm_verify_flash_read_back(image, card);
    image.bytes.reset();
    result = check_and_refresh(hold, checked, op);
    if (result == LIB_BIOS_OK)
        *programmed = static_cast<uint32_t>(blocks.size());
    return result;
}

// The FPGA lines and the change failure of every progress-reporting run.
const ProtectionWindow kProgressWindow = {
    kWholeFlashSteps,
    "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n",
    "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n",
    "ERROR: SPI write flash failed.\n",
};

// What a progress-reporting run programs: every block, or with `changed`
// only the blocks that differ; where its reports go; and where the number
// of blocks programmed goes when it succeeds.
struct ProgressRun {
    bool changed;
    ProgressTarget target;
    uint8_t flag;
    uint32_t *programmed;
};

// A progress-reporting run's programming of the snapshot `image` into
// `flash`, with the card held.
uint32_t program_pr_held(const CardLock &hold, Flash flash, uint16_t card, ImageSnapshot &image,
                         const ProgressRun &run, LogSite op) {
    if (run.changed)
        return program_changed_held(hold, flash, card, image, kProgressWindow, run.target,
                                    run.programmed, op);
    auto program = [&](SpiContext ctx, const uint8_t *bytes) {
        return lib_bios_spi_write_flash_pr(ctx, bytes, LIB_BIOS_FLASH_SIZE, run.target.queue,
                                           run.target.addr, run.target.tag, run.flag,
                                           run.target.progress);
    };
    const uint32_t result = program_held(hold, flash, card, image, kProgressWindow, program, op);
    if (result == LIB_BIOS_OK)
        *run.programmed = LIB_BIOS_FLASH_SIZE / BIOS_BLOCK_SIZE;
    return result;
}

// Loads the image file `path` into the one snapshot of it, read whole, and
// validates it; then checks its signature on those bytes, before the card
// is touched. The bytes validated and checked are the bytes programmed and
// read back, whatever becomes of the file meanwhile. `*downgrade_rule`
// tells whether the run must refuse an image older than the flash's.
uint32_t load_checked(uint16_t card, const char *path, const RunSignature &signature,
                      ImageSnapshot *image, bool *downgrade_rule,
                      lib_bios_signature_info_t *info, LogSite op) {
    const uint32_t result = lib_bios_pfm_verify_image(card, path, image);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AT(op, ERROR, "ERROR: File verification failed.\n");
        return result;
    }
    return lib_bios_check_run_signature(image->bytes.get(), path, signature, info,
                                        downgrade_rule, op.func);
}

// `held` run on the flash `which` with the card held, once an image older
// than the flash's is refused where `check_downgrade` says so.
template <typename Held>
uint32_t run_held(uint32_t which, uint16_t card, const ImageSnapshot &image,
                  bool check_downgrade, LogSite op, Held held) {
    // A bad selector is refused where the run would first touch the card.
    return lib_bios_pfm_with_flash(
        which, card,
        [&](const CardLock &hold, Flash flash) {
            const uint32_t refused =
                check_downgrade ? lib_bios_pfm_refuse_downgrade(hold, flash, card,
                                                                image.bytes.get(), op.func)
                                : LIB_BIOS_OK;
            return refused != LIB_BIOS_OK ? refused : held(hold, flash);
        },
        op, op.func);
}

// A run of an image file: loaded and checked, then `held` on its snapshot.
template <typename Held>
uint32_t run_file(uint32_t which, uint16_t card, const char *path, const RunSignature &signature,
                  LogSite op, Held held) {
    ImageSnapshot image;
    bool downgrade_rule = false;
    lib_bios_signature_info_t info{};
    const uint32_t result =
        load_checked(card, path, signature, &image, &downgrade_rule, &info, op);
    if (result != LIB_BIOS_OK)
        return result;
    return run_held(which, card, image, downgrade_rule, op,
                    [&](const CardLock &hold, Flash flash) { return held(hold, flash, image); });
}

// lib_bios_pfm_write_flash's run from address 0, with the banner.
uint32_t write_whole(uint32_t which, uint16_t card, const char *path,
                     const RunSignature &signature, LogSite op) {
    static const ProtectionWindow kWindow = {
        kWholeFlashSteps,
        "ERROR: lib_bios_pfm_set_flash_write_enable(1) failed.\n",
        "ERROR: lib_bios_pfm_set_flash_write_enable(0) failed.\n",
        "ERROR: SPI write flash failed.\n",
    };
    auto program = [&](SpiContext ctx, const uint8_t *bytes) {
        lib_bios_print_banner(path, LIB_BIOS_FLASH_SIZE);
        return lib_bios_spi_write_flash(ctx, 0, bytes, LIB_BIOS_FLASH_SIZE);
    };
    return run_file(which, card, path, signature, op,
                    [&](const CardLock &hold, Flash flash, ImageSnapshot &image) {
                        return program_held(hold, flash, card, image, kWindow, program, op);
                    });
}

// The progress-reporting runs of an image file.
uint32_t write_file_pr(uint32_t which, uint16_t card, const char *path,
                       const RunSignature &signature, const ProgressRun &run, LogSite op) {
    return run_file(which, card, path, signature, op,
                    [&](const CardLock &hold, Flash flash, ImageSnapshot &image) {
                        return program_pr_held(hold, flash, card, image, run, op);
                    });
}

// Whether the loaded `image` still holds its bytes: a run lets them go
// once it has programmed them. Logs why not.
bool programmable(const lib_bios_image &image, const char *op = BIOS_CALLER) {
    if (image.snapshot.bytes)
        return true;
    BIOS_LOG_AS(op, ERROR, "ERROR: the image %s has been programmed; load it again\n",
                image.path.get());
    return false;
}

// Whether a run of the loaded `image` with `options` refuses an image older
// than the flash's.
bool downgrade_checked(const lib_bios_image &image, uint32_t options) {
    return image.downgrade_rule && (options & LIB_BIOS_SIGNED_ALLOW_DOWNGRADE) == 0;
}

const char *flash_name(Flash flash) { return flash == Flash::Primary ? "primary" : "golden"; }

// lib_bios_pfm_copy_flash_pr's run, in one hold of the card: the source
// flash read whole into the snapshot and validated as an image, then the
// progress-reporting run of that snapshot into the other flash. No
// signature is checked: the bytes come from the card itself.
uint32_t copy_flash_pr(uint32_t which, uint32_t from, uint16_t card, const ProgressRun &run,
                       LogSite op) {
    Flash source{};
    const uint32_t selected = lib_bios_pfm_select(from, card, &source);
    if (selected != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(selected, op);
    if (which == from) {
        BIOS_LOG_AT(op, ERROR, "ERROR: the %s flash cannot be programmed from itself\n",
                    flash_name(source));
        return LIB_BIOS_E_INVALID_ARG;
    }
    return lib_bios_pfm_with_flash(
        which, card,
        [&](const CardLock &hold, Flash flash) {
            ImageSnapshot image;
            uint32_t result = lib_bios_pfm_read_snapshot(hold, source, card, &image, op.func);
            if (result == LIB_BIOS_OK)
                result = lib_bios_pfm_verify_snapshot(card, &image, op.func);
            if (result != LIB_BIOS_OK) {
                BIOS_LOG_AT(op, ERROR,
                            "ERROR: the %s flash holds no valid image: the %s flash is not "
                            "programmed\n",
                            flash_name(source), flash_name(flash));
                return result;
            }
            return program_pr_held(hold, flash, card, image, run, op);
        },
        op, op.func);
}

} // namespace

extern "C" uint32_t lib_bios_pfm_write_flash(uint32_t which, uint16_t card, uint32_t offset,
                                             const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    // A whole image is 0x800000 bytes, the size of the flash: from any
    // other offset it would run past the end of the flash, where the
    // addresses wrap to its start.
    if (offset != 0) {
        BIOS_LOG(ERROR, "ERROR: Invalid flash offset %#x; an image is programmed from 0\n",
                 offset);
        return LIB_BIOS_E_INVALID_ARG;
    }
    return write_whole(which, card, path, RunSignature{}, BIOS_CALLER_SITE);
}

extern "C" uint32_t lib_bios_pfm_write_flash_pr(uint32_t which, uint16_t card, const char *path,
                                                uint32_t queue, lib_bios_ipc_addr_t addr,
                                                uint32_t tag, uint8_t flag,
                                                lib_bios_progress_t *progress) noexcept {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(progress);
    uint32_t programmed = 0;
    return write_file_pr(which, card, path, RunSignature{},
                         ProgressRun{false, {queue, addr, tag, progress}, flag, &programmed},
                         BIOS_CALLER_SITE);
}

uint32_t lib_bios_pfm_write_flash_changed_pr(uint32_t which, uint16_t card, const char *path,
                                             uint32_t queue, lib_bios_ipc_addr_t addr,
                                             uint32_t tag, lib_bios_progress_t *progress,
                                             uint32_t *programmed) {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(progress);
    RETURN_IF_NULL_ARG(programmed);
    return write_file_pr(which, card, path, RunSignature{},
                         ProgressRun{true, {queue, addr, tag, progress}, 0, programmed},
                         BIOS_CALLER_SITE);
}

uint32_t lib_bios_pfm_write_flash_signed(uint32_t which, uint16_t card, const char *path,
                                         const RunSignature &signature) {
    RETURN_IF_NULL_ARG(path);
    return write_whole(which, card, path, signature, BIOS_CALLER_SITE);
}

uint32_t lib_bios_pfm_write_flash_signed_pr(uint32_t which, uint16_t card, const char *path,
                                            const RunSignature &signature, uint32_t queue,
                                            lib_bios_ipc_addr_t addr, uint32_t tag, uint8_t flag,
                                            lib_bios_progress_t *progress,
                                            uint32_t *programmed) {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(progress);
    uint32_t blocks = 0;
    const bool changed = (signature.options & LIB_BIOS_SIGNED_CHANGED_ONLY) != 0;
    const uint32_t result =
        write_file_pr(which, card, path, signature,
                      ProgressRun{changed, {queue, addr, tag, progress}, flag, &blocks},
                      BIOS_CALLER_SITE);
    if (result == LIB_BIOS_OK && programmed != nullptr)
        *programmed = blocks;
    return result;
}

uint32_t lib_bios_pfm_copy_flash_pr(uint32_t which, uint32_t from, uint16_t card,
                                    uint32_t options, uint32_t queue, lib_bios_ipc_addr_t addr,
                                    uint32_t tag, uint8_t flag, lib_bios_progress_t *progress,
                                    uint32_t *programmed) {
    RETURN_IF_NULL_ARG(progress);
    if ((options & ~LIB_BIOS_SIGNED_CHANGED_ONLY) != 0) {
        BIOS_LOG(ERROR, "ERROR: Invalid options %#x\n", options);
        return LIB_BIOS_E_INVALID_ARG;
    }
    uint32_t blocks = 0;
    const bool changed = (options & LIB_BIOS_SIGNED_CHANGED_ONLY) != 0;
    const uint32_t result =
        copy_flash_pr(which, from, card,
                      ProgressRun{changed, {queue, addr, tag, progress}, flag, &blocks},
                      BIOS_CALLER_SITE);
    if (result == LIB_BIOS_OK && programmed != nullptr)
        *programmed = blocks;
    return result;
}

uint32_t lib_bios_pfm_load_image(uint16_t card, const char *path, const char *signature,
                                 lib_bios_image_t **image, lib_bios_signature_info_t *info) {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(image);
    RETURN_IF_NULL_ARG(info);
    *info = lib_bios_signature_info_t{};
    const size_t len = std::strlen(path) + 1;
    std::unique_ptr<lib_bios_image> loaded(new (std::nothrow) lib_bios_image);
    if (loaded)
        loaded->path.reset(new (std::nothrow) char[len]);
    if (!loaded || !loaded->path) {
        BIOS_LOG(ERROR, "ERROR:Malloc failed err %d\n", errno);
        return LIB_BIOS_E_NO_MEMORY;
    }
    std::memcpy(loaded->path.get(), path, len);
    const uint32_t result = load_checked(card, path, RunSignature{signature, 0}, &loaded->snapshot,
                                         &loaded->downgrade_rule, info, BIOS_CALLER_SITE);
    if (result != LIB_BIOS_OK)
        return result;
    *image = loaded.release();
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_write_image_pr(uint32_t which, uint16_t card, lib_bios_image_t *image,
                                     uint32_t options, uint32_t queue, lib_bios_ipc_addr_t addr,
                                     uint32_t tag, uint8_t flag, lib_bios_progress_t *progress,
                                     uint32_t *programmed) {
    RETURN_IF_NULL_ARG(image);
    RETURN_IF_NULL_ARG(progress);
    if (!programmable(*image))
        return LIB_BIOS_E_INVALID_ARG;
    uint32_t blocks = 0;
    const ProgressRun run{(options & LIB_BIOS_SIGNED_CHANGED_ONLY) != 0,
                          {queue, addr, tag, progress}, flag, &blocks};
    const LogSite op = BIOS_CALLER_SITE;
    const uint32_t result =
        run_held(which, card, image->snapshot, downgrade_checked(*image, options), op,
                 [&](const CardLock &hold, Flash flash) {
                     return program_pr_held(hold, flash, card, image->snapshot, run, op);
                 });
    if (result == LIB_BIOS_OK && programmed != nullptr)
        *programmed = blocks;
    return result;
}

uint32_t lib_bios_pfm_image_check_downgrade(uint32_t which, uint16_t card,
                                            const lib_bios_image_t *image, uint32_t options,
                                            char *image_ver, char *flash_ver) {
    RETURN_IF_NULL_ARG(image);
    RETURN_IF_NULL_ARG(image_ver);
    RETURN_IF_NULL_ARG(flash_ver);
    if (!programmable(*image))
        return LIB_BIOS_E_INVALID_ARG;
    char found_image[LIB_BIOS_VERSION_LEN] = {};
    char found_flash[LIB_BIOS_VERSION_LEN] = {};
    const uint32_t result =
        lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
            return lib_bios_pfm_check_downgrade(hold, flash, card, image->snapshot.bytes.get(),
                                                downgrade_checked(*image, options), found_image,
                                                found_flash);
        });
    if (result == LIB_BIOS_OK || result == LIB_BIOS_E_DOWNGRADE) {
        std::memcpy(image_ver, found_image, sizeof found_image);
        std::memcpy(flash_ver, found_flash, sizeof found_flash);
    }
    return result;
}

const uint8_t *lib_bios_pfm_image_bytes(const lib_bios_image_t *image) {
    return image->snapshot.bytes.get();
}

void lib_bios_pfm_free_image(lib_bios_image_t *image) { delete image; }
