// Single software-sequenced cycles of the chipset SPI controller: the wait
// for the end of a cycle, the register dump, status read, data read and
// write through the 64-byte window, identification, the controller
// programming done at context open and the status-register writes that
// protect and unprotect the flash.
//
// Every register access goes through the hardware seam, in the order the
// controller expects it; nothing here waits or sleeps on its own, and a
// cycle that leaves the chip busy is waited for as the process asked
// (lib_bios_spi_torv_wait.cpp).
#include <cstdint>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_spi_torv.h"
#include "spi_regs.h"

using namespace spi;

uint32_t max_read_loops = 0;
uint32_t max_write_loops = 0;

namespace {

constexpr uint32_t kStatusClearTries = 100;
constexpr uint32_t kStatusClearReportEvery = 10;

// Where the busy poll of one cycle stopped.
struct CycleEnd {
    uint32_t polls;
    uint8_t status;

    bool timed_out() const { return (status & SSFSTS_SCIP) != 0; }
    bool failed() const { return (status & SSFSTS_ERROR_MASK) != 0; }
};

// Tight poll of the status byte until the cycle-in-progress bit drops,
// bounded by the context's poll limit.
CycleEnd poll_cycle_end(SpiContext ctx) {
    const lib_bios_state_t *state = ctx.state();
    CycleEnd end{0, 0};
    end.status = hw::poll8_while(state->reg_ssfsts, SSFSTS_SCIP, state->poll_limit, &end.polls);
    return end;
}

// Keeps the largest poll count of a cycle that finished in time.
void note_polls(uint32_t polls) {
    if (polls > max_read_loops)
        max_read_loops = polls;
}

bool data_cycle_args_ok(SpiContext ctx, const void *data, uint32_t size) {
    return data != nullptr && size != 0 && size <= ctx.state()->max_data;
}

// The low 32 bits of a buffer address, as the argument-error message shows it.
unsigned int address_bits(const void *data) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(data));
}

} // namespace

uint32_t lib_bios_spi_check_context(const lib_bios_state_t *state) {
    if (state == nullptr || state->lib_state != 1) {
        BIOS_LOG(ERROR, "ERROR: Invalid lib state\n");
        return LIB_BIOS_E_LIB_STATE;
    }
    return LIB_BIOS_OK;
}

void lib_bios_soft_seq_reg_dump(SpiContext ctx) {
    const lib_bios_state_t *state = ctx.state();
    const uint32_t status = hw::read8(state->reg_ssfsts);
    const uint32_t control = hw::read32(state->reg_ssfctlsts);
    const uint32_t address = hw::read32(state->reg_faddr);
    const uint32_t data0 = hw::read32(state->reg_fdata0);
    BIOS_LOG(INFO, "STAT=0x%x CTRL=0x%x, ADDR=0x%x DATA0==0x%x\n", status, control, address,
             data0);
    BIOS_LOG(INFO, "max_read_loops = %d max_write_loops = %d\n", max_read_loops,
             max_write_loops);
}

uint32_t lib_bios_wait_for_sequencing_done(SpiContext ctx) {
    const lib_bios_state_t *state = ctx.state();
    const CycleEnd end = poll_cycle_end(ctx);
    uint32_t result = LIB_BIOS_OK;
    if (end.timed_out()) {
        BIOS_LOG(ERROR, "spi timeout error tout=0x%x sts=0x%x\n", end.polls, end.status);
        lib_bios_soft_seq_reg_dump(ctx);
        result = LIB_BIOS_E_SPI_CYCLE;
    } else {
        note_polls(end.polls);
        if (end.failed()) {
            BIOS_LOG(ERROR, "spi error tout=0x%x sts=0x%x\n", end.polls, end.status);
            lib_bios_soft_seq_reg_dump(ctx);
            result = LIB_BIOS_E_SPI_CYCLE;
        }
    }

    // Leave a clean status byte for the next cycle, whatever this one did.
    for (uint32_t attempt = 0; attempt < kStatusClearTries; ++attempt) {
        hw::write8(state->reg_ssfsts, SSFSTS_CLEAR);
        if ((hw::read8(state->reg_ssfsts) & SSFSTS_CLEAR) == 0)
            break;
        if (attempt % kStatusClearReportEvery == 0)
            BIOS_LOG(ERROR, "SPI Status not getting clearing try again sts=0x%x. Try %d \n",
                     hw::read8(state->reg_ssfsts), attempt);
    }
    const uint8_t left = hw::read8(state->reg_ssfsts);
    if ((left & SSFSTS_CLEAR) != 0)
        BIOS_LOG(ERROR, "Status not getting reset sts=0x%x \n", left);
    // An access error stays set until it is written back, and would fail
    // every later cycle of the context; it is cleared only when set, so a
    // clean cycle writes the registers as it always has.
    if ((left & SSFSTS_AEL) != 0)
        hw::write8(state->reg_ssfsts, SSFSTS_AEL);
    return result;
}

