/*
 * Turns card.conf text into a Config and back through one table that pairs each key with a parser
 * and a printer. Reading trims and splits the lines, looks each key up and lets its parser fill a
 * local Config; setting one value uses the same lookup and parsers. Both assign to the caller's
 * Config only once everything has parsed, so a failure leaves it untouched. Writing walks the same
 * table, so a key added there is read, set and written alike.
 */
#include "sim_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "flash_parts.h"

namespace sim {

namespace {

// Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8 and 10 is ten. `out` is written only
// on success.
bool parse_u32(const std::string &text, uint32_t &out) {
    // strtoull sets errno on overflow but does not clear it, so a stale error would refuse good
    // text.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text without digits leaves `end` at its start, and 12x leaves it at the x. strtoull accepts
    // a minus sign and wraps the number, so a leading one is refused; 4294967296 parses but fails
    // the range test.
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Used for spi_khz, which Controller::bus_ns divides by. A zero has already overwritten `out` when
// it is refused.
bool parse_nonzero(const std::string &text, uint32_t &out) { return parse_u32(text, out) && out; }

bool parse_bool(const std::string &text, bool &out) {
    if (text == "1" || text == "yes" || text == "true") {
        out = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false") {
        out = false;
        return true;
    }
    return false;
}

bool parse_card_id(const std::string &text, uint16_t &out) {
    uint32_t n = 0;
    if (!parse_u32(text, n) || n > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(n);
    return true;
}

bool parse_part(const std::string &text, std::string &out) {
    if (parts::find_part(text) == nullptr)
        return false;
    out = text;
    return true;
}

bool parse_timing(const std::string &text, bool &worst) {
    if (text != "typical" && text != "worst")
        return false;
    worst = text == "worst";
    return true;
}

bool parse_text(const std::string &text, std::string &out) {
    out = text;
    return true;
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// One configuration key: how card.conf spells it, reads it and writes it.
struct ConfigKey {
    const char *key;
    // May change its Config before returning false, as parse_nonzero does, so pass one that can be
    // thrown away.
    bool (*parse)(const std::string &text, Config &c);
    // Must give text that the same key's `parse` accepts, or config_text would write a file
    // read_config refuses.
    std::string (*print)(const Config &c);
};

// The order here is the order of the lines in config_text.
const ConfigKey kConfigKeys[] = {
    {"card_id", [](const std::string &t, Config &c) { return parse_card_id(t, c.card_id); },
     [](const Config &c) { return std::to_string(c.card_id); }},
    {"sprom_pid", [](const std::string &t, Config &c) { return parse_text(t, c.sprom_pid); },
     [](const Config &c) { return c.sprom_pid; }},
    {"sprom_fail_tries",
     [](const std::string &t, Config &c) { return parse_u32(t, c.sprom_fail_tries); },
     [](const Config &c) { return std::to_string(c.sprom_fail_tries); }},
    {"wbox", [](const std::string &t, Config &c) { return parse_bool(t, c.wbox); },
     [](const Config &c) { return yes_no(c.wbox); }},
    {"wbox_wedge", [](const std::string &t, Config &c) { return parse_bool(t, c.wbox_wedge); },
     [](const Config &c) { return yes_no(c.wbox_wedge); }},
    {"primary_part", [](const std::string &t, Config &c) { return parse_part(t, c.part[0]); },
     [](const Config &c) { return c.part[0]; }},
    {"golden_part", [](const std::string &t, Config &c) { return parse_part(t, c.part[1]); },
     [](const Config &c) { return c.part[1]; }},
    {"spi_base", [](const std::string &t, Config &c) { return parse_u32(t, c.spi_base); },
     [](const Config &c) { return hex(c.spi_base); }},
    {"spi_khz", [](const std::string &t, Config &c) { return parse_nonzero(t, c.spi_khz); },
     [](const Config &c) { return std::to_string(c.spi_khz); }},
    {"reg_read_ns", [](const std::string &t, Config &c) { return parse_u32(t, c.reg_read_ns); },
     [](const Config &c) { return std::to_string(c.reg_read_ns); }},
    {"reg_write_ns",
     [](const std::string &t, Config &c) { return parse_u32(t, c.reg_write_ns); },
     [](const Config &c) { return std::to_string(c.reg_write_ns); }},
    {"sleep_overshoot_ns",
     [](const std::string &t, Config &c) { return parse_u32(t, c.sleep_overshoot_ns); },
     [](const Config &c) { return std::to_string(c.sleep_overshoot_ns); }},
    {"timing", [](const std::string &t, Config &c) { return parse_timing(t, c.worst_case_timing); },
     [](const Config &c) { return std::string(c.worst_case_timing ? "worst" : "typical"); }},
    {"evlog_history",
     [](const std::string &t, Config &c) { return parse_bool(t, c.evlog_history); },
     [](const Config &c) { return yes_no(c.evlog_history); }},
    {"evlog_debug", [](const std::string &t, Config &c) { return parse_bool(t, c.evlog_debug); },
     [](const Config &c) { return yes_no(c.evlog_debug); }},
    {"blank", [](const std::string &t, Config &c) { return parse_bool(t, c.blank); },
     [](const Config &c) { return yes_no(c.blank); }},
};

const ConfigKey *find_key(const std::string &key) {
    for (const ConfigKey &k : kConfigKeys)
        if (key == k.key)
            return &k;
    return nullptr;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    // Blank text gives an empty string. So does a lone carriage return: b is 0 and e is npos, so
    // the length e - b + 1 wraps to 0.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

} // namespace

bool set_config_value(Config &config, const std::string &key, const std::string &value) {
    const ConfigKey *k = find_key(key);
    Config c = config;
    if (k == nullptr || !k->parse(value, c))
        return false;
    config = c;
    return true;
}

std::optional<std::string> read_config(std::istream &in, Config &config) {
    // Starting from the defaults means a key absent from the text gets its default, not what the
    // caller's config held.
    Config c;
    std::map<std::string, int> set_on; // the line each key was set on
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = trim(line);
        // A # counts only at the start of a line; after a value it is part of that value, so `wbox
        // = yes # on` is refused.
        if (line.empty() || line[0] == '#')
            continue;
        std::string where = "line " + std::to_string(number) + ": ";
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return where + "not a `key = value` line";
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        const ConfigKey *k = find_key(key);
        if (k == nullptr)
            return where + "unknown key '" + key + "'";
        if (!k->parse(value, c))
            return where + "bad value '" + value + "' for " + key;
        if (auto [first, fresh] = set_on.emplace(key, number); !fresh)
            return where + key + " is set again (first on line " +
                   std::to_string(first->second) + ")";
    }
    config = c;
    return std::nullopt;
}

std::string config_text(const Config &config) {
    std::string text = "# simulated torv-x86 card\n";
    for (const ConfigKey &k : kConfigKeys)
        text += std::string(k.key) + " = " + k.print(config) + "\n";
    return text;
}

} // namespace sim
