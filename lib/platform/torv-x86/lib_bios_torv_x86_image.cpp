// BIOS image format: an image is the whole 8 MiB content of a flash, with a
// magic block (magic string, version, date) and an MD5 checksum at fixed
// places. The checks of an image file and of a flash's contents, which only
// ever read the image or the flash.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"
#include "lib_bios_torv_x86.h"

namespace {

// The magic block is read from the first place, or from the fallback place
// 0x10000 lower when the first does not begin with the prefix.
constexpr uint32_t MAGIC_FIRST = 0x460000;
constexpr uint32_t MAGIC_FALLBACK = 0x450000;
// The checksum is tried at the first place, then at the fallback place.
constexpr uint32_t CHECKSUM_FIRST = 0x460080;
constexpr uint32_t CHECKSUM_FALLBACK = 0x450080;
constexpr uint32_t CHECKSUM_LEN = 16;

constexpr char MAGIC_PREFIX[] = "VANTERO";
constexpr char MAGIC_STRING[] = "VANTERO TORV-X86 BIOS";

// A magic block kept as text: 56 bytes and a NUL.
using MagicText = std::array<char, MAGIC_BLOCK_LEN + 1>;
using Checksum = std::array<uint8_t, CHECKSUM_LEN>;

bool has_magic_prefix(const char *block) {
    return std::memcmp(block, MAGIC_PREFIX, sizeof MAGIC_PREFIX - 1) == 0;
}

// The 16 bytes as "0x%02x " each.
std::array<char, CHECKSUM_LEN * 5 + 1> bytes_text(const Checksum &sum) {
    std::array<char, CHECKSUM_LEN * 5 + 1> text{};
    for (uint32_t i = 0; i < CHECKSUM_LEN; ++i)
        std::snprintf(&text[i * 5], 6, "0x%02x ", sum[i]);
    return text;
}

void print_hex(const Checksum &sum) {
    for (uint8_t b : sum)
        std::printf("%02x", b);
}

// MD5 of the whole image with the 16 bytes at `field` taken as 0xFF. The
// image is digested in three pieces so the mapping is never written.
bool digest_with_blank_field(const uint8_t *image, uint32_t field, Checksum *out) {
    static constexpr Checksum kBlank = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                &EVP_MD_CTX_free);
    unsigned int len = 0;
    const uint32_t after = field + CHECKSUM_LEN;
    return ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), image, field) == 1 &&
           EVP_DigestUpdate(ctx.get(), kBlank.data(), kBlank.size()) == 1 &&
           EVP_DigestUpdate(ctx.get(), image + after, BIOS_FLASH_SIZE - after) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), out->data(), &len) == 1 && len == CHECKSUM_LEN;
}

struct ChecksumAttempt {
    Checksum stored{};
    Checksum digest{};
};

// One attempt of the image checksum check on the field at `field` of the
// image in memory: 0 when the stored bytes are the digest, 0x40710020 when
// they are not, or the code of a failure that ends the check.
uint32_t check_checksum_at(const uint8_t *image, uint32_t field, ChecksumAttempt *attempt,
                           const char *op = BIOS_CALLER) {
    std::memcpy(attempt->stored.data(), image + field, CHECKSUM_LEN);
    BIOS_LOG_AS(op, DUMP, "Image checksum read %s\n", bytes_text(attempt->stored).data());
    // The digest fails only when its context cannot be allocated.
    if (!digest_with_blank_field(image, field, &attempt->digest)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: MD5 digest failed\n");
        return LIB_BIOS_E_NO_MEMORY;
    }
    BIOS_LOG_AS(op, DUMP, "Calculated checksum %s\n", bytes_text(attempt->digest).data());
    const uint32_t result = attempt->stored == attempt->digest ? LIB_BIOS_OK : LIB_BIOS_E_CHECKSUM;
    std::printf("\n");
    return result;
}

// The checksum check of an image in memory: the first place, then the
// fallback place, and the summary of the last attempt on standard output.
uint32_t check_checksum(const uint8_t *image, const char *op = BIOS_CALLER) {
    ChecksumAttempt attempt;
    uint32_t result = check_checksum_at(image, CHECKSUM_FIRST, &attempt, op);
    if (result == LIB_BIOS_E_CHECKSUM)
        result = check_checksum_at(image, CHECKSUM_FALLBACK, &attempt, op);
    if (result != LIB_BIOS_OK && result != LIB_BIOS_E_CHECKSUM)
        return result;
    // The summary of the last attempt goes to standard output alone.
    std::printf("Image Checksum: 0x");
    print_hex(attempt.stored);
    std::printf("\nCalculated Checksum: 0x");
    print_hex(attempt.digest);
    return result;
}

