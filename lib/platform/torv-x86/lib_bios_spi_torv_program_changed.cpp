// Programming only the blocks that differ. The compare reads the flash
// block by block against the image and leaves a block at its first chunk
// that differs, so it reads the whole flash only where it holds the image;
// the blocks found are programmed as the full programming loop programs
// every block (erase, blank check, 64-byte write cycles), with a progress
// report before each of them and one at the end; the whole flash is then
// read back and compared with the image, as after a full write.
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_bios_log.h"
#include "lib_bios_spi_torv.h"

namespace {

constexpr uint32_t kKiB = 1024;

// Whether the flash's block at `block` holds the image's bytes for it; the
// read stops at the first chunk that differs.
uint32_t block_matches(SpiContext ctx, const uint8_t *block_image, uint32_t block,
                       uint32_t end, bool *matches) {
    const lib_bios_state_t *state = ctx.state();
    std::vector<uint8_t> chunk(state->max_data);
    const uint32_t block_end = std::min(block + state->block_size, end);
    *matches = true;
    for (uint32_t addr = block; addr < block_end && *matches; addr += state->max_data) {
        const uint32_t n = std::min(state->max_data, block_end - addr);
        const uint32_t result = lib_bios_spi_read_cycle(ctx, addr, chunk.data(), n);
        if (result != LIB_BIOS_OK) {
            BIOS_LOG(ERROR, "ERROR: Failed to read the flash @ 0x%x\n", addr);
            return result;
        }
        *matches = std::memcmp(chunk.data(), block_image + (addr - block), n) == 0;
    }
    return LIB_BIOS_OK;
}

} // namespace

uint32_t lib_bios_spi_differing_blocks(SpiContext ctx, const uint8_t *image, uint32_t size,
                                       std::vector<uint32_t> *blocks) {
    lib_bios_state_t *state = ctx.state();
    if (const uint32_t rc = lib_bios_spi_check_context(state); rc != LIB_BIOS_OK)
        return rc;
    if (state->max_data == 0 || size == 0 || size > state->flash_size) {
        BIOS_LOG(ERROR, "ERROR: Image of %u bytes does not fit the flash\n", size);
        return LIB_BIOS_E_INVALID_ARG;
    }
    for (uint32_t block = 0; block < size; block += state->block_size) {
        bool matches = true;
        if (const uint32_t result = block_matches(ctx, image + block, block, size, &matches);
            result != LIB_BIOS_OK)
            return result;
        if (!matches)
            blocks->push_back(block);
    }
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_write_blocks_pr(SpiContext ctx, const uint8_t *image, uint32_t size,
                                      const std::vector<uint32_t> &blocks,
                                      const ProgressTarget &target) {
    lib_bios_state_t *state = ctx.state();
    if (const uint32_t rc = lib_bios_spi_check_context(state); rc != LIB_BIOS_OK)
        return rc;
    BIOS_LOG(INFO, "\nProgramming %zu changed blocks - do not disturb\n", blocks.size());
    target.progress->code = LIB_BIOS_SPI_PROGRESS_CODE;
    // Progress is counted over the blocks programmed, in KiB.
    const uint32_t block_kb = state->block_size / kKiB;
    const auto count = static_cast<uint32_t>(blocks.size());
    const uint32_t total_kb = std::max<uint32_t>(1, count * block_kb);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t block = blocks[i];
        BIOS_LOG(INFO, "Programming Block# %d\n", block / state->block_size);
        lib_bios_spi_send_progress(
            target, lib_bios_spi_progress_value(target.progress, i * block_kb, total_kb));
        const uint32_t result = lib_bios_spi_program_block(ctx, image + block, block, size);
        if (result != LIB_BIOS_OK) {
            BIOS_LOG(ERROR, "Programming failed.\n");
            return result;
        }
    }
    lib_bios_spi_send_final_progress(target, total_kb);
    BIOS_LOG(INFO, "\nProgramming OK\n");
    const uint32_t result = lib_bios_spi_verify_flash(ctx, image, 0, size);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "Verification failed.\n");
    return result;
}

void lib_bios_spi_send_no_blocks_progress(const ProgressTarget &target) {
    target.progress->code = LIB_BIOS_SPI_PROGRESS_CODE;
    lib_bios_spi_send_final_progress(target, 1);
}
