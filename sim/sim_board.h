// The simulated card: its state directory, configuration, hardware state
// shared by every process that opens the same card, and its parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_chip.h"
#include "sim_controller.h"
#include "sim_faults.h"

namespace sim {

struct Config {
    uint16_t card_id = 386;
    std::string sprom_pid = "73-1701-05";
    uint32_t sprom_fail_tries = 0;
    bool wbox = false;
    bool wbox_wedge = false;
    std::string part[2] = {"SIM25Q64A", "SIM25Q64B"};
    uint32_t spi_base = 0xFED01000u;
    uint32_t poll_ns = 1000;
    bool worst_case_timing = false;
    bool evlog_history = true;
    bool evlog_debug = true;
};

// Registers that keep their value across processes, like the card's own.
struct HwState {
    uint32_t magic;
    uint32_t version;
    uint64_t clock_ns;
    uint32_t fpga_reg;
    uint32_t reserved;
    ChipRegs chip[2];
    CtrlRegs ctrl;
};

class Card {
public:
    // The card of this process, opened on first use.
    static Card &get();

    // Makes a fresh card in the state directory named by the environment.
    bool reset();

    const std::string &dir() const { return dir_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    Config &config() { return config_; }
    bool set_config(const std::string &key, const std::string &value);
    HwState &hw() { return *hw_; }
    Chip &chip(unsigned index) { return chips_[index]; }
    // The chip the FPGA routes the controller to.
    Chip &selected_chip();
    Controller &controller() { return controller_; }
    Faults &faults() { return faults_; }

    uint64_t now() const { return hw_->clock_ns; }
    void advance(uint64_t ns) { hw_->clock_ns += ns; }

    // Appends one line to a record file of the state directory.
    void record(const char *name, const std::string &line) const;

private:
    Card() = default;
    bool open();
    void close();
    bool load_config();
    bool save_config() const;
    bool map_hw_state(bool fresh);

    std::string dir_;
    Config config_;
    HwState *hw_ = nullptr;
    Chip chips_[2];
    Controller controller_{*this};
    Faults faults_;
};

std::string state_dir_from_env();

} // namespace sim
