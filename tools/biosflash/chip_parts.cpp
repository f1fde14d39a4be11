#include "chip_parts.h"

#include <algorithm>
#include <iterator>


namespace biosflash {

namespace {

constexpr uint32_t kPageSize = 256;

constexpr ChipPart kParts[] = {
    {"SIM25Q64A", {0xA5, 0x20, 0x17}, {700, 3000}, {150000, 2000000}},
    {"SIM25Q64B", {0x5A, 0x40, 0x17}, {600, 5000}, {200000, 2000000}},
    {"SIM25Q128", {0xA5, 0x20, 0x18}, {700, 3000}, {150000, 2000000}},
};

} // namespace

const ChipPart *find_chip_part(const uint32_t id[3]) {
    const auto *part = std::find_if(std::begin(kParts), std::end(kParts), [id](const ChipPart &p) {
        return std::equal(std::begin(p.id), std::end(p.id), id);
    });
    return part == std::end(kParts) ? nullptr : part;
}

double erase_seconds(const ChipPart &part, bool worst) {
    return part.block_erase_us[worst ? 1 : 0] / 1e6;
}

// A program of part of a page keeps the chip busy for that part of the
// page's time.
double program_seconds(const ChipPart &part, uint32_t bytes, bool worst) {
    return part.page_program_us[worst ? 1 : 0] * (static_cast<double>(bytes) / kPageSize) / 1e6;
}

} // namespace biosflash
