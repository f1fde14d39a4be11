// Version strings of an image file and of the two flashes, built from their
// magic blocks. Reading a flash's magic block takes a flash context, so a
// flash's version is answered, in this order, from the process's copies
// once both are valid, from the cache file shared by all processes on the
// card, and from the flash itself. A process that has read both flashes'
// versions publishes them in the cache file.
//
// The cache file lives in a directory every local user can write. It is
// therefore replaced, never written in place: the text goes into a new file
// without a name beside it, which is named and renamed over it once whole,
// so no existing file or link is written through, a reader sees the old
// text or the new one whole, and a writer killed meanwhile leaves nothing. A reader trusts only a regular file, reached without following
// a link, owned by this user or by root and writable by nobody else.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"
#include "lib_bios_torv_x86.h"

char primary_ver[LIB_BIOS_VERSION_LEN] = {};
char golden_ver[LIB_BIOS_VERSION_LEN] = {};
uint32_t ver_valid_mask = 0;

namespace {

constexpr uint32_t kBothValid = VER_VALID_PRIMARY | VER_VALID_GOLDEN;

// Cache text: "PRIMARY:<primary>::GOLDEN:<golden>", no newline.
constexpr std::string_view kPrimaryLabel = "PRIMARY:";
constexpr std::string_view kSeparator = "::";
constexpr std::string_view kGoldenLabel = "GOLDEN:";
constexpr size_t kCacheReadMax = LIB_BIOS_VERSION_LEN - 1;
constexpr size_t kCacheTextMax = kPrimaryLabel.size() + LIB_BIOS_VERSION_LEN + kSeparator.size() +
                                 kGoldenLabel.size() + LIB_BIOS_VERSION_LEN;
constexpr mode_t kCacheMode = 0644;

std::string cache_path() { return hw::machine_path(hw::MachineFile::VersionCache); }

// Sets the 128-byte `out` to `text`, NUL-padded.
void set_version(char *out, std::string_view text) {
    std::memset(out, 0, LIB_BIOS_VERSION_LEN);
    if (!text.empty())
        std::memcpy(out, text.data(), std::min<size_t>(text.size(), LIB_BIOS_VERSION_LEN - 1));
}

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads up to `max` bytes; the count, or -1 with errno set.
ssize_t read_up_to(int fd, char *buf, size_t max) {
    size_t got = 0;
    while (got < max) {
        const ssize_t n = ::read(fd, buf + got, max - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The next cache file, written while it has no name: it is made unlinked
// in the cache file's directory (mode 0600, so no existing file or link is
// in the way), and only once its text is whole is it given a name of its
// own beside the cache file and renamed over it at once. A process killed
// before that leaves nothing behind.
class CacheTempFile {
public:
    // False, errno set, when no file could be created.
    bool create() { return file_.create(cache_path().c_str()); }
    int fd() const { return file_.fd(); }

    // Names the file and renames it over the cache file. False, errno set,
    // when that fails; the name given is then taken away again.
    bool replace_cache() {
        const char *name = file_.keep();
        if (name == nullptr)
            return false;
        if (::rename(name, cache_path().c_str()) == 0)
            return true;
        const int error = errno;
        ::unlink(name);
        errno = error;
        return false;
    }

private:
    ScratchFile file_;
};

// Publishes both in-process versions in the cache file. Failures are
// logged and change nothing else.
void write_version_cache(const char *op) {
    char text[kCacheTextMax + 1] = {};
    const int len = std::snprintf(text, sizeof text, "%s%s%s%s%s", kPrimaryLabel.data(),
                                  primary_ver, kSeparator.data(), kGoldenLabel.data(), golden_ver);
    CacheTempFile file;
    if (!file.create()) {
        BIOS_LOG_AS(op, DUMP, "%s; open file fail; err %d\n", op, errno);
        return;
    }
    if (!write_all(file.fd(), text, static_cast<size_t>(len)) ||
        ::fchmod(file.fd(), kCacheMode) != 0 || !file.replace_cache())
        BIOS_LOG_AS(op, DUMP, "%s; write file fail; err %d\n", op, errno);
}

// Only a regular file owned by this user or by root, and writable by
// nobody else, can hold versions this process may trust.
bool trusted_cache_file(int fd, struct stat *st) {
    if (::fstat(fd, st) != 0)
        return false;
    return S_ISREG(st->st_mode) && (st->st_uid == ::geteuid() || st->st_uid == 0) &&
           (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The version of `flash` in a cache text holding the separator at `sep`.
// The labels are not compared; a text too short for its labels gives the
// empty version.
std::string_view cached_version(std::string_view text, size_t sep, Flash flash) {
    if (flash == Flash::Primary) {
        if (sep < kPrimaryLabel.size())
            return {};
        return {text.data() + kPrimaryLabel.size(), sep - kPrimaryLabel.size()};
    }
    const size_t start = sep + kSeparator.size() + kGoldenLabel.size();
    if (start > text.size())
        return {};
    return {text.data() + start, text.size() - start};
}

// Answers from the cache file; a selector that names no flash (no `flash`)
// gets the empty version. False when there is no cache file this process
// can open and trust, so the flash is to be read.
bool version_from_cache(std::optional<Flash> flash, char *out,
                        const char *op = BIOS_NAME_OF(lib_bios_pfm_get_version_flash)) {
    const std::string path = cache_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // Non-blocking, so a FIFO put in its place cannot hold the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        BIOS_LOG_AS(op, DUMP, "%s; open file fail 1; err %d; stat_bios.st_size = %d\n", op,
                 errno, static_cast<int>(st.st_size));
        return false;
    }
    if (!trusted_cache_file(fd.get(), &st)) {
        BIOS_LOG_AS(op, DUMP, "%s; cache file not trusted; uid %d; mode %#o\n", op,
                 static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode));
        return false;
    }

    char text[LIB_BIOS_VERSION_LEN] = {};
    if (read_up_to(fd.get(), text, kCacheReadMax) < 0) {
        BIOS_LOG_AS(op, DUMP, "%s; line : %d; file size = %d; read file fail; err %d\n", op,
                 __LINE__, static_cast<int>(st.st_size), errno);
        set_version(out, {});
        return true;
    }
    const std::string_view view(text);
    const size_t sep = view.find(kSeparator);
    set_version(out, sep == std::string_view::npos || !flash
                         ? std::string_view{}
                         : cached_version(view, sep, *flash));
    return true;
}

// Answers from the versions known in the process, once both are; a
// selector that names no flash gets the empty version.
bool version_from_memory(std::optional<Flash> flash, char *out) {
    if ((ver_valid_mask & kBothValid) != kBothValid)
        return false;
    if (flash)
        std::memcpy(out, *flash == Flash::Primary ? primary_ver : golden_ver,
                    LIB_BIOS_VERSION_LEN);
    else
        set_version(out, {});
    return true;
}

// Keeps the version of `flash` in the process.
void remember_version(Flash flash, const char *version) {
    const bool primary = flash == Flash::Primary;
    std::memcpy(primary ? primary_ver : golden_ver, version, LIB_BIOS_VERSION_LEN);
    ver_valid_mask |= primary ? VER_VALID_PRIMARY : VER_VALID_GOLDEN;
}

uint32_t version_from_flash(const CardLock &hold, Flash flash, uint16_t card, char *out,
                            const char *op = BIOS_CALLER) {
    char block[MAGIC_BLOCK_LEN + 1] = {};
    const uint32_t result = lib_bios_pfm_get_magic_string_flash(hold, flash, card, block);
    if (result != LIB_BIOS_OK)
        return result;
    // A flash without a BIOS has no version; that is not an error.
    if (lib_bios_pfm_magic_string_verify(block, card) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, INFO, "Magic String not found!\n");
        return LIB_BIOS_OK;
    }
    lib_bios_pfm_get_ver_from_magic_string(block, out);
    remember_version(flash, out);
    if ((ver_valid_mask & kBothValid) == kBothValid)
        write_version_cache(op);
    return LIB_BIOS_OK;
}

} // namespace

void lib_bios_pfm_remove_version_cache() { ::unlink(cache_path().c_str()); }

void lib_bios_pfm_forget_version(Flash flash) {
    ver_valid_mask &= flash == Flash::Primary ? ~VER_VALID_PRIMARY : ~VER_VALID_GOLDEN;
    lib_bios_pfm_remove_version_cache();
}

extern "C" uint32_t lib_bios_pfm_get_version_img(uint16_t card, const char *path,
                                                 char *out) noexcept {
    RETURN_IF_NULL_ARG(out);
    std::memset(out, 0, LIB_BIOS_VERSION_LEN);
    RETURN_IF_NULL_ARG(path);
    if (!lib_bios_card_supported(card))
        return LIB_BIOS_E_INVALID_ARG;
    char block[MAGIC_BLOCK_LEN + 1] = {};
    uint32_t result = lib_bios_pfm_get_magic_string(card, path, block);
    if (result != LIB_BIOS_OK)
        return result;
    result = lib_bios_pfm_magic_string_verify(block, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR:Magic String not found in image!\n");
        return result;
    }
    lib_bios_pfm_get_ver_from_magic_string(block, out);
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_get_version_flash(const CardLock &hold, Flash flash, uint16_t card,
                                        char *out) {
    if (version_from_memory(flash, out) || version_from_cache(flash, out))
        return LIB_BIOS_OK;
    std::memset(out, 0, LIB_BIOS_VERSION_LEN);
    if (!lib_bios_card_supported(card))
        return LIB_BIOS_E_INVALID_ARG;
    return version_from_flash(hold, flash, card, out);
}

// A version known in the process is answered without the card; so is any
// answer for a selector that names no flash, which reaches no flash.
extern "C" uint32_t lib_bios_pfm_get_version_flash(uint32_t which, uint16_t card,
                                                   char *out) noexcept {
    RETURN_IF_NULL_ARG(out);
    const std::optional<Flash> named = lib_bios_flash_named(which);
    if (version_from_memory(named, out))
        return LIB_BIOS_OK;
    if (!named) {
        if (version_from_cache(named, out))
            return LIB_BIOS_OK;
        std::memset(out, 0, LIB_BIOS_VERSION_LEN);
        if (!lib_bios_card_supported(card))
            return LIB_BIOS_E_INVALID_ARG;
        Flash unused{};
        const uint32_t rc = lib_bios_pfm_select(which, card, &unused);
        return lib_bios_pfm_init_failed(rc, {__FILE__, BIOS_NAME_OF(lib_bios_pfm_get_magic_string_flash)});
    }
    return lib_bios_with_card([&](const CardLock &hold) {
        return lib_bios_pfm_get_version_flash(hold, *named, card, out);
    });
}
