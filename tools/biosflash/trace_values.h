// Values the library hands out only in its trace lines, read back from the
// trace of one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace biosflash {

// The status register of a flash as the protection check logs it
// ("Spi device status reg 0x3c").
std::optional<uint32_t> logged_status_register(const std::string &trace);

// The checksum an image carries, as the image check's summary shows it
// ("Image Checksum: 0x" and 32 hex digits).
std::optional<std::string> logged_image_checksum(const std::string &trace);

} // namespace biosflash