uint32_t lib_bios_spi_status_read(SpiContext ctx, uint8_t *status) {
    const lib_bios_state_t *state = ctx.state();
    hw::write32(state->reg_ssfctlsts, CTRL_READ_STATUS);
    const CycleEnd end = poll_cycle_end(ctx);
    uint32_t result = LIB_BIOS_OK;
    if (end.timed_out()) {
        BIOS_LOG(ERROR, "spi timeout error tout=0x%x sts=0x%x\n", end.polls, end.status);
        lib_bios_soft_seq_reg_dump(ctx);
        result = LIB_BIOS_E_SPI_CYCLE;
    } else {
        note_polls(end.polls);
        if (end.failed()) {
            BIOS_LOG(ERROR, "spi error tout=0x%x sts=0x%x\n", end.polls, end.status);
            result = LIB_BIOS_E_SPI_CYCLE;
        } else {
            *status = hw::read8(state->reg_fdata);
        }
    }
    hw::write8(state->reg_ssfsts, SSFSTS_CLEAR);
    return result;
}

uint32_t lib_bios_spi_data_write(SpiContext ctx, uint32_t addr, const uint8_t *data,
                                 uint32_t size) {
    const lib_bios_state_t *state = ctx.state();
    if (!data_cycle_args_ok(ctx, data, size)) {
        BIOS_LOG(ERROR, "Input params error data=0x%x size=%d\n", address_bits(data), size);
        return LIB_BIOS_E_INVALID_ARG;
    }
    hw::write32(state->reg_faddr, addr);
    for (uint32_t i = 0; i < size; ++i)
        hw::write8(state->reg_fdata + i, data[i]);
    hw::write32(state->reg_ssfctlsts, CTRL_PAGE_PROGRAM | ssfc_count(size));
    hw::read32(state->reg_ssfctlsts); // posts the control word before polling
    return lib_bios_wait_for_chip(ctx, ChipWork::Program, size);
}

