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

namespace {

// Whether the snapshot `image` is older than the image `flash` holds, whose
// magic block goes into `on_flash` (a flash without a sound one holds no
// version, and nothing is older than it).
bool older_than_flash(const CardLock &hold, Flash flash, uint16_t card, const uint8_t *image,
                      char (&on_flash)[MAGIC_BLOCK_LEN + 1]) {
    if (lib_bios_pfm_get_magic_string_flash(hold, flash, card, on_flash) != LIB_BIOS_OK ||
        lib_bios_pfm_magic_string_verify(on_flash, card) != LIB_BIOS_OK) {
        on_flash[0] = '\0';
        return false;
    }
    return age_key(magic_block_of(image)) < age_key(on_flash);
}

// The versions of the snapshot and of the flash's magic block (none: "").
void versions_of(const uint8_t *image, const char *on_flash, char *image_ver, char *flash_ver) {
    lib_bios_pfm_get_ver_from_magic_string(magic_block_of(image), image_ver);
    flash_ver[0] = '\0';
    if (on_flash[0] != '\0')
        lib_bios_pfm_get_ver_from_magic_string(on_flash, flash_ver);
}

} // namespace

uint32_t lib_bios_pfm_refuse_downgrade(const CardLock &hold, Flash flash, uint16_t card,
                                       const uint8_t *image, const char *op) {
    char on_flash[MAGIC_BLOCK_LEN + 1] = {};
    if (!older_than_flash(hold, flash, card, image, on_flash))
        return LIB_BIOS_OK;
    char image_ver[LIB_BIOS_VERSION_LEN] = {};
    char flash_ver[LIB_BIOS_VERSION_LEN] = {};
    versions_of(image, on_flash, image_ver, flash_ver);
    BIOS_LOG_AS(op, ERROR,
                "ERROR: downgrade refused: the image is BIOS %s, older than BIOS %s on the %s "
                "flash\n",
                image_ver, flash_ver, flash_name(flash));
    return LIB_BIOS_E_DOWNGRADE;
}

uint32_t lib_bios_pfm_check_downgrade(const CardLock &hold, Flash flash, uint16_t card,
                                      const uint8_t *image, bool applies, char *image_ver,
                                      char *flash_ver) {
    char on_flash[MAGIC_BLOCK_LEN + 1] = {};
    const bool older = older_than_flash(hold, flash, card, image, on_flash);
    versions_of(image, on_flash, image_ver, flash_ver);
    return applies && older ? LIB_BIOS_E_DOWNGRADE : LIB_BIOS_OK;
}
