#include "lib_bios_resources.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

UniqueFd::~UniqueFd() { close(); }

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0)
        return 0;
    return ::close(release());
}

uint32_t FileMapping::map(const char *path, uint32_t len, int oflag, uint32_t off) noexcept {
    reset();
    void *addr = nullptr;
    int fd = -1;
    uint32_t rc = lib_bios_mmap(path, len, oflag, off, &addr, &fd);
    if (rc == 0) {
        addr_ = addr;
        len_ = len;
        fd_ = fd;
    }
    return rc;
}

void FileMapping::reset() noexcept {
    if (addr_ != nullptr)
        lib_bios_unmap(addr_, len_, fd_);
    addr_ = nullptr;
    len_ = 0;
    fd_ = -1;
}

bool TempFile::create(const char *base) noexcept {
    remove();
    constexpr int kMaxSuffix = 100;
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        int n = suffix == 0 ? std::snprintf(path_, sizeof path_, "%s", base)
                            : std::snprintf(path_, sizeof path_, "%s.%d", base, suffix);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path_) {
            path_[0] = '\0';
            errno = ENAMETOOLONG;
            return false;
        }
        int fd = ::open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    path_[0] = '\0';
    return false;
}

int TempFile::remove() noexcept {
    if (path_[0] == '\0')
        return 0;
    int rc = ::unlink(path_);
    path_[0] = '\0';
    return rc;
}