// The magic block of an image in memory, as text, and whether it carries
// the magic string.
uint32_t check_magic(uint16_t card, const uint8_t *image, const char *op = BIOS_CALLER) {
    MagicText block{};
    std::memcpy(block.data(), image + MAGIC_FIRST, MAGIC_BLOCK_LEN);
    if (!has_magic_prefix(block.data()))
        std::memcpy(block.data(), image + MAGIC_FALLBACK, MAGIC_BLOCK_LEN);
    BIOS_LOG_AS(op, DUMP, "Magic string read %s \n", block.data());
    BIOS_LOG_AS(op, DUMP, "MAGIC - (%s)\n", block.data());
    return lib_bios_pfm_magic_string_verify(block.data(), card);
}

} // namespace

uint32_t lib_bios_pfm_file_size_check(const char *path, uint16_t /*card*/) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        BIOS_LOG(ERROR, "ERROR: stat failed for %s; errno:%d", path, errno);
        return LIB_BIOS_E_STAT;
    }
    if (st.st_size != static_cast<off_t>(BIOS_FLASH_SIZE)) {
        BIOS_LOG(ERROR, "ERROR: Size mismatch for %s expected %d got %d", path,
                 static_cast<int>(BIOS_FLASH_SIZE), static_cast<int>(st.st_size));
        return LIB_BIOS_E_FILE_SIZE;
    }
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_get_magic_string(uint16_t card, const char *path, char *dest) {
    uint32_t result = lib_bios_pfm_file_size_check(path, card);
    if (result != LIB_BIOS_OK)
        return result;
    std::memset(dest, 0, MAGIC_BLOCK_LEN);
    // Read, not mapped: a file shortened meanwhile gives 0x4071001f.
    MagicText block{};
    auto *bytes = reinterpret_cast<uint8_t *>(block.data());
    result = lib_bios_read_file(path, MAGIC_FIRST, bytes, MAGIC_BLOCK_LEN);
    if (result == LIB_BIOS_OK && !has_magic_prefix(block.data()))
        result = lib_bios_read_file(path, MAGIC_FALLBACK, bytes, MAGIC_BLOCK_LEN);
    if (result != LIB_BIOS_OK)
        return result;
    BIOS_LOG(DUMP, "Magic string read %s \n", block.data());
    std::memcpy(dest, block.data(), MAGIC_BLOCK_LEN);
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_get_magic_string_flash(uint32_t which, uint16_t card, char *dest) {
    std::memset(dest, 0, MAGIC_BLOCK_LEN);
    uint32_t result = lib_bios_pfm_init(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: lib bios init failed.\n");
        return result;
    }
    MagicText block{};
    auto *bytes = reinterpret_cast<uint8_t *>(block.data());
    result = lib_bios_spi_data_read(&lib_bios_state, MAGIC_FIRST, bytes, MAGIC_BLOCK_LEN);
    // When the first block cannot be read, which block is the flash's own is
    // unknown: the read's failure is the result, the fallback is not tried.
    if (result == LIB_BIOS_OK) {
        if (!has_magic_prefix(block.data()))
            result =
                lib_bios_spi_data_read(&lib_bios_state, MAGIC_FALLBACK, bytes, MAGIC_BLOCK_LEN);
        BIOS_LOG(DUMP, "Magic string read %s \n", block.data());
        if (result == LIB_BIOS_OK)
            std::memcpy(dest, block.data(), MAGIC_BLOCK_LEN);
    }
    lib_bios_pfm_cleanup(which, card);
    return result;
}

uint32_t lib_bios_pfm_magic_string_verify(const char *block, uint16_t card) {
    if (!lib_bios_card_supported(card))
        return LIB_BIOS_E_INVALID_ARG;
    if (std::memcmp(block, MAGIC_STRING, sizeof MAGIC_STRING - 1) != 0)
        return LIB_BIOS_E_MAGIC;
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_read_image(const char *path, MallocBuffer *image, const char *op) {
    UniqueFd fd;
    uint32_t result = lib_bios_open_file(path, O_RDONLY, &fd, op);
    if (result != LIB_BIOS_OK)
        return result;
    // A file too short for an image is refused before it is read.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(BIOS_FLASH_SIZE)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: Size mismatch for %s expected %d got %d", path,
                    static_cast<int>(BIOS_FLASH_SIZE), static_cast<int>(st.st_size));
        return LIB_BIOS_E_FILE_SIZE;
    }
    image->reset(static_cast<uint8_t *>(std::malloc(BIOS_FLASH_SIZE)));
    if (!*image) {
        BIOS_LOG_AS(op, ERROR, "ERROR:Malloc failed err %d\n", errno);
        return LIB_BIOS_E_NO_MEMORY;
    }
    return lib_bios_read_fd(fd.get(), path, 0, image->get(), BIOS_FLASH_SIZE, op);
}

