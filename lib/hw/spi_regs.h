// Registers of the chipset's SPI flash controller (software sequencing)
// and the chipset configuration page. Shared by the driver and the
// simulated card so both read the same definitions.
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

// ---- Opcode menu programmed when a flash context opens ----

// Slots of the opcode menu, one per command the driver sends.
constexpr uint32_t SLOT_PAGE_PROGRAM = 0;
constexpr uint32_t SLOT_READ_DATA = 1;
constexpr uint32_t SLOT_BLOCK_ERASE = 2;
constexpr uint32_t SLOT_READ_STATUS = 3;
constexpr uint32_t SLOT_READ_ID = 4;
constexpr uint32_t SLOT_WRITE_STATUS = 5;
constexpr uint32_t MENU_SLOTS = 8;

// What one slot holds: the opcode and the opcode type the controller sends it with.
struct MenuEntry {
    uint8_t opcode;
    OpType type;
};

// The menu, in slot order. Slots 6 and 7 are programmed but never used.
constexpr MenuEntry OPCODE_MENU[MENU_SLOTS] = {
    {CMD_PP, OPTYPE_WRITE_ADDR},     // SLOT_PAGE_PROGRAM
    {CMD_READ, OPTYPE_READ_ADDR},    // SLOT_READ_DATA
    {CMD_BE64K, OPTYPE_WRITE_ADDR},  // SLOT_BLOCK_ERASE
    {CMD_RDSR, OPTYPE_READ_NOADDR},  // SLOT_READ_STATUS
    {CMD_RDID, OPTYPE_READ_NOADDR},  // SLOT_READ_ID
    {CMD_WRSR, OPTYPE_WRITE_NOADDR}, // SLOT_WRITE_STATUS
    {0xE5, OPTYPE_WRITE_NOADDR},     // unused
    {0x00, OPTYPE_WRITE_NOADDR},     // unused
};

// Prefix opcode 0, sent first by every atomic cycle; prefix opcode 1 stays 0.
constexpr uint8_t PREFIX_OPCODE0 = CMD_WREN;

// OPMENU0 or OPMENU1: four slots from `first` on, slot `first` in the low byte.
constexpr uint32_t opmenu_word(uint32_t first) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i)
        word |= uint32_t{OPCODE_MENU[first + i].opcode} << (8 * i);
    return word;
}

// PREOP_OPTYPE: the opcode types, two bits per slot in bits 31..16, over the
// prefix opcodes in bits 15..0.
constexpr uint32_t preop_optype_word() {
    uint32_t word = PREFIX_OPCODE0;
    for (uint32_t slot = 0; slot < MENU_SLOTS; ++slot)
        word |= uint32_t{OPCODE_MENU[slot].type} << (16 + 2 * slot);
    return word;
}

constexpr uint32_t PREOP_OPTYPE_VALUE = preop_optype_word();
constexpr uint32_t OPMENU1_VALUE = opmenu_word(4);
constexpr uint32_t OPMENU0_VALUE = opmenu_word(0);
static_assert(PREOP_OPTYPE_VALUE == 0x543B0006u);
static_assert(OPMENU1_VALUE == 0x00E5019Fu);
static_assert(OPMENU0_VALUE == 0x05D80302u);

// ---- Control words of the cycle kinds ----

// One cycle kind: the command it sends, from which menu slot, and the fields
// of its control word. The status byte, the prefix pointer (prefix opcode 0)
// and the cycle frequency stay 0.
struct Cycle {
    uint32_t slot;
    uint8_t opcode;            // the command the slot must hold
    OpType type;               // and the opcode type it must be sent with
    bool atomic;               // prefix opcode 0 (Write Enable) sent first
    bool data;                 // the cycle has a data phase
    uint32_t fixed_data_bytes; // its length when fixed; else 0 and the cycle ORs ssfc_count in
};

constexpr uint32_t control_word(const Cycle &c) {
    return SSFC_FIXED_HIGH | (c.data ? SSFC_DS : 0) |
           (c.fixed_data_bytes != 0 ? ssfc_count(c.fixed_data_bytes) : 0) |
           (c.slot & SSFC_COP_MASK) << SSFC_COP_SHIFT | (c.atomic ? SSFC_ACS : 0) | SSFC_SCGO;
}

