// BIOS images for the torv-x86 card: build one from a payload, with its
// magic block and MD5 checksum where the library looks for them, or one of
// the broken variants the library must refuse; and describe an image as the
// library would judge it.
//
// An image is the whole 8 MiB content of a flash. The library reads the magic
// block at 0x460000, or at 0x450000 when the first block does not begin with
// "VANTERO"; it accepts the image when the block begins with the magic string
// "VANTERO TORV-X86 BIOS" and the 16 bytes at 0x460080, or else at 0x450080,
// are the MD5 digest of the image with those 16 bytes taken as 0xFF.
//
// Failures (bad arguments, files that cannot be read or written) are thrown
// as std::invalid_argument or std::runtime_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bios_image {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kImageSize = 0x800000;
inline constexpr uint32_t kMagicBlockLen = 56;
inline constexpr uint32_t kChecksumLen = 16;
inline constexpr std::string_view kMagicString = "VANTERO TORV-X86 BIOS";
inline constexpr std::string_view kMagicPrefix = "VANTERO";

// The two places of the magic block and of the checksum.
enum class Place { first, fallback };
uint32_t magic_offset(Place place);    // 0x460000 or 0x450000
uint32_t checksum_offset(Place place); // 0x460080 or 0x450080

// What is wrong with a built image on purpose.
enum class Defect {
    none,
    no_magic,     // no magic block is written at all
    prefix_only,  // the block begins with "VANTERO" but not with the magic string
    bad_checksum, // the stored checksum has one bit flipped
};

struct Recipe {
    std::string version = "05.02";   // 5 characters, stored at block offset 23
    std::string date = "08/14/2015"; // 10 characters, stored at block offset 35
    Place magic_at = Place::first;
    Place checksum_at = Place::first;
    Defect defect = Defect::none;
    // Length of the result; anything but kImageSize makes a wrong-size image
    // (cut short, or padded with 0xFF after a complete image).
    size_t size = kImageSize;
};

// Payloads: the bytes an image holds from address 0, before the magic block
// and checksum are written over them. Shorter payloads are padded with 0xFF.
Bytes fill_payload(uint8_t value);
// kImageSize bytes that differ from place to place (a fixed pseudo-random
// sequence of `seed`), so misplaced or missing bytes show.
Bytes pattern_payload(uint32_t seed);
Bytes load_file(const std::string &path);
void save_file(const Bytes &bytes, const std::string &path);

// The 56-byte magic block: the magic string, " V", the version, " Date: ",
// the date, then NUL bytes.
std::string magic_block(const std::string &version, const std::string &date);

// An image from `payload` as `recipe` says.
Bytes build(const Bytes &payload, const Recipe &recipe = {});
// Writes the checksum for the image as it stands at `place`, after the image
// was changed by hand.
void seal(Bytes &image, Place place);
// MD5 of an 8 MiB image with the 16 bytes at `field` taken as 0xFF.
Bytes checksum_of(const Bytes &image, uint32_t field);

// An image as the library judges it.
struct Description {
    size_t size = 0;
    bool size_ok = false;
    // Where the library takes the magic block from (absent when the image is
    // too short to hold it), and whether that block begins with the magic string.
    std::optional<uint32_t> magic_block_at;
    bool magic_ok = false;
    // The first checksum place, in the library's order, whose stored bytes
    // are the digest (only looked at in an image of kImageSize bytes).
    std::optional<uint32_t> checksum_at;
    // The version string made from the magic block, e.g. "v05.02(08/14/2015)";
    // each field ends at its first NUL byte.
    std::string version;

    bool valid() const { return size_ok && magic_ok && checksum_at.has_value(); }
};
Description describe(const Bytes &image);

} // namespace bios_image
