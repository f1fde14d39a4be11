// BIOS image format: an image is the whole 8 MiB content of a flash, with a
// magic block (magic string, version, date) and an MD5 checksum at fixed
// places. The checks of an image file and of a flash's contents, which only
// ever read the image or the flash.
//
// A check of an image file reads the file as it digests it, in one pass,
// and holds no copy of the image; a programming run checks the snapshot it
// goes on to program. Both go through ImageBytes.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"
#include "lib_bios_spi_torv.h"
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

// The bytes of an image under check: a snapshot in memory, or an open file
// read piece by piece as it is digested, never mapped (a file shortened
// meanwhile gives 0x4071001f instead of SIGBUS).
class ImageBytes {
public:
    explicit ImageBytes(const uint8_t *snapshot) : snapshot_(snapshot) {}
    ImageBytes(int fd, const char *path) : fd_(fd), path_(path) {}

    // Hands `len` bytes from `off` on to `take`, in pieces; 0 or the read's code.
    template <typename Take>
    uint32_t each_piece(uint32_t off, uint32_t len, Take take, const char *op) {
        if (snapshot_ != nullptr) {
            take(snapshot_ + off, len);
            return LIB_BIOS_OK;
        }
        if (!piece_) {
            piece_.reset(static_cast<uint8_t *>(std::malloc(kPiece)));
            if (!piece_) {
                BIOS_LOG_AS(op, ERROR, "ERROR:Malloc failed err %d\n", errno);
                return LIB_BIOS_E_NO_MEMORY;
            }
        }
        for (uint32_t done = 0; done < len;) {
            const uint32_t n = std::min(kPiece, len - done);
            const uint32_t result = lib_bios_read_fd(fd_, path_, off + done, piece_.get(), n, op);
            if (result != LIB_BIOS_OK)
                return result;
            take(piece_.get(), n);
            done += n;
        }
        return LIB_BIOS_OK;
    }
    // Copies `len` bytes from `off` into `dest`; 0 or the read's code.
    uint32_t copy(uint32_t off, uint8_t *dest, uint32_t len, const char *op) {
        return each_piece(
            off, len,
            [&dest](const uint8_t *bytes, uint32_t n) {
                std::memcpy(dest, bytes, n);
                dest += n;
            },
            op);
    }

private:
    static constexpr uint32_t kPiece = 0x10000;
    const uint8_t *snapshot_ = nullptr;
    int fd_ = -1;
    const char *path_ = nullptr;
    MallocBuffer piece_;
};

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestCtx new_digest() {
    DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        ctx.reset();
    return ctx;
}

// The digest of an image with the 16 bytes of its checksum field taken as
// 0xFF. Both fields' digests share everything before the fallback field,
// so the first attempt keeps a copy of its digest there; the second, made
// only when the first fails, goes on from that copy.
class ImageDigest {
public:
    explicit ImageDigest(ImageBytes &bytes) : bytes_(bytes) {}

    // The digest with the field at `field` blank: 0, 0x40710028 when no
    // digest can be made, or the code of a read of the image.
    uint32_t digest(uint32_t field, Checksum *out, const char *op) {
        DigestCtx ctx = new_digest();
        if (ctx == nullptr)
            return no_digest(op);
        uint32_t from = 0;
        if (field == CHECKSUM_FALLBACK && shared_ != nullptr) {
            if (EVP_MD_CTX_copy_ex(ctx.get(), shared_.get()) != 1)
                return no_digest(op);
            from = CHECKSUM_FALLBACK;
        } else if (field != CHECKSUM_FALLBACK) {
            uint32_t result = feed(ctx.get(), 0, CHECKSUM_FALLBACK, op);
            if (result != LIB_BIOS_OK)
                return result;
            shared_ = new_digest();
            if (shared_ == nullptr || EVP_MD_CTX_copy_ex(shared_.get(), ctx.get()) != 1)
                return no_digest(op);
            from = CHECKSUM_FALLBACK;
        }
        static constexpr Checksum kBlank = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const uint32_t after = field + CHECKSUM_LEN;
        uint32_t result = feed(ctx.get(), from, field - from, op);
        if (result == LIB_BIOS_OK && EVP_DigestUpdate(ctx.get(), kBlank.data(), kBlank.size()) != 1)
            return no_digest(op);
        if (result == LIB_BIOS_OK)
            result = feed(ctx.get(), after, BIOS_FLASH_SIZE - after, op);
        if (result != LIB_BIOS_OK)
            return result;
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out->data(), &len) != 1 || len != CHECKSUM_LEN)
            return no_digest(op);
        return LIB_BIOS_OK;
    }