// Whether the menu gives the cycle the command and type it needs, and an
// atomic cycle the Write Enable prefix.
constexpr bool menu_serves(const Cycle &c) {
    return c.slot < MENU_SLOTS && OPCODE_MENU[c.slot].opcode == c.opcode &&
           OPCODE_MENU[c.slot].type == c.type && (!c.atomic || PREFIX_OPCODE0 == CMD_WREN);
}

constexpr Cycle READ_STATUS_CYCLE = {.slot = SLOT_READ_STATUS,
                                     .opcode = CMD_RDSR,
                                     .type = OPTYPE_READ_NOADDR,
                                     .atomic = false,
                                     .data = true,
                                     .fixed_data_bytes = 1};
constexpr Cycle PAGE_PROGRAM_CYCLE = {.slot = SLOT_PAGE_PROGRAM,
                                      .opcode = CMD_PP,
                                      .type = OPTYPE_WRITE_ADDR,
                                      .atomic = true,
                                      .data = true,
                                      .fixed_data_bytes = 0};
constexpr Cycle READ_DATA_CYCLE = {.slot = SLOT_READ_DATA,
                                   .opcode = CMD_READ,
                                   .type = OPTYPE_READ_ADDR,
                                   .atomic = false,
                                   .data = true,
                                   .fixed_data_bytes = 0};
constexpr Cycle READ_ID_CYCLE = {.slot = SLOT_READ_ID,
                                 .opcode = CMD_RDID,
                                 .type = OPTYPE_READ_NOADDR,
                                 .atomic = false,
                                 .data = true,
                                 .fixed_data_bytes = 3};
constexpr Cycle WRITE_STATUS_CYCLE = {.slot = SLOT_WRITE_STATUS,
                                      .opcode = CMD_WRSR,
                                      .type = OPTYPE_WRITE_NOADDR,
                                      .atomic = true,
                                      .data = true,
                                      .fixed_data_bytes = 1};
constexpr Cycle BLOCK_ERASE_CYCLE = {.slot = SLOT_BLOCK_ERASE,
                                     .opcode = CMD_BE64K,
                                     .type = OPTYPE_WRITE_ADDR,
                                     .atomic = true,
                                     .data = false,
                                     .fixed_data_bytes = 0};

static_assert(menu_serves(READ_STATUS_CYCLE));
static_assert(menu_serves(PAGE_PROGRAM_CYCLE));
static_assert(menu_serves(READ_DATA_CYCLE));
static_assert(menu_serves(READ_ID_CYCLE));
static_assert(menu_serves(WRITE_STATUS_CYCLE));
static_assert(menu_serves(BLOCK_ERASE_CYCLE));

constexpr uint32_t CTRL_READ_STATUS = control_word(READ_STATUS_CYCLE);
constexpr uint32_t CTRL_PAGE_PROGRAM = control_word(PAGE_PROGRAM_CYCLE);
constexpr uint32_t CTRL_READ_DATA = control_word(READ_DATA_CYCLE);
constexpr uint32_t CTRL_READ_ID = control_word(READ_ID_CYCLE);
constexpr uint32_t CTRL_WRITE_STATUS = control_word(WRITE_STATUS_CYCLE);
constexpr uint32_t CTRL_BLOCK_ERASE = control_word(BLOCK_ERASE_CYCLE);
static_assert(CTRL_READ_STATUS == 0xF8403200u);
static_assert(CTRL_PAGE_PROGRAM == 0xF8400600u);
static_assert(CTRL_READ_DATA == 0xF8401200u);
static_assert(CTRL_READ_ID == 0xF8424200u);
static_assert(CTRL_WRITE_STATUS == 0xF8405600u);
static_assert(CTRL_BLOCK_ERASE == 0xF8002600u);

// Flash status register written by protect / unprotect
constexpr uint8_t protect_status_value(uint8_t level) {
    return static_cast<uint8_t>(0x20 | (level & 7) << 2 | ((level >> 3) & 1) << 6);
}

} // namespace spi
