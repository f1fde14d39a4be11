#include "sim_chip.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim_state_files.h"
#include "spi_regs.h"

namespace sim {

namespace {

// Both tables are indexed by enum values, so their order must follow the enums. Writing and
// counting the record share these words, which keeps the two in step.
const char *const kCommandNames[] = {"program", "erase", "write_status"};
const char *const kReasonNames[] = {"no_write_enable", "fpga_write_protect", "block_protection"};

// One line of the "ignored" record: chip, command, reason, and the address
// of a program or erase.
std::string ignored_line(unsigned chip, bios_sim_write_command_t command,
                         bios_sim_ignore_reason_t reason, uint32_t addr) {
    std::string line = std::to_string(chip) + " " + kCommandNames[command] + " " +
                       kReasonNames[reason];
    if (command == BIOS_SIM_WRITE_STATUS)
        return line;
    // The longest text is a space, 0x and eight digits, 11 characters and the terminator, so 16
    // bytes hold any address.
    char at[16];
    std::snprintf(at, sizeof at, " 0x%06x", addr);
    return line + at;
}

} // namespace

uint32_t ignored_count(const RecordFiles &records, unsigned chip,
                       bios_sim_write_command_t command, bios_sim_ignore_reason_t reason) {
    std::istringstream in(records.read(files::kIgnored));
    uint32_t count = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        unsigned line_chip = 0;
        std::string line_command, line_reason;
        // The address after the reason stays unread, and a line lacking one of the three fields
        // counts for nothing.
        if (fields >> line_chip >> line_command >> line_reason)
            count += line_chip == chip && line_command == kCommandNames[command] &&
                     line_reason == kReasonNames[reason];
    }
    return count;
}

void Chip::attach(const Port &port, unsigned index, const Part *part, uint8_t *contents,
                  ChipRegs *regs, WriteProtectLine write_protect, FlashMap *map) {
    port_ = port;
    index_ = index;
    part_ = part;
    contents_ = contents;
    regs_ = regs;
    write_protect_ = write_protect;
    map_ = map;
}

void Chip::detach() {
    part_ = nullptr;
    contents_ = nullptr;
    map_ = nullptr;
}

uint8_t *Chip::at(uint32_t addr) const {
    if (map_ != nullptr)
        map_->enter(addr);
    return contents_ + addr;
}

// The deadline itself is already free time: with busy_until_ns at 500 the chip is busy at 499 and
// ready at 500.
bool Chip::busy() const { return port_.clock->now() < regs().busy_until_ns; }

uint64_t Chip::busy_until() const { return regs().busy_until_ns; }

uint8_t Chip::status() const {
    // The stored busy bit is dropped and worked out anew from the clock, so nothing has to clear
    // it when the time runs out.
    uint8_t value = regs().status & static_cast<uint8_t>(~SR_WIP);
    return busy() ? value | SR_WIP : value;
}

bool Chip::write_protected() const { return write_protect_.held(); }

bool Chip::protected_at(uint32_t addr) const {
    uint32_t bp = (regs().status & SR_BP_MASK) >> 2;
    if (bp == 0)
        return false;
    if (bp == 7)
        return true;
    // Each step of bp doubles the span: on a 16 MiB part, bp 1 shifts by 6 and covers 256 KiB,
    // from 0xFC0000 up or, with SR_TB, below 0x40000; bp 6 covers half.
    uint32_t span = part_->size >> (7 - bp);
    addr %= part_->size;
    if (regs().status & SR_TB)
        return addr < span;
    return addr >= part_->size - span;
}

bool Chip::worst_case() const { return port_.config->worst_case_timing; }

void Chip::set_busy(uint64_t start_ns, uint64_t busy_ns) {
    regs().busy_until_ns = start_ns + busy_ns;
}

// Program, erase and status write each consume the write enable latch,
// whether or not the chip then carries the command out.
bool Chip::take_write_enable() {
    bool enabled = (regs().status & SR_WEL) != 0;
    regs().status &= static_cast<uint8_t>(~SR_WEL);
    return enabled;
}

// The latch goes first, so a refused command needs a new write enable before the next try. The
// first reason that applies is the one recorded. Write protect stops a status write only while
// SR_SRWD is set, and block protection does not apply to it.
bool Chip::accepts(bios_sim_write_command_t command, uint32_t addr) {
    bool enabled = take_write_enable();
    bios_sim_ignore_reason_t reason;
    if (!enabled)
        reason = BIOS_SIM_NO_WRITE_ENABLE;
    else if (write_protected() && (command != BIOS_SIM_WRITE_STATUS || (regs().status & SR_SRWD)))
        reason = BIOS_SIM_FPGA_WRITE_PROTECT;
    else if (command != BIOS_SIM_WRITE_STATUS && protected_at(addr))
        reason = BIOS_SIM_BLOCK_PROTECTION;
    else
        return true;
    port_.records->record(files::kIgnored, ignored_line(index_, command, reason, addr));
    return false;
}

