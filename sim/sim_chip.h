// Model of one SPI NOR flash chip: parts table, status register, commands.
#pragma once

#include <cstdint>
#include <string>

#include "bios_sim.h"

namespace sim {

class Card;

// How long the chip stays busy with one command, as its data sheet gives it.
struct BusyTime {
    uint32_t typical_us;
    uint32_t worst_us;
};

struct Part {
    const char *name;
    uint8_t jedec[3]; // manufacturer, memory type, capacity
    uint32_t size;
    BusyTime page_program; // one full 256-byte page
    BusyTime block_erase;  // one 64 KiB block
    BusyTime write_status;
};

const Part *find_part(const std::string &name);
// The longest any part stays busy with one command, at its worst.
uint64_t longest_busy_us();

// How many `command`s chip `chip` of `card` ignored for `reason`, as its
// "ignored" record tells.
uint32_t ignored_count(const Card &card, unsigned chip, bios_sim_write_command_t command,
                       bios_sim_ignore_reason_t reason);

// Status register bits.
constexpr uint8_t SR_SRWD = 1u << 7; // status register write disable
constexpr uint8_t SR_BP3 = 1u << 6;
constexpr uint8_t SR_TB = 1u << 5;   // protect from the bottom instead of the top
constexpr uint8_t SR_BP_MASK = 0x1C; // BP2..BP0
constexpr uint8_t SR_WEL = 1u << 1;  // write enable latch
constexpr uint8_t SR_WIP = 1u << 0;  // write in progress
constexpr uint8_t SR_WRITABLE = SR_SRWD | SR_BP3 | SR_TB | SR_BP_MASK;

constexpr uint32_t PAGE_SIZE = 256;
constexpr uint32_t BLOCK_SIZE = 0x10000;

// Registers of a chip kept in the shared hardware state.
struct ChipRegs {
    uint8_t status;
    uint8_t reserved[7];
    uint64_t busy_until_ns;
};

enum class CommandResult { Done, Unknown, Busy };

// Faults the controller hands to the chip for one command.
enum class ChipFault { None, EraseNoop, ProgramFlip, PowerCut };

class Chip {
public:
    void attach(Card *card, unsigned index, const Part *part, uint8_t *contents);
    void detach();

    const Part &part() const { return *part_; }
    uint8_t *contents() const { return contents_; }
    uint8_t status() const;
    bool busy() const;
    uint64_t busy_until() const;

    // One SPI command as the controller sends it. `data` holds `len` bytes
    // out to the chip (program, write status) or receives `len` bytes.
    // A program, erase or status write starts at `sent_ns`, when the
    // command's last bit has reached the chip.
    CommandResult command(uint8_t opcode, uint32_t addr, uint8_t *data, uint32_t len,
                          uint64_t sent_ns, ChipFault fault = ChipFault::None);

    // Whether the block-protect bits cover the block holding `addr`.
    bool protected_at(uint32_t addr) const;

private:
    ChipRegs &regs() const;
    // The FPGA's write protect of this chip: it holds program and erase, and
    // as the chip's WP# input it holds status writes while SRWD is set.
    bool write_protected() const;
    void set_busy(uint64_t start_ns, const BusyTime &time, uint32_t num = 1, uint32_t den = 1);
    bool take_write_enable();
    // Whether the chip carries out a write command (consuming the write
    // enable latch either way); an ignored one is recorded with its reason.
    bool accepts(bios_sim_write_command_t command, uint32_t addr);
    void read(uint32_t addr, uint8_t *data, uint32_t len) const;
    void page_program(uint32_t addr, const uint8_t *data, uint32_t len, uint64_t start_ns,
                      ChipFault fault);
    void block_erase(uint32_t addr, uint64_t start_ns, ChipFault fault);
    void write_status(uint8_t value, uint64_t start_ns);

    Card *card_ = nullptr;
    unsigned index_ = 0;
    const Part *part_ = nullptr;
    uint8_t *contents_ = nullptr;
};

} // namespace sim
