// This library's own extension of the public operations: programming one
// flash from the other one's contents (lib_bios.h).
#include "lib_bios_log.h"
#include "lib_bios_pfm_extensions.h"

extern "C" uint32_t lib_bios_copy_flash_pr(uint32_t which, uint32_t from, uint32_t options,
                                           uint32_t queue, lib_bios_ipc_addr_t addr,
                                           uint32_t tag, uint8_t flag,
                                           lib_bios_progress_t *progress,
                                           uint32_t *programmed) noexcept {
    BIOS_LOG(TRACE, "Enter which = %d from = %d\n", which, from);
    const uint16_t card = lib_bios_get_sw_card_id();
    if (card == 0) {
        BIOS_LOG(ERROR, " What's my card id ?\n");
        return LIB_BIOS_E_NO_CARD_ID;
    }
    return lib_bios_pfm_copy_flash_pr(which, from, card, options, queue, addr, tag, flag,
                                      progress, programmed);
}
