// Small owners of the resources an operation holds, so every path releases
// them: a file descriptor, a shared file mapping, a heap buffer, a
// temporary file, a scratch file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib_bios.h"
#include "lib_bios_log.h"

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    // Closes now; returns the result of close (0 when nothing was open).
    int close() noexcept;

private:
    int fd_;
};

// A shared mapping made with lib_bios_mmap and released with lib_bios_unmap.
class FileMapping {
public:
    FileMapping() = default;
    ~FileMapping() { reset(); }
    FileMapping(const FileMapping &) = delete;
    FileMapping &operator=(const FileMapping &) = delete;

    // Maps `len` bytes of `path` at offset `off`; returns 0 or the code of lib_bios_mmap.
    uint32_t map(const char *path, uint32_t len, int oflag, uint32_t off = 0) noexcept;
    void reset() noexcept;
    uint8_t *data() const noexcept { return static_cast<uint8_t *>(addr_); }
    uint32_t size() const noexcept { return len_; }

private:
    void *addr_ = nullptr;
    uint32_t len_ = 0;
    int fd_ = -1;
};

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A malloc'ed buffer (the driver reports a failed allocation with errno).
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Opens `path` with `oflag` into `fd`: 0, or 0x4071001c after logging why.
// The library reads the files it once mapped, so the failure is logged as
// the mapping helper lib_bios_mmap logs it.
uint32_t lib_bios_open_file(const char *path, int oflag, UniqueFd *fd);
// Reads `len` bytes from offset `off` of the open file `fd` (named `path`)
// into `buf`: 0; 0x4071001c when it cannot be read; 0x4071001f when it
// ends before the last byte wanted.
uint32_t lib_bios_read_fd(int fd, const char *path, uint32_t off, uint8_t *buf, uint32_t len,
                          const char *op = BIOS_CALLER);
// Reads `len` bytes of the file `path` from offset `off` into `buf` with
// pread: a caller's file is read, never mapped, so a file that others
// shorten or rewrite meanwhile cannot end the process with SIGBUS. The file
// is opened with `oflag`. Returns 0; 0x4071001c when the file cannot be
// opened or read; 0x4071001f when it ends before the last byte wanted.
uint32_t lib_bios_read_file(const char *path, uint32_t off, uint8_t *buf, uint32_t len,
                            int oflag = 0, const char *op = BIOS_CALLER);

// A temporary file created new and exclusively with mode 0600, never
// through an existing file or link, and removed when its owner goes.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { remove(); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    // Creates `base`, or `base` with a suffix ".1", ".2", ... when that name
    // is taken. Returns false (errno set) when no file could be created.
    bool create(const char *base) noexcept;
    const char *path() const noexcept { return path_; }
    // Removes the file now; returns the result of unlink (0 when none).
    int remove() noexcept;

private:
    char path_[256] = {};
};

// A scratch file without a name, created unlinked (O_TMPFILE) with mode 0600
// in the directory of a base name: a process that dies leaves nothing
// behind, and no name anyone has put in the directory can be in the way.
// The library's file operations reach it through path(), its name under
// /proc/self/fd; it is gone when its owner closes it, unless keep() gave it
// a name first.
class ScratchFile {
public:
    ScratchFile() = default;
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // Creates the file in the directory of `base`, whose name keep() uses.
    // Returns false (errno set) when no file could be created.
    bool create(const char *base) noexcept;
    const char *path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    // Gives the file the name `base`.<pid>, or that name with a suffix ".1",
    // ".2", ... when it is taken, so it stays when its owner goes. Returns
    // the name, or nullptr (errno set) when none could be given.
    const char *keep() noexcept;

private:
    UniqueFd fd_;
    char base_[256] = {};
    char path_[32] = {};
    char kept_[300] = {};
};
