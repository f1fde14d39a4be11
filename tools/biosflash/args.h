// Argument types of the command line: a flash selector, a 32-bit number
// written in decimal or hex, and a target that is either a flash or a file.
// Each reads itself from text (operator>>), which is how CLI11 converts
// option values. The checks below run first, so that a word that does not fit
// is reported with what is wrong and what is allowed.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>

#include "lib_bios.h"

namespace biosflash {

// The flash as the card carries it: 8 MiB in 128 sectors (blocks) of 64 KiB.
inline constexpr uint32_t kSectorSize = 0x10000;
inline constexpr uint32_t kSectors = LIB_BIOS_FLASH_SIZE / kSectorSize;

// "primary" (0) or "golden" (1): only these words name a flash.
// Not an aggregate: CLI11 would build one from a number ("1") instead of
// reading it with operator>>.
struct Flash {
    Flash() = default;
    uint32_t which = 0;
};
std::istream &operator>>(std::istream &in, Flash &flash);
// "primary" or "golden".
const char *flash_name(uint32_t which);
// "primary flash" or "golden flash".
std::string flash_label(uint32_t which);

// A 32-bit unsigned number: decimal, or hex after "0x".
struct Number {
    uint32_t value = 0;
};
std::istream &operator>>(std::istream &in, Number &number);
std::optional<uint32_t> parse_number(const std::string &text);

// Seconds: decimal digits, with a fraction after "." if need be ("0.5").
struct Seconds {
    double value = 0;
};
std::istream &operator>>(std::istream &in, Seconds &seconds);
std::optional<double> parse_seconds(const std::string &text);
// "10", "0.5": seconds as they were given.
std::string seconds_given(double seconds);

// A flash named "primary" or "golden", or else the path of an image file
// (./primary names a file called primary).
struct Target {
    Target() = default; // read with operator>> only, as Flash
    std::optional<uint32_t> flash;
    std::string path;
};
std::istream &operator>>(std::istream &in, Target &target);

// Checks of command-line words, each refusing with what is allowed.
// A flash name: primary or golden.
CLI::Validator flash_word();
// A number from `min` to `max`; `allowed` says in words what the number is,
// e.g. "a sector is 1 to 128".
CLI::Validator number_word(uint32_t min, uint32_t max, const std::string &allowed);
// Seconds from 0 to `max`.
CLI::Validator seconds_word(double max, const std::string &allowed);
// A flash offset of a 32-bit word: a multiple of 4 inside the flash.
CLI::Validator word_offset_word();

// A word that names one of `choices` ("none", "no-magic", ...) of an option
// of an enum type: one that names none is refused with the names allowed;
// `kind` says what a name is ("a defect"), `kinds` what they all are
// ("the defects").
template <class Enum>
CLI::Validator choice_word(const std::map<std::string, Enum> &choices, const std::string &kind,
                           const std::string &kinds) {
    return CLI::Validator(
        [choices, kind, kinds](std::string &text) -> std::string {
            const auto found = choices.find(text);
            if (found != choices.end()) {
                // The option reads the enum from its number.
                text = std::to_string(static_cast<int>(found->second));
                return {};
            }
            std::string names;
            for (const auto &choice : choices)
                names += (names.empty() ? "" : ", ") + choice.first;
            return "\"" + text + "\" is not " + kind + ": " + kinds + " are " + names;
        },
        "");
}

// Adds a required flash option `name` ("--from") of a command: primary or
// golden, described by `help`.
CLI::Option *add_flash_option(CLI::App &cmd, const std::string &name, Flash &flash,
                              const std::string &help);
// Adds the FLASH argument of a command: primary or golden, required.
CLI::Option *add_flash_argument(CLI::App &cmd, Flash &flash);

// "1 byte differs", "2 bytes differ": a count with the word that agrees.
std::string count_of(uint64_t n, const std::string &one, const std::string &many);

// "0x" and `digits` lower-case hex digits of `value`.
std::string hex(uint32_t value, int digits = 8);

} // namespace biosflash
