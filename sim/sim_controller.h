// Model of the chipset's SPI controller, software sequencing only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "hw_seam.h"
#include "sim_chip.h"
#include "sim_port.h"
#include "spi_regs.h"

namespace sim {

// Controller registers kept in the shared hardware state.
struct CtrlRegs {
    uint32_t hsfsts;
    uint32_t faddr;
    uint32_t control; // bits 31..8 of SSFCTLSTS as last written (go bit self-clears)
    uint32_t preop_optype;
    uint32_t opmenu0;
    uint32_t opmenu1;
    uint32_t bcr;
    uint8_t ssfsts;      // status byte of SSFCTLSTS
    uint8_t hung;        // the cycle in progress never ends by itself
    uint8_t pending;     // error bits the cycle in progress ends with
    uint8_t reserved;
    uint8_t fdata[64];
    uint64_t cycle_end_ns;
};

struct RegAccess {
    char op;
    uint8_t width;
    uint32_t offset;
    uint32_t value;
};

class Controller {
public:
    // Wires the controller to the card: its registers at `regs`, and the
    // chip the FPGA routes it to, as `selected_chip` tells for each cycle.
    void attach(const Port &port, CtrlRegs *regs, std::function<Chip &()> selected_chip);
    void detach();

    // Data-window bytes, nearly every access the driver makes, take the
    // inline paths at the end of this header.
    uint8_t read8(uint32_t offset);
    void write8(uint32_t offset, uint8_t value);
    // Byte `index` of the data window, as read8 and write8 at its offset.
    uint8_t read_window(uint32_t index);
    void write_window(uint32_t index, uint8_t value);
    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    // Reads the status byte until no bit of `mask` is set, at most `limit`
    // times, as that many reads one after another would; `polls` counts the
    // reads that found a bit of `mask` set.
    uint8_t poll_status(uint8_t mask, uint32_t limit, uint32_t &polls);

    void trace_start(size_t capacity);
    void trace_stop();
    const std::vector<RegAccess> &trace() const { return trace_; }

private:
    CtrlRegs &regs() { return *regs_; }
    uint8_t status_byte(); // one poll: advances the clock, ends a finished cycle
    void end_cycle();
    // A byte of a register other than the data window.
    uint8_t read8_register(uint32_t offset);
    void write8_register(uint32_t offset, uint8_t value);
    void write_status_byte(uint8_t value);
    uint32_t reg32(uint32_t offset);
    void start_cycle(uint32_t control);
    void record(char op, uint8_t width, uint32_t offset, uint32_t value) {
        if (tracing_)
            keep(op, width, offset, value);
    }
    void keep(char op, uint8_t width, uint32_t offset, uint32_t value);
    // Card time of `bytes` on the SPI bus.
    uint64_t bus_ns(uint64_t bytes);

    Port port_;
    CtrlRegs *regs_ = nullptr;
    std::function<Chip &()> selected_chip_;
    // Data a read cycle in progress delivers to the window when it ends.
    std::array<uint8_t, 64> staged_{};
    uint32_t staged_len_ = 0;
    bool tracing_ = false;
    size_t capacity_ = 0;
    std::vector<RegAccess> trace_;
};

// Register access times: every read of a register, of either width, costs
// `reg_read_ns` (a poll of the status byte among them); every write costs
// `reg_write_ns`. A data-window byte costs the simulated card little more:
// that card time, one load or store and a look at whether accesses are
// traced.
inline uint8_t Controller::read_window(uint32_t index) {
    port_.clock->advance(port_.config->reg_read_ns);
    const uint8_t value = regs().fdata[index];
    record('r', 8, spi::SPI_REG_FDATA0 + index, value);
    return value;
}

inline void Controller::write_window(uint32_t index, uint8_t value) {
    record('w', 8, spi::SPI_REG_FDATA0 + index, value);
    port_.clock->advance(port_.config->reg_write_ns);
    regs().fdata[index] = value;
}

inline uint8_t Controller::read8(uint32_t offset) {
    if (offset - spi::SPI_REG_FDATA0 < spi::SPI_FDATA_LEN)
        return read_window(offset - spi::SPI_REG_FDATA0);
    return read8_register(offset);
}

inline void Controller::write8(uint32_t offset, uint8_t value) {
    if (offset - spi::SPI_REG_FDATA0 < spi::SPI_FDATA_LEN)
        return write_window(offset - spi::SPI_REG_FDATA0, value);
    write8_register(offset, value);
}

} // namespace sim
