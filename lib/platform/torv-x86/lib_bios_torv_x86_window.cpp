// The protection window: lifting a flash's two protections (the FPGA write
// protect and the block protection), changing the flash, and setting both
// again, with one failure policy, in the order each operation gives.
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"

namespace {

// One step of the window; 0 or its code, after its failure line.
uint32_t run_step(FlashSession &session, const ProtectionWindow &window, Step step, Flash flash,
                  uint16_t card, const WindowChange &change, LogSite op) {
    uint32_t result = LIB_BIOS_OK;
    switch (step) {
    case Step::LiftFpga:
        result = lib_bios_pfm_set_flash_write_enable(flash, card, 1);
        if (result != LIB_BIOS_OK)
            BIOS_LOG_AT(op, ERROR, "%s", window.fpga_lift_failed);
        return result;
    case Step::Open:
        result = session.open(flash, card);
        return result != LIB_BIOS_OK ? lib_bios_pfm_init_failed(result, op) : result;
    case Step::LiftBlock:
        result = lib_bios_spi_unprotect_flash(session.context());
        if (result != LIB_BIOS_OK)
            BIOS_LOG_AT(op, ERROR, "ERROR: SPI unprotect flash failed.\n");
        return result;
    case Step::Change:
        // From its first write on the flash no longer holds the version
        // remembered for it, whether or not the change gets to its end.
        lib_bios_pfm_forget_version(flash);
        result = change.run(change.arg);
        if (result != LIB_BIOS_OK) {
            BIOS_LOG_AT(op, ERROR, "%s", window.change_failed);
            if (change.recover != nullptr)
                change.recover(change.arg);
        }
        return result;
    case Step::SetBlock:
        result = lib_bios_spi_protect_flash(session.context(), BIOS_PROTECT_LEVEL);
        if (result != LIB_BIOS_OK)
            BIOS_LOG_AT(op, ERROR, "ERROR: SPI protect flash failed.\n");
        return result;
    case Step::Close:
        // Its line, when the golden flash stays chosen, is the close's own.
        return session.close();
    case Step::SetFpga:
        result = lib_bios_pfm_set_flash_write_enable(flash, card, 0);
        if (result != LIB_BIOS_OK)
            BIOS_LOG_AT(op, ERROR, "%s", window.fpga_set_failed);
        return result;
    }
    return result;
}

} // namespace

uint32_t lib_bios_pfm_run_window(FlashSession &session, const ProtectionWindow &window,
                                 Flash flash, uint16_t card, const WindowChange &change,
                                 LogSite op) {
    uint32_t first_failure = LIB_BIOS_OK;
    for (const WindowStep &s : window.steps) {
        const uint32_t result = run_step(session, window, s.step, flash, card, change, op);
        if (result == LIB_BIOS_OK || s.on_failure == OnFailure::GoOn)
            continue;
        if (s.on_failure == OnFailure::Stop)
            return lib_bios_pfm_result_of(result, first_failure);
        if (first_failure == LIB_BIOS_OK)
            first_failure = result;
    }
    return first_failure;
}
