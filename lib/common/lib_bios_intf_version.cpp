// Daemon interface: version strings of the BIOS in a flash and of an image
// file. A white-box card is asked through dmidecode instead of its flash.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_flash.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"
#include "platform_services.h"

namespace {

constexpr int32_t kWboxQueryFailed = -ENOENT;
constexpr size_t kTextLen = 256;

constexpr const char *kVersionCommand = "dmidecode -s bios-version > %s";
constexpr const char *kDateCommand = "dmidecode -s bios-release-date > %s";

struct FileCloser {
    void operator()(FILE *file) const noexcept { std::fclose(file); }
};
using StdioFile = std::unique_ptr<FILE, FileCloser>;

bool is_wbox_card() { return cardutil_is_card_wbox_wedge() != 0 || cardutil_is_card_wbox() != 0; }

// True when every character of `path` stands for itself in a shell command.
bool is_shell_literal(const char *path) {
    for (const char *p = path; *p != '\0'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) == 0 &&
            std::strchr("/._+,-", *p) == nullptr)
            return false;
    return true;
}

// True when `path` is `base` or `base` followed by "." and digits, the names
// TempFile gives, and the shell takes it literally: such a name goes into a
// shell command without quoting.
bool is_plain_temp_name(const char *path, const char *base) {
    if (!is_shell_literal(path))
        return false;
    const size_t base_len = std::strlen(base);
    if (std::strncmp(path, base, base_len) != 0)
        return false;
    const char *suffix = path + base_len;
    if (*suffix == '\0')
        return true;
    if (*suffix != '.' || suffix[1] == '\0')
        return false;
    for (const char *p = suffix + 1; *p != '\0'; ++p)
        if (std::isdigit(static_cast<unsigned char>(*p)) == 0)
            return false;
    return true;
}

// One dmidecode run whose standard output goes into a temporary file of
// its own, removed when the query goes.
class DmiQuery {
public:
    // Creates the output file and formats the command that fills it; false
    // when the file cannot be created.
    bool prepare(const char *base, const char *command_fmt) {
        if (!out_.create(base) || !is_plain_temp_name(out_.path(), base))
            return false;
        const int n = std::snprintf(command_, sizeof command_, command_fmt, out_.path());
        return n > 0 && static_cast<size_t>(n) < sizeof command_;
    }
    const char *command() const { return command_; }
    const char *path() const { return out_.path(); }
    // The exit status is not examined: a dmidecode that fails leaves the
    // output empty, and an empty text is a valid answer.
    void run() const { [[maybe_unused]] const int status = std::system(command_); }
    StdioFile open() const { return StdioFile(std::fopen(out_.path(), "re")); }
    // Removes the output file; the result of unlink.
    int remove() { return out_.remove(); }

private:
    TempFile out_;
    char command_[kTextLen] = {};
};

// Leaves in `text` the last line of `file` without its newline (empty when
// the file is empty).
void read_last_line(FILE *file, char (&text)[kTextLen]) {
    char line[kTextLen];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        text[0] = '\0';
        std::sscanf(line, "%255[^\n]", text);
    }
}

// "v<version>(<date>)", cut to the 127 characters a version buffer holds.
void format_version(char *ver, const char *version, const char *date) {
    std::snprintf(ver, LIB_BIOS_VERSION_LEN, "v%s(%s)", version, date);
}

} // namespace

extern "C" {

uint32_t get_bios_flash_version(char *ver, uint8_t which) noexcept {
    RETURN_IF_NULL_ARG(ver);
    // A card has two flashes: any other selector is refused on every card,
    // rather than answered with an empty version as if it were one. The
    // flash's version query logs, for such a selector, what its open logs.
    const bool names_a_flash = lib_bios_flash_named(which).has_value();
    if (!is_wbox_card()) {
        // The caller's buffer stays as it was when the selector is refused.
        char refused[LIB_BIOS_VERSION_LEN] = {};
        uint32_t result = lib_bios_get_version_flash(which, names_a_flash ? ver : refused);
        if (result == LIB_BIOS_OK && !names_a_flash)
            result = LIB_BIOS_E_INVALID_ARG;
        if (result != LIB_BIOS_OK)
            BIOS_LOG(ERROR, " flash %d get version failed err 0x%x\n", which, result);
        return result;
    }
    if (!names_a_flash) {
        BIOS_LOG(ERROR, " flash %d get version failed err 0x%x\n", which, LIB_BIOS_E_INVALID_ARG);
        return LIB_BIOS_E_INVALID_ARG;
    }

    std::memset(ver, 0, LIB_BIOS_VERSION_LEN);
    if (which == LIB_BIOS_FLASH_GOLDEN) {
        std::snprintf(ver, LIB_BIOS_VERSION_LEN, "NA");
        return LIB_BIOS_OK;
    }
    BIOS_LOG(TRACE, "Calling the function pointer to get the BIOS_VER_CURRENT\n");
    const int32_t result = mod_get_wbox_bios_version(ver);
    if (result != 0)
        BIOS_LOG(ERROR, "Error! mod_get_wbox_bios_version");
    return static_cast<uint32_t>(result);
}

// The running system's BIOS version and release date, as dmidecode reports
// them, in the form "v<version>(<date>)". `ver` is written only on success.
int32_t mod_get_wbox_bios_version(char *ver) noexcept {
    RETURN_IF_NULL_ARG(ver);
    char ver_str[kTextLen] = "";
    char date_str[kTextLen] = "";

    {
        DmiQuery query;
        const std::string base = hw::machine_path(hw::MachineFile::WboxVersion);
        if (!query.prepare(base.c_str(), kVersionCommand))
            return kWboxQueryFailed;
        BIOS_LOG(TRACE, "command1[%d]: %s", static_cast<int>(kTextLen), query.command());
        query.run();
        StdioFile file = query.open();
        if (!file) {
            BIOS_LOG(ERROR, "Error! opening %s", query.path());
            return kWboxQueryFailed;
        }
        read_last_line(file.get(), ver_str);
        BIOS_LOG(TRACE, "ver_str=%s", ver_str);
        file.reset();
        if (query.remove() != 0) {
            BIOS_LOG(ERROR, "Error! unable to delete the file");
            return kWboxQueryFailed;
        }
    }

    {
        DmiQuery query;
        const std::string base = hw::machine_path(hw::MachineFile::WboxReleaseDate);
        if (!query.prepare(base.c_str(), kDateCommand))
            return kWboxQueryFailed;
        BIOS_LOG(TRACE, "command2[%d]: %s", static_cast<int>(kTextLen), query.command());
        query.run();
        StdioFile file = query.open();
        if (!file) {
            BIOS_LOG(ERROR, "Error! opening %s", query.path());
            return kWboxQueryFailed;
        }
        read_last_line(file.get(), date_str);
        BIOS_LOG(TRACE, "date_str=%s", date_str);
        file.reset();
        if (query.remove() != 0) {
            BIOS_LOG(ERROR, "Error! unable to delete the file");
            return kWboxQueryFailed;
        }
    }

    format_version(ver, ver_str, date_str);
    return 0;
}

int32_t get_bios_src_version(const char *path, uint32_t /*unused*/, char *ver) noexcept {
    BIOS_LOG(TRACE, "called \n");
    return static_cast<int32_t>(lib_bios_get_version_img(path, ver));
}

} // extern "C"
