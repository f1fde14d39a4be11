// Signed images on the card: the refusal of an image older than the one the
// flash holds, and the exported signed programming runs.
#include <cstring>
#include <string>

#include "lib_bios_signature.h"
#include "lib_bios_torv_x86.h"

namespace {

// Where an image keeps its magic block: the first place, or the fallback
// one when the first lacks the prefix (as the image check takes it).
constexpr uint32_t kMagicFirst = 0x460000;
constexpr uint32_t kMagicFallback = 0x450000;

const char *magic_block_of(const uint8_t *image) {
    const auto *first = reinterpret_cast<const char *>(image + kMagicFirst);
    return std::memcmp(first, "VANTERO", 7) == 0
               ? first
               : reinterpret_cast<const char *>(image + kMagicFallback);
}

// A key that orders two magic blocks by age: the version's two parts, then
// the date's year, month and day, each of fixed width.
std::string age_key(const char *block) {
    return std::string(block + 23, 2) + std::string(block + 26, 2) + std::string(block + 41, 4) +
           std::string(block + 35, 2) + std::string(block + 38, 2);
}

const char *flash_name(Flash flash) { return flash == Flash::Primary ? "primary" : "golden"; }

} // namespace

uint32_t lib_bios_pfm_refuse_downgrade(const CardLock &hold, Flash flash, uint16_t card,
                                       const uint8_t *image, const char *op) {
    char on_flash[MAGIC_BLOCK_LEN + 1] = {};
    if (lib_bios_pfm_get_magic_string_flash(hold, flash, card, on_flash) != LIB_BIOS_OK ||
        lib_bios_pfm_magic_string_verify(on_flash, card) != LIB_BIOS_OK)
        return LIB_BIOS_OK;
    const char *block = magic_block_of(image);
    if (age_key(block) >= age_key(on_flash))
        return LIB_BIOS_OK;
    char image_ver[LIB_BIOS_VERSION_LEN] = {};
    char flash_ver[LIB_BIOS_VERSION_LEN] = {};
    lib_bios_pfm_get_ver_from_magic_string(block, image_ver);
    lib_bios_pfm_get_ver_from_magic_string(on_flash, flash_ver);
    BIOS_LOG_AS(op, ERROR,
                "ERROR: downgrade refused: the image is BIOS %s, older than BIOS %s on the %s "
                "flash\n",
                image_ver, flash_ver, flash_name(flash));
    return LIB_BIOS_E_DOWNGRADE;
}
