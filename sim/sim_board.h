// The simulated card: its state directory, configuration, hardware state
// shared by every process that opens the same card, and the board that
// wires its chips and controller to its clock, records and fault rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_chip.h"
#include "sim_config.h"
#include "sim_controller.h"
#include "sim_faults.h"
#include "sim_flash_map.h"
#include "sim_hw_state.h"
#include "sim_port.h"
#include "sim_state_files.h"
#include "spi_regs.h"

namespace sim {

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

    // The card's clock, shared by every process of the card.
    uint64_t now() const { return clock_.now(); }
    void advance(uint64_t ns) { clock_.advance(ns); }
    // A sleep of the library's wait for a busy chip: `ns` asked, and the
    // sleep's overshoot.
    void sleep(uint64_t ns) { clock_.sleep(ns + config_.sleep_overshoot_ns); }
    // One of the library's fixed pauses: asleep too, for the time asked.
    void pause(uint64_t ns) { clock_.sleep(ns); }
    // The part of the card's time the library spent asleep.
    uint64_t asleep() const { return clock_.asleep(); }
    void publish_time() { clock_.publish(); }

    // Appends one line to a record file of the state directory.
    void record(const char *name, const std::string &line) const { records_.record(name, line); }
    const RecordFiles &records() const { return records_; }

private:
    Card() = default;
    ~Card();
    static Card card_; // the one card of the process
    // What the chips and the controller reach of the card.
    Port port() { return {&clock_, &records_, &faults_, &config_}; }
    enum class Making { Allowed, Refused };
    enum class Opened { Yes, Refused, NotMade };
    void try_open(Making making);
    Opened open(Making making);
    void close();
    bool refuse(const std::string &what);
    // Refuses the card unless its file `name` holds `size` bytes; `what_size`
    // follows the message when it holds another number.
    bool has_size(const char *name, size_t size, const std::string &what_size = "");
    bool check_way_to_dir();
    bool check_dir();
    bool load_config();
    bool save_config(const std::string &file) const;
    bool make_fresh(bool with_config);
    // Makes the files of a fresh card in the directory `part`.
    bool make_fresh_files(const std::string &part, bool with_config);
    bool move_in_fresh_card();
    bool upgrade_hw_state();
    bool map_hw_state();
    bool map_flash(unsigned index);
    void finish_work_left_behind();

    std::string dir_;
    std::string error_;
    bool tried_ = false;
    Config config_;
    HwState *hw_ = nullptr;
    Clock clock_;
    RecordFiles records_;
    Faults faults_;
    FlashMap flash_[2]; // the chips' flash files, mapped
    Chip chips_[2];
    Controller controller_;
};

std::string state_dir_from_env();

} // namespace sim
