// Argument types of the command line: a flash selector, a 32-bit number
// written in decimal or hex, and a target that is either a flash or a file.
// Each reads itself from text (operator>>), which is how CLI11 converts
// option values; a text that does not fit fails the stream, and CLI11 then
// reports the argument as invalid.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace biosflash {

// "primary" (0) or "golden" (1); "0" and "1" are accepted too.
struct Flash {
    uint32_t which = 0;
};
std::istream &operator>>(std::istream &in, Flash &flash);
// "primary" or "golden".
const char *flash_name(uint32_t which);

// A 32-bit unsigned number: decimal, or hex after "0x".
struct Number {
    uint32_t value = 0;
};
std::istream &operator>>(std::istream &in, Number &number);
std::optional<uint32_t> parse_number(const std::string &text);

// A flash named "primary" or "golden", or else the path of an image file
// (./primary names a file called primary).
struct Target {
    std::optional<uint32_t> flash;
    std::string path;
};
std::istream &operator>>(std::istream &in, Target &target);

// "0x" and `digits` lower-case hex digits of `value`.
std::string hex(uint32_t value, int digits = 8);

} // namespace biosflash
