// Public flash operations: each asks the platform for the card id, logs its
// entry and hands the request to the card platform operation of the same
// purpose, whose result it returns unchanged. Without a card id nothing is
// forwarded and no flash is touched.
#include "lib_bios_args.h"
#include "lib_bios_log.h"

namespace {

constexpr uint32_t kNoSignatureSupport = 0xFFFFFFFFu;

} // namespace

// Ends the calling operation with LIB_BIOS_E_NO_CARD_ID when `card` is 0.
// A macro so that the message names the operation that found no card id.
#define RETURN_IF_NO_CARD_ID(card)                     \
    do {                                               \
        if ((card) == 0) {                             \
            BIOS_LOG(ERROR, " What's my card id ?\n"); \
            return LIB_BIOS_E_NO_CARD_ID;              \
        }                                              \
    } while (0)

extern "C" {

uint32_t lib_bios_get_flash_id(uint32_t which, uint32_t id[3]) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_read_flash_id(which, card, id);
}

uint32_t lib_bios_read_flash(uint32_t which, uint32_t start, const char *path) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d file = %s\n", which, shown_path(path));
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_read_flash(which, card, start, path);
}

uint32_t lib_bios_write_flash(uint32_t which, uint32_t start, const char *path) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_write_flash(which, card, start, path);
}

// Writing a digital signature is not provided: the operation fails on
// every card, silently when the card id is known.
uint32_t lib_bios_write_digsig(uint32_t which) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return LIB_BIOS_E_NO_CARD_ID;
}

uint32_t lib_bios_read_flash_offset(uint32_t which, uint32_t offset, uint8_t *buf,
                                    uint32_t len) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_read_flash_off(which, card, static_cast<int32_t>(offset), buf, len);
}

uint32_t lib_bios_write_flash_pr(uint32_t which, const char *path, uint32_t queue,
                                 lib_bios_ipc_addr_t addr, uint32_t tag, uint8_t flag,
                                 lib_bios_progress_t *progress) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    BIOS_LOG(TRACE, "card=%d \n", card);
    // This operation logs the card-id line twice, one after the other;
    // callers and the daemon's log readers see it so, and it stays so.
    if (card == 0) {
        BIOS_LOG(ERROR, " What's my card id ?\n");
        BIOS_LOG(ERROR, " What's my card id ?\n");
        return LIB_BIOS_E_NO_CARD_ID;
    }
    return lib_bios_pfm_write_flash_pr(which, card, path, queue, addr, tag, flag, progress);
}

uint32_t lib_bios_erase_flash(uint32_t which) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_erase_flash(which, card);
}

uint32_t lib_bios_verify_file(const char *path) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter file = %s\n", shown_path(path));
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_verify_file(card, path);
}

uint32_t lib_bios_verify_flash(uint32_t which) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_verify_flash(which, card);
}

uint32_t lib_bios_protect_flash(uint32_t which) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_protect_flash(which, card);
}

uint32_t lib_bios_unprotect_flash(uint32_t which) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_unprotect_flash(which, card);
}

uint32_t lib_bios_check_protection(uint32_t which, uint32_t *status) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_check_protection(which, card, status);
}

uint32_t lib_bios_get_version_img(const char *path, char *ver) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter file = %s\n", shown_path(path));
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_get_version_img(card, path, ver);
}

// The one operation without an entry message.
uint32_t lib_bios_get_version_flash(uint32_t which, char *ver) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_get_version_flash(which, card, ver);
}

uint32_t lib_bios_checksum(uint32_t which) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_verify_checksum_flash(which, card);
}

// Signature verification of an image is not provided.
uint32_t lib_bios_digital_signature_img(uint32_t /*arg1*/, uint32_t /*arg2*/) noexcept {
    return kNoSignatureSupport;
}

uint32_t lib_bios_erase_flash_sector(uint32_t which, uint32_t sector) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_erase_flash_sector(which, card, sector);
}

uint32_t lib_bios_write_flash_value(uint32_t which, uint32_t offset, uint32_t value) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_write_flash_value(which, card, offset, value);
}

uint32_t lib_bios_compare_region(uint32_t which, uint32_t first, uint32_t last,
                                 const char *path) noexcept {
    const uint16_t card = lib_bios_get_sw_card_id();
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    RETURN_IF_NO_CARD_ID(card);
    return lib_bios_pfm_compare_region(which, card, first, last, path);
}

} // extern "C"
