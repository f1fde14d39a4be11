// FPGA write protection of the two BIOS flashes: one bit per flash in the
// FPGA BIOS register. These work on the FPGA alone, with or without an open
// flash context.
#include "fpga_regs.h"
#include "lib_bios_log.h"
#include "lib_bios_torv_x86.h"
#include "platform_services.h"

namespace {

uint32_t write_protect_bit(Flash flash) {
    return flash == Flash::Golden ? fpga::FPGA_BIOS_WP_ALT : fpga::FPGA_BIOS_WP_PRIMARY;
}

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

} // namespace

uint32_t lib_bios_pfm_set_flash_write_enable(Flash flash, uint16_t /*card*/, uint32_t enable) {
    uint32_t value = 0;
    if (!fpga_bios_reg_read(&value))
        return LIB_BIOS_E_FPGA;

    uint32_t bit = write_protect_bit(flash);
    value = enable != 0 ? value & ~bit : value | bit;
    if (flash == Flash::Golden)
        BIOS_LOG(DUMP, "Setting fpga BIOS reg to %#x\n", value);
    else
        BIOS_LOG(DUMP, "Set fpga BIOS reg to %#x\n", value);

    if (!fpga_bios_reg_write(value))
        return LIB_BIOS_E_FPGA;
    return LIB_BIOS_OK;
}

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
