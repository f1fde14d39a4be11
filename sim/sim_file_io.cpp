/*
 * Every open goes through open_state_file(), which hands back either a checked descriptor or a
 * closed one with the reason; the functions that create, read, replace and append build on it.
 * O_NOFOLLOW looks at the last component of a path only, so foreign_link_on_the_way() examines the
 * directories before it in a walk of its own.
 */
#include "sim_file_io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Under O_NOFOLLOW, open reports a symbolic link in the last place as ELOOP, whose standard text
// would speak of too many levels of links.
std::string reason(int err) {
    return err == ELOOP ? "it is a symbolic link" : std::strerror(err);
}

// A refusal by text alone leaves `error` at 0, so missing() stays false for it.
StateFile refused(StateFile file, const std::string &why, int error = 0) {
    file.fd.close();
    file.why = why;
    file.error = error;
    return file;
}

StateFile refused(StateFile file, int error) {
    return refused(std::move(file), reason(error), error);
}

// A negative `at` writes at the descriptor's own position, which appending needs; otherwise each
// piece goes to a fixed offset. A short write is resumed: if 60 of 100 bytes went out, the next
// call starts at p + 60 with 40 left. A result of 0 counts as failure, or the loop might never
// end.
bool write_all(int fd, const void *bytes, size_t size, off_t at = -1) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t done = 0; done < size;) {
        const ssize_t n = at < 0 ? ::write(fd, p + done, size - done)
                                 : ::pwrite(fd, p + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The components of `path`, in order.
std::deque<std::string> components(const std::string &path) {
    std::deque<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        // Empty pieces are dropped, so "/a//b/" gives "a" and "b".
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::string current_dir() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

} // namespace

StateFile open_state_file(const std::string &path, int flags, mode_t mode) {
    // O_CREAT and O_EXCL are taken out here so that the second open below can never make a file.
    // O_NONBLOCK keeps the open from waiting on a FIFO before fstat can tell what it is.
    const int base = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                     O_CLOEXEC;
    StateFile file;
    bool made = false;
    // Trying an exclusive create first tells whether this call made the file, which decides about
    // fchmod below. Only EEXIST, and only when the caller did not ask for O_EXCL, leads on to
    // opening what is there.
    if (flags & O_CREAT) {
        file.fd = UniqueFd(::open(path.c_str(), base | O_CREAT | O_EXCL, mode));
        made = file.fd.valid();
        if (!made && (errno != EEXIST || (flags & O_EXCL)))
            return refused(std::move(file), errno);
    }
    if (!made)
        file.fd = UniqueFd(::open(path.c_str(), base));
    if (!file.fd.valid())
        return refused(std::move(file), errno);
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0)
        return refused(std::move(file), errno);
    if (!S_ISREG(st.st_mode))
        return refused(std::move(file), "it is not a regular file");
    // The umask cuts the mode given to open: 0644 under umask 077 becomes 0600. An existing file
    // keeps the mode it has.
    if (made && ::fchmod(file.fd.get(), mode) != 0)
        return refused(std::move(file), errno);
    // O_NONBLOCK was wanted for the open alone; the other status flags, such as O_APPEND, are
    // kept.
    const int status = ::fcntl(file.fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return refused(std::move(file), errno);
    return file;
}

std::string allocate_blocks(int fd, size_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return reason(errno);
    // st_blocks counts units of 512 bytes, so 1 MiB is covered from 2048 on.
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= size)
        return "";
    // posix_fallocate returns its error number and does not set errno. It also extends a shorter
    // file to `size` and leaves the bytes already there unchanged.
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    return rc == 0 ? "" : reason(rc);
}

StateFile create_allocated(const std::string &path, size_t size, const void *bytes, mode_t mode) {
    StateFile file = open_state_file(path, O_RDWR | O_CREAT | O_EXCL, mode);
    if (!file.fd.valid())
        return file;
    std::string why = allocate_blocks(file.fd.get(), size);
    // Space is allocated before the contents are written, so a full filesystem shows up as an
    // error here. Without `bytes` the file reads as zeros.
    if (why.empty() && bytes != nullptr && !write_all(file.fd.get(), bytes, size, 0))
        why = reason(errno);
    if (why.empty())
        return file;
    ::unlink(path.c_str()); // a file that could not be made whole is not left behind
    return refused(std::move(file), why);
}

std::optional<std::string> read_state_file(const std::string &path, std::string &why) {
    StateFile file = open_state_file(path, O_RDONLY);
    if (!file.fd.valid()) {
        if (file.missing())
            return std::string();
        why = file.why;
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = reason(errno);
            return std::nullopt;
        }
        if (n == 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

bool write_state_file(const std::string &path, const std::string &text) {
    StateFile file = open_state_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    // The result of close counts too, since some filesystems report a failed write only then.
    return file.fd.valid() && write_all(file.fd.get(), text.data(), text.size()) &&
           file.fd.close() == 0;
}

bool append_state_file(const std::string &path, const std::string &text) {
    StateFile file = open_state_file(path, O_WRONLY | O_APPEND | O_CREAT);
    return file.fd.valid() && write_all(file.fd.get(), text.data(), text.size());
}

std::optional<ForeignLink> foreign_link_on_the_way(const std::string &path) {
    std::deque<std::string> todo = components(path);
    std::string done = path.starts_with('/') ? "" : current_dir();
    // The bound on links ends the walk when links lead in a circle.
    for (int links = 0; !todo.empty() && links <= 40;) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            // At the root rfind finds no slash and `done` stays "", so ".." does not climb above
            // it.
            done = done.substr(0, done.rfind('/'));
            continue;
        }
        const std::string next = done + "/" + name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0)
            return std::nullopt; // the rest is not there yet: it is made, not followed
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        // lstat gives the owner of the link itself, not of its target.
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            return ForeignLink{next, st.st_uid};
        char target[PATH_MAX];
        const ssize_t len = ::readlink(next.c_str(), target, sizeof target - 1);
        if (len < 0)
            return std::nullopt;
        const std::string to(target, static_cast<size_t>(len));
        const std::deque<std::string> rest = components(to);
        // The target's components come before what is left of the path. A relative target starts
        // from the directory that holds the link, which is why `done` never took the link's name;
        // an absolute one starts from the root.
        todo.insert(todo.begin(), rest.begin(), rest.end());
        if (to.starts_with('/'))
            done.clear();
        ++links;
    }
    return std::nullopt;
}

} // namespace sim
