#include "lib_bios_resources.h"

#include "lib_bios_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

UniqueFd::~UniqueFd() { close(); }

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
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
    // The member becomes -1 before the close, so even a failed close is not repeated by the
    // destructor on a number that may have been reused.
    return ::close(release());
}

// The old mapping goes first and members are set only on success, so a failed map leaves the
// object empty.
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
    // Tries up to 101 names: the base itself, then ".1" to ".100".
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        int n = suffix == 0 ? std::snprintf(path_, sizeof path_, "%s", base)
                            : std::snprintf(path_, sizeof path_, "%s.%d", base, suffix);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path_) {
            path_[0] = '\0';
            errno = ENAMETOOLONG;
            return false;
        }
        // O_EXCL makes the open fail with EEXIST if the name exists, even as a dangling link.
        int fd = ::open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    // The path must be cleared here: after EEXIST it names a file that belongs to someone else,
    // which remove() would unlink.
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

bool ScratchFile::create(const char *base) noexcept {
    const int n = std::snprintf(base_, sizeof base_, "%s", base);
    if (n < 0 || static_cast<size_t>(n) >= sizeof base_) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The directory of the base name: everything before its last '/'.
    char dir[sizeof base_];
    std::memcpy(dir, base_, sizeof dir);
    char *slash = std::strrchr(dir, '/');
    // "/tmp/a" gives "/tmp", "/a" keeps its slash and gives "/", and "a" gives ".".
    if (slash == dir)
        slash[1] = '\0';
    else if (slash != nullptr)
        *slash = '\0';
    else
        std::snprintf(dir, sizeof dir, ".");
    // O_EXCL must stay out of these flags, since with O_TMPFILE it would forbid the later link in
    // keep().
    fd_ = UniqueFd(::open(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (!fd_.valid())
        return false;
    // This name works only while the descriptor is open.
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_.get());
    return true;
}

// For base "/tmp/x" and pid 42 it tries "/tmp/x.42", then "/tmp/x.42.1" up to "/tmp/x.42.100".
// linkat does not replace an existing name.
const char *ScratchFile::keep() noexcept {
    constexpr int kMaxSuffix = 100;
    const int pid = static_cast<int>(::getpid());
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        if (suffix == 0)
            std::snprintf(kept_, sizeof kept_, "%s.%d", base_, pid);
        else
            std::snprintf(kept_, sizeof kept_, "%s.%d.%d", base_, pid, suffix);
        // Linking through /proc/self/fd needs no privilege, unlike a link
        // made from the descriptor itself.
        if (::linkat(AT_FDCWD, path_, AT_FDCWD, kept_, AT_SYMLINK_FOLLOW) == 0)
            return kept_;
        if (errno != EEXIST)
            break;
    }
    kept_[0] = '\0';
    return nullptr;
}

uint32_t lib_bios_read_fd(int fd, const char *path, uint32_t off, uint8_t *buf, uint32_t len,
                          const char *op) {
    uint32_t done = 0;
    while (done < len) {
        // pread may return less than asked: with 100 bytes wanted and 60 read, the next call asks
        // for 40 at off + 60. The descriptor's own file position does not move.
        const ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(off) + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            BIOS_LOG_AS(op, ERROR, "Failed to read %s err %d\n", path, errno);
            return LIB_BIOS_E_OPEN;
        }
        if (n == 0) {
            BIOS_LOG_AS(op, ERROR, "ERROR: %s ended after %u of the %u bytes from %#x\n", path,
                        done, len, off);
            return LIB_BIOS_E_FILE_SIZE;
        }
        done += static_cast<uint32_t>(n);
    }
    return LIB_BIOS_OK;
}

uint32_t lib_bios_read_file(const char *path, uint32_t off, uint8_t *buf, uint32_t len, int oflag,
                            const char *op) {
    UniqueFd fd;
    const uint32_t result = lib_bios_open_file(path, oflag, &fd);
    if (result != LIB_BIOS_OK)
        return result;
    return lib_bios_read_fd(fd.get(), path, off, buf, len, op);
}
