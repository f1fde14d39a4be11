/*
 * Turns the words of the command line into typed values and words the errors for those that do not
 * fit. Each value type has a stream operator that takes the whole word and sets failbit when it is
 * malformed, and CLI11 converts option text through these operators. The validators run on the
 * same text before that conversion and use the same parsers, so both steps agree on what is well
 * formed; ranges and alignment are checked only in the validators. No state is kept between calls.
 */
#include "args.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string_view>

#include "lib_bios.h"

namespace biosflash {

namespace {

// The match is exact, case included: "Primary" names no flash.
std::optional<uint32_t> flash_named(std::string_view text) {
    if (text == "primary")
        return LIB_BIOS_FLASH_PRIMARY;
    if (text == "golden")
        return LIB_BIOS_FLASH_GOLDEN;
    return std::nullopt;
}

// Reading up to a NUL instead of a space keeps blanks in the text, so "primary x" is rejected as a
// whole rather than read as "primary" with a rest left over.
std::string whole_text(std::istream &in) {
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

} // namespace

// On failure `flash` keeps its former value and only failbit tells the caller.
std::istream &operator>>(std::istream &in, Flash &flash) {
    const std::string text = whole_text(in);
    const std::optional<uint32_t> which = flash_named(text);
    if (which)
        flash.which = *which;
    else
        in.setstate(std::ios::failbit);
    return in;
}

// Whatever is not the primary selector comes out as "golden", so pass only one of the two
// selectors.
const char *flash_name(uint32_t which) {
    return which == LIB_BIOS_FLASH_PRIMARY ? "primary" : "golden";
}

std::string flash_label(uint32_t which) { return std::string(flash_name(which)) + " flash"; }

// Takes decimal digits, or hex digits after 0x or 0X, up to 0xffffffff; signs and blanks are
// refused. A leading zero does not mean octal: "010" is 10. "0x1F" gives 1 * 16 + 15 = 31.
std::optional<uint32_t> parse_number(const std::string &text) {
    std::string_view digits = text;
    int base = 10;
    // A bare "0x" is too short for this branch; it stays decimal and fails at the 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (std::isdigit(static_cast<unsigned char>(c)))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap however long the text is.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::istream &operator>>(std::istream &in, Number &number) {
    const std::optional<uint32_t> value = parse_number(whole_text(in));
    if (value)
        number.value = *value;
    else
        in.setstate(std::ios::failbit);
    return in;
}

// Splits at the first point and requires digits alone on both sides, so "1.2.3" fails on the
// second point left in the fraction. At least one digit is needed, which rules out "." and the
// empty text, and the whole part may have at most 9.
std::optional<double> parse_seconds(const std::string &text) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string &part) {
        return std::all_of(part.begin(), part.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    // "5", "0.5", "5." and ".5"; no sign, exponent or other spelling.
    if (whole.size() + fraction.size() == 0 || whole.size() > 9 || !digits(whole) ||
        !digits(fraction))
        return std::nullopt;
    // The added zero turns ".5" into "0.5" and changes no other value.
    return std::strtod(("0" + text).c_str(), nullptr);
}

std::istream &operator>>(std::istream &in, Seconds &seconds) {
    const std::optional<double> value = parse_seconds(whole_text(in));
    if (value)
        seconds.value = *value;
    else
        in.setstate(std::ios::failbit);
    return in;
}

// %g drops trailing zeros and keeps six significant digits: 0.5 gives "0.5" and 30 gives "30".
std::string seconds_given(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// A word that names a flash sets `flash`, and any other leaves it empty; `path` holds the text
// either way. The flash names win over files so called, which can still be reached as "./primary".
// Only an empty word fails.
std::istream &operator>>(std::istream &in, Target &target) {
    target.path = whole_text(in);
    target.flash = flash_named(target.path);
    if (target.path.empty())
        in.setstate(std::ios::failbit);
    return in;
}

CLI::Validator flash_word() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // Runs the conversion itself as the test, so the two cannot disagree. An empty result
            // is how a CLI11 validator accepts a word.
            std::istringstream in(text);
            Flash flash;
            if (in >> flash)
                return {};
            return "\"" + text + "\" is not a flash: the flashes are primary and golden";
        },
        "");
}

