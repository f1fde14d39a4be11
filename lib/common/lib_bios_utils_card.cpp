// The card id, asked of the platform's card information service.
#include "lib_bios_log.h"
#include "platform_services.h"

extern "C" uint16_t lib_bios_get_sw_card_id(void) noexcept {
    inv_card_record_t record{};
    if (inv_read_card_record(&record) != 0) {
        BIOS_LOG(ERROR, "inv_read_card_record failed to get module information\n");
        return 0;
    }
    return record.card_id;
}
