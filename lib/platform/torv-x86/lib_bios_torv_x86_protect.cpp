// Write protection of one flash: its own block protection in the status
// register, set or lifted inside a flash context, and the FPGA write-protect
// bit, changed after the context is closed. The FPGA keeps one bit per
// flash, so the bit of `which` is the one changed even though the close has
// switched the FPGA's flash choice back to the primary flash.
#include <cstdint>

#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_torv_x86.h"

extern "C" uint32_t lib_bios_pfm_protect_flash(uint32_t which, uint16_t card) noexcept {
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    uint32_t result = lib_bios_pfm_init(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib bios init failed.\n");
        return result;
    }
    // A failed block-protection write is reported by its log line only; the
    // FPGA write protect is set all the same.
    if (lib_bios_spi_protect_flash(&lib_bios_state, BIOS_PROTECT_LEVEL) != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI protect flash failed.\n");
    lib_bios_pfm_cleanup(which, card);

    result = lib_bios_pfm_set_flash_write_enable(which, card, 0);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: lib_bios_pfm_set_flash_write failed.\n");
    return result;
}

extern "C" uint32_t lib_bios_pfm_unprotect_flash(uint32_t which, uint16_t card) noexcept {
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    uint32_t result = lib_bios_pfm_init(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib bios init failed.\n");
        return result;
    }
    // The next context open sets the block protection again; the FPGA
    // write protect stays lifted until something sets it.
    if (lib_bios_spi_unprotect_flash(&lib_bios_state) != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI unprotect flash failed.\n");
    lib_bios_pfm_cleanup(which, card);

    result = lib_bios_pfm_set_flash_write_enable(which, card, 1);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: lib_bios_pfm_set_flash_write failed.\n");
    return result;
}

extern "C" uint32_t lib_bios_pfm_check_protection(uint32_t which, uint16_t card,
                                                  uint32_t *status) noexcept {
    RETURN_IF_NULL_ARG(status);
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    uint32_t result = lib_bios_pfm_init(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib bios init failed.\n");
        return result;
    }
    // The status register is only logged; a failed read logs 0.
    uint8_t spi_status = 0;
    if (lib_bios_spi_check_protection(&lib_bios_state, &spi_status) != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI read flash failed.\n");
    BIOS_LOG(INFO, "Spi device status reg %#x \n", spi_status);
    lib_bios_pfm_cleanup(which, card);

    result = lib_bios_pfm_get_protect_status(which, card, status);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: Flash check protection failed.\n");
    return result;
}
