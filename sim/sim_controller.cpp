#include "sim_controller.h"

#include <algorithm>
#include <cstring>

#include "sim_board.h"
#include "spi_regs.h"

namespace sim {

using namespace spi;

namespace {

// SPI clock of the controller: 33 MHz, so one byte on the bus takes ~242 ns.
constexpr uint64_t kByteNs = 8 * 1000 / 33;

constexpr uint32_t kFaddrMask = 0x01FFFFFFu;

struct CommandInfo {
    uint8_t opcode;
    OpType type;
    const char *fault_kind;
};

// The commands the chips understand and the opcode type each needs.
constexpr CommandInfo kCommands[] = {
    {CMD_WRSR, OPTYPE_WRITE_NOADDR, "write_status"}, {CMD_PP, OPTYPE_WRITE_ADDR, "program"},
    {CMD_READ, OPTYPE_READ_ADDR, "read"},            {CMD_WRDI, OPTYPE_WRITE_NOADDR, nullptr},
    {CMD_RDSR, OPTYPE_READ_NOADDR, "read_status"},   {CMD_WREN, OPTYPE_WRITE_NOADDR, nullptr},
    {CMD_RDID, OPTYPE_READ_NOADDR, "id"},            {CMD_BE64K, OPTYPE_WRITE_ADDR, "erase"},
};

const CommandInfo *find_command(uint8_t opcode) {
    for (const CommandInfo &info : kCommands)
        if (info.opcode == opcode)
            return &info;
    return nullptr;
}

bool is_write(uint8_t opcode) { return opcode == CMD_PP || opcode == CMD_BE64K; }

bool has_address(OpType type) { return type == OPTYPE_READ_ADDR || type == OPTYPE_WRITE_ADDR; }

} // namespace

CtrlRegs &Controller::regs() { return card_.hw().ctrl; }

void Controller::record(char op, uint8_t width, uint32_t offset, uint32_t value) {
    if (tracing_ && trace_.size() < capacity_)
        trace_.push_back({op, width, offset, value});
}

void Controller::trace_start(size_t capacity) {
    trace_.clear();
    trace_.reserve(std::min<size_t>(capacity, 1u << 20));
    capacity_ = capacity;
    tracing_ = true;
}

void Controller::trace_stop() { tracing_ = false; }

uint8_t Controller::status_byte() {
    CtrlRegs &r = regs();
    card_.advance(card_.config().poll_ns);
    if ((r.ssfsts & SSFSTS_SCIP) && !r.hung && card_.now() >= r.cycle_end_ns) {
        std::memcpy(r.fdata, staged_.data(), staged_len_);
        staged_len_ = 0;
        r.ssfsts = static_cast<uint8_t>((r.ssfsts & ~SSFSTS_SCIP) | SSFSTS_FDONE | r.pending);
        if (r.pending & SSFSTS_AEL)
            r.hsfsts |= HSFSTS_AEL;
        r.pending = 0;
    }
    return r.ssfsts;
}

void Controller::write_status_byte(uint8_t value) {
    CtrlRegs &r = regs();
    uint8_t clearable = SSFSTS_AEL;
    if (!card_.faults().fire("status").has_value())
        clearable |= SSFSTS_FCERR | SSFSTS_FDONE;
    uint8_t cleared = value & clearable;
    r.ssfsts &= static_cast<uint8_t>(~cleared);
    if (cleared & SSFSTS_AEL)
        r.hsfsts &= ~HSFSTS_AEL;
}

uint32_t Controller::reg32(uint32_t offset) {
    CtrlRegs &r = regs();
    switch (offset) {
    case SPI_REG_HSFSTS:
        return r.hsfsts;
    case SPI_REG_FADDR:
        return r.faddr;
    case SPI_REG_SSFCTLSTS:
        return (r.control & ~0xFFu & ~SSFC_SCGO) | status_byte();
    case SPI_REG_PREOP_OPTYPE:
        return r.preop_optype;
    case SPI_REG_OPMENU0:
        return r.opmenu0;
    case SPI_REG_OPMENU1:
        return r.opmenu1;
    case SPI_REG_BCR:
        return r.bcr;
    default:
        if (offset >= SPI_REG_FDATA0 && offset + 4 <= SPI_REG_FDATA0 + SPI_FDATA_LEN) {
            uint32_t word;
            std::memcpy(&word, r.fdata + (offset - SPI_REG_FDATA0), 4);
            return word;
        }
        return 0;
    }
}

uint8_t Controller::read8(uint32_t offset) {
    uint8_t value;
    if (offset == SPI_REG_SSFCTLSTS)
        value = status_byte();
    else if (offset >= SPI_REG_FDATA0 && offset < SPI_REG_FDATA0 + SPI_FDATA_LEN)
        value = regs().fdata[offset - SPI_REG_FDATA0];
    else
        value = static_cast<uint8_t>(reg32(offset & ~3u) >> (8 * (offset & 3)));
    record('r', 8, offset, value);
    return value;
}

uint32_t Controller::read32(uint32_t offset) {
    uint32_t value = reg32(offset);
    record('r', 32, offset, value);
    return value;
}

void Controller::write8(uint32_t offset, uint8_t value) {
    record('w', 8, offset, value);
    CtrlRegs &r = regs();
    if (offset == SPI_REG_SSFCTLSTS)
        write_status_byte(value);
    else if (offset >= SPI_REG_FDATA0 && offset < SPI_REG_FDATA0 + SPI_FDATA_LEN)
        r.fdata[offset - SPI_REG_FDATA0] = value;
}

void Controller::write32(uint32_t offset, uint32_t value) {
    record('w', 32, offset, value);
    CtrlRegs &r = regs();
    switch (offset) {
    case SPI_REG_HSFSTS:
        if (value & HSFSTS_AEL) {
            r.hsfsts &= ~HSFSTS_AEL;
            r.ssfsts &= static_cast<uint8_t>(~SSFSTS_AEL);
        }
        break;
    case SPI_REG_FADDR:
        r.faddr = value & kFaddrMask;
        break;
    case SPI_REG_SSFCTLSTS:
        write_status_byte(static_cast<uint8_t>(value));
        r.control = value & ~0xFFu & ~SSFC_SCGO;
        if (value & SSFC_SCGO)
            start_cycle(value);
        break;
    case SPI_REG_PREOP_OPTYPE:
        r.preop_optype = value;
        break;
    case SPI_REG_OPMENU0:
        r.opmenu0 = value;
        break;
    case SPI_REG_OPMENU1:
        r.opmenu1 = value;
        break;
    case SPI_REG_BCR:
        r.bcr = value;
        break;
    default:
        if (offset >= SPI_REG_FDATA0 && offset + 4 <= SPI_REG_FDATA0 + SPI_FDATA_LEN)
            std::memcpy(r.fdata + (offset - SPI_REG_FDATA0), &value, 4);
        break;
    }
}

// Starts the cycle a control word describes. The effect on the chip happens
// at once; the cycle-in-progress bit stays set until the bus transfer is over
// and, for an atomic cycle, until the chip has finished its work.
void Controller::start_cycle(uint32_t control) {
    CtrlRegs &r = regs();
    if (r.ssfsts & SSFSTS_SCIP) {
        if (!r.hung) {
            r.pending |= SSFSTS_FCERR; // a cycle is already running: refuse this one
            return;
        }
        r.hung = 0; // a new cycle replaces one that never ended
    }
    r.ssfsts |= SSFSTS_SCIP;
    r.pending = 0;
    staged_len_ = 0;

    uint32_t slot = (control >> SSFC_COP_SHIFT) & SSFC_COP_MASK;
    uint64_t menu = static_cast<uint64_t>(r.opmenu1) << 32 | r.opmenu0;
    uint8_t opcode = static_cast<uint8_t>(menu >> (8 * slot));
    auto type = static_cast<OpType>((r.preop_optype >> (16 + 2 * slot)) & 3);
    bool atomic = (control & SSFC_ACS) != 0;
    uint8_t prefix = static_cast<uint8_t>(r.preop_optype >> ((control & SSFC_SPOP) ? 8 : 0));
    uint32_t count = (control & SSFC_DS) ? ((control >> SSFC_DBC_SHIFT) & SSFC_DBC_MASK) + 1 : 0;

    uint64_t bus_bytes = 1 + (has_address(type) ? 3 : 0) + count + (atomic ? 1 : 0);
    r.cycle_end_ns = card_.now() + bus_bytes * kByteNs;

    const CommandInfo *info = find_command(opcode);
    if (info == nullptr || info->type != type) {
        r.pending = SSFSTS_FCERR; // the menu does not hold a command the chip knows
        return;
    }
    std::optional<std::string> effect;
    if (info->fault_kind != nullptr)
        effect = card_.faults().fire(info->fault_kind);
    if (effect == "timeout") {
        r.hung = 1;
        return;
    }
    if (effect == "error" || effect == "access") {
        r.pending = effect == "error" ? SSFSTS_FCERR : SSFSTS_AEL;
        return;
    }
    if (is_write(opcode) && !(r.bcr & BCR_WPD)) {
        r.pending = SSFSTS_AEL; // the BIOS control register does not allow writes
        return;
    }

    ChipFault chip_fault = ChipFault::None;
    if (is_write(opcode) && card_.faults().fire("power").has_value())
        chip_fault = ChipFault::PowerCut;
    else if (effect == "noop")
        chip_fault = ChipFault::EraseNoop;
    else if (effect == "flip")
        chip_fault = ChipFault::ProgramFlip;

    Chip &chip = card_.selected_chip();
    if (atomic && chip.command(prefix, 0, nullptr, 0) != CommandResult::Done) {
        r.pending = SSFSTS_FCERR;
        return;
    }
    uint32_t addr = has_address(type) ? r.faddr : 0;
    // What the chip sends back reaches the data window only when the cycle
    // ends; bytes going out to the chip are taken from it now.
    bool reads = type == OPTYPE_READ_NOADDR || type == OPTYPE_READ_ADDR;
    uint8_t *data = reads ? staged_.data() : r.fdata;
    if (chip.command(opcode, addr, data, count, chip_fault) != CommandResult::Done) {
        r.pending = SSFSTS_FCERR;
        return;
    }
    staged_len_ = reads ? count : 0;
    if (atomic)
        r.cycle_end_ns = std::max(r.cycle_end_ns, chip.busy_until());
}

} // namespace sim
