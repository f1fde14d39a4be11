// Reading a flash without changing it: a whole flash's worth into a file, a
// range into the caller's memory, and a range compared with a file. Each
// opens its own flash session for the one call.
//
// Ranges that reach past the end of the flash are refused with 0x4071000e
// before anything is read: the flash has nothing there, and a range that
// wraps the 32-bit address space would read the wrong bytes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"

namespace {

// Whether [first, first + len) lies inside a flash of `flash_size` bytes.
bool inside_flash(uint32_t first, uint64_t len, uint32_t flash_size) {
    return first + len <= flash_size;
}

// Copies the flash from `offset` into `buf`, one data cycle at a time.
uint32_t read_into(SpiContext ctx, int32_t offset, uint8_t *buf, uint32_t len,
                   const char *op = BIOS_CALLER) {
    lib_bios_state_t *state = ctx.state();
    const uint32_t first = static_cast<uint32_t>(offset);
    const uint32_t end = first + len;
    for (uint32_t addr = first; addr < end; addr += state->max_data) {
        const uint32_t n = std::min(state->max_data, end - addr);
        if (lib_bios_spi_read_cycle(ctx, addr, buf, n) != LIB_BIOS_OK) {
            BIOS_LOG_AS(op, ERROR, "Failed to read data @ 0x%x\n", addr);
            return LIB_BIOS_E_READ;
        }
        buf += n;
    }
    return LIB_BIOS_OK;
}

// Compares the file at `path` with the `len` bytes of flash copied into
// `scratch`: 0 when both hold the same bytes, else the sign of the first
// differing byte of the file minus that of the flash.
uint32_t compare_with_file(const char *path, const char *scratch, uint32_t len,
                           const char *op = BIOS_CALLER) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        const int err = errno;
        BIOS_LOG_AS(op, ERROR, "ERROR: stat failed for %s; errno:%d\n", path, err);
        return static_cast<uint32_t>(err);
    }
    // A file of another length than the range: the size code of an image
    // file of the wrong length.
    if (st.st_size != static_cast<off_t>(len)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: File size not match with address range\n");
        return LIB_BIOS_E_FILE_SIZE;
    }
    // The caller's file is read, not mapped, so a file that is shortened
    // meanwhile gives 0x4071001f rather than SIGBUS. It is opened for reading
    // and writing, as the shared mapping it once had needed.
    MallocBuffer file(static_cast<uint8_t *>(std::malloc(len)));
    if (!file) {
        BIOS_LOG_AS(op, ERROR, "ERROR:Malloc failed err %d\n", errno);
        return LIB_BIOS_E_NO_MEMORY;
    }
    uint32_t result = lib_bios_read_file(path, 0, file.get(), len, O_RDWR, op);
    if (result != LIB_BIOS_OK)
        return result;
    FileMapping copy;
    result = copy.map(scratch, len, O_RDWR);
    if (result != LIB_BIOS_OK)
        return result;
    return static_cast<uint32_t>(std::memcmp(file.get(), copy.data(), len));
}

} // namespace

uint32_t lib_bios_pfm_read_flash(const CardLock &hold, Flash flash, uint16_t card,
                                 uint32_t offset, const char *path) {
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    if (!inside_flash(offset, BIOS_FLASH_SIZE, session.flash_size())) {
        BIOS_LOG(ERROR, "ERROR: offset:%#x and size %#x run past the flash size %#x\n", offset,
                 BIOS_FLASH_SIZE, session.flash_size());
        return LIB_BIOS_E_READ;
    }
    result = lib_bios_spi_read_flash(session.context(), offset, path, BIOS_FLASH_SIZE);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI read flash failed.\n");
    return session.close_with(result);
}

namespace {

uint32_t lib_bios_pfm_read_flash_off(const CardLock &hold, Flash flash, uint16_t card,
                                     int32_t offset, uint8_t *buf, uint32_t len) {
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    uint32_t id[3] = {};
    result = lib_bios_spi_id_read(session.context(), id);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR:Flash ID read Failed \n");
        return result;
    }
    // The size the flash reports through its capacity byte.
    const uint32_t flash_size = lib_bios_capacity_size(id[2]);
    if (static_cast<int32_t>(flash_size - 1) < offset) {
        BIOS_LOG(ERROR, "ERROR: offset:%d more than the flash size\n", offset);
        return LIB_BIOS_E_READ;
    }
    if (offset < 0) {
        BIOS_LOG(ERROR, "ERROR: offset:%d before the start of the flash\n", offset);
        return LIB_BIOS_E_READ;
    }
    if (!inside_flash(static_cast<uint32_t>(offset), len, flash_size)) {
        BIOS_LOG(ERROR, "ERROR: offset:%d and length:%u run past the flash size %#x\n", offset,
                 len, flash_size);
        return LIB_BIOS_E_READ;
    }
    return session.close_with(read_into(session.context(), offset, buf, len));
}

uint32_t lib_bios_pfm_compare_region(const CardLock &hold, Flash flash, uint16_t card,
                                     uint32_t start, uint32_t end, const char *path) {
    const uint32_t len = end - start + 1;
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    if (end < start || end >= session.flash_size()) {
        BIOS_LOG(ERROR, "ERROR: range 0x%x to 0x%x is not inside the flash size %#x\n", start,
                 end, session.flash_size());
        return LIB_BIOS_E_READ;
    }
    const std::string base = hw::machine_path(hw::MachineFile::CompareScratch);
    ScratchFile scratch;
    // No place for the copy of the range: a file that cannot be opened.
    if (!scratch.create(base.c_str()))
        return LIB_BIOS_E_OPEN;
    result = lib_bios_spi_read_flash(session.context(), start, scratch.path(), len);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI read flash failed.\n");
    // The flash is released before the caller's file is looked at.
    result = session.close_with(result);
    if (result != LIB_BIOS_OK)
        return result;
    return compare_with_file(path, scratch.path(), len);
}

} // namespace

uint32_t lib_bios_pfm_read_snapshot(const CardLock &hold, Flash flash, uint16_t card,
                                    ImageSnapshot *image, const char *op) {
    image->bytes.reset(static_cast<uint8_t *>(std::malloc(BIOS_FLASH_SIZE)));
    if (!image->bytes) {
        BIOS_LOG_AS(op, ERROR, "ERROR:Malloc failed err %d\n", errno);
        return LIB_BIOS_E_NO_MEMORY;
    }
    FlashSession session(hold);
    const uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result, {__FILE__, op});
    if (!inside_flash(0, BIOS_FLASH_SIZE, session.flash_size())) {
        BIOS_LOG_AS(op, ERROR, "ERROR: the flash size %#x is less than an image's %#x\n",
                    session.flash_size(), BIOS_FLASH_SIZE);
        return LIB_BIOS_E_READ;
    }
    return session.close_with(
        read_into(session.context(), 0, image->bytes.get(), BIOS_FLASH_SIZE, op));
}

extern "C" uint32_t lib_bios_pfm_read_flash(uint32_t which, uint16_t card, uint32_t offset,
                                            const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_read_flash(hold, flash, card, offset, path);
    });
}

extern "C" uint32_t lib_bios_pfm_read_flash_off(uint32_t which, uint16_t card, int32_t offset,
                                                uint8_t *buf, uint32_t len) noexcept {
    RETURN_IF_NULL_ARG(buf);
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_read_flash_off(hold, flash, card, offset, buf, len);
    });
}

extern "C" uint32_t lib_bios_pfm_compare_region(uint32_t which, uint16_t card, uint32_t start,
                                                uint32_t end, const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_compare_region(hold, flash, card, start, end, path);
    });
}
