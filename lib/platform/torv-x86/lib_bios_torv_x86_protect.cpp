// Write protection of one flash: its own block protection in the status
// register, set or lifted inside a flash context, and the FPGA write-protect
// bit, changed after the context is closed. The FPGA keeps one bit per
// flash, so the bit of the flash is the one changed even though the close
// has switched the FPGA's flash choice back to the primary flash.
#include <cstdint>

#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"

namespace {

// 0 means both protections are set: a failed block-protection write is the
// result, and the FPGA write protect is set all the same; when that cannot
// be set either, its failure is the result.
uint32_t lib_bios_pfm_protect_flash(const CardLock &hold, Flash flash, uint16_t card) {
    static const ProtectionWindow kWindow = {
        {{Step::Open},
         {Step::SetBlock, OnFailure::GoOnCounted},
         {Step::Close, OnFailure::GoOnCounted},
         {Step::SetFpga}},
        nullptr,
        "ERROR: lib_bios_pfm_set_flash_write failed.\n",
        nullptr,
    };
    FlashSession session(hold);
    return lib_bios_pfm_run_window(session, kWindow, flash, card);
}

// The next context open sets the block protection again; the FPGA write
// protect stays lifted until something sets it. A failed block-protection
// write is reported by its line only.
uint32_t lib_bios_pfm_unprotect_flash(const CardLock &hold, Flash flash, uint16_t card) {
    static const ProtectionWindow kWindow = {
        {{Step::Open},
         {Step::LiftBlock, OnFailure::GoOn},
         {Step::Close, OnFailure::GoOnCounted},
         {Step::LiftFpga}},
        "ERROR: lib_bios_pfm_set_flash_write failed.\n",
        nullptr,
        nullptr,
    };
    FlashSession session(hold);
    return lib_bios_pfm_run_window(session, kWindow, flash, card);
}

uint32_t lib_bios_pfm_check_protection(const CardLock &hold, Flash flash, uint16_t card,
                                       uint32_t *status) {
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    // The status register is only logged; a failed read logs 0.
    uint8_t spi_status = 0;
    if (lib_bios_spi_status_read(session.context(), &spi_status) != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI read flash failed.\n");
    BIOS_LOG(INFO, "Spi device status reg %#x \n", spi_status);
    const uint32_t closed = session.close();

    result = lib_bios_pfm_get_protect_status(flash, card, status);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: Flash check protection failed.\n");
    return lib_bios_pfm_result_of(result, closed);
}

} // namespace

extern "C" uint32_t lib_bios_pfm_protect_flash(uint32_t which, uint16_t card) noexcept {
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_protect_flash(hold, flash, card);
    });
}

extern "C" uint32_t lib_bios_pfm_unprotect_flash(uint32_t which, uint16_t card) noexcept {
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_unprotect_flash(hold, flash, card);
    });
}

extern "C" uint32_t lib_bios_pfm_check_protection(uint32_t which, uint16_t card,
                                                  uint32_t *status) noexcept {
    RETURN_IF_NULL_ARG(status);
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_check_protection(hold, flash, card, status);
    });
}
