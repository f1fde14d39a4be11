// Image validation: an image that differs from a sound one in its two magic
// blocks and checksum fields and in its length. The library must take its
// size and magic block exactly as the image builder's own judge does, refuse
// an image of the wrong size, and read from it a version that fits its
// buffer: the one the judge reads.
//
// The image is built around the input: the sound image lies in four files
// made once, one per length, and an input is written over the few bytes it
// changes and taken back afterwards, so that a run costs the library's
// checks of those bytes, not the making, reading and digest of 8 MiB. The
// digest over the whole image, which no small input can make match again,
// and the checks of an image read whole are left to the tests.
//
// Input: byte 0 chooses the length (bits 0-1: exact, one byte short, one
// byte long, cut at the magic block; the other bits are not used); the
// following bytes are written over the first magic block and its checksum
// field (0x90 bytes from 0x460000), the rest over the fallback ones (from
// 0x450000).
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "bios_image.h"
#include "fuzz_support.h"
#include "lib_bios.h"

namespace {

constexpr size_t kPlaceLen = 0x90; // magic block up to the end of the checksum field
constexpr uint16_t kCard = 386;
constexpr unsigned kLengths = 4;

const bios_image::Bytes &sound() {
    static const bios_image::Bytes image = bios_image::build(bios_image::pattern_payload(5));
    return image;
}

size_t length_of(unsigned mode) {
    switch (mode) {
    case 1: return bios_image::kImageSize - 1;
    case 2: return bios_image::kImageSize + 1;
    case 3: return bios_image::magic_offset(bios_image::Place::first) + 0x40;
    default: return bios_image::kImageSize;
    }
}

// The sound image at one length, as a file, and the bytes the judge sees:
// the image up to the end of the first checksum field.
struct ImageFile {
    std::string path;
    int fd = -1;
    size_t length = 0;
};

ImageFile g_files[kLengths];
bios_image::Bytes g_judged;

void make_files() {
    for (unsigned mode = 0; mode < kLengths; ++mode) {
        ImageFile &file = g_files[mode];
        file.path = fuzz::dir() + "/image." + std::to_string(mode);
        file.length = length_of(mode);
        bios_image::Bytes bytes = sound();
        bytes.resize(file.length, 0xFF);
        bios_image::save_file(bytes, file.path);
        file.fd = ::open(file.path.c_str(), O_RDWR | O_CLOEXEC);
        fuzz::require(file.fd >= 0, "an image file cannot be opened");
    }
    const uint32_t end = bios_image::magic_offset(bios_image::Place::first) + kPlaceLen;
    g_judged.assign(sound().begin(), sound().begin() + end);
}

// Writes `len` bytes of `bytes` at `off` of the file, as far as it reaches,
// and of the judge's copy.
void put(const ImageFile &file, uint32_t off, const uint8_t *bytes, size_t len) {
    std::memcpy(g_judged.data() + off, bytes, len);
    if (off >= file.length)
        return;
    const size_t n = std::min(len, file.length - off);
    fuzz::require(::pwrite(file.fd, bytes, n, off) == static_cast<ssize_t>(n),
                  "an image file cannot be written");
}

// Writes the input over both places, or takes the sound bytes back when
// `input` is null.
void put_places(const ImageFile &file, const uint8_t *input, size_t left) {
    for (bios_image::Place place : {bios_image::Place::first, bios_image::Place::fallback}) {
        const uint32_t off = bios_image::magic_offset(place);
        const size_t n = input != nullptr ? std::min(left, kPlaceLen) : kPlaceLen;
        put(file, off, input != nullptr ? input : sound().data() + off, n);
        if (input != nullptr) {
            input += n;
            left -= n;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up();
    make_files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const unsigned mode = size > 0 ? data[0] & 3u : 0;
    const ImageFile &file = g_files[mode];
    put_places(file, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    const bios_image::Description judged = bios_image::describe(g_judged);
    const bool size_ok = file.length == bios_image::kImageSize;

    char version[LIB_BIOS_VERSION_LEN];
    std::memset(version, 0x55, sizeof version);
    const uint32_t got = lib_bios_pfm_get_version_img(kCard, file.path.c_str(), version);
    fuzz::require(std::memchr(version, '\0', sizeof version) != nullptr,
                  "the version is not NUL-terminated in its buffer");
    fuzz::require(std::strlen(version) <= 18, "the version is longer than 18 characters");
    fuzz::require((got == 0) == (size_ok && judged.magic_ok),
                  "the library and the image builder take the size or magic block differently");
    fuzz::require(got != 0 || version == judged.version,
                  "the library and the image builder read different versions");
    if (!size_ok)
        fuzz::require(lib_bios_pfm_verify_file(kCard, file.path.c_str()) != 0,
                      "an image of the wrong size is accepted");

    put_places(file, nullptr, 0);
    return 0;
}
