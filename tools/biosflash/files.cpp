#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"

namespace biosflash {

Fd::~Fd() { close(); }

void Fd::reset(int fd) {
    close();
    fd_ = fd;
}

int Fd::close() {
    if (fd_ < 0)
        return 0;
    const int rc = ::close(fd_);
    // Dropped even when the close failed, so the destructor cannot close a number that may by then
    // belong to another file.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

int fail_file(Output &out, const std::string &what, const FileError &e) {
    if (!e.refusal.empty())
        return out.fail(what + ": " + e.refusal);
    return out.fail_errno(what, e.err);
}

namespace {

int write_all(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may be short: if 60 of 100 bytes go out, the next pass sends 40 from offset 60.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISLNK(mode))
        return "a symbolic link, which the tool does not follow";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

// What in the file `st` keeps the tool from writing it in `mode`.
FileError refusal_of(const struct stat &st, WriteMode mode) {
    if (!S_ISREG(st.st_mode))
        return {0, "it is " + kind_of(st.st_mode)};
    if (mode == WriteMode::create)
        return {EEXIST, ""};
    if (st.st_uid != ::geteuid())
        return {0, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
    return {};
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

FileError write_problem(const std::string &path, WriteMode mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FileError{} : FileError{errno, ""};
    return refusal_of(st, mode);
}

FileError open_for_writing(const std::string &path, WriteMode mode, mode_t perms, Fd &fd) {
    // Non-blocking, so that a FIFO put in place since it was judged is not
    // waited on either.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      (mode == WriteMode::append ? O_RDWR | O_APPEND : O_WRONLY);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return {errno, ""};
        // O_EXCL opens nothing that stands there by now, a link included.
        fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, perms));
        return fd.get() < 0 ? FileError{errno, ""} : FileError{};
    }
    if (FileError e = refusal_of(st, mode))
        return e;
    fd.reset(::open(path.c_str(), flags));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0)
        return {errno, ""};
    if (!same_file(st, opened)) {
        fd.close();
        return {0, "it was replaced by another file while it was opened"};
    }
    if (mode == WriteMode::replace && ::ftruncate(fd.get(), 0) != 0)
        return {errno, ""};
    return {};
}

FileError write_file(const std::string &path, const Bytes &bytes, bool replace) {
    Fd fd;
    if (FileError e = open_for_writing(path, replace ? WriteMode::replace : WriteMode::create,
                                       0666, fd))
        return e;
    struct stat written {};
    ::fstat(fd.get(), &written);
    int err = write_all(fd.get(), bytes);
    if (err == 0 && ::fsync(fd.get()) != 0)
        err = errno;
    const int close_err = fd.close();
    if (err == 0)
        err = close_err;
    // Only the file written is removed, not one put in its place since.
    struct stat now {};
    if (err != 0 && ::lstat(path.c_str(), &now) == 0 && same_file(now, written))
        ::unlink(path.c_str());
    return {err, ""};
}

int read_file(const std::string &path, Bytes &bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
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

int readable_status(const std::string &path, struct stat &st) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return errno;
    return 0;
}

std::optional<int> refuse_unreadable(Output &out, const std::string &path,
                                     const std::string &lead, struct stat &st) {
    if (const int err = readable_status(path, st))
        return out.fail_errno(lead, err);
    return refuse_not_plain(out, st, lead);
}

std::optional<int> refuse_not_plain(Output &out, const struct stat &st, const std::string &lead) {
    if (S_ISREG(st.st_mode))
        return std::nullopt;
    return out.fail(lead + ": it is " + kind_of(st.st_mode));
}

std::optional<int> refuse_if_not_plain(Output &out, const std::string &path,
                                       const std::string &lead) {
    struct stat st {};
    if (readable_status(path, st) != 0)
        return std::nullopt;
    return refuse_not_plain(out, st, lead);
}

std::optional<int> refuse_image_path(Output &out, const std::string &path, bool or_flash) {
    struct stat st {};
    if (or_flash && readable_status(path, st) == ENOENT)
        return out.fail_errno("\"" + path + "\" is not a flash (primary, golden) and cannot be "
                              "read as an image file",
                              ENOENT);
    return refuse_unreadable(out, path, "cannot read the image file " + path, st);
}

} // namespace biosflash
