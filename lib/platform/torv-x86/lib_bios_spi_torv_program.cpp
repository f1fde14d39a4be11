// Block erase and programming: one 64 KiB block erase with retries and a
// blank check, and the loops that program an image held in memory block by
// block (erase, then 64-byte write cycles), with or without a progress
// report to the requester before each block and at the end.
//
// Write protection is the caller's business: the FPGA write enable and the
// flash's block protection are lifted before these run and set afterwards.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

#include "hw_seam.h"
#include "lib_bios_log.h"
#include "lib_bios_spi_torv.h"
#include "platform_services.h"
#include "spi_regs.h"

namespace {

constexpr uint32_t kEraseAttempts = 5;
constexpr uint32_t kEraseRetryPauseUs = 100;
constexpr uint32_t kBlockPauseUs = 500000;
constexpr uint32_t kBlankWord = 0xFFFFFFFFu;

constexpr uint32_t kProgressOpcode = 0x12BB;
constexpr uint32_t kKiB = 1024;

// One block erase cycle: write enable, then the 64 KiB erase, as one atomic
// sequence; the wait holds until the chip has finished erasing.
uint32_t erase_cycle(SpiContext ctx, uint32_t address) {
    const lib_bios_state_t *state = ctx.state();
    hw::write32(state->reg_faddr, address);
    hw::write32(state->reg_ssfctlsts, spi::CTRL_BLOCK_ERASE);
    hw::read32(state->reg_ssfctlsts); // posts the control word before polling
    return lib_bios_wait_for_chip(ctx, ChipWork::Erase);
}

// A block counts as blank when its first word reads all ones.
uint32_t blank_check(SpiContext ctx, uint32_t address, const char *op = BIOS_CALLER) {
    uint8_t bytes[sizeof(uint32_t)];
    if (lib_bios_spi_read_cycle(ctx, address, bytes, sizeof bytes, op) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: Blank check read failed after erase @ 0x%x\n", address);
        return LIB_BIOS_E_ERASE;
    }
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    if (word != kBlankWord) {
        BIOS_LOG_AS(op, ERROR, "ERROR: Data not empty after erase (data=0x%x @ 0x%x)\n", word, address);
        return LIB_BIOS_E_ERASE;
    }
    return LIB_BIOS_OK;
}

} // namespace

uint32_t lib_bios_spi_program_block(SpiContext ctx, const uint8_t *block_image,
                                    uint32_t block, uint32_t end, const char *op) {
    lib_bios_state_t *state = ctx.state();
    if (lib_bios_spi_block_write_enable(ctx, block, 1) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "Failed to enable write @ 0x%x\n", block);
        return LIB_BIOS_E_WRITE_ENABLE_PRE;
    }
    if (lib_bios_spi_block_erase(ctx, block) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "Failed to erase block @ 0x%x\n", block);
        return LIB_BIOS_E_ERASE;
    }
    const uint32_t block_end = std::min(block + state->block_size, end);
    for (uint32_t addr = block; addr < block_end; addr += state->max_data) {
        const uint8_t *chunk = block_image + (addr - block);
        const uint32_t n = std::min(state->max_data, end - addr);
        const uint32_t result = lib_bios_spi_data_write(ctx, addr, chunk, n);
        if (result != LIB_BIOS_OK) {
            BIOS_LOG_AS(op, ERROR, "ERROR:Failed to write data 0x%x @ 0x%x\n", chunk[0], addr);
            return result;
        }
    }
    if (lib_bios_spi_block_write_enable(ctx, block, 0) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "Failed to enable write @ 0x%x\n", block);
        return LIB_BIOS_E_WRITE_ENABLE_POST;
    }
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_progress_value(const lib_bios_progress_t *progress, uint32_t pos_kb,
                                     uint32_t total_kb) {
    return pos_kb * progress->span / total_kb + progress->base;
}

