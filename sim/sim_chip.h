// Model of one SPI NOR flash chip: status register and commands, timed by
// its part in the parts table (flash_parts.h).
#pragma once

#include <cstdint>
#include <string>

#include "bios_sim.h"
#include "flash_parts.h"
#include "sim_flash_map.h"
#include "sim_port.h"

namespace sim {

// The parts a chip may be, with their data sheets' figures.
using Part = parts::FlashPart;
using parts::find_part;

// How many `command`s chip `chip` ignored for `reason`, as the card's
// "ignored" record tells.
uint32_t ignored_count(const RecordFiles &records, unsigned chip,
                       bios_sim_write_command_t command, bios_sim_ignore_reason_t reason);

// Status register bits.
constexpr uint8_t SR_SRWD = 1u << 7; // status register write disable
constexpr uint8_t SR_BP3 = 1u << 6;
constexpr uint8_t SR_TB = 1u << 5;   // protect from the bottom instead of the top
constexpr uint8_t SR_BP_MASK = 0x1C; // BP2..BP0
constexpr uint8_t SR_WEL = 1u << 1;  // write enable latch
constexpr uint8_t SR_WIP = 1u << 0;  // write in progress
constexpr uint8_t SR_WRITABLE = SR_SRWD | SR_BP3 | SR_TB | SR_BP_MASK;

constexpr uint32_t PAGE_SIZE = parts::kPageSize;
constexpr uint32_t BLOCK_SIZE = parts::kBlockSize;

// Registers of a chip kept in the shared hardware state.
struct ChipRegs {
    uint8_t status;
    uint8_t reserved[7];
    uint64_t busy_until_ns;
};

enum class CommandResult { Done, Unknown, Busy };

// Faults the controller hands to the chip for one command.
enum class ChipFault { None, EraseNoop, ProgramFlip, PowerCut };

// The chip's write-protect input: a bit of the FPGA register, as the board
// wires it.
struct WriteProtectLine {
    const uint32_t *reg = nullptr;
    uint32_t bit = 0;
    bool held() const { return (*reg & bit) != 0; }
};

class Chip {
public:
    // Puts chip `index` of part `part` on the card: its contents at
    // `contents`, its registers at `regs`. Contents in a flash file come
    // with its mapping `map`, told of every access.
    void attach(const Port &port, unsigned index, const Part *part, uint8_t *contents,
                ChipRegs *regs, WriteProtectLine write_protect, FlashMap *map = nullptr);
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
    ChipRegs &regs() const { return *regs_; }
    // The FPGA's write protect of this chip: it holds program and erase, and
    // as the chip's WP# input it holds status writes while SRWD is set.
    bool write_protected() const;
    bool worst_case() const; // the card times its chips at their worst
    void set_busy(uint64_t start_ns, uint64_t busy_ns);
    bool take_write_enable();
    // Whether the chip carries out a write command (consuming the write
    // enable latch either way); an ignored one is recorded with its reason.
    bool accepts(bios_sim_write_command_t command, uint32_t addr);
    void read(uint32_t addr, uint8_t *data, uint32_t len) const;
    void page_program(uint32_t addr, const uint8_t *data, uint32_t len, uint64_t start_ns,
                      ChipFault fault);
    void block_erase(uint32_t addr, uint64_t start_ns, ChipFault fault);
    void write_status(uint8_t value, uint64_t start_ns);
    // The contents from `addr` on, for an access there.
    uint8_t *at(uint32_t addr) const;

    Port port_;
    ChipRegs *regs_ = nullptr;
    WriteProtectLine write_protect_;
    unsigned index_ = 0;
    const Part *part_ = nullptr;
    uint8_t *contents_ = nullptr;
    FlashMap *map_ = nullptr;
};

} // namespace sim
