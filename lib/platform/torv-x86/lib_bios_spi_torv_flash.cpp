// Whole-flash operations of the SPI driver: copy a flash range into a file,
// compare a flash range with an image in memory, erase the whole flash or one
// block, and write an image into the flash and verify it, with or without
// progress reports.
//
// Data moves in 64-byte read cycles; erasing and programming go through the
// block loops. Write protection is lifted and restored by the caller. The
// helpers log each line as a line of the operation that calls them.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"
#include "lib_bios_spi_torv.h"
#include "spi_regs.h"

namespace {

// Offsets within a chunk whose bytes a mismatch message shows.
constexpr uint32_t kShownOffsets[4] = {0, 4, 8, 12};

// The byte at `offset` of an `n`-byte chunk, or 0 past its end.
unsigned int shown_byte(const uint8_t *chunk, uint32_t n, uint32_t offset) {
    return offset < n ? chunk[offset] : 0;
}

void log_mismatch(uint32_t addr, const uint8_t *original, const uint8_t *copied, uint32_t n,
                  const char *op = BIOS_CALLER) {
    unsigned int o[4];
    unsigned int c[4];
    for (int i = 0; i < 4; ++i) {
        o[i] = shown_byte(original, n, kShownOffsets[i]);
        c[i] = shown_byte(copied, n, kShownOffsets[i]);
    }
    BIOS_LOG_AS(op, ERROR,
                "Data mismatch @ 0x%x original = 0x%x 0x%x 0x%x 0x%x copied = 0x%x 0x%x 0x%x "
                "0x%x\n",
                addr, o[0], o[1], o[2], o[3], c[0], c[1], c[2], c[3]);
}

// Copies `n` bytes of the flash from `addr` into `buf`, one data cycle at a
// time; false, with the address of the cycle that failed in `failed_at`,
// when a cycle fails.
bool read_cycles(SpiContext ctx, uint32_t addr, uint8_t *buf, uint32_t n,
                 uint32_t *failed_at, const char *op = BIOS_CALLER) {
    lib_bios_state_t *state = ctx.state();
    for (uint32_t done = 0; done < n; done += state->max_data) {
        const uint32_t len = std::min(state->max_data, n - done);
        if (lib_bios_spi_read_cycle(ctx, addr + done, buf + done, len, op) != LIB_BIOS_OK) {
            *failed_at = addr + done;
            return false;
        }
    }
    return true;
}

// The erase's own check reads a block's first word only; an erase that is
// all the operation does confirms that every byte of the block is blank,
// so an erase the chip ignored on a block whose first word was already
// blank is not reported as done. (A programming run reads its blocks back.)
bool block_blank(SpiContext ctx, uint32_t address, const char *op = BIOS_CALLER) {
    lib_bios_state_t *state = ctx.state();
    uint8_t bytes[spi::SPI_FDATA_LEN];
    const uint32_t block = address / state->block_size * state->block_size;
    for (uint32_t at = block; at < block + state->block_size; at += sizeof bytes) {
        uint32_t failed_at = 0;
        if (!read_cycles(ctx, at, bytes, sizeof bytes, &failed_at, op)) {
            BIOS_LOG_AS(op, ERROR, "ERROR: Blank check read failed after erase @ 0x%x\n",
                        failed_at);
            return false;
        }
        const uint8_t *other =
            std::find_if(bytes, std::end(bytes), [](uint8_t b) { return b != 0xFF; });
        if (other != std::end(bytes)) {
            BIOS_LOG_AS(op, ERROR, "ERROR: Data not empty after erase (data=0x%x @ 0x%x)\n",
                        *other, at + static_cast<uint32_t>(other - bytes));
            return false;
        }
    }
    return true;
}

// Write enable, erase, write disable for the block that holds `address`.
uint32_t erase_block(SpiContext ctx, uint32_t address, const char *op = BIOS_CALLER) {
    if (lib_bios_spi_block_write_enable(ctx, address, 1) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "Failed to enable write @ 0x%x\n", address);
        return LIB_BIOS_E_WRITE_ENABLE_PRE;
    }
    if (lib_bios_spi_block_erase(ctx, address) != LIB_BIOS_OK ||
        !block_blank(ctx, address, op)) {
        BIOS_LOG_AS(op, ERROR, "Failed to erase block @ 0x%x\n", address);
        return LIB_BIOS_E_ERASE;
    }
    if (lib_bios_spi_block_write_enable(ctx, address, 0) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "Failed to enable write @ 0x%x\n", address);
        return LIB_BIOS_E_WRITE_ENABLE_POST;
    }
    return LIB_BIOS_OK;
}