uint32_t lib_bios_pfm_verify_image(uint16_t card, const char *path, MallocBuffer *image,
                                   const char *op) {
    uint32_t result = lib_bios_pfm_file_size_check(path, card);
    if (result == LIB_BIOS_OK)
        result = lib_bios_pfm_read_image(path, image, op);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: File size check failed.\n");
        return result;
    }
    result = check_magic(card, image->get(), op);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: Magic string check failed.\n");
        return result;
    }
    result = check_checksum(image->get(), op);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: checksum check failed.\n");
        return result;
    }
    return LIB_BIOS_OK;
}

// "v" major "." minor "(" month "/" day "/" year ")", each field copied as
// it stands; a field ends early at a NUL byte inside it.
void lib_bios_pfm_get_ver_from_magic_string(const char *block, char *dest) {
    std::snprintf(dest, LIB_BIOS_VERSION_LEN, "v%.2s.%.2s(%.2s/%.2s/%.4s)", block + 23,
                  block + 26, block + 35, block + 38, block + 41);
    BIOS_LOG(DUMP, "Ver :%s: \n", dest);
}

extern "C" uint32_t lib_bios_pfm_verify_checksum_img(uint16_t /*card*/, const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    // One read of the whole file; both attempts digest those bytes.
    MallocBuffer image;
    const uint32_t result = lib_bios_pfm_read_image(path, &image);
    if (result != LIB_BIOS_OK)
        return result;
    return check_checksum(image.get());
}

extern "C" uint32_t lib_bios_pfm_verify_checksum_flash(uint32_t which, uint16_t card) noexcept {
    // No copy of the flash is made for a flash that cannot be read.
    if (const uint32_t rc = lib_bios_pfm_check_target(which, card); rc != LIB_BIOS_OK)
        return rc;
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    const std::string base = hw::machine_path(hw::MachineFile::ChecksumScratch);
    ScratchFile copy;
    // No place for the flash copy: reported as a file that cannot be opened.
    if (!copy.create(base.c_str()))
        return LIB_BIOS_E_OPEN;
    const uint32_t result = lib_bios_pfm_read_flash(which, card, 0, copy.path());
    if (result != LIB_BIOS_OK)
        return result;
    // Any failure of the check itself, a mapping failure included, means
    // the flash does not hold a sound checksum.
    return lib_bios_pfm_verify_checksum_img(card, copy.path()) == LIB_BIOS_OK
               ? LIB_BIOS_OK
               : LIB_BIOS_E_CHECKSUM;
}

extern "C" uint32_t lib_bios_pfm_verify_file(uint16_t card, const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    MallocBuffer image;
    return lib_bios_pfm_verify_image(card, path, &image);
}

extern "C" uint32_t lib_bios_pfm_verify_flash(uint32_t which, uint16_t card) noexcept {
    const CardLock hold;
    if (!hold.held())
        return hold.result();
    MagicText block{};
    uint32_t result = lib_bios_pfm_get_magic_string_flash(which, card, block.data());
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: Magic string get failed\n");
        return result;
    }
    result = lib_bios_pfm_magic_string_verify(block.data(), card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: Magic string verify failed\n");
        return result;
    }
    result = lib_bios_pfm_verify_checksum_flash(which, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: checksum check failed.\n");
        return result;
    }
    return LIB_BIOS_OK;
}
