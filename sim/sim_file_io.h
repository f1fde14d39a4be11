// Files of a simulated card's state directory, opened the one way a card
// opens its own files: never through a symbolic link, only a regular file
// (a FIFO or a device is refused at once, without blocking), and a file it
// makes gets its mode whatever the umask. The directory itself is reached
// only through links of this user or root.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

#include "lib_bios_resources.h"

namespace sim {

// Mode of the files a card makes: its state and records may be read by
// others; the stand-in for /dev/mem only by its owner.
inline constexpr mode_t kStateFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;

// An open state file, or why it could not be opened.
struct StateFile {
    UniqueFd fd;
    std::string why; // empty when open
    int error = 0;   // the system's error number, when that is why
    bool missing() const { return error == ENOENT; }
};

// Opens `path` with `flags` (O_RDONLY, O_RDWR, O_WRONLY | O_APPEND ...).
// With O_CREAT a missing file is made with `mode`; with O_EXCL as well only
// a new one is accepted.
StateFile open_state_file(const std::string &path, int flags, mode_t mode = kStateFileMode);

// Makes `path` anew, `size` bytes long with its blocks allocated, so that
// a shared mapping of it never meets a full filesystem; `bytes` (when not
// null) is written into it.
StateFile create_allocated(const std::string &path, size_t size, const void *bytes,
                           mode_t mode = kStateFileMode);

// Allocates the blocks of the open file `fd` up to `size` where it has
// holes; "" or why not.
std::string allocate_blocks(int fd, size_t size);

// The text of `path`; "" when there is none; nullopt, with `why`, when it
// cannot be read.
std::optional<std::string> read_state_file(const std::string &path, std::string &why);

// Replaces what `path` holds with `text`, making it when missing.
bool write_state_file(const std::string &path, const std::string &text);

// Appends `text` to `path`, making it when missing.
bool append_state_file(const std::string &path, const std::string &text);

// The first symbolic link on the way to `path` that belongs to a user other
// than this one or root, when there is one, with its owner; links are
// resolved as the kernel resolves them.
struct ForeignLink {
    std::string path;
    uid_t owner;
};
std::optional<ForeignLink> foreign_link_on_the_way(const std::string &path);

} // namespace sim
