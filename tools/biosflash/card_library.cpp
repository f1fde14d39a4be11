// The card build of the tool loads the card library when a command first
// needs it, instead of being linked with it. The library leaves the card's
// platform services (FPGA access, message transport, event history, card
// records) to be found when it is loaded, and they exist only on the card: a
// tool linked with the library would not even start elsewhere, not for
// --help. Loaded here, off the card a command fails with one line that says
// so (one JSON document under --json).
//
// Each lib_bios_* function the tool calls is defined below as a forwarder to
// the library's own, looked up by name. The executable does not export these
// definitions, so the library's calls among its own functions stay its own.
// A call of another lib_bios_* function in the tool needs a line here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

#include "console.h"
#include "lib_bios.h"
#include "progress.h"

namespace {

// What the card's platform libraries provide to the card library.
constexpr const char *kPlatformServices =
    "hwsvc_call, ipcx_*, evlog_*, dbgout, inv_read_card_record, inv_get_sprom, cardutil_*";

[[noreturn]] void give_up(const std::string &why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", biosflash::program_name(), why.c_str());
    std::exit(1);
}

// Why the library cannot be loaded; dlerror() names the first symbol the
// loader could not bind.
std::string load_error(const char *error) {
    const std::string text = error != nullptr ? error : "unknown error";
    const std::string marker = "undefined symbol: ";
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return "the card library " BIOSFLASH_CARD_LIBRARY " cannot be loaded: " + text;
    const std::string symbol = text.substr(at + marker.size());
    return "this machine lacks the card's platform services (" + std::string(kPlatformServices) +
           "; " + symbol + " is not defined): the command runs only on the card";
}

struct Unload {
    void operator()(void *handle) const { ::dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, Unload>;

// The card library, loaded on first use; without it, why not.
struct CardLibrary {
    LibraryHandle handle;
    std::string error;
};

const CardLibrary &card_library() {
    static const CardLibrary library = [] {
        CardLibrary loaded{LibraryHandle(::dlopen(BIOSFLASH_CARD_LIBRARY, RTLD_NOW | RTLD_LOCAL)),
                           ""};
        if (!loaded.handle)
            loaded.error = load_error(::dlerror());
        return loaded;
    }();
    return library;
}

void *card_symbol(const char *name) {
    const CardLibrary &library = card_library();
    if (!library.handle)
        give_up(library.error);
    void *symbol = ::dlsym(library.handle.get(), name);
    if (symbol == nullptr)
        give_up(std::string("the card library " BIOSFLASH_CARD_LIBRARY " has no ") + name);
    return symbol;
}

template <typename Function> Function card_function(const char *name) {
    return reinterpret_cast<Function>(card_symbol(name));
}

} // namespace

// A command that works on the card is refused before it starts where the
// card library cannot be loaded, through the tool's own failure report.
std::string biosflash::card_unreachable() { return card_library().error; }

biosflash::LoadedLibrary biosflash::loaded_library() {
    const std::string error = card_library().error;
    if (!error.empty())
        return {"", error};
    return {lib_bios_library_version(), ""};
}

#define CARD_CALL(function, ...) card_function<decltype(&function)>(#function)(__VA_ARGS__)

uint16_t lib_bios_get_sw_card_id(void) noexcept { return CARD_CALL(lib_bios_get_sw_card_id); }

uint32_t lib_bios_get_flash_id(uint32_t which, uint32_t id[3]) noexcept {
    return CARD_CALL(lib_bios_get_flash_id, which, id);
}

uint32_t lib_bios_read_flash(uint32_t which, uint32_t start, const char *path) noexcept {
    return CARD_CALL(lib_bios_read_flash, which, start, path);
}

uint32_t lib_bios_read_flash_offset(uint32_t which, uint32_t offset, uint8_t *buf,
                                    uint32_t len) noexcept {
    return CARD_CALL(lib_bios_read_flash_offset, which, offset, buf, len);
}

uint32_t lib_bios_erase_flash(uint32_t which) noexcept {
    return CARD_CALL(lib_bios_erase_flash, which);
}

uint32_t lib_bios_erase_flash_sector(uint32_t which, uint32_t sector) noexcept {
    return CARD_CALL(lib_bios_erase_flash_sector, which, sector);
}

uint32_t lib_bios_write_flash_value(uint32_t which, uint32_t offset, uint32_t value) noexcept {
    return CARD_CALL(lib_bios_write_flash_value, which, offset, value);
}

uint32_t lib_bios_compare_region(uint32_t which, uint32_t first, uint32_t last,
                                 const char *path) noexcept {
    return CARD_CALL(lib_bios_compare_region, which, first, last, path);
}

uint32_t lib_bios_verify_file(const char *path) noexcept {
    return CARD_CALL(lib_bios_verify_file, path);
}

uint32_t lib_bios_verify_flash(uint32_t which) noexcept {
    return CARD_CALL(lib_bios_verify_flash, which);
}

uint32_t lib_bios_protect_flash(uint32_t which) noexcept {
    return CARD_CALL(lib_bios_protect_flash, which);
}

uint32_t lib_bios_unprotect_flash(uint32_t which) noexcept {
    return CARD_CALL(lib_bios_unprotect_flash, which);
}

uint32_t lib_bios_check_protection(uint32_t which, uint32_t *status) noexcept {
    return CARD_CALL(lib_bios_check_protection, which, status);
}

uint32_t lib_bios_get_version_img(const char *path, char *ver) noexcept {
    return CARD_CALL(lib_bios_get_version_img, path, ver);
}

uint32_t lib_bios_get_version_flash(uint32_t which, char *ver) noexcept {
    return CARD_CALL(lib_bios_get_version_flash, which, ver);
}

uint32_t lib_bios_signature_policy(lib_bios_signature_policy_t *policy) noexcept {
    return CARD_CALL(lib_bios_signature_policy, policy);
}

uint32_t lib_bios_check_signature(const char *path, const char *signature,
                                  lib_bios_signature_info_t *info) noexcept {
    return CARD_CALL(lib_bios_check_signature, path, signature, info);
}

uint32_t lib_bios_load_image(const char *path, const char *signature, lib_bios_image_t **image,
                             lib_bios_signature_info_t *info) noexcept {
    return CARD_CALL(lib_bios_load_image, path, signature, image, info);
}

const uint8_t *lib_bios_image_bytes(const lib_bios_image_t *image) noexcept {
    return CARD_CALL(lib_bios_image_bytes, image);
}

uint32_t lib_bios_image_check_downgrade(uint32_t which, const lib_bios_image_t *image,
                                        uint32_t options, char *image_ver,
                                        char *flash_ver) noexcept {
    return CARD_CALL(lib_bios_image_check_downgrade, which, image, options, image_ver,
                     flash_ver);
}

uint32_t lib_bios_write_image_pr(uint32_t which, lib_bios_image_t *image, uint32_t options,
                                 uint32_t queue, lib_bios_ipc_addr_t addr, uint32_t tag,
                                 uint8_t flag, lib_bios_progress_t *progress,
                                 uint32_t *programmed) noexcept {
    return CARD_CALL(lib_bios_write_image_pr, which, image, options, queue, addr, tag, flag,
                     progress, programmed);
}

void lib_bios_free_image(lib_bios_image_t *image) noexcept { CARD_CALL(lib_bios_free_image, image); }

uint32_t lib_bios_copy_flash_pr(uint32_t which, uint32_t from, uint32_t options, uint32_t queue,
                                lib_bios_ipc_addr_t addr, uint32_t tag, uint8_t flag,
                                lib_bios_progress_t *progress, uint32_t *programmed) noexcept {
    return CARD_CALL(lib_bios_copy_flash_pr, which, from, options, queue, addr, tag, flag,
                     progress, programmed);
}

const char *lib_bios_strerror(uint32_t code) noexcept {
    return CARD_CALL(lib_bios_strerror, code);
}

void lib_bios_set_lock_wait_ms(uint32_t ms) noexcept { CARD_CALL(lib_bios_set_lock_wait_ms, ms); }

uint32_t lib_bios_set_wait_mode(uint32_t mode) noexcept {
    return CARD_CALL(lib_bios_set_wait_mode, mode);
}

const char *lib_bios_library_version(void) noexcept { return CARD_CALL(lib_bios_library_version); }
