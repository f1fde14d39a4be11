// This library's own extension of the public operations: signed images
// (lib_bios.h). The checks read no flash; the runs find the card id and
// forward, as every public operation does.
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <sys/stat.h>

#include "lib_bios_args.h"
#include "lib_bios_pfm_extensions.h"
#include "lib_bios_signature.h"

namespace {

struct BioFree {
    void operator()(BIO *bio) const noexcept { BIO_free_all(bio); }
};

// The image file `path` as a stream read in pieces of 1 MiB, once it is
// found 8 MiB long: 0; 0x4071001c when it cannot be opened; 0x4071001f
// when it is not exactly 8 MiB; 0x40710028 when no stream can be made.
uint32_t open_image_stream(const char *path, UniqueFd *fd, std::unique_ptr<BIO, BioFree> *out,
                           const char *op = BIOS_CALLER) {
    uint32_t result = lib_bios_open_file(path, O_RDONLY, fd);
    if (result != LIB_BIOS_OK)
        return result;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || st.st_size != static_cast<off_t>(LIB_BIOS_FLASH_SIZE)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: Size mismatch for %s expected %d got %d", path,
                    static_cast<int>(LIB_BIOS_FLASH_SIZE), static_cast<int>(st.st_size));
        return LIB_BIOS_E_FILE_SIZE;
    }
    constexpr int kPiece = 1 << 20;
    BIO *file = BIO_new_fd(fd->get(), BIO_NOCLOSE);
    BIO *buffer = BIO_new(BIO_f_buffer());
    if (file == nullptr || buffer == nullptr || BIO_set_read_buffer_size(buffer, kPiece) != 1) {
        BIO_free(file);
        BIO_free(buffer);
        BIOS_LOG_AS(op, ERROR, "ERROR:Malloc failed err %d\n", errno);
        return LIB_BIOS_E_NO_MEMORY;
    }
    out->reset(BIO_push(buffer, file));
    return LIB_BIOS_OK;
}

// The card id of a public operation, or 0 after its line.
uint16_t card_of_operation(const char *op = BIOS_CALLER) {
    const uint16_t card = lib_bios_get_sw_card_id();
    if (card == 0)
        BIOS_LOG_AS(op, ERROR, " What's my card id ?\n");
    return card;
}

} // namespace

extern "C" uint32_t lib_bios_signature_policy(lib_bios_signature_policy_t *policy) noexcept {
    RETURN_IF_NULL_ARG(policy);
    SigningPolicy read;
    uint32_t result = lib_bios_read_signing_policy(&read);
    if (result != LIB_BIOS_OK)
        return result;
    TrustStore store;
    uint32_t anchors = 0;
    result = lib_bios_load_trust(&store, &anchors);
    if (result != LIB_BIOS_OK)
        return result;
    *policy = lib_bios_signature_policy_t{read.present, read.require_signature,
                                          read.allow_downgrade, anchors};
    return LIB_BIOS_OK;
}

extern "C" uint32_t lib_bios_check_signature(const char *path, const char *signature,
                                             lib_bios_signature_info_t *info) noexcept {
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(signature);
    RETURN_IF_NULL_ARG(info);
    *info = lib_bios_signature_info_t{};
    UniqueFd fd;
    std::unique_ptr<BIO, BioFree> image;
    const uint32_t result = open_image_stream(path, &fd, &image);
    if (result != LIB_BIOS_OK)
        return result;
    return lib_bios_check_signature_file(image.get(), signature, info);
}

extern "C" uint32_t lib_bios_write_flash_signed(uint32_t which, const char *path,
                                                const char *signature,
                                                uint32_t options) noexcept {
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    const uint16_t card = card_of_operation();
    if (card == 0)
        return LIB_BIOS_E_NO_CARD_ID;
    return lib_bios_pfm_write_flash_signed(which, card, path, RunSignature{signature, options});
}

extern "C" uint32_t lib_bios_write_flash_signed_pr(uint32_t which, const char *path,
                                                   const char *signature, uint32_t options,
                                                   uint32_t queue, lib_bios_ipc_addr_t addr,
                                                   uint32_t tag, uint8_t flag,
                                                   lib_bios_progress_t *progress,
                                                   uint32_t *programmed) noexcept {
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    const uint16_t card = card_of_operation();
    if (card == 0)
        return LIB_BIOS_E_NO_CARD_ID;
    return lib_bios_pfm_write_flash_signed_pr(which, card, path,
                                              RunSignature{signature, options}, queue, addr,
                                              tag, flag, progress, programmed);
}

extern "C" uint32_t lib_bios_load_image(const char *path, const char *signature,
                                        lib_bios_image_t **image,
                                        lib_bios_signature_info_t *info) noexcept {
    const uint16_t card = card_of_operation();
    if (card == 0)
        return LIB_BIOS_E_NO_CARD_ID;
    return lib_bios_pfm_load_image(card, path, signature, image, info);
}

extern "C" const uint8_t *lib_bios_image_bytes(const lib_bios_image_t *image) noexcept {
    return image != nullptr ? lib_bios_pfm_image_bytes(image) : nullptr;
}

extern "C" uint32_t lib_bios_image_check_downgrade(uint32_t which, const lib_bios_image_t *image,
                                                   uint32_t options, char *image_ver,
                                                   char *flash_ver) noexcept {
    const uint16_t card = card_of_operation();
    if (card == 0)
        return LIB_BIOS_E_NO_CARD_ID;
    return lib_bios_pfm_image_check_downgrade(which, card, image, options, image_ver, flash_ver);
}

extern "C" uint32_t lib_bios_write_image_pr(uint32_t which, lib_bios_image_t *image,
                                            uint32_t options, uint32_t queue,
                                            lib_bios_ipc_addr_t addr, uint32_t tag, uint8_t flag,
                                            lib_bios_progress_t *progress,
                                            uint32_t *programmed) noexcept {
    BIOS_LOG(TRACE, "Enter which = %d\n", which);
    const uint16_t card = card_of_operation();
    if (card == 0)
        return LIB_BIOS_E_NO_CARD_ID;
    return lib_bios_pfm_write_image_pr(which, card, image, options, queue, addr, tag, flag,
                                       progress, programmed);
}

extern "C" void lib_bios_free_image(lib_bios_image_t *image) noexcept {
    if (image != nullptr)
        lib_bios_pfm_free_image(image);
}