void lib_bios_spi_send_progress(const ProgressTarget &target, uint32_t value) {
    const uint32_t payload[3] = {htonl(target.tag), htonl(value), htonl(target.progress->code)};
    ipcx_send(target.queue, target.addr, kProgressOpcode, payload, sizeof payload, nullptr, 0,
              nullptr);
}

// The run's share is added to the base once, here, so a later run with the
// same record continues from where this one ended.
void lib_bios_spi_send_final_progress(const ProgressTarget &target, uint32_t total_kb) {
    lib_bios_progress_t *progress = target.progress;
    const uint32_t value = lib_bios_spi_progress_value(progress, total_kb, total_kb);
    progress->base += progress->span;
    lib_bios_spi_send_progress(target, value);
}

uint32_t lib_bios_spi_block_erase(SpiContext ctx, uint32_t address) {
    for (uint32_t attempt = 0; attempt < kEraseAttempts; ++attempt) {
        if (erase_cycle(ctx, address) == LIB_BIOS_OK)
            return blank_check(ctx, address);
        BIOS_LOG(ERROR, "Erase failed for %#x.  Trying again \n", address);
        hw::delay_us(kEraseRetryPauseUs);
    }
    return LIB_BIOS_E_ERASE;
}

// The controller needs no per-block write enable on this card: the atomic
// erase and program cycles send the flash's own write enable first.
uint32_t lib_bios_spi_block_write_enable(SpiContext /*ctx*/, uint32_t /*address*/,
                                         uint32_t /*enable*/) {
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_program_flash(SpiContext ctx, const uint8_t *image,
                                    uint32_t offset, uint32_t size) {
    lib_bios_state_t *state = ctx.state();
    BIOS_LOG(INFO, "\nProgramming flash - do not disturb\n");
    BIOS_LOG(DUMP, "Trying to program flash of size %d. block_size %d  offset %d \n", size,
             state->block_size, offset);
    const uint32_t end = offset + size;
    for (uint32_t block = offset; block < end; block += state->block_size) {
        BIOS_LOG(INFO, "Programming Block# %d\n", block / state->block_size);
        const uint32_t result =
            lib_bios_spi_program_block(ctx, image + (block - offset), block, end);
        if (result != LIB_BIOS_OK)
            return result;
        hw::delay_us(kBlockPauseUs);
    }
    BIOS_LOG(INFO, "\nProgramming OK\n");
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_program_flash_pr(SpiContext ctx, const uint8_t *image,
                                       uint32_t size, uint32_t queue, lib_bios_ipc_addr_t addr,
                                       uint32_t tag, uint8_t /*flag*/,
                                       lib_bios_progress_t *progress) {
    lib_bios_state_t *state = ctx.state();
    // Progress is counted in KiB of the image: less than one would divide by zero.
    const uint32_t total_kb = size / kKiB;
    if (total_kb == 0) {
        BIOS_LOG(ERROR, "ERROR: Image of %u bytes is too small to report progress (at least %u)\n",
                 size, kKiB);
        return LIB_BIOS_E_INVALID_ARG;
    }
    BIOS_LOG(INFO, "\nProgramming flash - do not disturb\n");
    progress->code = LIB_BIOS_SPI_PROGRESS_CODE;
    const ProgressTarget target{queue, addr, tag, progress};
    for (uint32_t block = 0; block < size; block += state->block_size) {
        BIOS_LOG(INFO, "Programming Block# %d\n", block / state->block_size);
        lib_bios_spi_send_progress(target,
                                   lib_bios_spi_progress_value(progress, block / kKiB, total_kb));
        const uint32_t result = lib_bios_spi_program_block(ctx, image + block, block, size);
        if (result != LIB_BIOS_OK)
            return result;
    }
    lib_bios_spi_send_final_progress(target, total_kb);
    BIOS_LOG(INFO, "\nProgramming OK\n");
    return LIB_BIOS_OK;
}
