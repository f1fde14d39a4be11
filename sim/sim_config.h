// The configuration of a simulated card: what its card.conf says, key by
// key, and the text form it is kept in.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "flash_parts.h"

namespace sim {

struct Config {
    uint16_t card_id = 386;
    std::string sprom_pid = "73-1701-05";
    uint32_t sprom_fail_tries = 0;
    bool wbox = false;
    bool wbox_wedge = false;
    std::string part[2] = {parts::kPrimaryPart.name, parts::kGoldenPart.name};
    uint32_t spi_base = 0xFED01000u;
    // The chipset's figures: the SPI clock (one bit on the bus takes
    // 1e6 / spi_khz ns) and the card time of one register read and write.
    uint32_t spi_khz = parts::kChipset.spi_khz;
    uint32_t reg_read_ns = parts::kChipset.reg_read_ns;
    uint32_t reg_write_ns = parts::kChipset.reg_write_ns;
    // How much later than asked a sleep of the library ends.
    uint32_t sleep_overshoot_ns = parts::kHost.sleep_overshoot_ns;
    bool worst_case_timing = false;
    bool evlog_history = true;
    bool evlog_debug = true;
    bool blank = false; // a fresh card comes erased instead of in service
};

// Sets `key` of `config` from its text; false for an unknown key or a value
// that does not parse, leaving `config` as it was.
bool set_config_value(Config &config, const std::string &key, const std::string &value);

// Reads card.conf text: `key = value` lines and `#` comments, each key at
// most once, over the default configuration. Returns what is wrong, with
// its line number, or nothing when every line is read into `config`.
std::optional<std::string> read_config(std::istream &in, Config &config);

// The card.conf text of `config`: every key, in the order of the table.
std::string config_text(const Config &config);

} // namespace sim
