// Files the tool itself writes and reads: saved flash contents, backups and
// the copy of a flash that a restore programs, each owned by a small type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
    // Closes now; returns 0 or the errno of a failed close.
    int close();

private:
    int fd_;
};

// Writes `bytes` into a file made new at `path`, or into the existing file
// there when `replace` is set. Returns 0 or errno (EEXIST when the file
// exists and may not be replaced); a file left half-written is removed.
int write_file(const std::string &path, const Bytes &bytes, bool replace);
// Reads the whole file at `path` into `bytes`; returns 0 or errno.
int read_file(const std::string &path, Bytes &bytes);
// Reads `len` bytes at `offset` of the open file `fd` into `dest`; returns
// 0, errno, or kShortFile when the file ends before them.
inline constexpr int kShortFile = -1;
int read_at(const Fd &fd, uint64_t offset, uint8_t *dest, size_t len);

// A copy of the file at `path` (up to one byte more than a flash holds) in
// a file of this process alone, without a name in any directory (nothing
// is left behind, whatever ends the process, and nothing else changes it);
// it lives while the owner does and is reached by path() and fd() (path()
// "" and error() when none was made).
class MemoryFile {
public:
    explicit MemoryFile(const std::string &path);
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    const std::string &path() const { return path_; }
    const Fd &fd() const { return fd_; }
    int error() const { return error_; }

private:
    Fd fd_;
    std::string path_;
    int error_ = 0;
};

// A new private file (mode 0600) in $TMPDIR or /tmp, removed when the owner
// goes.
class TempFile {
public:
    TempFile();
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    // "" when no file could be made; errno() then says why.
    const std::string &path() const { return path_; }
    int error() const { return error_; }

private:
    std::string path_;
    int error_ = 0;
};

// Opens `path` for reading, as the library will, and takes its status into
// `st`; returns 0 or the errno that says why it cannot be read (a FIFO is
// opened without waiting for a writer).
int readable_status(const std::string &path, struct stat &st);

// Reports why `path` cannot be read as an image file (missing, a directory,
// not a plain file) and returns the exit status; nothing when it can.
// `or_flash`: the word could have named a flash as well.
std::optional<int> refuse_image_path(Output &out, const std::string &path, bool or_flash);

} // namespace biosflash