uint32_t lib_bios_spi_read_cycle(SpiContext ctx, uint32_t addr, uint8_t *buf, uint32_t size,
                                 const char *op) {
    const lib_bios_state_t *state = ctx.state();
    if (const uint32_t rc = lib_bios_spi_check_context(state); rc != LIB_BIOS_OK)
        return rc;
    if (!data_cycle_args_ok(ctx, buf, size)) {
        BIOS_LOG_AS(op, ERROR, "Input params error data=0x%x size=%d\n", address_bits(buf), size);
        return LIB_BIOS_E_INVALID_ARG;
    }
    hw::write32(state->reg_faddr, addr);
    hw::write32(state->reg_ssfctlsts, CTRL_READ_DATA | ssfc_count(size));
    const uint32_t result = lib_bios_wait_for_sequencing_done(ctx);
    if (result != LIB_BIOS_OK)
        return result;
    for (uint32_t i = 0; i < size; ++i)
        buf[i] = hw::read8(state->reg_fdata + i);
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_id_read(SpiContext ctx, uint32_t id[3]) {
    lib_bios_state_t *state = ctx.state();
    hw::write32(state->reg_faddr, 0);
    hw::write32(state->reg_ssfctlsts, CTRL_READ_ID);
    if (lib_bios_wait_for_sequencing_done(ctx) != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR:Wait cycle failed while doing ID\n");
        return LIB_BIOS_E_FLASH_ID;
    }
    const uint32_t jedec = hw::read32(state->reg_fdata0) & 0xFFFFFFu;
    id[0] = jedec & 0xFF;         // manufacturer
    id[1] = (jedec >> 8) & 0xFF;  // memory type
    id[2] = (jedec >> 16) & 0xFF; // capacity
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_init_reset_flash(SpiContext ctx) {
    lib_bios_state_t *state = ctx.state();
    hw::write32(state->reg_preop_optype, PREOP_OPTYPE_VALUE);
    hw::write32(state->reg_opmenu_hi, OPMENU1_VALUE);
    hw::write32(state->reg_opmenu_lo, OPMENU0_VALUE);
    hw::write8(state->reg_ssfsts, SSFSTS_CLEAR);
    // Write Enable, then Write Status Register 0x00: every block-protect bit cleared.
    hw::write8(state->reg_fdata, 0x00);
    hw::write32(state->reg_ssfctlsts, CTRL_WRITE_STATUS);
    return lib_bios_wait_for_chip(ctx, ChipWork::WriteStatus);
}

uint32_t lib_bios_spi_protect_flash(SpiContext ctx, uint8_t level) {
    lib_bios_state_t *state = ctx.state();
    if (state->reg_bcr != nullptr)
        hw::write32(state->reg_bcr, hw::read32(state->reg_bcr) & ~BCR_WPD);
    hw::write8(state->reg_fdata, protect_status_value(level));
    hw::write32(state->reg_ssfctlsts, CTRL_WRITE_STATUS);
    return lib_bios_wait_for_chip(ctx, ChipWork::WriteStatus);
}

uint32_t lib_bios_spi_unprotect_flash(SpiContext ctx) {
    lib_bios_state_t *state = ctx.state();
    if (state->reg_bcr != nullptr)
        hw::write32(state->reg_bcr, hw::read32(state->reg_bcr) | BCR_WPD);
    hw::write8(state->reg_fdata, 0x00);
    hw::write32(state->reg_ssfctlsts, CTRL_WRITE_STATUS);
    return lib_bios_wait_for_chip(ctx, ChipWork::WriteStatus);
}

extern "C" uint32_t lib_bios_spi_data_read(lib_bios_state_t *state, uint32_t addr, uint8_t *buf,
                                           uint32_t size) noexcept {
    const char *op = __func__;
    return lib_bios_with_context(
        state, [&](SpiContext ctx) { return lib_bios_spi_read_cycle(ctx, addr, buf, size, op); });
}

extern "C" uint32_t lib_bios_spi_id_read(lib_bios_state_t *state, uint32_t id[3]) noexcept {
    RETURN_IF_NULL_ARG(id);
    return lib_bios_with_context(state,
                                 [&](SpiContext ctx) { return lib_bios_spi_id_read(ctx, id); });
}

extern "C" uint32_t lib_bios_spi_init_reset_flash(lib_bios_state_t *state) noexcept {
    return lib_bios_with_context(state,
                                 [](SpiContext ctx) { return lib_bios_spi_init_reset_flash(ctx); });
}

extern "C" uint32_t lib_bios_spi_protect_flash(lib_bios_state_t *state, uint8_t level) noexcept {
    return lib_bios_with_context(
        state, [&](SpiContext ctx) { return lib_bios_spi_protect_flash(ctx, level); });
}

extern "C" uint32_t lib_bios_spi_unprotect_flash(lib_bios_state_t *state) noexcept {
    return lib_bios_with_context(state,
                                 [](SpiContext ctx) { return lib_bios_spi_unprotect_flash(ctx); });
}

extern "C" uint32_t lib_bios_spi_check_protection(lib_bios_state_t *state,
                                                  uint8_t *status) noexcept {
    RETURN_IF_NULL_ARG(status);
    return lib_bios_with_context(
        state, [&](SpiContext ctx) { return lib_bios_spi_status_read(ctx, status); });
}
