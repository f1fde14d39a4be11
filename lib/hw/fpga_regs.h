// The card FPGA's BIOS register, reached through the platform's hardware
// service: which flash the SPI controller reaches, and one write-protect
// bit per flash. Shared by the library and the simulated card. Fields are
// listed highest bit first; every bit is read-write.
#pragma once

#include <cstdint>

namespace fpga {

constexpr uint32_t FPGA_BIOS_REG = 0x68;
constexpr uint32_t FPGA_BIOS_WP_ALT = 1u << 14;     // alternate flash write-protected
constexpr uint32_t FPGA_BIOS_WP_PRIMARY = 1u << 13; // primary flash write-protected
constexpr uint32_t FPGA_BIOS_SEL_EN = 1u << 11;     // a flash is chosen
constexpr uint32_t FPGA_BIOS_SEL_ALT = 1u << 10;    // the alternate flash is chosen
constexpr uint32_t FPGA_BIOS_SEL_MASK = FPGA_BIOS_SEL_EN | FPGA_BIOS_SEL_ALT;

} // namespace fpga
