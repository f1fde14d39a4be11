// Shared mapping of a file (an image, a flash copy, /dev/mem) and its release.
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib_bios_args.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"

namespace {

// Compares the whole flag word, so callers pass a bare access mode; O_RDWR takes the default
// branch and gets both protections.
int protection_for(int oflag) {
    switch (oflag) {
    case O_RDONLY:
        return PROT_READ;
    case O_WRONLY:
        return PROT_WRITE;
    default:
        return PROT_READ | PROT_WRITE;
    }
}

} // namespace

// On success the caller owns both the mapping and the descriptor, and releases them together
// through lib_bios_unmap with the same length. `off` must be a multiple of the page size, or mmap
// refuses it.
extern "C" uint32_t lib_bios_mmap(const char *path, uint32_t len, int oflag, uint32_t off,
                                  void **map_out, int *fd_out) noexcept {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(map_out);
    RETURN_IF_NULL_ARG(fd_out);
    int prot = protection_for(oflag);
    int fd = open(path, oflag);
    *fd_out = fd;
    if (fd < 0) {
        BIOS_LOG(ERROR, "Unable to open file %s err %d\n", path, errno);
        return LIB_BIOS_E_OPEN;
    }
    void *addr = mmap(nullptr, len, prot, MAP_SHARED, fd, static_cast<off_t>(off));
    *map_out = addr;
    if (addr == MAP_FAILED) {
        // Saved at once, because later calls may overwrite errno.
        int err = errno;
        BIOS_LOG(ERROR, "could not mmap file %s err %d\n", path, err);
        // After this, `*fd_out` still holds the closed number and `*map_out` holds MAP_FAILED, so
        // neither may be released again.
        close(fd);
        return LIB_BIOS_E_MMAP;
    }
    return 0;
}

uint32_t lib_bios_open_file(const char *path, int oflag, UniqueFd *fd) {
    *fd = UniqueFd(::open(path, oflag | O_CLOEXEC));
    if (!fd->valid()) {
        BIOS_LOG_AS(BIOS_NAME_OF(lib_bios_mmap), ERROR, "Unable to open file %s err %d\n", path,
                    errno);
        return LIB_BIOS_E_OPEN;
    }
    return LIB_BIOS_OK;
}

extern "C" uint32_t lib_bios_unmap(void *addr, uint32_t len, int fd) noexcept {
    // A failed unmap is only logged, so the descriptor is still closed and the result stays 0.
    if (munmap(addr, len) != 0)
        BIOS_LOG(ERROR, "Could not unmap err %d\n", errno);
    if (close(fd) != 0)
        BIOS_LOG(ERROR, "close failed err %d\n", errno);
    return 0;
}
