// The flash selector `which`, parsed by one rule for every layer.
#pragma once

#include <cstdint>
#include <optional>

#include "lib_bios.h"

// The flash an operation works on, parsed from the selector `which` once,
// where the operation first touches the card: no code below that point
// sees another value.
enum class Flash : uint32_t {
    Primary = LIB_BIOS_FLASH_PRIMARY,
    Golden = LIB_BIOS_FLASH_GOLDEN,
};

// The flash `which` names; none for any other value.
constexpr std::optional<Flash> lib_bios_flash_named(uint32_t which) {
    if (which == LIB_BIOS_FLASH_PRIMARY || which == LIB_BIOS_FLASH_GOLDEN)
        return static_cast<Flash>(which);
    return std::nullopt;
}

// The selector value of `flash`, as the context record and log lines show it.
constexpr uint32_t selector_of(Flash flash) { return static_cast<uint32_t>(flash); }
