// The card FPGA's BIOS register, owned here alone: which flash the SPI
// controller reaches (the flash choice), and the write-protect bit of each
// flash. The register is read and written whole through the platform's
// hardware service; each change keeps the bits it does not own as read.
// These work on the FPGA alone, with or without an open flash context.
#pragma once

#include <cstdint>

#include "lib_bios_flash.h"
#include "lib_bios_log.h"

// Chooses `flash` through the FPGA, the register's other bits as read, and
// gives through `found` the choice bits it replaced. 0, or 0x40710035
// (after its line when the read fails).
uint32_t lib_bios_pfm_choose_flash(Flash flash, uint32_t *found);

// Gives the card back the flash choice `choice` (bits as
// lib_bios_pfm_choose_flash found them), so the card boots from the flash
// it would have booted from before; a failure is logged as a line of `op`.
void lib_bios_pfm_put_back_flash_choice(uint32_t choice, const char *op = BIOS_CALLER);

// The card boots from the flash the FPGA chooses: reads the choice and,
// when it is not the primary flash, writes it once more. 0 when the primary
// flash is chosen afterwards, else 0x40710035 after its line, a line of `op`.
uint32_t lib_bios_pfm_keep_primary_chosen(const char *op = BIOS_CALLER);

// Clears (`enable` nonzero) or sets the FPGA write protect of `flash`.
uint32_t lib_bios_pfm_set_flash_write_enable(Flash flash, uint16_t card, uint32_t enable);
// Whether the FPGA write protect of `flash` is set, in `status` (1 or 0).
uint32_t lib_bios_pfm_get_protect_status(Flash flash, uint16_t card, uint32_t *status);
