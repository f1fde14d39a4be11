// Card time of a full programming run on a fresh simulated card beside its
// floor: the least time the same run can take, computed from data-sheet
// figures alone, those of the parts table (flash_parts.h) for the part the
// card reports and for the chipset: the chip's erase and program times,
// each cycle's bytes on the SPI bus, the register reads and writes that
// move every byte, and those that start and close each cycle. Nothing of
// the simulated card's own is read. The two agree when the card neither
// loses time nor invents it; what is left between them is the end of each
// wait, which a poll sees only on its next read, and the few status-register
// writes of the flash contexts.
//
// Prints the card time, the floor and, last, "card time / floor <ratio>".
#include <cstdio>

#include "bios_sim.h"
#include "flash_parts.h"
#include "fresh_card.h"
#include "lib_bios.h"

namespace {

constexpr uint16_t kCard = 386;
constexpr uint64_t kFlash = LIB_BIOS_FLASH_SIZE;
constexpr uint64_t kChunk = 64; // data bytes of one cycle

// Bytes on the bus besides the data: the write enable sent first in an
// atomic cycle, the opcode, the address, and the status read that ends an
// atomic cycle.
constexpr uint64_t kPrefix = 1, kOpcode = 1, kAddress = 3, kStatusRead = 2;

struct Run {
    uint64_t erase_cycles = kFlash / parts::kBlockSize;
    uint64_t program_cycles = kFlash / kChunk;
    // The read-back compare and the validation's copy of the flash each
    // read it whole; the blank check after each erase reads one word.
    uint64_t read_cycles = 2 * (kFlash / kChunk);
    uint64_t blank_checks = kFlash / parts::kBlockSize;
    uint64_t blank_check_bytes = 4;
};

struct Costs {
    double bus_ns_per_byte;
    double read_ns;  // one register read
    double write_ns; // one register write
    double erase_ns;
    double program_ns_per_chunk;
};

Costs costs_of(const parts::Chipset &chipset, const parts::FlashPart &part) {
    return {.bus_ns_per_byte = 8e6 / chipset.spi_khz,
            .read_ns = static_cast<double>(chipset.reg_read_ns),
            .write_ns = static_cast<double>(chipset.reg_write_ns),
            .erase_ns = static_cast<double>(part.block_erase.typical_ns),
            .program_ns_per_chunk = static_cast<double>(part.program_ns(kChunk, false))};
}

// Every cycle writes its address and control word and, once it has ended,
// clears the status and reads it back twice; a write cycle reads its
// control word back once after the start. The data window moves one byte
// an access.
double cycle_ns(const Costs &c, bool write) {
    return 3 * c.write_ns + 2 * c.read_ns + (write ? c.read_ns : 0);
}

double floor_ns(const Run &run, const Costs &c) {
    double erase = static_cast<double>(run.erase_cycles) *
                   (c.erase_ns + (kPrefix + kOpcode + kAddress + kStatusRead) * c.bus_ns_per_byte +
                    cycle_ns(c, false));
    double program = static_cast<double>(run.program_cycles) *
                     (c.program_ns_per_chunk +
                      (kPrefix + kOpcode + kAddress + kChunk + kStatusRead) * c.bus_ns_per_byte +
                      kChunk * c.write_ns + cycle_ns(c, true));
    double read = static_cast<double>(run.read_cycles) *
                  ((kOpcode + kAddress + kChunk) * c.bus_ns_per_byte + kChunk * c.read_ns +
                   cycle_ns(c, false));
    double blank = static_cast<double>(run.blank_checks) *
                   ((kOpcode + kAddress + run.blank_check_bytes) * c.bus_ns_per_byte +
                    run.blank_check_bytes * c.read_ns + cycle_ns(c, false));
    return erase + program + read + blank;
}

} // namespace

int main() {
    uint32_t rc = 0;
    uint32_t id[3] = {};
    uint64_t card_ns = 0;
    {
        const bench::FreshCard card(9);
        if (!card.ready())
            return 1;
        rc = lib_bios_pfm_read_flash_id(LIB_BIOS_FLASH_PRIMARY, kCard, id);
        const uint64_t start = bios_sim_clock_ns();
        lib_bios_progress_t progress = {0, 100, 0};
        if (rc == LIB_BIOS_OK)
            rc = lib_bios_pfm_write_flash_pr(LIB_BIOS_FLASH_PRIMARY, kCard, card.image().c_str(),
                                             1, {0, 0xB10F}, 0, 0, &progress);
        card_ns = bios_sim_clock_ns() - start;
    }
    if (rc != LIB_BIOS_OK) {
        std::fprintf(stderr, "the programming run failed: 0x%08x\n", rc);
        return 1;
    }
    const parts::FlashPart *part = parts::find_part_by_id(id);
    if (part == nullptr) {
        std::fprintf(stderr, "the card's primary flash %02x %02x %02x is not in the parts table\n",
                     id[0], id[1], id[2]);
        return 1;
    }

    const double floor = floor_ns(Run{}, costs_of(parts::kChipset, *part));
    std::printf("full programming run of the primary flash (%s, typical times)\n", part->name);
    std::printf("card time  %.3f s\n", static_cast<double>(card_ns) / 1e9);
    std::printf("floor      %.3f s\n", floor / 1e9);
    std::printf("card time / floor %.4f\n", static_cast<double>(card_ns) / floor);
    return 0;
}
