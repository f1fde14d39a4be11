// The image builder: what it writes where, how it describes an image, and
// that its description agrees with the library's verdict on the same file.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bios_image.h"
#include "sim_card.h"

namespace {

using bios_image::Bytes;
using bios_image::Defect;
using bios_image::Place;
using bios_image::Recipe;

// Takes exactly len bytes, zero bytes included, so padding can be compared too. The range must lie
// inside the image, since nothing checks it.
std::string text_at(const Bytes &image, uint32_t at, size_t len) {
    return std::string(image.begin() + at, image.begin() + at + len);
}

TEST(ImageBuilder, MagicBlockAndChecksumStandWhereAsked) {
    const Bytes payload = bios_image::pattern_payload(1);
    for (Place magic : {Place::first, Place::fallback}) {
        for (Place sum : {Place::first, Place::fallback}) {
            SCOPED_TRACE(testing::Message() << "magic " << int(magic) << " checksum " << int(sum));
            const Bytes image =
                bios_image::build(payload, {.version = "01.23", .date = "12/31/1999",
                                            .magic_at = magic, .checksum_at = sum});
            ASSERT_EQ(image.size(), 0x800000u);
            const uint32_t block = bios_image::magic_offset(magic);
            // The text is 45 characters long, and 11 zero bytes fill it up to the block's 56.
            EXPECT_EQ(text_at(image, block, 56),
                      std::string("VANTERO TORV-X86 BIOS V01.23 Date: 12/31/1999") +
                          std::string(11, '\0'));
            // Everything but the block and the checksum is the payload.
            Bytes rest = image;
            // Putting the payload's bytes back over the 56-byte block and the 16-byte checksum
            // must restore the payload exactly. A stray write anywhere else in the image would
            // show up as a difference.
            std::copy(payload.begin() + block, payload.begin() + block + 56, rest.begin() + block);
            const uint32_t field = bios_image::checksum_offset(sum);
            std::copy(payload.begin() + field, payload.begin() + field + 16, rest.begin() + field);
            EXPECT_EQ(rest, payload);

            const bios_image::Description d = bios_image::describe(image);
            EXPECT_TRUE(d.valid());
            EXPECT_EQ(d.magic_block_at, block);
            EXPECT_EQ(d.checksum_at, field);
            EXPECT_EQ(d.version, "v01.23(12/31/1999)");
        }
    }
}

TEST(ImageBuilder, BrokenVariantsAreDescribedAsBroken) {
    const Bytes payload = bios_image::fill_payload(0xFF);
    // Each variant starts from the same 0xFF payload, so the recipe is the only thing that differs
    // between them.
    const auto broken = [&](Recipe r) { return bios_image::describe(bios_image::build(payload, r)); };

    // One byte is missing at the very end, far behind the magic block, so the block is still found
    // while the size is wrong and no checksum place is reported.
    const auto short_one = broken({.size = 0x7FFFFF});
    EXPECT_FALSE(short_one.size_ok);
    EXPECT_FALSE(short_one.checksum_at.has_value());
    EXPECT_TRUE(short_one.magic_ok);

    const auto no_magic = broken({.defect = Defect::no_magic});
    EXPECT_FALSE(no_magic.magic_ok);
    // The search moves on to the fallback place when the first has no prefix, and reports that
    // offset even though no sound block stands there. The checksum still matches, which shows that
    // the two checks are independent.
    EXPECT_EQ(no_magic.magic_block_at, 0x450000u); // no prefix at the first place
    EXPECT_TRUE(no_magic.checksum_at.has_value());

    const auto prefix = broken({.defect = Defect::prefix_only});
    EXPECT_FALSE(prefix.magic_ok);
    // The prefix alone is enough to settle on the first place; the fallback is then not
    // considered.
    EXPECT_EQ(prefix.magic_block_at, 0x460000u);

    const auto bad_sum = broken({.checksum_at = Place::fallback, .defect = Defect::bad_checksum});
    EXPECT_TRUE(bad_sum.magic_ok);
    EXPECT_FALSE(bad_sum.checksum_at.has_value());
    for (const auto *d : {&short_one, &no_magic, &prefix, &bad_sum})
        EXPECT_FALSE(d->valid());
}

TEST(ImageBuilder, RefusesWhatCannotMakeTheImageAsked) {
    // The version needs two digits on both sides of the dot, and the date two-digit month and day
    // with a four-digit year. The third refusal is a payload one byte larger than the 0x800000
    // bytes of an image.
    EXPECT_THROW(bios_image::magic_block("5.2", "08/14/2015"), std::invalid_argument);
    EXPECT_THROW(bios_image::magic_block("05.02", "8/14/15"), std::invalid_argument);
    EXPECT_THROW(bios_image::build(Bytes(0x800001)), std::invalid_argument);
    // A payload with the prefix at the first place would hide a fallback block.
    Bytes payload = bios_image::fill_payload(0);
    std::copy_n("VANTERO", 7, payload.begin() + 0x460000);
    EXPECT_THROW(bios_image::build(payload, {.magic_at = Place::fallback}), std::invalid_argument);
    EXPECT_THROW(bios_image::load_file("/nonexistent/image.bin"), std::runtime_error);
}

TEST(ImageBuilder, ShortPayloadsArePaddedWith0xFF) {
    const Bytes image = bios_image::build(Bytes{1, 2, 3});
    // Indexes 2 and 3 are the two sides of the border between payload and padding, and 0x7FFFFF is
    // the last byte of the image.
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[2], 3);
    EXPECT_EQ(image[3], 0xFF);
    EXPECT_EQ(image[0x7FFFFF], 0xFF);
    // The description is valid only if the checksum covers the padded image, not just the three
    // bytes given.
    EXPECT_TRUE(bios_image::describe(image).valid());
}

class ImageBuilderAgreementTest : public SimCardTest {};

// The builder's description and the library's check of the saved file agree.
TEST_F(ImageBuilderAgreementTest, DescriptionAgreesWithTheLibrary) {
    // The list mixes sound and broken images on purpose: with only one kind, a check that gives
    // the same answer for everything could still agree.
    const Recipe recipes[] = {
        {},
        {.magic_at = Place::fallback, .checksum_at = Place::fallback},
        {.defect = Defect::no_magic},
        {.defect = Defect::prefix_only},
        {.checksum_at = Place::fallback, .defect = Defect::bad_checksum},
        {.size = 0x800001},
    };
    const std::string path = test_path("image.bin");
    const Bytes payload = bios_image::pattern_payload(9);
    for (const Recipe &r : recipes) {
        const Bytes image = bios_image::build(payload, r);
        bios_image::save_file(image, path);
        // The round trip is compared first, so that the library, which reads the file, and
        // describe(), which gets the bytes in memory, judge the same image.
        EXPECT_EQ(bios_image::load_file(path), image);
        const auto [result, out] =
            captured([&] { return lib_bios_pfm_verify_file(kSimCardId, path.c_str()); });
        // Only accepted or refused is compared, not the reason.
        EXPECT_EQ(result == LIB_BIOS_OK, bios_image::describe(image).valid()) << out;
    }
}

} // namespace