// Erase cycles work on whole blocks, and addresses past the end of the chip
// wrap to its start: a range that does not begin on a block or runs past the
// flash would erase data outside it, so it is refused before anything is done.
uint32_t check_write_range(SpiContext ctx, uint32_t offset, uint32_t size,
                           const char *op = BIOS_CALLER) {
    lib_bios_state_t *state = ctx.state();
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    if (offset % state->block_size != 0 || end > state->flash_size) {
        BIOS_LOG_AS(op, ERROR,
                    "ERROR: Cannot write %u bytes at 0x%x: not a block-aligned range "
                    "inside the flash of %u bytes\n",
                    size, offset, state->flash_size);
        return LIB_BIOS_E_INVALID_ARG;
    }
    return LIB_BIOS_OK;
}

// Reads the first `size` bytes of the image file into memory, once and
// without mapping it: what is programmed and what the read-back is compared
// with are these bytes, whatever happens to the file meanwhile.
uint32_t load_image(MallocBuffer &image, const char *path, uint32_t size,
                    const char *op = BIOS_CALLER) {
    image.reset(static_cast<uint8_t *>(std::malloc(size != 0 ? size : 1)));
    if (!image) {
        BIOS_LOG_AS(op, ERROR, "ERROR:Malloc failed err %d\n", errno);
        return LIB_BIOS_E_NO_MEMORY;
    }
    return lib_bios_read_file(path, 0, image.get(), size, 0, op);
}

} // namespace

// The flash range goes into the file one block per write: the data cycles
// fill a block-sized buffer, which is written when full. A read that fails
// leaves in the file every byte read before it, as a cycle-sized write
// would have.
uint32_t lib_bios_spi_read_flash(SpiContext ctx, uint32_t offset, const char *path,
                                 uint32_t size) {
    lib_bios_state_t *state = ctx.state();
    BIOS_LOG(DUMP, "read the flash into %s of size %d\n", path, size);
    const uint32_t end = offset + size;
    UniqueFd file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.valid()) {
        BIOS_LOG(ERROR, "Failed to open %s err:%d\n", path, errno);
        return LIB_BIOS_E_OPEN;
    }
    const uint32_t block = std::max(state->block_size, state->max_data);
    MallocBuffer buf(static_cast<uint8_t *>(std::malloc(block)));
    if (!buf) {
        BIOS_LOG(ERROR, "ERROR:Malloc failed err %d\n", errno);
        return LIB_BIOS_E_NO_MEMORY;
    }
    for (uint32_t addr = offset; addr < end; addr += block) {
        const uint32_t n = std::min(block, end - addr);
        uint32_t failed_at = 0;
        const bool read = read_cycles(ctx, addr, buf.get(), n, &failed_at);
        const uint32_t got = read ? n : failed_at - addr;
        if (write(file.get(), buf.get(), got) != static_cast<ssize_t>(got)) {
            BIOS_LOG(ERROR, "Failed to write data to %s err %d\n", path, errno);
            return LIB_BIOS_E_FILE_WRITE;
        }
        if (!read) {
            BIOS_LOG(ERROR, "Failed to read data @ 0x%x\n", failed_at);
            return LIB_BIOS_E_READ;
        }
    }
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_verify_flash(SpiContext ctx, const uint8_t *image, uint32_t offset,
                                   uint32_t size) {
    lib_bios_state_t *state = ctx.state();
    BIOS_LOG(INFO, "Verifying\n");
    const uint32_t end = offset + size;
    uint8_t buf[spi::SPI_FDATA_LEN];
    const uint32_t chunk = std::min<uint32_t>(state->max_data, sizeof buf);
    const uint8_t *original = image;
    for (uint32_t addr = offset; addr < end; addr += chunk) {
        const uint32_t n = std::min(chunk, end - addr);
        if (lib_bios_spi_read_cycle(ctx, addr, buf, n) != LIB_BIOS_OK) {
            BIOS_LOG(ERROR, "ERROR:Failed to read data @ 0x%x\n", addr);
            return LIB_BIOS_E_READ;
        }
        if (!std::equal(original, original + n, buf)) {
            log_mismatch(addr, original, buf, n);
            return LIB_BIOS_E_VERIFY;
        }
        original += chunk;
    }
    BIOS_LOG(INFO, "Verification OK\n");
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_erase_flash(SpiContext ctx) {
    lib_bios_state_t *state = ctx.state();
    BIOS_LOG(INFO, "\nErasing flash.... \n");
    for (uint32_t block = 0; block < state->flash_size; block += state->block_size) {
        BIOS_LOG(DUMP, "Erasing Block# %d\n", block / state->block_size);
        const uint32_t result = erase_block(ctx, block);
        if (result != LIB_BIOS_OK)
            return result;
    }
    BIOS_LOG(INFO, "\nErase Complete\n");
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_flash_erase_sector(SpiContext ctx, uint32_t address) {
    const uint32_t result = erase_block(ctx, address);
    if (result != LIB_BIOS_OK)
        return result;
    BIOS_LOG(INFO, "INFO: Erase complete\n");
    return LIB_BIOS_OK;
}

uint32_t lib_bios_spi_write_flash(SpiContext ctx, uint32_t offset, const uint8_t *image,
                                  uint32_t size) {
    uint32_t result = check_write_range(ctx, offset, size);
    if (result != LIB_BIOS_OK)
        return result;
    result = lib_bios_spi_program_flash(ctx, image, offset, size);
    if (result != LIB_BIOS_OK) {
        // A status read that fails has logged why and leaves the byte 0.
        uint8_t status = 0;
        lib_bios_spi_status_read(ctx, &status);
        BIOS_LOG(ERROR, "Programming failed. Device status %x \n", status);
        return result;
    }
    result = lib_bios_spi_verify_flash(ctx, image, offset, size);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "Verification failed.\n");
    return result;
}

uint32_t lib_bios_spi_write_flash(SpiContext ctx, uint32_t offset, const char *path,
                                  uint32_t size) {
    const uint32_t result = check_write_range(ctx, offset, size);
    if (result != LIB_BIOS_OK)
        return result;
    MallocBuffer image;
    if (const uint32_t rc = load_image(image, path, size); rc != LIB_BIOS_OK)
        return rc;
    return lib_bios_spi_write_flash(ctx, offset, image.get(), size);
}

uint32_t lib_bios_spi_write_flash_pr(SpiContext ctx, const uint8_t *image, uint32_t size,
                                     uint32_t queue, lib_bios_ipc_addr_t addr, uint32_t tag,
                                     uint8_t flag, lib_bios_progress_t *progress) {
    uint32_t result = check_write_range(ctx, 0, size);
    if (result != LIB_BIOS_OK)
        return result;
    result = lib_bios_spi_program_flash_pr(ctx, image, size, queue, addr, tag, flag, progress);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "Programming failed.\n");
        return result;
    }
    result = lib_bios_spi_verify_flash(ctx, image, 0, size);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "Verification failed.\n");
    return result;
}

