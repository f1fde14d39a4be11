// Values the library hands out only in its trace lines, read back from the
// trace of one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace biosflash {

// The status register of a flash as the protection check logs it
// ("Spi device status reg 0x3c").
std::optional<uint32_t> logged_status_register(const std::string &trace);

// The 32 hex digits after `label` in the last checksum summary of an image
// check ("Image Checksum: 0x" or "Calculated Checksum: 0x").
std::optional<std::string> logged_checksum(const std::string &trace, std::string_view label);

} // namespace biosflash
