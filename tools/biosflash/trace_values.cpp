/*
 * Finds the last occurrence of a fixed label in a trace and returns what follows it, so a later
 * line wins over earlier ones.
 */
#include "trace_values.h"

#include <cstdlib>
#include <string_view>

namespace biosflash {

std::optional<uint32_t> logged_status_register(const std::string &trace) {
    static constexpr std::string_view kLine = "Spi device status reg ";
    const size_t at = trace.rfind(kLine);
    if (at == std::string::npos)
        return std::nullopt;
    const char *text = trace.c_str() + at + kLine.size();
    char *end = nullptr;
    // Base 0 takes the radix from the prefix: "0x3c" gives 60. With no number there, `end` stays
    // at `text`.
    const unsigned long value = std::strtoul(text, &end, 0);
    if (end == text)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<std::string> logged_image_checksum(const std::string &trace) {
    static constexpr std::string_view label = "Image Checksum: 0x";
    constexpr size_t kDigits = 32;
    const size_t at = trace.rfind(label);
    // A checksum that ends the trace exactly still counts; one cut short gives nothing.
    if (at == std::string::npos || at + label.size() + kDigits > trace.size())
        return std::nullopt;
    return trace.substr(at + label.size(), kDigits);
}

} // namespace biosflash