void Chip::page_program(uint32_t addr, const uint8_t *data, uint32_t len, uint64_t start_ns,
                        ChipFault fault) {
    if (!accepts(BIOS_SIM_PROGRAM, addr))
        return;
    addr %= part_->size;
    uint32_t page = addr & ~(PAGE_SIZE - 1);
    uint8_t *bytes = at(page);
    uint32_t count = fault == ChipFault::PowerCut ? len / 2 : len;
    // Bytes past the end of the page wrap to its start; programming only clears bits.
    for (uint32_t i = 0; i < count; ++i)
        bytes[(addr - page + i) % PAGE_SIZE] &= data[i];
    if (fault == ChipFault::PowerCut)
        raise(SIGKILL);
    if (fault == ChipFault::ProgramFlip && len > 0)
        bytes[addr - page] ^= 0x01;
    set_busy(start_ns, part_->program_ns(std::min(len, PAGE_SIZE), worst_case()));
}

void Chip::block_erase(uint32_t addr, uint64_t start_ns, ChipFault fault) {
    if (!accepts(BIOS_SIM_ERASE, addr))
        return;
    uint8_t *bytes = at((addr % part_->size) & ~(BLOCK_SIZE - 1));
    if (fault == ChipFault::PowerCut) {
        std::memset(bytes, 0xFF, BLOCK_SIZE / 2);
        raise(SIGKILL);
    }
    if (fault != ChipFault::EraseNoop)
        std::memset(bytes, 0xFF, BLOCK_SIZE);
    set_busy(start_ns, part_->block_erase.at(worst_case()));
}

void Chip::write_status(uint8_t value, uint64_t start_ns) {
    if (!accepts(BIOS_SIM_WRITE_STATUS, 0))
        return;
    uint8_t &sr = regs().status;
    // The latch and busy bits lie outside SR_WRITABLE: writing 0xFF over 0x00 stores 0xFC.
    sr = static_cast<uint8_t>((sr & ~SR_WRITABLE) | (value & SR_WRITABLE));
    set_busy(start_ns, part_->write_status.at(worst_case()));
}

// A read past the last byte goes on from the first.
void Chip::read(uint32_t addr, uint8_t *data, uint32_t len) const {
    for (uint32_t done = 0; done < len;) {
        const uint32_t from = (addr + done) % part_->size;
        const uint32_t n = std::min(len - done, part_->size - from);
        std::memcpy(data + done, at(from), n);
        done += n;
    }
}

CommandResult Chip::command(uint8_t opcode, uint32_t addr, uint8_t *data, uint32_t len,
                            uint64_t sent_ns, ChipFault fault) {
    // A command refused here leaves the write enable latch as it was, since accepts() is not
    // reached.
    if (busy() && opcode != spi::CMD_RDSR)
        return CommandResult::Busy;
    switch (opcode) {
    case spi::CMD_WREN:
        regs().status |= SR_WEL;
        return CommandResult::Done;
    case spi::CMD_WRDI:
        regs().status &= static_cast<uint8_t>(~SR_WEL);
        return CommandResult::Done;
    case spi::CMD_RDSR:
        std::fill(data, data + len, status());
        return CommandResult::Done;
    case spi::CMD_RDID:
        for (uint32_t i = 0; i < len; ++i)
            data[i] = part_->jedec[i % 3];
        return CommandResult::Done;
    case spi::CMD_READ:
        read(addr, data, len);
        return CommandResult::Done;
    case spi::CMD_PP:
        // The result is Done even when accepts() turns the program down; the refusal shows in the
        // record, not in the result. Erase and status write do the same.
        page_program(addr, data, len, sent_ns, fault);
        return CommandResult::Done;
    case spi::CMD_BE64K:
        block_erase(addr, sent_ns, fault);
        return CommandResult::Done;
    case spi::CMD_WRSR:
        // Without a data byte there is no value to store, but the latch is spent all the same, and
        // nothing is recorded.
        if (len > 0)
            write_status(data[0], sent_ns);
        else
            take_write_enable();
        return CommandResult::Done;
    default:
        return CommandResult::Unknown;
    }
}

} // namespace sim