private:
    uint32_t feed(EVP_MD_CTX *ctx, uint32_t off, uint32_t len, const char *op) {
        bool ok = true;
        const uint32_t result = bytes_.each_piece(
            off, len,
            [&](const uint8_t *piece, uint32_t n) {
                ok = ok && EVP_DigestUpdate(ctx, piece, n) == 1;
            },
            op);
        return result != LIB_BIOS_OK ? result : ok ? LIB_BIOS_OK : no_digest(op);
    }
    // The digest fails only when its context cannot be allocated.
    static uint32_t no_digest(const char *op) {
        BIOS_LOG_AS(op, ERROR, "ERROR: MD5 digest failed\n");
        return LIB_BIOS_E_NO_MEMORY;
    }

    ImageBytes &bytes_;
    DigestCtx shared_{nullptr, &EVP_MD_CTX_free};
};

// One attempt of the checksum check on the field at `field`: 0 when the
// stored bytes are the digest, 0x40710020 when they are not, or the code
// of a failure that ends the check.
uint32_t check_checksum_at(ImageBytes &bytes, ImageDigest &digest, uint32_t field,
                           ChecksumAttempt *attempt, const char *op) {
    uint32_t result = bytes.copy(field, attempt->stored.data(), CHECKSUM_LEN, op);
    if (result != LIB_BIOS_OK)
        return result;
    BIOS_LOG_AS(op, DUMP, "Image checksum read %s\n", bytes_text(attempt->stored).data());
    result = digest.digest(field, &attempt->digest, op);
    if (result != LIB_BIOS_OK)
        return result;
    BIOS_LOG_AS(op, DUMP, "Calculated checksum %s\n", bytes_text(attempt->digest).data());
    result = attempt->stored == attempt->digest ? LIB_BIOS_OK : LIB_BIOS_E_CHECKSUM;
    std::printf("\n");
    return result;
}

// The summary of the last attempt goes to standard output alone, and
// deliberately ends without a newline: callers see the next line follow on
// the same line.
void print_summary(const ChecksumAttempt &attempt) {
    std::printf("Image Checksum: 0x");
    print_hex(attempt.stored);
    std::printf("\nCalculated Checksum: 0x");
    print_hex(attempt.digest);
}

// lib_bios_pfm_verify_checksum_img's steps on an image's bytes: the first
// field, then the fallback field, and the summary of the last attempt on
// standard output. The attempts made are kept in `kept` when it is given.
uint32_t check_checksum(ImageBytes &bytes, ImageSnapshot *kept = nullptr) {
    const char *const op = BIOS_NAME_OF(lib_bios_pfm_verify_checksum_img);
    ImageDigest digest(bytes);
    std::array<ChecksumAttempt, 2> attempts{};
    uint32_t made = 1;
    uint32_t result = check_checksum_at(bytes, digest, CHECKSUM_FIRST, &attempts[0], op);
    if (result == LIB_BIOS_E_CHECKSUM) {
        made = 2;
        result = check_checksum_at(bytes, digest, CHECKSUM_FALLBACK, &attempts[1], op);
    }
    if (result != LIB_BIOS_OK && result != LIB_BIOS_E_CHECKSUM)
        return result;
    print_summary(attempts[made - 1]);
    if (kept != nullptr) {
        kept->attempts = attempts;
        kept->attempt_count = made;
    }
    return result;
}

