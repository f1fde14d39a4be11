/*
 * Makes a hardware state, converts one of the earlier form and checks one for values the card
 * could not hold. Both makers stamp the current magic, version and size, which hw_state_wrong()
 * compares first; it goes on to the single fields only when that header matches. The state's own
 * clock is the measure for the times in it, so a state is judged without any outside time.
 */
#include "sim_hw_state.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "sim_state_files.h"
#include "spi_regs.h"

namespace sim {

namespace {

// Bits each register of the controller can hold: the status and access
// error bits it sets, the address bits it keeps, the control bits a write
// leaves (the status byte apart and the self-clearing go bit cleared).
constexpr uint32_t kHsfstsBits = spi::HSFSTS_AEL;
constexpr uint32_t kFaddrBits = 0x01FFFFFFu;
constexpr uint32_t kControlBits = ~(0xFFu | spi::SSFC_SCGO);
constexpr uint32_t kStatusBits =
    spi::SSFSTS_AEL | spi::SSFSTS_FCERR | spi::SSFSTS_FDONE | spi::SSFSTS_SCIP;
constexpr uint32_t kPendingBits = spi::SSFSTS_AEL | spi::SSFSTS_FCERR;

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// One row of the check in hw_state_wrong(); `shown` and `holds` are worked out for every row
// before any is looked at.
struct Field {
    const char *name;
    std::string shown; // the value as the message shows it
    bool holds;        // whether a register can hold the value
};

// With kFaddrBits, 0x01FFFFFF passes and 0x02000000 does not.
bool no_bits_but(uint64_t value, uint64_t bits) { return (value & ~bits) == 0; }

bool all_zero(const uint8_t *bytes, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

} // namespace

HwState fresh_hw_state(uint32_t fpga_reg, uint8_t chip_status) {
    // Value-initialisation sets the clock, the controller and all else not assigned below to 0, as
    // hw_state_wrong() requires of the reserved fields.
    HwState hw{};
    hw.magic = kHwMagic;
    hw.version = kHwVersion;
    hw.size = sizeof hw;
    hw.fpga_reg = fpga_reg;
    for (ChipRegs &chip : hw.chip)
        chip.status = chip_status;
    return hw;
}

std::optional<HwState> hw_state_from(const HwStateWithoutSleep &old) {
    // The size is compared with the old struct's, so a state of the current form is not taken for
    // an old one.
    if (old.magic != kHwMagic || old.version != kHwVersionWithoutSleep || old.size != sizeof old)
        return std::nullopt;
    // asleep_ns keeps the 0 it gets here, which is within any clock value.
    HwState hw{};
    hw.magic = kHwMagic;
    hw.version = kHwVersion;
    hw.size = sizeof hw;
    hw.reserved = old.reserved;
    hw.clock_ns = old.clock_ns;
    hw.fpga_reg = old.fpga_reg;
    hw.reserved2 = old.reserved2;
    // Fields are copied one by one because asleep_ns shifts what follows it: fpga_reg moves from
    // offset 24 to 32. The reserved fields are carried over as they were, so the check can still
    // find a nonzero one.
    std::copy(std::begin(old.chip), std::end(old.chip), std::begin(hw.chip));
    hw.ctrl = old.ctrl;
    return hw;
}

std::optional<std::string> hw_state_wrong(const HwState &hw, uint64_t longest_work_ns) {
    if (hw.magic != kHwMagic)
        return std::string(files::kHwState) + " is not a simulated card's hardware state";
    if (hw.version != kHwVersion)
        return std::string(files::kHwState) + " has version " + std::to_string(hw.version) +
               ", this card reads version " + std::to_string(kHwVersion);
    if (hw.size != sizeof hw)
        return std::string(files::kHwState) + " field size holds " + std::to_string(hw.size) +
               ", not " + std::to_string(sizeof hw);
    // With the clock at 1000 and longest_work_ns at 500, a busy time of 1500 passes and 1501 does
    // not. Times already past pass as well.
    const uint64_t busy_bound = hw.clock_ns + longest_work_ns;
    const CtrlRegs &c = hw.ctrl;
    const std::string nonzero = "bytes other than 0";
    // A register without a row here, such as bcr or fdata, is accepted with any value. A new field
    // that has limits needs its own row.
    const Field fields[] = {
        {"reserved", hex(hw.reserved), hw.reserved == 0},
        {"reserved2", hex(hw.reserved2), hw.reserved2 == 0},
        {"asleep_ns", hex(hw.asleep_ns), hw.asleep_ns <= hw.clock_ns},
        {"chip[0].reserved", nonzero, all_zero(hw.chip[0].reserved, sizeof hw.chip[0].reserved)},
        {"chip[0].busy_until_ns", hex(hw.chip[0].busy_until_ns),
         hw.chip[0].busy_until_ns <= busy_bound},
        {"chip[1].reserved", nonzero, all_zero(hw.chip[1].reserved, sizeof hw.chip[1].reserved)},
        {"chip[1].busy_until_ns", hex(hw.chip[1].busy_until_ns),
         hw.chip[1].busy_until_ns <= busy_bound},
        {"ctrl.hsfsts", hex(c.hsfsts), no_bits_but(c.hsfsts, kHsfstsBits)},
        {"ctrl.faddr", hex(c.faddr), no_bits_but(c.faddr, kFaddrBits)},
        {"ctrl.control", hex(c.control), no_bits_but(c.control, kControlBits)},
        {"ctrl.ssfsts", hex(c.ssfsts), no_bits_but(c.ssfsts, kStatusBits)},
        // A cycle that never ends is a cycle in progress.
        {"ctrl.hung", hex(c.hung), c.hung == 0 || (c.hung == 1 && (c.ssfsts & spi::SSFSTS_SCIP))},
        {"ctrl.pending", hex(c.pending), no_bits_but(c.pending, kPendingBits)},
        {"ctrl.reserved", hex(c.reserved), c.reserved == 0},
        {"ctrl.cycle_end_ns", hex(c.cycle_end_ns), c.cycle_end_ns <= busy_bound},
    };
    // The first row that fails is the one reported, so the order of the table decides which field
    // is named when several are wrong.
    for (const Field &f : fields)
        if (!f.holds)
            return std::string(files::kHwState) + " field " + f.name + " holds " + f.shown +
                   ", which no register of the card can hold";
    return std::nullopt;
}

} // namespace sim
