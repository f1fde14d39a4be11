#include "sim_controller.h"

#include <algorithm>
#include <cstring>

#include "spi_regs.h"

namespace sim {

using namespace spi;

namespace {

constexpr uint32_t kFaddrMask = 0x01FFFFFFu;

struct CommandInfo {
    uint8_t opcode;
    OpType type;
    std::optional<FaultKind> fault_kind;
};

// The commands the chips understand and the opcode type each needs.
constexpr CommandInfo kCommands[] = {
    {CMD_WRSR, OPTYPE_WRITE_NOADDR, FaultKind::WriteStatus},
    {CMD_PP, OPTYPE_WRITE_ADDR, FaultKind::Program},
    {CMD_READ, OPTYPE_READ_ADDR, FaultKind::Read},
    {CMD_WRDI, OPTYPE_WRITE_NOADDR, std::nullopt},
    {CMD_RDSR, OPTYPE_READ_NOADDR, FaultKind::ReadStatus},
    {CMD_WREN, OPTYPE_WRITE_NOADDR, std::nullopt},
    {CMD_RDID, OPTYPE_READ_NOADDR, FaultKind::Id},
    {CMD_BE64K, OPTYPE_WRITE_ADDR, FaultKind::Erase},
};

const CommandInfo *find_command(uint8_t opcode) {
    for (const CommandInfo &info : kCommands)
        if (info.opcode == opcode)
            return &info;
    return nullptr;
}

bool is_write(uint8_t opcode) { return opcode == CMD_PP || opcode == CMD_BE64K; }

bool has_address(OpType type) { return type == OPTYPE_READ_ADDR || type == OPTYPE_WRITE_ADDR; }

// Bytes a Read Status Register command and its answer take on the bus.
constexpr uint64_t kStatusReadBytes = 2;

} // namespace

void Controller::attach(const Port &port, CtrlRegs *regs, std::function<Chip &()> selected_chip) {
    port_ = port;
    regs_ = regs;
    selected_chip_ = std::move(selected_chip);
}

void Controller::detach() {
    regs_ = nullptr;
    selected_chip_ = nullptr;
}

void Controller::keep(char op, uint8_t width, uint32_t offset, uint32_t value) {
    if (trace_.size() < capacity_)
        trace_.push_back({op, width, offset, value});
}

uint64_t Controller::bus_ns(uint64_t bytes) {
    return bytes * 8 * 1'000'000 / port_.config->spi_khz;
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
    port_.clock->advance(port_.config->reg_read_ns);
    if ((r.ssfsts & spi::SSFSTS_SCIP) && !r.hung && port_.clock->now() >= r.cycle_end_ns)
        end_cycle();
    return r.ssfsts;
}

void Controller::end_cycle() {
    CtrlRegs &r = regs();
    std::memcpy(r.fdata, staged_.data(), staged_len_);
    staged_len_ = 0;
    r.ssfsts = static_cast<uint8_t>((r.ssfsts & ~SSFSTS_SCIP) | SSFSTS_FDONE | r.pending);
    if (r.pending & SSFSTS_AEL)
        r.hsfsts |= HSFSTS_AEL;
    r.pending = 0;
}

void Controller::write_status_byte(uint8_t value) {
    CtrlRegs &r = regs();
    uint8_t clearable = SSFSTS_AEL;
    if (!port_.faults->fire(FaultKind::Status).has_value())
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

uint8_t Controller::read8_register(uint32_t offset) {
    uint8_t value;
    if (offset == SPI_REG_SSFCTLSTS) {
        value = status_byte();
    } else {
        port_.clock->advance(port_.config->reg_read_ns);
        value = static_cast<uint8_t>(reg32(offset & ~3u) >> (8 * (offset & 3)));
    }
    record('r', 8, offset, value);
    return value;
}

void Controller::write8_register(uint32_t offset, uint8_t value) {
    record('w', 8, offset, value);
    port_.clock->advance(port_.config->reg_write_ns);
    if (offset == SPI_REG_SSFCTLSTS)
        write_status_byte(value);
}

// While only the cycle in progress can change the status byte, the reads of
// a busy poll are counted instead of made: each takes `reg_read_ns` of card time
// and the first to find the cycle's end is the last. A traced poll, or one
// for other bits, reads one byte at a time.
uint8_t Controller::poll_status(uint8_t mask, uint32_t limit, uint32_t &polls) {
    if (tracing_ || mask != SSFSTS_SCIP || limit == 0)
        return hw::poll_each([this] { return read8(SPI_REG_SSFCTLSTS); }, mask, limit, polls);
    const CtrlRegs &r = regs();
    const uint64_t poll_ns = port_.config->reg_read_ns;
    uint64_t reads = limit;
    if ((r.ssfsts & SSFSTS_SCIP) == 0) {
        reads = 1;
    } else if (!r.hung) {
        const uint64_t now = port_.clock->now();
        const uint64_t wait = r.cycle_end_ns > now ? r.cycle_end_ns - now : 0;
        const uint64_t needed = wait == 0      ? 1
                                : poll_ns == 0 ? UINT64_MAX
                                               : (wait + poll_ns - 1) / poll_ns;
        reads = std::min<uint64_t>(needed, limit);
    }
    port_.clock->advance((reads - 1) * poll_ns);
    const uint8_t value = status_byte(); // the last read
    polls = static_cast<uint32_t>((value & mask) ? reads : reads - 1);
    return value;
}

uint32_t Controller::read32(uint32_t offset) {
    if (offset != SPI_REG_SSFCTLSTS) // the status byte's read counts its own time
        port_.clock->advance(port_.config->reg_read_ns);
    uint32_t value = reg32(offset);
    record('r', 32, offset, value);
    return value;
}

void Controller::write32(uint32_t offset, uint32_t value) {
    record('w', 32, offset, value);
    port_.clock->advance(port_.config->reg_write_ns);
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

// Starts the cycle a control word describes. The bus carries the prefix (in
// an atomic cycle), the opcode, the address and the data at the SPI clock;
// a chip starts a program, erase or status write only when the command has
// been sent. The cycle-in-progress bit stays set until the transfer is over
// and, in an atomic cycle, until a status read finds the chip done.
void Controller::start_cycle(uint32_t control) {
    port_.clock->publish();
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

    uint64_t start = port_.clock->now();
    uint64_t prefix_sent = start + (atomic ? bus_ns(1) : 0);
    uint64_t sent = prefix_sent + bus_ns(1 + (has_address(type) ? 3 : 0) + count);
    r.cycle_end_ns = sent;

    const CommandInfo *info = find_command(opcode);
    if (info == nullptr || info->type != type) {
        r.pending = SSFSTS_FCERR; // the menu does not hold a command the chip knows
        return;
    }
    std::optional<FaultEffect> effect;
    if (info->fault_kind)
        effect = port_.faults->fire(*info->fault_kind);
    if (effect == FaultEffect::Timeout) {
        r.hung = 1;
        return;
    }
    if (effect == FaultEffect::Error || effect == FaultEffect::Access) {
        r.pending = effect == FaultEffect::Error ? SSFSTS_FCERR : SSFSTS_AEL;
        return;
    }
    if (is_write(opcode) && !(r.bcr & BCR_WPD)) {
        r.pending = SSFSTS_AEL; // the BIOS control register does not allow writes
        return;
    }

    ChipFault chip_fault = ChipFault::None;
    if (is_write(opcode) && port_.faults->fire(FaultKind::Power).has_value())
        chip_fault = ChipFault::PowerCut;
    else if (effect == FaultEffect::Noop)
        chip_fault = ChipFault::EraseNoop;
    else if (effect == FaultEffect::Flip)
        chip_fault = ChipFault::ProgramFlip;

    Chip &chip = selected_chip_();
    if (atomic && chip.command(prefix, 0, nullptr, 0, prefix_sent) != CommandResult::Done) {
        r.pending = SSFSTS_FCERR;
        return;
    }
    uint32_t addr = has_address(type) ? r.faddr : 0;
    // What the chip sends back reaches the data window only when the cycle
    // ends; bytes going out to the chip are taken from it now.
    bool reads = type == OPTYPE_READ_NOADDR || type == OPTYPE_READ_ADDR;
    uint8_t *data = reads ? staged_.data() : r.fdata;
    if (chip.command(opcode, addr, data, count, sent, chip_fault) != CommandResult::Done) {
        r.pending = SSFSTS_FCERR;
        return;
    }
    staged_len_ = reads ? count : 0;
    if (atomic)
        r.cycle_end_ns = std::max(sent, chip.busy_until()) + bus_ns(kStatusReadBytes);
}

} // namespace sim