CLI::Option *add_flash_option(CLI::App &cmd, const std::string &name, Flash &flash,
                              const std::string &help) {
    return cmd.add_option(name, flash, help)->required()->type_name("FLASH")->check(flash_word());
}

CLI::Option *add_flash_argument(CLI::App &cmd, Flash &flash) {
    // A name without dashes makes the option positional.
    return add_flash_option(cmd, "flash", flash, "primary or golden");
}

namespace {

std::string not_a_number(const std::string &text) {
    return "\"" + text + "\" is not a number: give decimal digits, or hex digits after 0x "
           "(at most 0xffffffff)";
}

// Digits of a number that does not fit in 32 bits ("0x1ffffffff").
bool too_large(const std::string &text) {
    // Must follow the prefix rule of parse_number. The answer is also true for small numbers such
    // as "12", so it means "too large" only once parse_number has refused the text.
    const bool hex_digits = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex_digits ? text.substr(2) : text;
    // all_of holds for an empty range, so without this test an empty word would be reported as out
    // of range.
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [hex_digits](char c) {
               const auto u = static_cast<unsigned char>(c);
               return hex_digits ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
           });
}

} // namespace

// Both bounds are inclusive. `allowed` ends the message for a value outside them, so leave it
// empty only when the bounds span all 32 bits. The lambda keeps its own copies because the
// validator outlives this call.
CLI::Validator number_word(uint32_t min, uint32_t max, const std::string &allowed) {
    return CLI::Validator(
        [min, max, allowed](std::string &text) -> std::string {
            const std::optional<uint32_t> value = parse_number(text);
            if (!value)
                return too_large(text) ? text + " is out of range: " +
                                             (allowed.empty() ? "a value has 32 bits, at most "
                                                                "0xffffffff"
                                                              : allowed)
                                       : not_a_number(text);
            if (*value < min || *value > max)
                return text + " is out of range: " + allowed;
            return {};
        },
        "");
}

CLI::Validator seconds_word(double max, const std::string &allowed) {
    return CLI::Validator(
        [max, allowed](std::string &text) -> std::string {
            const std::optional<double> value = parse_seconds(text);
            if (!value)
                return "\"" + text + "\" is not a number of seconds: give decimal digits, with a "
                       "fraction after . if need be (0.5)";
            // There is no lower bound to check, since parse_seconds takes no sign.
            if (*value > max)
                return text + " is out of range: " + allowed;
            return {};
        },
        "");
}

CLI::Validator word_offset_word() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            const std::optional<uint32_t> value = parse_number(text);
            // Digits beyond 32 bits are still a number, so they get the message about the flash's
            // end and not the one about spelling.
            if (!value && too_large(text))
                return text + " is outside the 8 MiB flash: a word's offset is a multiple of 4 "
                              "from 0x000000 to " + hex(LIB_BIOS_FLASH_SIZE - 4, 6);
            if (!value)
                return not_a_number(text);
            const std::string allowed = "a word's offset is a multiple of 4 from 0x000000 to " +
                                        hex(LIB_BIOS_FLASH_SIZE - 4, 6);
            // The end is checked before the alignment, so 0x800001 is reported as outside the
            // flash. The last offset accepted is 0x7ffffc.
            if (*value >= LIB_BIOS_FLASH_SIZE)
                return text + " is outside the 8 MiB flash: " + allowed;
            if (*value % 4 != 0)
                return text + " is not a multiple of 4: " + allowed;
            return {};
        },
        "");
}

// Zero takes the plural form.
std::string count_of(uint64_t n, const std::string &one, const std::string &many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `digits` is a minimum width: hex(0x7c, 6) gives "0x00007c", while a longer value is printed in
// full.
std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

} // namespace biosflash
