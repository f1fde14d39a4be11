#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"

namespace biosflash {

Fd::~Fd() { close(); }

int Fd::close() {
    if (fd_ < 0)
        return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

namespace {

int write_all(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Copies the file at `path` into `dest`, at most one byte more than a
// flash holds (enough to show it is no image); 0 or errno.
int copy_file(const std::string &path, const Fd &dest) {
    const Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.get() < 0)
        return errno;
    size_t left = LIB_BIOS_FLASH_SIZE + 1;
    while (left > 0) {
        const ssize_t n = ::sendfile(dest.get(), src.get(), nullptr, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int write_file(const std::string &path, const Bytes &bytes, bool replace) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return EISDIR;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    Fd fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0)
        return errno;
    int err = write_all(fd.get(), bytes);
    if (err == 0 && ::fsync(fd.get()) != 0)
        err = errno;
    const int close_err = fd.close();
    if (err == 0)
        err = close_err;
    if (err != 0)
        ::unlink(path.c_str());
    return err;
}

int read_file(const std::string &path, Bytes &bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return errno;
    bytes.assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return 0;
}

int read_at(const Fd &fd, uint64_t offset, uint8_t *dest, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd.get(), dest + done, len - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return kShortFile;
        done += static_cast<size_t>(n);
    }
    return 0;
}

MemoryFile::MemoryFile(const std::string &path)
    : fd_(::memfd_create("biosflash-image", MFD_CLOEXEC)) {
    error_ = fd_.get() < 0 ? errno : copy_file(path, fd_);
    if (error_ == 0)
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

TempFile::TempFile() {
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") +
                       "/biosflash.XXXXXX";
    // mkstemp makes the file new and exclusively, mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    ::close(fd);
    path_ = name;
}

TempFile::~TempFile() {
    if (!path_.empty())
        ::unlink(path_.c_str());
}

int readable_status(const std::string &path, struct stat &st) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return errno;
    return 0;
}

std::optional<int> refuse_image_path(Output &out, const std::string &path, bool or_flash) {
    struct stat st {};
    int err = readable_status(path, st);
    if (err == 0 && S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (err == 0 && !S_ISREG(st.st_mode))
        return out.fail("cannot read the image file " + path + ": not a plain file");
    if (err == 0)
        return std::nullopt;
    if (or_flash && err == ENOENT)
        return out.fail_errno("\"" + path + "\" is not a flash (primary, golden) and cannot be "
                              "read as an image file",
                              err);
    return out.fail_errno("cannot read the image file " + path, err);
}

} // namespace biosflash