// The lines of check_checksum for attempts made before, on bytes that are
// still the same; the last attempt's result.
uint32_t report_checksum(const ImageSnapshot &image) {
    const char *const op = BIOS_NAME_OF(lib_bios_pfm_verify_checksum_img);
    for (uint32_t i = 0; i < image.attempt_count; ++i) {
        BIOS_LOG_AS(op, DUMP, "Image checksum read %s\n", bytes_text(image.attempts[i].stored).data());
        BIOS_LOG_AS(op, DUMP, "Calculated checksum %s\n", bytes_text(image.attempts[i].digest).data());
        std::printf("\n");
    }
    const ChecksumAttempt &last = image.attempts[image.attempt_count - 1];
    print_summary(last);
    return last.stored == last.digest ? LIB_BIOS_OK : LIB_BIOS_E_CHECKSUM;
}

// lib_bios_pfm_get_magic_string's read of the magic block from an image's
// bytes: the first place, or the fallback place when the first lacks the
// prefix. 0 or the read's code; `op` names the lines.
uint32_t read_magic_block(ImageBytes &bytes, MagicText *block,
                          const char *op = BIOS_NAME_OF(lib_bios_pfm_get_magic_string)) {
    *block = MagicText{};
    auto *dest = reinterpret_cast<uint8_t *>(block->data());
    uint32_t result = bytes.copy(MAGIC_FIRST, dest, MAGIC_BLOCK_LEN, op);
    if (result == LIB_BIOS_OK && !has_magic_prefix(block->data()))
        result = bytes.copy(MAGIC_FALLBACK, dest, MAGIC_BLOCK_LEN, op);
    if (result != LIB_BIOS_OK)
        return result;
    BIOS_LOG_AS(op, DUMP, "Magic string read %s \n", block->data());
    return LIB_BIOS_OK;
}

// The magic string check of an image file's bytes (below).
uint32_t lib_bios_pfm_magic_string_check(uint16_t card, ImageBytes &bytes);

// lib_bios_pfm_magic_string_check's steps after the block is read.
uint32_t check_magic_block(uint16_t card, const MagicText &block) {
    BIOS_LOG_AS(BIOS_NAME_OF(lib_bios_pfm_magic_string_check), DUMP, "MAGIC - (%s)\n",
                block.data());
    return lib_bios_pfm_magic_string_verify(block.data(), card);
}

// Opens an image file for a check, refusing one too short for an image
// before it is read.
uint32_t open_image(const char *path, UniqueFd *fd, const char *op) {
    uint32_t result = lib_bios_open_file(path, O_RDONLY, fd);
    if (result != LIB_BIOS_OK)
        return result;
    struct stat st {};
    if (fstat(fd->get(), &st) != 0 || st.st_size < static_cast<off_t>(BIOS_FLASH_SIZE)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: Size mismatch for %s expected %d got %d", path,
                    static_cast<int>(BIOS_FLASH_SIZE), static_cast<int>(st.st_size));
        return LIB_BIOS_E_FILE_SIZE;
    }
    return LIB_BIOS_OK;
}

// lib_bios_pfm_verify_checksum_img's check of the image file at `path`.
uint32_t check_checksum_of_file(const char *path) {
    UniqueFd fd;
    const uint32_t result = open_image(path, &fd, BIOS_NAME_OF(lib_bios_pfm_verify_checksum_img));
    if (result != LIB_BIOS_OK)
        return result;
    ImageBytes bytes(fd.get(), path);
    return check_checksum(bytes);
}

// The magic string check of an image file whose status has been taken:
// the file is opened here, where the check first reads it.
uint32_t lib_bios_pfm_magic_string_check(uint16_t card, ImageBytes &bytes) {
    MagicText block{};
    const uint32_t result = read_magic_block(bytes, &block);
    if (result != LIB_BIOS_OK)
        return result;
    return check_magic_block(card, block);
}

