// The hardware state file of a simulated card (hw.state): the registers
// that keep their value across processes, like the card's own, and the
// check that a file holds a state the card's hardware could have left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim_chip.h"
#include "sim_controller.h"

namespace sim {

// The header tells a card's hardware state from any other file.
struct HwState {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t reserved;
    uint64_t clock_ns;  // advanced atomically: every process adds its time
    uint64_t asleep_ns; // the part of clock_ns the library spent asleep, kept alike
    uint32_t fpga_reg;
    uint32_t reserved2;
    ChipRegs chip[2];
    CtrlRegs ctrl;
};

inline constexpr uint32_t kHwMagic = 0x53494D43; // "SIMC"
inline constexpr uint32_t kHwVersion = 3;

// The hardware state as cards made before the time asleep was counted keep
// it: the same fields without asleep_ns.
inline constexpr uint32_t kHwVersionWithoutSleep = 2;
struct HwStateWithoutSleep {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t reserved;
    uint64_t clock_ns;
    uint32_t fpga_reg;
    uint32_t reserved2;
    ChipRegs chip[2];
    CtrlRegs ctrl;
};

// The state `old` holds in this card's form, no time spent asleep so far;
// nothing when `old` is not a state of the earlier form.
std::optional<HwState> hw_state_from(const HwStateWithoutSleep &old);

// The hardware state of a fresh card: the FPGA register at `fpga_reg`, both
// chips' status registers at `chip_status`, everything else 0.
HwState fresh_hw_state(uint32_t fpga_reg, uint8_t chip_status);

// What is wrong with `hw`, naming the field, or nothing when it is a state
// the card's hardware can hold: its header is this card's, reserved fields
// are 0, the time asleep is part of the clock's, every register holds only
// bits it has, and no chip or cycle is busy for longer than
// `longest_work_ns` after the clock.
std::optional<std::string> hw_state_wrong(const HwState &hw, uint64_t longest_work_ns);

} // namespace sim