uint32_t lib_bios_spi_write_flash_pr(SpiContext ctx, const char *path, uint32_t size,
                                     uint32_t queue, lib_bios_ipc_addr_t addr, uint32_t tag,
                                     uint8_t flag, lib_bios_progress_t *progress) {
    const uint32_t result = check_write_range(ctx, 0, size);
    if (result != LIB_BIOS_OK)
        return result;
    MallocBuffer image;
    if (const uint32_t rc = load_image(image, path, size); rc != LIB_BIOS_OK)
        return rc;
    return lib_bios_spi_write_flash_pr(ctx, image.get(), size, queue, addr, tag, flag, progress);
}

extern "C" uint32_t lib_bios_spi_read_flash(lib_bios_state_t *state, uint32_t offset,
                                            const char *path, uint32_t size) noexcept {
    RETURN_IF_NULL_ARG(path);
    return lib_bios_with_context(state, [&](SpiContext ctx) {
        return lib_bios_spi_read_flash(ctx, offset, path, size);
    });
}

extern "C" uint32_t lib_bios_spi_verify_flash(lib_bios_state_t *state, const uint8_t *image,
                                              uint32_t offset, uint32_t size) noexcept {
    RETURN_IF_NULL_ARG(image);
    return lib_bios_with_context(state, [&](SpiContext ctx) {
        return lib_bios_spi_verify_flash(ctx, image, offset, size);
    });
}

extern "C" uint32_t lib_bios_spi_erase_flash(lib_bios_state_t *state) noexcept {
    return lib_bios_with_context(state,
                                 [](SpiContext ctx) { return lib_bios_spi_erase_flash(ctx); });
}

extern "C" uint32_t lib_bios_spi_flash_erase_sector(lib_bios_state_t *state,
                                                    uint32_t address) noexcept {
    return lib_bios_with_context(
        state, [&](SpiContext ctx) { return lib_bios_spi_flash_erase_sector(ctx, address); });
}

extern "C" uint32_t lib_bios_spi_write_flash(lib_bios_state_t *state, uint32_t offset,
                                             const char *path, uint32_t size) noexcept {
    RETURN_IF_NULL_ARG(path);
    return lib_bios_with_context(state, [&](SpiContext ctx) {
        return lib_bios_spi_write_flash(ctx, offset, path, size);
    });
}

extern "C" uint32_t lib_bios_spi_write_flash_pr(lib_bios_state_t *state, const char *path,
                                                uint32_t size, uint32_t queue,
                                                lib_bios_ipc_addr_t addr, uint32_t tag,
                                                uint8_t flag,
                                                lib_bios_progress_t *progress) noexcept {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(progress);
    return lib_bios_with_context(state, [&](SpiContext ctx) {
        return lib_bios_spi_write_flash_pr(ctx, path, size, queue, addr, tag, flag, progress);
    });
}
