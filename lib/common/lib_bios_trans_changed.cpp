// This library's own extension of the public operations: a programming run
// that programs only the blocks that differ (lib_bios.h).
#include "lib_bios_log.h"
#include "lib_bios_pfm_extensions.h"

extern "C" uint32_t lib_bios_write_flash_changed_pr(uint32_t which, const char *path,
                                                    uint32_t queue, lib_bios_ipc_addr_t addr,
                                                    uint32_t tag, uint8_t /*flag*/,
                                                    lib_bios_progress_t *progress,
                                                    uint32_t *programmed) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    if (card == 0) {
        BIOS_LOG(ERROR, " What's my card id ?\n");
        return LIB_BIOS_E_NO_CARD_ID;
    }
    return lib_bios_pfm_write_flash_changed_pr(which, card, path, queue, addr, tag, progress,
                                               programmed);
}