// lib_bios_pfm_verify_file's steps on the bytes the magic check opens:
// `open` gives them, or its failure, which is the magic check's.
template <typename Open>
uint32_t lib_bios_pfm_verify_file(uint16_t card, const char *path, Open open,
                                  ImageSnapshot *kept = nullptr) {
    uint32_t result = lib_bios_pfm_file_size_check(path, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: File size check failed.\n");
        return result;
    }
    ImageBytes *bytes = nullptr;
    result = open(&bytes);
    if (result == LIB_BIOS_OK)
        result = lib_bios_pfm_magic_string_check(card, *bytes);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: Magic string check failed.\n");
        return result;
    }
    result = check_checksum(*bytes, kept);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: checksum check failed.\n");
        return result;
    }
    return LIB_BIOS_OK;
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
    UniqueFd fd;
    result = lib_bios_open_file(path, O_RDONLY, &fd);
    if (result != LIB_BIOS_OK)
        return result;
    ImageBytes bytes(fd.get(), path);
    MagicText block{};
    result = read_magic_block(bytes, &block);
    if (result != LIB_BIOS_OK)
        return result;
    std::memcpy(dest, block.data(), MAGIC_BLOCK_LEN);
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_magic_string_verify(const char *block, uint16_t card) {
    if (!lib_bios_card_supported(card))
        return LIB_BIOS_E_INVALID_ARG;
    if (std::memcmp(block, MAGIC_STRING, sizeof MAGIC_STRING - 1) != 0)
        return LIB_BIOS_E_MAGIC;
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_verify_image(uint16_t card, const char *path, ImageSnapshot *kept) {
    std::optional<ImageBytes> snapshot;
    MallocBuffer *image = &kept->bytes;
    return lib_bios_pfm_verify_file(card, path, [&](ImageBytes **bytes) {
        const char *const op = BIOS_NAME_OF(lib_bios_pfm_get_magic_string);
        UniqueFd fd;
        uint32_t result = open_image(path, &fd, op);
        if (result != LIB_BIOS_OK)
            return result;
        image->reset(static_cast<uint8_t *>(std::malloc(BIOS_FLASH_SIZE)));
        if (!*image) {
            BIOS_LOG_AS(op, ERROR, "ERROR:Malloc failed err %d\n", errno);
            return LIB_BIOS_E_NO_MEMORY;
        }
        result = lib_bios_read_fd(fd.get(), path, 0, image->get(), BIOS_FLASH_SIZE, op);
        if (result != LIB_BIOS_OK)
            return result;
        *bytes = &snapshot.emplace(image->get());
        return LIB_BIOS_OK;
    }, kept);
}

uint32_t lib_bios_pfm_verify_flash_read_back(const ImageSnapshot &image, uint16_t card) {
    ImageBytes bytes(image.bytes.get());
    MagicText block{};
    // Bytes in memory are read without fail.
    read_magic_block(bytes, &block, BIOS_NAME_OF(lib_bios_pfm_get_magic_string_flash));
    if (const uint32_t result = lib_bios_pfm_magic_string_verify(block.data(), card);
        result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: Magic string verify failed\n");
        return result;
    }
    if (report_checksum(image) != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: checksum check failed.\n");
        return LIB_BIOS_E_CHECKSUM;
    }
    return LIB_BIOS_OK;
}

uint32_t lib_bios_pfm_verify_snapshot(uint16_t card, ImageSnapshot *image, const char *op) {
    ImageBytes bytes(image->bytes.get());
    MagicText block{};
    // Bytes in memory are read without fail.
    read_magic_block(bytes, &block, BIOS_NAME_OF(lib_bios_pfm_get_magic_string_flash));
    uint32_t result = lib_bios_pfm_magic_string_verify(block.data(), card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: Magic string verify failed\n");
        return result;
    }
    result = check_checksum(bytes, image);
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

uint32_t lib_bios_pfm_get_magic_string_flash(const CardLock &hold, Flash flash, uint16_t card,
                                             char *dest) {
    std::memset(dest, 0, MAGIC_BLOCK_LEN);
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    MagicText block{};
    auto *bytes = reinterpret_cast<uint8_t *>(block.data());
    result = lib_bios_spi_read_cycle(session.context(), MAGIC_FIRST, bytes, MAGIC_BLOCK_LEN);
    // When the first block cannot be read, which block is the flash's own is
    // unknown: the read's failure is the result, the fallback is not tried.
    if (result == LIB_BIOS_OK) {
        if (!has_magic_prefix(block.data()))
            result = lib_bios_spi_read_cycle(session.context(), MAGIC_FALLBACK, bytes,
                                             MAGIC_BLOCK_LEN);
        BIOS_LOG(DUMP, "Magic string read %s \n", block.data());
        if (result == LIB_BIOS_OK)
            std::memcpy(dest, block.data(), MAGIC_BLOCK_LEN);
    }
    return session.close_with(result);
}

uint32_t lib_bios_pfm_verify_checksum_flash(const CardLock &hold, Flash flash, uint16_t card) {
    const std::string base = hw::machine_path(hw::MachineFile::ChecksumScratch);
    ScratchFile copy;
    // No place for the flash copy: reported as a file that cannot be opened.
    if (!copy.create(base.c_str()))
        return LIB_BIOS_E_OPEN;
    const uint32_t result = lib_bios_pfm_read_flash(hold, flash, card, 0, copy.path());
    if (result != LIB_BIOS_OK)
        return result;
    // Any failure of the check itself, a read failure included, means the
    // flash does not hold a sound checksum.
    return check_checksum_of_file(copy.path()) == LIB_BIOS_OK
               ? LIB_BIOS_OK
               : LIB_BIOS_E_CHECKSUM;
}

uint32_t lib_bios_pfm_verify_flash(const CardLock &hold, Flash flash, uint16_t card) {
    MagicText block{};
    uint32_t result = lib_bios_pfm_get_magic_string_flash(hold, flash, card, block.data());
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: Magic string get failed\n");
        return result;
    }
    result = lib_bios_pfm_magic_string_verify(block.data(), card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: Magic string verify failed\n");
        return result;
    }
    result = lib_bios_pfm_verify_checksum_flash(hold, flash, card);
    if (result != LIB_BIOS_OK) {
        BIOS_LOG(ERROR, "ERROR: checksum check failed.\n");
        return result;
    }
    return LIB_BIOS_OK;
}

// The check of an image file reads no card: it takes no card lock.
extern "C" uint32_t lib_bios_pfm_verify_checksum_img(uint16_t /*card*/, const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    return check_checksum_of_file(path);
}

extern "C" uint32_t lib_bios_pfm_verify_checksum_flash(uint32_t which, uint16_t card) noexcept {
    // The copy's scratch file comes first, then the read that opens the flash.
    return lib_bios_pfm_with_flash(
        which, card,
        [&](const CardLock &hold, Flash flash) {
            return lib_bios_pfm_verify_checksum_flash(hold, flash, card);
        },
        {__FILE__, BIOS_NAME_OF(lib_bios_pfm_read_flash)});
}

extern "C" uint32_t lib_bios_pfm_verify_file(uint16_t card, const char *path) noexcept {
    RETURN_IF_NULL_ARG(path);
    UniqueFd fd;
    std::optional<ImageBytes> file;
    return lib_bios_pfm_verify_file(card, path, [&](ImageBytes **bytes) {
        const uint32_t result = open_image(path, &fd, BIOS_NAME_OF(lib_bios_pfm_get_magic_string));
        if (result == LIB_BIOS_OK)
            *bytes = &file.emplace(fd.get(), path);
        return result;
    });
}

extern "C" uint32_t lib_bios_pfm_verify_flash(uint32_t which, uint16_t card) noexcept {
    // A refused selector is the magic block's read failing.
    const char *const op = __func__;
    return lib_bios_pfm_with_flash(
        which, card,
        [&](const CardLock &hold, Flash flash) {
            return lib_bios_pfm_verify_flash(hold, flash, card);
        },
        [&](uint32_t code) {
            lib_bios_pfm_init_failed(
                code, {__FILE__, BIOS_NAME_OF(lib_bios_pfm_get_magic_string_flash)});
            BIOS_LOG_AS(op, ERROR, "ERROR: Magic string get failed\n");
            return code;
        });
}
