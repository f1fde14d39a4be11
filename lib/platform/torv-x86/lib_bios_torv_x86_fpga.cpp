// The card FPGA's BIOS register: the flash choice and the write protection
// of the two BIOS flashes, one bit per flash.
#include "lib_bios_torv_x86_fpga.h"

#include "fpga_regs.h"
#include "lib_bios.h"
#include "platform_services.h"

namespace {

// The FPGA's flash-choice bits for `flash`.
uint32_t choice_bits(Flash flash) {
    return flash == Flash::Golden ? fpga::FPGA_BIOS_SEL_EN | fpga::FPGA_BIOS_SEL_ALT
                                  : fpga::FPGA_BIOS_SEL_EN;
}

// Any value other than Golden selects the primary flash's bit, so a new Flash value would silently
// share it.
uint32_t write_protect_bit(Flash flash) {
    return flash == Flash::Golden ? fpga::FPGA_BIOS_WP_ALT : fpga::FPGA_BIOS_WP_PRIMARY;
}

// Leaves `*value` untouched when the service call returns nonzero, so callers must test the result
// before using it.
bool fpga_bios_reg_read(uint32_t *value) {
    fpga_reg_req_t req{fpga::FPGA_BIOS_REG, 0, 0};
    if (hwsvc_call(FPGA_REG_READ, &req) != 0)
        return false;
    *value = req.value;
    return true;
}

bool fpga_bios_reg_write(uint32_t value) {
    fpga_reg_req_t req{fpga::FPGA_BIOS_REG, value, 0};
    return hwsvc_call(FPGA_REG_WRITE, &req) == 0;
}

// Reads the FPGA BIOS register into `value`; a failure's line is a line of `op`.
uint32_t read_bios_reg(uint32_t *value, const char *op) {
    if (!fpga_bios_reg_read(value)) {
        BIOS_LOG_AS(op, ERROR, "IOFPGA read failed with %#x \n", LIB_BIOS_E_FPGA);
        return LIB_BIOS_E_FPGA;
    }
    return LIB_BIOS_OK;
}

// Writes `choice` into the flash-choice bits of the register value `value`
// holds as read, its other bits kept.
uint32_t write_choice_into(uint32_t value, uint32_t choice) {
    value = (value & ~fpga::FPGA_BIOS_SEL_MASK) | choice;
    return fpga_bios_reg_write(value) ? LIB_BIOS_OK : LIB_BIOS_E_FPGA;
}

} // namespace

uint32_t lib_bios_pfm_choose_flash(Flash flash, uint32_t *found) {
    uint32_t value = 0;
    const uint32_t result = read_bios_reg(&value, __func__);
    if (result != LIB_BIOS_OK)
        return result;
    *found = value & fpga::FPGA_BIOS_SEL_MASK;
    return write_choice_into(value, choice_bits(flash));
}

void lib_bios_pfm_put_back_flash_choice(uint32_t choice, const char *op) {
    uint32_t value = 0;
    if (read_bios_reg(&value, op) != LIB_BIOS_OK || write_choice_into(value, choice) != LIB_BIOS_OK)
        BIOS_LOG_AS(op, ERROR, "ERROR: FPGA flash choice %#x could not be put back\n", choice);
}

uint32_t lib_bios_pfm_keep_primary_chosen(const char *op) {
    uint32_t value = 0;
    const uint32_t result = read_bios_reg(&value, op);
    if (result != LIB_BIOS_OK)
        return result;
    const uint32_t primary = choice_bits(Flash::Primary);
    if ((value & fpga::FPGA_BIOS_SEL_MASK) == primary)
        return LIB_BIOS_OK;
    if (write_choice_into(value, primary) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: FPGA flash choice %#x could not be put back\n", primary);
        return LIB_BIOS_E_FPGA;
    }
    return LIB_BIOS_OK;
}

// Read-modify-write of the shared register: a failed read returns before anything is written,
// since writing back a guessed value would disturb the other bits.
uint32_t lib_bios_pfm_set_flash_write_enable(Flash flash, uint16_t /*card*/, uint32_t enable) {
    uint32_t value = 0;
    if (!fpga_bios_reg_read(&value))
        return LIB_BIOS_E_FPGA;

    uint32_t bit = write_protect_bit(flash);
    // A set bit means protected, so enabling writes clears it. If the bit were 0x2 and the
    // register 0x3, enabling gives 0x1 and disabling keeps 0x3; the other flash's bit is
    // unchanged.
    value = enable != 0 ? value & ~bit : value | bit;
    if (flash == Flash::Golden)
        BIOS_LOG(DUMP, "Setting fpga BIOS reg to %#x\n", value);
    else
        BIOS_LOG(DUMP, "Set fpga BIOS reg to %#x\n", value);

    if (!fpga_bios_reg_write(value))
        return LIB_BIOS_E_FPGA;
    return LIB_BIOS_OK;
}

// `*status` is written only on success; an unprotected flash is still a success, reported as 0.
uint32_t lib_bios_pfm_get_protect_status(Flash flash, uint16_t /*card*/, uint32_t *status) {
    uint32_t value = 0;
    if (!fpga_bios_reg_read(&value)) {
        uint32_t rc = LIB_BIOS_E_FPGA;
        BIOS_LOG(ERROR, "ERROR: IOFPGA read failed. rc %#x \n", rc);
        return rc;
    }
    BIOS_LOG(DUMP, "FPGA bios reg %#x \n", value);

    uint32_t is_protected = (value & write_protect_bit(flash)) != 0 ? 1 : 0;
    if (is_protected == 0)
        BIOS_LOG(INFO, "FPGA driven write protect for %s flash not enabled\n",
                 flash == Flash::Golden ? "alternate" : "primary");
    *status = is_protected;
    return LIB_BIOS_OK;
}
