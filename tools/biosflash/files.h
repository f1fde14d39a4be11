// Files the tool itself writes and reads: saved flash contents, backups,
// images it makes, its trace log and the copy of a flash that a restore
// programs, each owned by a small type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "console.h"

namespace biosflash {

using Bytes = std::vector<uint8_t>;

// An open file descriptor, closed when the owner goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Owns `fd` from now on, closing the one it held.
    void reset(int fd);
    // Gives the descriptor up to the caller.
    int release() { return std::exchange(fd_, -1); }
    // Closes now; returns 0 or the errno of a failed close.
    int close();

private:
    int fd_;
};

// What keeps the tool from writing a file: an errno value of the system, or
// the tool's own refusal of what stands at the path, in words ("it is a
// FIFO").
struct FileError {
    int err = 0;
    std::string refusal;
    explicit operator bool() const { return err != 0 || !refusal.empty(); }
};
// Reports that writing `what` failed with `e`; returns the exit status 1.
int fail_file(Output &out, const std::string &what, const FileError &e);

// How a file the tool writes is opened: made new, an existing one emptied
// first, or appended to (and read back). Whichever, a symbolic link is not followed, a
// FIFO, device or socket is refused at once without waiting for a reader,
// and an existing file must belong to the user the tool runs as.
enum class WriteMode { create, replace, append };
// Why `path` cannot be opened in `mode`, judged without opening it;
// nothing when it can (EEXIST for an existing file in create mode).
FileError write_problem(const std::string &path, WriteMode mode);
// Opens `path` in `mode` into `fd`; a file made new gets `perms` (less the
// umask).
FileError open_for_writing(const std::string &path, WriteMode mode, mode_t perms, Fd &fd);

// Writes `bytes` into a file made new at `path`, or into the existing file
// there when `replace` is set (EEXIST when the file exists and may not be
// replaced); a file left half-written is removed.
FileError write_file(const std::string &path, const Bytes &bytes, bool replace);
// Reads the whole plain file at `path` into `bytes`; returns 0 or errno
// (EINVAL for anything but a plain file, which is not waited on).
int read_file(const std::string &path, Bytes &bytes);

// Opens `path` for reading, as the library will, and takes its status into
// `st`; returns 0 or the errno that says why it cannot be read (a FIFO is
// opened without waiting for a writer).
int readable_status(const std::string &path, struct stat &st);

// A file the tool reads (an image, a file to compare with, a signature) is
// opened without waiting and must be a plain file; each command refuses
// one that is not in one form, "LEAD: it is a directory" (a FIFO, a device,
// a socket), as a refusal of its own (BIOSFLASH_E_REFUSED, exit status 1),
// the form in which a file it writes is refused. Returns the exit status,
// or nothing for a plain file.
std::optional<int> refuse_not_plain(Output &out, const struct stat &st, const std::string &lead);
// Refuses `path` when it cannot be opened ("LEAD: " and the system's words)
// or is not a plain file; nothing when it can be read, its status in `st`.
std::optional<int> refuse_unreadable(Output &out, const std::string &path,
                                     const std::string &lead, struct stat &st);

// Refuses `path` only when it opens as something else than a plain file;
// one that cannot be opened is left to the library that reads it next.
std::optional<int> refuse_if_not_plain(Output &out, const std::string &path,
                                       const std::string &lead);

// Refuses `path` as an image file ("cannot read the image file PATH: ...");
// nothing when it can be read. `or_flash`: the word could have named a flash
// as well, which a missing file's message says.
std::optional<int> refuse_image_path(Output &out, const std::string &path, bool or_flash);

} // namespace biosflash
