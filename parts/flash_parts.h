// The flash parts a card may carry and the chipset that drives them, with
// the typical and worst-case figures of their data sheets. One table for
// the simulated card (its chips' busy times and its register costs), the
// operator tool (what a write will take) and the benchmark's floor (the
// least time a run can take): none of them keeps figures of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace parts {

inline constexpr uint32_t MiB = 1024 * 1024;
inline constexpr uint32_t kPageSize = 256;     // a page program writes within one page
inline constexpr uint32_t kBlockSize = 0x10000; // a block erase clears 64 KiB

// How long the chip stays busy with one command.
struct BusyTime {
    uint64_t typical_ns;
    uint64_t worst_ns;

    constexpr uint64_t at(bool worst) const { return worst ? worst_ns : typical_ns; }
};

struct FlashPart {
    const char *name;
    uint8_t jedec[3]; // manufacturer, memory type, capacity
    uint32_t size;
    BusyTime page_program; // tPP: one full 256-byte page
    BusyTime first_byte;   // tBP1: a program's first byte
    BusyTime next_byte;    // tBP2: each further byte of the same program
    BusyTime block_erase;  // tBE: one 64 KiB block
    BusyTime write_status; // tW: one status register write

    // A program of `bytes` bytes within one page: the first byte's time and
    // each further byte's, up to the time of a full page.
    constexpr uint64_t program_ns(uint32_t bytes, bool worst) const {
        const uint64_t further = bytes > 1 ? bytes - 1 : 0;
        return std::min(first_byte.at(worst) + further * next_byte.at(worst),
                        page_program.at(worst));
    }
    // The longest the chip stays busy with any one command.
    constexpr uint64_t longest_ns() const {
        return std::max({page_program.worst_ns, block_erase.worst_ns, write_status.worst_ns});
    }
};

constexpr BusyTime us(uint64_t typical, uint64_t worst) {
    return {typical * 1000, worst * 1000};
}
constexpr BusyTime ns(uint64_t typical, uint64_t worst) { return {typical, worst}; }

// Parts a card may carry. Each figure is the part's data sheet's typical and
// maximum value of the parameter named beside the field above (its AC
// characteristics table).
inline constexpr FlashPart kFlashParts[] = {
    {.name = "SIM25Q64A",
     .jedec = {0xA5, 0x20, 0x17},
     .size = 8 * MiB,
     .page_program = us(700, 3000),
     .first_byte = us(30, 50),
     .next_byte = ns(2500, 12000),
     .block_erase = us(150000, 2000000),
     .write_status = us(5000, 15000)},
    {.name = "SIM25Q64B",
     .jedec = {0x5A, 0x40, 0x17},
     .size = 8 * MiB,
     .page_program = us(600, 5000),
     .first_byte = us(25, 60),
     .next_byte = ns(2200, 12000),
     .block_erase = us(200000, 2000000),
     .write_status = us(10000, 30000)},
    {.name = "SIM25Q128",
     .jedec = {0xA5, 0x20, 0x18},
     .size = 16 * MiB,
     .page_program = us(700, 3000),
     .first_byte = us(30, 50),
     .next_byte = ns(2500, 12000),
     .block_erase = us(150000, 2000000),
     .write_status = us(5000, 15000)},
};

// The parts a card carries unless it is configured otherwise.
inline constexpr const FlashPart &kPrimaryPart = kFlashParts[0];
inline constexpr const FlashPart &kGoldenPart = kFlashParts[1];

constexpr const FlashPart *find_part(std::string_view name) {
    for (const FlashPart &part : kFlashParts)
        if (name == part.name)
            return &part;
    return nullptr;
}

// The part with identification `id` (manufacturer, memory type, capacity),
// or null for one the table does not hold.
template <typename Byte>
constexpr const FlashPart *find_part_by_id(const Byte (&id)[3]) {
    for (const FlashPart &part : kFlashParts)
        if (std::equal(std::begin(part.jedec), std::end(part.jedec), std::begin(id)))
            return &part;
    return nullptr;
}

// The longest any part stays busy with one command.
constexpr uint64_t longest_busy_ns() {
    uint64_t longest = 0;
    for (const FlashPart &part : kFlashParts)
        longest = std::max(longest, part.longest_ns());
    return longest;
}

// The chipset's SPI controller as the processor reaches it.
struct Chipset {
    uint32_t spi_khz;      // SPI clock of the cycles the driver starts
    uint32_t reg_read_ns;  // one register read, any register, either width
    uint32_t reg_write_ns; // one register write, any register, either width
};

// spi_khz: the cycle frequency field of the control word, which the driver
// leaves at 0, is 20 MHz in the chipset's data sheet. reg_read_ns: a read of
// a controller register is an uncached read the processor waits for, a
// round trip across the link to the chipset, about 1 µs whichever register
// it reads (a status poll, the data window, a control word).
// reg_write_ns: a write is posted: the processor goes on once the link has
// taken it, about 0.1 µs.
inline constexpr Chipset kChipset = {.spi_khz = 20000, .reg_read_ns = 1000, .reg_write_ns = 100};

// The card's processor as a thread that sleeps sees it.
struct Host {
    uint32_t sleep_overshoot_ns; // how much later than asked a sleep ends
};

// sleep_overshoot_ns: the kernel may end a thread's sleep up to the
// thread's timer slack after the time asked, 50 µs unless the thread sets
// another (the timerslack_ns of its task), so that it can wake several
// timers at once; the wake-up and the switch back to the thread take some
// µs more on a core that runs other work: about 60 µs in all.
inline constexpr Host kHost = {.sleep_overshoot_ns = 60000};

// A wait that sleeps while the chip is busy sleeps this long before it
// polls: seven eighths of the chip's typical busy time (a chip seldom
// finishes much sooner), less the time a sleep may end late, so that it
// wakes before the chip is done; in whole microseconds, the unit a poll of
// the status takes about.
constexpr uint64_t sleep_before_poll_ns(uint64_t typical_busy_ns) {
    const uint64_t most = typical_busy_ns / 8 * 7;
    const uint64_t late = kHost.sleep_overshoot_ns;
    return most > late ? (most - late) / 1000 * 1000 : 0;
}

} // namespace parts
