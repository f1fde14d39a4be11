// Registers of the chipset's SPI flash controller (software sequencing),
// the chipset configuration page and the FPGA BIOS register. Shared by the
// driver and the simulated card so both read the same definitions.
// Fields are listed highest bit first; access: RO read-only, RW read-write,
// W1C write 1 to clear, SC self-clearing.
#pragma once

#include <cstdint>

namespace spi {

// ---- Physical addresses ----
constexpr uint32_t PCIE_CFG_WINDOW = 0xE0000000u;
constexpr uint32_t PCI_CFG_BASE = PCIE_CFG_WINDOW + 0xF8000u; // bus 0, dev 31, fn 0
constexpr uint32_t PCI_CFG_SPI_BASE = 0x54;                   // word holding the SPI base
constexpr uint32_t PCI_CFG_SPI_BASE_MASK = 0xFFFFFFFDu;       // bit 1 is not part of it

// ---- Controller register offsets from spi_regs ----
constexpr uint32_t SPI_REG_HSFSTS = 0x04;       // 32 RW/W1C hardware sequencing status
constexpr uint32_t SPI_REG_FADDR = 0x08;        // 32 RW flash address
constexpr uint32_t SPI_REG_FDATA0 = 0x10;       // 64 bytes RW data window 0x10..0x4F
constexpr uint32_t SPI_FDATA_LEN = 64;
constexpr uint32_t SPI_REG_SSFCTLSTS = 0x90;    // 32: status byte (7..0), control (31..8)
constexpr uint32_t SPI_REG_PREOP_OPTYPE = 0x94; // 32 RW prefix opcodes / opcode types
constexpr uint32_t SPI_REG_OPMENU0 = 0x98;      // 32 RW opcode slots 0..3
constexpr uint32_t SPI_REG_OPMENU1 = 0x9C;      // 32 RW opcode slots 4..7
constexpr uint32_t SPI_REG_BCR = 0xFC;          // 32 RW BIOS control

// HSFSTS
constexpr uint32_t HSFSTS_AEL = 1u << 2; // W1C access error (mirror of SSFSTS_AEL)

// Status byte of SSFCTLSTS
constexpr uint8_t SSFSTS_AEL = 1u << 4;   // W1C access error
constexpr uint8_t SSFSTS_FCERR = 1u << 3; // W1C flash cycle error
constexpr uint8_t SSFSTS_FDONE = 1u << 2; // W1C cycle done
constexpr uint8_t SSFSTS_SCIP = 1u << 0;  // RO  cycle in progress
constexpr uint8_t SSFSTS_ERROR_MASK = SSFSTS_AEL | SSFSTS_FCERR;
constexpr uint8_t SSFSTS_CLEAR = SSFSTS_FCERR | SSFSTS_FDONE;

// Control word of SSFCTLSTS (bits 31..8)
constexpr uint32_t SSFC_FIXED_HIGH = 0xF8u << 24;   // 31..27 ones, 26..24 frequency 0
constexpr uint32_t SSFC_DS = 1u << 22;              // data cycle
constexpr uint32_t SSFC_DBC_SHIFT = 16;             // 21..16 data byte count - 1
constexpr uint32_t SSFC_DBC_MASK = 0x3Fu;
constexpr uint32_t SSFC_COP_SHIFT = 12;             // 14..12 opcode menu slot
constexpr uint32_t SSFC_COP_MASK = 0x7u;
constexpr uint32_t SSFC_SPOP = 1u << 11;            // prefix opcode pointer
constexpr uint32_t SSFC_ACS = 1u << 10;             // atomic cycle: prefix first
constexpr uint32_t SSFC_SCGO = 1u << 9;             // SC cycle go

constexpr uint32_t ssfc_count(uint32_t size) {
    return ((size - 1) & SSFC_DBC_MASK) << SSFC_DBC_SHIFT;
}

// BCR
constexpr uint32_t BCR_WPD = 1u << 0; // RW set: the controller may write the BIOS flash

// Opcode types in PREOP_OPTYPE bits 31..16, two bits per slot
enum OpType : uint32_t {
    OPTYPE_READ_NOADDR = 0,
    OPTYPE_WRITE_NOADDR = 1,
    OPTYPE_READ_ADDR = 2,
    OPTYPE_WRITE_ADDR = 3,
};

// SPI NOR commands
constexpr uint8_t CMD_WRSR = 0x01;
constexpr uint8_t CMD_PP = 0x02;
constexpr uint8_t CMD_READ = 0x03;
constexpr uint8_t CMD_WRDI = 0x04;
constexpr uint8_t CMD_RDSR = 0x05;
constexpr uint8_t CMD_WREN = 0x06;
constexpr uint8_t CMD_RDID = 0x9F;
constexpr uint8_t CMD_BE64K = 0xD8;

// Opcode programming done when a flash context opens
constexpr uint32_t PREOP_OPTYPE_VALUE = 0x543B0006u; // prefix 0 = WREN
constexpr uint32_t OPMENU1_VALUE = 0x00E5019Fu;      // slots 7..4: 00 E5 01 9F
constexpr uint32_t OPMENU0_VALUE = 0x05D80302u;      // slots 3..0: 05 D8 03 02

// Control words of the cycle kinds (data count ORed in where there is data)
constexpr uint32_t CTRL_READ_STATUS = 0xF8403200u;  // slot 3, 1 data byte
constexpr uint32_t CTRL_PAGE_PROGRAM = 0xF8400600u; // slot 0, atomic, data
constexpr uint32_t CTRL_READ_DATA = 0xF8401200u;    // slot 1, data
constexpr uint32_t CTRL_READ_ID = 0xF8424200u;      // slot 4, 3 data bytes
constexpr uint32_t CTRL_WRITE_STATUS = 0xF8405600u; // slot 5, atomic, 1 data byte
constexpr uint32_t CTRL_BLOCK_ERASE = 0xF8002600u;  // slot 2, atomic, no data

// Flash status register written by protect / unprotect
constexpr uint8_t protect_status_value(uint8_t level) {
    return static_cast<uint8_t>(0x20 | (level & 7) << 2 | ((level >> 3) & 1) << 6);
}

} // namespace spi

namespace fpga {

constexpr uint32_t FPGA_BIOS_REG = 0x68;
constexpr uint32_t FPGA_BIOS_WP_ALT = 1u << 14;     // alternate flash write-protected
constexpr uint32_t FPGA_BIOS_WP_PRIMARY = 1u << 13; // primary flash write-protected
constexpr uint32_t FPGA_BIOS_SEL_EN = 1u << 11;     // a flash is chosen
constexpr uint32_t FPGA_BIOS_SEL_ALT = 1u << 10;    // the alternate flash is chosen
constexpr uint32_t FPGA_BIOS_SEL_MASK = FPGA_BIOS_SEL_EN | FPGA_BIOS_SEL_ALT;

} // namespace fpga
