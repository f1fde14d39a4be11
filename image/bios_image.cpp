/*
 * Makes flash images in memory and judges them. build pads a payload to the image size, writes a
 * text magic block at one of two places and seals the result with an MD5 digest; describe looks
 * for the same parts in a given image. Both rely on checksum_of, which takes the checksum field
 * itself as 0xFF bytes, so storing the digest does not change it. Whatever the digest covers must
 * therefore be written before the seal.
 */
#include "bios_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace bios_image {

namespace {

// Block offsets: version "NN.NN" at 23, date "NN/NN/NNNN" at 35.
constexpr uint32_t kVersionAt = 23;
constexpr uint32_t kDateAt = 35;
constexpr size_t kVersionLen = 5;
constexpr size_t kDateLen = 10;
static_assert(kMagicString.size() + 2 == kVersionAt);                  // after " V"
static_assert(kVersionAt + kVersionLen + 7 == kDateAt);                 // after " Date: "

// An image too short to hold the text gives false without being read past its end, so describe can
// pass images of any length.
bool begins_with(const Bytes &image, uint32_t at, std::string_view text) {
    return at + text.size() <= image.size() &&
           std::memcmp(image.data() + at, text.data(), text.size()) == 0;
}

// Does no bounds check: the caller must have sized the image first, as build does.
void put(Bytes &image, uint32_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), image.begin() + at);
}

// The text of a field of the magic block up to its first NUL byte.
std::string field(const uint8_t *block, uint32_t at, size_t len) {
    const char *text = reinterpret_cast<const char *>(block + at);
    // strnlen stops at len, so a field without a NUL byte does not run into the next one.
    return std::string(text, strnlen(text, len));
}

// Appended piece by piece: a chain of operator+ on temporaries makes g++ 12
// report a -Wrestrict overlap in optimised builds that cannot happen.
std::string version_of(const uint8_t *block) {
    std::string version = "v";
    // The separators come from this table, not from the block: "01.23" and "04/05/2024" give
    // "v01.23(04/05/2024)", 18 characters.
    for (auto [at, len, after] : {std::tuple{kVersionAt, 2, "."}, {kVersionAt + 3, 2, "("},
                                  {kDateAt, 2, "/"}, {kDateAt + 3, 2, "/"}, {kDateAt + 6, 4, ")"}}) {
        version += field(block, at, len);
        version += after;
    }
    return version;
}

} // namespace

uint32_t magic_offset(Place place) { return place == Place::first ? 0x460000 : 0x450000; }
uint32_t checksum_offset(Place place) { return magic_offset(place) + 0x80; }

Bytes fill_payload(uint8_t value) { return Bytes(kImageSize, value); }

Bytes pattern_payload(uint32_t seed) {
    Bytes bytes(kImageSize);
    uint32_t x = seed != 0 ? seed : 0x9E3779B9u; // xorshift32 never leaves 0
    for (uint8_t &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

Bytes load_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void save_file(const Bytes &bytes, const std::string &path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Flushing before the test brings out a write error that the stream's destructor would
    // swallow.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string magic_block(const std::string &version, const std::string &date) {
    if (version.size() != kVersionLen || date.size() != kDateLen)
        throw std::invalid_argument("version must have 5 characters and date 10");
    std::string block = std::string(kMagicString) + " V" + version + " Date: " + date;
    // The text takes 45 bytes (21 + 2 + 5 + 7 + 10); NUL bytes fill the rest.
    block.resize(kMagicBlockLen, '\0');
    return block;
}

Bytes checksum_of(const Bytes &image, uint32_t at) {
    if (image.size() != kImageSize || at + kChecksumLen > kImageSize)
        throw std::invalid_argument("checksum of a wrong-size image");
    static const std::array<uint8_t, kChecksumLen> blank = [] {
        std::array<uint8_t, kChecksumLen> b{};
        b.fill(0xFF);
        return b;
    }();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                &EVP_MD_CTX_free);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    // Hashing in three pieces, with the blank standing in for the field, leaves the image
    // unchanged and uncopied.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), image.data(), at) != 1 ||
        EVP_DigestUpdate(ctx.get(), blank.data(), blank.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), image.data() + at + kChecksumLen,
                         kImageSize - at - kChecksumLen) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1)
        throw std::runtime_error("MD5 digest failed");
    digest.resize(len);
    return digest;
}

void seal(Bytes &image, Place place) {
    const uint32_t at = checksum_offset(place);
    const Bytes digest = checksum_of(image, at);
    std::copy(digest.begin(), digest.end(), image.begin() + at);
}

Bytes build(const Bytes &payload, const Recipe &recipe) {
    if (payload.size() > kImageSize)
        throw std::invalid_argument("payload larger than an image");
    Bytes image = payload;
    image.resize(kImageSize, 0xFF);

    const uint32_t magic_at = magic_offset(recipe.magic_at);
    // describe takes the first place whenever the prefix is there, so such a payload would hide
    // the fallback block.
    if (recipe.magic_at == Place::fallback && begins_with(image, magic_offset(Place::first), kMagicPrefix))
        throw std::invalid_argument("payload holds \"VANTERO\" where the first magic block goes");
    std::string block = magic_block(recipe.version, recipe.date);
    // The replacement lies past the prefix and keeps the length, so the block is still found and
    // its version and date stay at their offsets.
    if (recipe.defect == Defect::prefix_only)
        block.replace(13, 3, "ARM"); // "VANTERO TORV-ARM BIOS"
    if (recipe.defect != Defect::no_magic)
        put(image, magic_at, block);

    // Sealing after the magic block, even a defective one, keeps the checksum valid, so the image
    // has only the defect asked for.
    seal(image, recipe.checksum_at);
    // Flipping one bit of the stored digest is enough, as the computed digest does not depend on
    // this field.
    if (recipe.defect == Defect::bad_checksum)
        image[checksum_offset(recipe.checksum_at) + 5] ^= 0x10;
    // The length changes last because checksum_of throws on any size but kImageSize.
    image.resize(recipe.size, 0xFF);
    return image;
}

Description describe(const Bytes &image) {
    Description d;
    d.size = image.size();
    d.size_ok = image.size() == kImageSize;

    const uint32_t first = magic_offset(Place::first);
    // Once the prefix is at the first place the fallback is not tried, even if the full magic
    // string then fails to match.
    const uint32_t at = begins_with(image, first, kMagicPrefix) ? first : magic_offset(Place::fallback);
    if (at + kMagicBlockLen <= image.size()) {
        d.magic_block_at = at;
        d.magic_ok = begins_with(image, at, kMagicString);
        // The version is read even when magic_ok is false.
        d.version = version_of(image.data() + at);
    }
    if (d.size_ok) {
        // Both places are tried wherever the magic block was found, and the first match wins; with
        // no match checksum_at keeps its default.
        for (Place place : {Place::first, Place::fallback}) {
            const uint32_t sum_at = checksum_offset(place);
            const Bytes digest = checksum_of(image, sum_at);
            if (std::equal(digest.begin(), digest.end(), image.begin() + sum_at)) {
                d.checksum_at = sum_at;
                break;
            }
        }
    }
    return d;
}

} // namespace bios_image
