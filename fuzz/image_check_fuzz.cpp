// Image validation: an image that differs from a sound one in its two magic
// blocks and checksum fields and in its length. The library must accept it
// exactly when the image builder's own judge does, and the version it reads
// from it must fit its buffer.
//
// Input: byte 0 chooses the length (bits 0-1: exact, one byte short, one
// byte long, cut at the magic block) and whether the checksum is written
// again at the first (bit 2) or the fallback place (bit 3) after the change;
// the following bytes are written over the first magic block and its
// checksum field (0x90 bytes from 0x460000), the rest over the fallback ones
// (from 0x450000).
#include <cstring>

#include "bios_image.h"
#include "fuzz_support.h"
#include "lib_bios.h"

namespace {

constexpr size_t kPlaceLen = 0x90; // magic block up to the end of the checksum field
constexpr uint16_t kCard = 386;

bios_image::Bytes image_from(const uint8_t *data, size_t size) {
    static const bios_image::Bytes sound = bios_image::build(bios_image::pattern_payload(5));
    bios_image::Bytes image = sound;
    uint8_t mode = size > 0 ? data[0] : 0;
    const uint8_t *rest = size > 0 ? data + 1 : data;
    size_t left = size > 0 ? size - 1 : 0;
    for (bios_image::Place place : {bios_image::Place::first, bios_image::Place::fallback}) {
        size_t n = std::min(left, kPlaceLen);
        std::memcpy(image.data() + bios_image::magic_offset(place), rest, n);
        rest += n;
        left -= n;
    }
    if (mode & 4)
        bios_image::seal(image, bios_image::Place::first);
    if (mode & 8)
        bios_image::seal(image, bios_image::Place::fallback);
    switch (mode & 3) {
    case 1: image.pop_back(); break;
    case 2: image.push_back(0xFF); break;
    case 3: image.resize(bios_image::magic_offset(bios_image::Place::first) + 0x40); break;
    default: break;
    }
    return image;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bios_image::Bytes image = image_from(data, size);
    const std::string path = fuzz::dir() + "/image";
    bios_image::save_file(image, path);

    uint32_t verdict = lib_bios_pfm_verify_file(kCard, path.c_str());
    fuzz::require((verdict == 0) == bios_image::describe(image).valid(),
                  "the library and the image builder judge the image differently");

    char version[LIB_BIOS_VERSION_LEN];
    std::memset(version, 0x55, sizeof version);
    uint32_t got = lib_bios_pfm_get_version_img(kCard, path.c_str(), version);
    fuzz::require(std::memchr(version, '\0', sizeof version) != nullptr,
                  "the version is not NUL-terminated in its buffer");
    fuzz::require(std::strlen(version) <= 18, "the version is longer than 18 characters");
    fuzz::require(verdict != 0 || got == 0, "a valid image has no version");
    return 0;
}
