// The flash parts the card may carry, by their identification, with the
// busy times of their data sheets: what a whole-image write will take.
#pragma once

#include <cstdint>

namespace biosflash {

struct ChipPart {
    const char *name;
    uint32_t id[3];                 // manufacturer, memory type, capacity
    uint32_t page_program_us[2];    // one 256-byte page: typical, worst
    uint32_t block_erase_us[2];     // one 64 KiB block: typical, worst
};

// The part with this identification, or null for one the tool does not know.
const ChipPart *find_chip_part(const uint32_t id[3]);

// Seconds the chip is busy erasing one 64 KiB block, and programming
// `bytes` bytes of one page: typical (`worst` false) or worst case.
double erase_seconds(const ChipPart &part, bool worst);
double program_seconds(const ChipPart &part, uint32_t bytes, bool worst);

} // namespace biosflash
