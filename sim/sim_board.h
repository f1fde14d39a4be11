// The simulated card: its state directory, configuration, hardware state
// shared by every process that opens the same card, and its parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_chip.h"
#include "sim_config.h"
#include "sim_controller.h"
#include "sim_faults.h"
#include "sim_hw_state.h"
#include "spi_regs.h"

namespace sim {

// The records a card keeps as files of its state directory: a reset
// removes them, bios_sim_record reads them.
inline constexpr const char *kRecordFiles[] = {"evlog",    "evlog.checks", "dbgout", "ipcx.log",
                                               "fpga.log", "faults",       "ignored"};

class Card {
public:
    // The card of this process, opened on first use, and made fresh there
    // when its state directory holds none. When its state is damaged the
    // card stays closed (ready() is false) and error() says why.
    static Card &get() {
        if (__builtin_expect(!card_.ready() && !card_.tried_, 0))
            card_.try_open(Making::Allowed);
        return card_;
    }

    // The card of this process as get() gives it, except that no state
    // directory is made for it: what the platform services ask for their
    // answers and records, so that a call that only reads an image file
    // makes no card where there is none. While its state directory does not
    // exist the card stays closed without an error, with the default
    // configuration, and drops its records.
    static Card &existing() {
        if (__builtin_expect(!card_.ready() && !card_.tried_, 0))
            card_.try_open(Making::Refused);
        return card_;
    }

    // The card of this process while one of its register pages is mapped,
    // which only an open card allows.
    static Card &mapped() { return card_; }

    bool ready() const { return hw_ != nullptr; }
    const std::string &error() const { return error_; }

    // Makes a fresh card in the state directory named by the environment,
    // with the default configuration; a blank card stays blank.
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

    // The card's clock: the shared clock plus the time this process has
    // spent since it last added its own to it.
    uint64_t now() const { return clock().load(std::memory_order_relaxed) + pending_ns_; }
    void advance(uint64_t ns) { pending_ns_ += ns; }
    // Adds this process's time to the shared clock.
    void publish_time();

    // Appends one line to a record file of the state directory.
    void record(const char *name, const std::string &line) const;

private:
    Card() = default;
    ~Card();
    static Card card_; // the one card of the process
    std::atomic_ref<uint64_t> clock() const { return std::atomic_ref<uint64_t>(hw_->clock_ns); }
    enum class Making { Allowed, Refused };
    enum class Opened { Yes, Refused, NotMade };
    void try_open(Making making);
    Opened open(Making making);
    void close();
    bool refuse(const std::string &what);
    // Refuses the card unless its file `name` holds `size` bytes; `what_size`
    // follows the message when it holds another number.
    bool has_size(const char *name, size_t size, const std::string &what_size = "");
    bool check_dir();
    bool load_config();
    bool save_config(const std::string &file) const;
    bool make_fresh(bool with_config);
    bool move_in_fresh_card();
    bool map_hw_state();
    bool map_flash(unsigned index);
    void finish_work_left_behind();

    std::string dir_;
    std::string error_;
    bool tried_ = false;
    Config config_;
    HwState *hw_ = nullptr;
    uint64_t pending_ns_ = 0;
    Chip chips_[2];
    Controller controller_{*this};
    Faults faults_;
};

std::string state_dir_from_env();

// Register access times: a read of the status byte is a poll and costs
// `poll_ns`; every other access, of either width, costs `reg_ns`.

inline CtrlRegs &Controller::regs() { return card_.hw().ctrl; }

inline uint8_t Controller::status_byte() {
    CtrlRegs &r = regs();
    card_.advance(card_.config().poll_ns);
    if ((r.ssfsts & spi::SSFSTS_SCIP) && !r.hung && card_.now() >= r.cycle_end_ns)
        end_cycle();
    return r.ssfsts;
}

inline uint8_t Controller::read8(uint32_t offset) {
    uint8_t value;
    if (offset == spi::SPI_REG_SSFCTLSTS) {
        value = status_byte();
    } else if (offset - spi::SPI_REG_FDATA0 < spi::SPI_FDATA_LEN) {
        card_.advance(card_.config().reg_ns);
        value = regs().fdata[offset - spi::SPI_REG_FDATA0];
    } else {
        value = read8_other(offset);
    }
    record('r', 8, offset, value);
    return value;
}

inline void Controller::write8(uint32_t offset, uint8_t value) {
    record('w', 8, offset, value);
    card_.advance(card_.config().reg_ns);
    if (offset - spi::SPI_REG_FDATA0 < spi::SPI_FDATA_LEN)
        regs().fdata[offset - spi::SPI_REG_FDATA0] = value;
    else if (offset == spi::SPI_REG_SSFCTLSTS)
        write_status_byte(value);
}

} // namespace sim
