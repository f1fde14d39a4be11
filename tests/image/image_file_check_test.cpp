// Checks of an image file: size, magic block at either place, MD5 checksum at
// either place; the result codes and messages of every refusal, the checksum
// summary on standard output, and that a check leaves the file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "bios_image.h"
#include "check_helpers.h"
#include "sim_card.h"

namespace {

using bios_image::Bytes;
using bios_image::Defect;
using bios_image::Place;
using bios_image::Recipe;
using check::error_lines;
using check::hex;
using check::shortened;

// The 16 bytes as the DUMP lines show them: "0x%02x " each.
std::string dump_text(const uint8_t *bytes) {
    std::string text;
    // Five characters such as "0x0a " plus the terminating zero fill the buffer exactly. The space
    // after the last byte stays, because the log lines have it too.
    char one[6];
    for (size_t i = 0; i < 16; ++i) {
        std::snprintf(one, sizeof one, "0x%02x ", bytes[i]);
        text += one;
    }
    return text;
}

class ImageFileCheckTest : public SimCardTest {
protected:
    // Saves `image` as the test's image file and returns its path.
    std::string save(const Bytes &image) {
        // The path is the same for every call within a test, so a later save replaces the earlier
        // image.
        const std::string path = test_path("image.bin");
        bios_image::save_file(image, path);
        return path;
    }
};

struct FileCase {
    const char *name;
    Recipe recipe;
    // The card number matters although only a file is checked: an unsupported one makes the magic
    // step fail even for a sound image.
    uint16_t card;
    uint32_t result;
    std::string errors; // shortened ERROR lines; "%s" stands for the path
};

TEST_F(ImageFileCheckTest, VerifyFileAcceptsSoundImagesAndRefusesBrokenOnes) {
    const Bytes payload = bios_image::pattern_payload(7);
    // This message ends without a newline, so the next ERROR follows on the same output line. That
    // is why the size cases append the actual size and then size_failed directly, as in "got
    // 8388607[lib_bios_pfm_verify_file] ERROR: ...".
    const std::string mismatch =
        "[lib_bios_pfm_file_size_check] ERROR: Size mismatch for %s expected 8388608 got ";
    const std::string size_failed = "[lib_bios_pfm_verify_file] ERROR: File size check failed.\n";
    const std::string magic_failed =
        "[lib_bios_pfm_verify_file] ERROR: Magic string check failed.\n";
    const std::string sum_failed = "[lib_bios_pfm_verify_file] ERROR: checksum check failed.\n";
    // Size is checked first, then the magic block, then the checksum, and the first failure ends
    // the call. Each broken case therefore expects the messages of one step only. The unsupported
    // card keeps its own result code, LIB_BIOS_E_INVALID_ARG, while the message is the general one
    // of the magic step.
    const FileCase cases[] = {
        {"both first", {}, kSimCardId, LIB_BIOS_OK, ""},
        {"magic at fallback", {.magic_at = Place::fallback}, kSimCardId, LIB_BIOS_OK, ""},
        {"checksum at fallback", {.checksum_at = Place::fallback}, kSimCardId, LIB_BIOS_OK, ""},
        {"both at fallback, other card",
         {.magic_at = Place::fallback, .checksum_at = Place::fallback},
         442,
         LIB_BIOS_OK,
         ""},
        {"one byte short",
         {.size = bios_image::kImageSize - 1},
         kSimCardId,
         LIB_BIOS_E_FILE_SIZE,
         mismatch + "8388607" + size_failed},
        {"one byte long",
         {.size = bios_image::kImageSize + 1},
         kSimCardId,
         LIB_BIOS_E_FILE_SIZE,
         mismatch + "8388609" + size_failed},
        {"empty", {.size = 0}, kSimCardId, LIB_BIOS_E_FILE_SIZE, mismatch + "0" + size_failed},
        {"no magic", {.defect = Defect::no_magic}, kSimCardId, LIB_BIOS_E_MAGIC, magic_failed},
        {"prefix only", {.defect = Defect::prefix_only}, kSimCardId, LIB_BIOS_E_MAGIC,
         magic_failed},
        {"prefix only at fallback",
         {.magic_at = Place::fallback, .defect = Defect::prefix_only},
         kSimCardId,
         LIB_BIOS_E_MAGIC,
         magic_failed},
        {"unsupported card", {}, 389, LIB_BIOS_E_INVALID_ARG, magic_failed},
        {"bad checksum", {.defect = Defect::bad_checksum}, kSimCardId, LIB_BIOS_E_CHECKSUM,
         sum_failed},
        {"bad checksum at fallback",
         {.checksum_at = Place::fallback, .defect = Defect::bad_checksum},
         kSimCardId,
         LIB_BIOS_E_CHECKSUM,
         sum_failed},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = bios_image::build(payload, c.recipe);
        const std::string path = save(image);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        // Counted after the image is saved, so that only the checked call can change the number.
        // The count includes the directory entries "." and ".." and the descriptor used for
        // listing, but these are the same in both counts and cancel out.
        const size_t fds = check::open_descriptors();

        const auto [result, out] = captured([&] { return lib_bios_pfm_verify_file(c.card, path.c_str()); });
        EXPECT_EQ(result, c.result);
        std::string errors = c.errors;
        // Only the size messages hold the path, which isn't known when the table is built.
        // Accepted images and the other refusals have no placeholder and stay as they are.
        if (size_t at = errors.find("%s"); at != std::string::npos)
            errors.replace(at, 2, path);
        EXPECT_EQ(error_lines(out), errors);

        // The file is only read: same bytes, same modification time.
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(read_file(path), std::string(image.begin(), image.end()));
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        // The nanoseconds are compared as well because a rewrite within the same second would
        // leave tv_sec unchanged.
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // Descriptors and mappings are checked for refused images too, so every early return has
        // to release what it opened.
        EXPECT_EQ(check::open_descriptors(), fds);
        EXPECT_EQ(check::mappings_of(path), 0u);
    }
}

TEST_F(ImageFileCheckTest, SoundImageLogsItsMagicBlock) {
    const std::string path = save(bios_image::build(bios_image::fill_payload(0xFF)));
    const auto [result, out] = captured([&] { return lib_bios_pfm_verify_file(kSimCardId, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_OK);
    const std::string block = "VANTERO TORV-X86 BIOS V05.02 Date: 08/14/2015";
    // A find result of 0 means that the output starts with this text. The digest that follows is
    // left open here; the checksum tests compare it in full.
    EXPECT_EQ(shortened(out).find("[lib_bios_pfm_get_magic_string] Magic string read " + block +
                                  " \n[lib_bios_pfm_magic_string_check] MAGIC - (" + block +
                                  ")\n[lib_bios_pfm_verify_checksum_img] Image checksum read "),
              0u);
}

TEST_F(ImageFileCheckTest, MissingFileFailsTheStatusStep) {
    const std::string path = test_path("absent.bin");
    const auto [result, out] = captured([&] { return lib_bios_pfm_verify_file(kSimCardId, path.c_str()); });
    // The inner stat error comes through verify_file unchanged, rather than becoming a size error.
    // In the text below, errno 2 is ENOENT, and the first message again has no newline.
    EXPECT_EQ(result, LIB_BIOS_E_STAT);
    EXPECT_EQ(shortened(out), "[lib_bios_pfm_file_size_check] ERROR: stat failed for " + path +
                                  "; errno:2[lib_bios_pfm_verify_file] ERROR: File size check "
                                  "failed.\n");
}

// A block at the first place that begins with "VANTERO" is the one checked,
// even when a sound block stands at the fallback place.
TEST_F(ImageFileCheckTest, PrefixAtFirstPlaceHidesTheFallbackBlock) {
    // The payload is all zeros, so the text copied to the first place below is followed by a zero
    // byte and the logged string ends right after "V05.02".
    Bytes image = bios_image::build(bios_image::fill_payload(0), {.magic_at = Place::fallback});
    const std::string broken = "VANTERO TORV-ARM BIOS V05.02";
    std::copy(broken.begin(), broken.end(), image.begin() + 0x460000);
    // Sealing has to come after the patch, because the digest covers the patched bytes. With a
    // matching checksum, the magic block is the only thing wrong with the image.
    bios_image::seal(image, Place::first);
    const std::string path = save(image);
    const auto [result, out] = captured([&] { return lib_bios_pfm_verify_file(kSimCardId, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_E_MAGIC);
    EXPECT_NE(out.find("MAGIC - (VANTERO TORV-ARM BIOS V05.02)\n"), std::string::npos);
}

TEST_F(ImageFileCheckTest, ChecksumAtFirstPlacePrintsOneAttemptAndTheSummary) {
    const Bytes image = bios_image::build(bios_image::pattern_payload(3));
    const std::string path = save(image);
    const auto [result, out] =
        captured([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_OK);
    // In a sound image the stored and the calculated digest are equal, so this one text serves for
    // both lines. Comparing the whole output also shows that the fallback place isn't tried once
    // the first matches.
    const std::string sum = dump_text(&image[0x460080]);
    EXPECT_EQ(shortened(out), "[lib_bios_pfm_verify_checksum_img] Image checksum read " + sum + "\n" +
                                  "[lib_bios_pfm_verify_checksum_img] Calculated checksum " + sum + "\n" +
                                  "\n" + "Image Checksum: 0x" + hex(&image[0x460080], 16) +
                                  "\n" + "Calculated Checksum: 0x" + hex(&image[0x460080], 16));
}

TEST_F(ImageFileCheckTest, ChecksumOnlyAtFallbackPassesOnTheSecondAttempt) {
    const Bytes image =
        bios_image::build(bios_image::pattern_payload(4), {.checksum_at = Place::fallback});
    const std::string path = save(image);
    // The digest depends on which field is being checked, since that field's 16 bytes count as
    // 0xFF. The first attempt therefore calculates another value than the second, although the
    // file is the same.
    const Bytes first_digest = bios_image::checksum_of(image, 0x460080);
    const auto [result, out] =
        captured([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_OK);
    const std::string fallback = dump_text(&image[0x450080]);
    // The first attempt shows the payload bytes at 0x460080 beside a digest that doesn't match
    // them. The summary at the end gives only the attempt that passed.
    EXPECT_EQ(shortened(out),
              "[lib_bios_pfm_verify_checksum_img] Image checksum read " + dump_text(&image[0x460080]) + "\n" +
                  "[lib_bios_pfm_verify_checksum_img] Calculated checksum " + dump_text(first_digest.data()) +
                  "\n" + "\n" + "[lib_bios_pfm_verify_checksum_img] Image checksum read " + fallback + "\n" +
                  "[lib_bios_pfm_verify_checksum_img] Calculated checksum " + fallback + "\n" + "\n" +
                  "Image Checksum: 0x" + hex(&image[0x450080], 16) + "\n" +
                  "Calculated Checksum: 0x" + hex(&image[0x450080], 16));
}

TEST_F(ImageFileCheckTest, ChecksumWrongAtBothPlacesShowsTheSecondAttempt) {
    const Bytes image =
        bios_image::build(bios_image::fill_payload(0x5A), {.defect = Defect::bad_checksum});
    const std::string path = save(image);
    // With the first field spoilt and plain 0x5A bytes in the fallback field, neither attempt can
    // match. The summary then shows the last attempt, so the expected digest is the one for
    // 0x450080.
    const Bytes fallback_digest = bios_image::checksum_of(image, 0x450080);
    const auto [result, out] =
        captured([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_E_CHECKSUM);
    EXPECT_EQ(count_of(out, "Image checksum read"), 2u);
    // Each attempt ends with an empty line. The second of these is also the one that opens the
    // summary text below.
    EXPECT_EQ(count_of(out, "\n\n"), 2u);
    const std::string summary = "\n\nImage Checksum: 0x" + hex(&image[0x450080], 16) +
                                "\nCalculated Checksum: 0x" + hex(fallback_digest.data(), 16);
    // Without this guard, a shorter output would make the unsigned subtraction below wrap around,
    // and substr would throw instead of the test reporting a plain failure.
    ASSERT_GE(out.size(), summary.size());
    EXPECT_EQ(out.substr(out.size() - summary.size()), summary);
}

// The library's checksum rule against md5sum run as its own process: an
// image whose checksum field holds md5sum's digest of the image with that
// field all 0xFF is accepted, at either place.
TEST_F(ImageFileCheckTest, ChecksumRuleAgreesWithMd5sum) {
    auto md5sum = [&](const Bytes &image) {
        // A file name of its own keeps this helper from replacing the image that save() writes.
        const std::string path = test_path("for-md5sum.bin");
        bios_image::save_file(image, path);
        // The quotes keep the shell from splitting the path at spaces.
        FILE *p = popen(("md5sum '" + path + "'").c_str(), "r");
        char line[128] = {};
        const bool read = p != nullptr && fgets(line, sizeof line, p) != nullptr;
        // pclose gives the exit status of the command, so a digest counts only if md5sum also
        // ended with 0.
        EXPECT_TRUE(read && pclose(p) == 0);
        Bytes digest(16);
        // The line begins with 32 hex digits, two for each byte: for i = 1 the characters at 2 and
        // 3 are read, and "0a" becomes 10.
        for (size_t i = 0; i < 16; ++i)
            digest[i] = static_cast<uint8_t>(std::stoul(std::string(line + 2 * i, 2), nullptr, 16));
        return digest;
    };
    for (uint32_t field : {0x460080u, 0x450080u}) {
        SCOPED_TRACE(field);
        Bytes image = bios_image::build(bios_image::pattern_payload(field));
        // The default recipe puts a matching checksum at the first place, which would be accepted
        // before the fallback is tried. The flip has to come before the digest is taken, because
        // for the fallback field these bytes are part of what is summed.
        if (field == 0x450080u)
            image[0x460080] ^= 0x01; // the first field no longer matches
        // The order matters: fill the field with 0xFF, take the digest of the whole image, then
        // store the digest in the field. Summing after the store would include the digest itself.
        std::fill(image.begin() + field, image.begin() + field + 16, 0xFF);
        const Bytes digest = md5sum(image);
        std::copy(digest.begin(), digest.end(), image.begin() + field);
        const std::string path = save(image);
        const auto [accepted, out] =
            captured([&] { return lib_bios_pfm_verify_file(kSimCardId, path.c_str()); });
        EXPECT_EQ(accepted, LIB_BIOS_OK) << out;
        // This ties the builder's own calculation to md5sum as well, so the other tests can use
        // checksum_of for their expected values.
        EXPECT_EQ(bios_image::checksum_of(image, field), digest);

        // One changed byte outside the field breaks it.
        image[0x123456] ^= 0x80;
        save(image);
        const auto [refused, out2] =
            captured([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str()); });
        EXPECT_EQ(refused, LIB_BIOS_E_CHECKSUM);
    }
}

TEST_F(ImageFileCheckTest, ChecksumOfAFileThatCannotBeOpenedPrintsNoSummary) {
    const std::string path = test_path("absent.bin");
    const auto [result, out] =
        captured([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_E_OPEN);
    EXPECT_EQ(shortened(out), "[lib_bios_mmap] Unable to open file " + path + " err 2\n");
}

// A directory opens for reading but holds no image.
TEST_F(ImageFileCheckTest, ChecksumOfADirectoryPrintsNoSummary) {
    const std::string path = test_path("a-directory");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    struct stat st {};
    // The size of a directory depends on the file system, so the number expected in the message is
    // read here instead of being written down.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const size_t fds = check::open_descriptors();
    const auto [result, out] =
        captured([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_E_FILE_SIZE);
    EXPECT_EQ(shortened(out), "[lib_bios_pfm_verify_checksum_img] ERROR: Size mismatch for " +
                                  path + " expected 8388608 got " + std::to_string(st.st_size));
    // The directory was opened before it was refused, so the refusal has to close the descriptor
    // again.
    EXPECT_EQ(check::open_descriptors(), fds);
}

// A file shorter than an image is refused before it is read.
TEST_F(ImageFileCheckTest, ChecksumOfAShortFileIsRefused) {
    // 0x460090 is the end of the first checksum field (0x460080 plus 16). Such a file holds the
    // whole field and is still refused, so it is the total size that counts and not whether the
    // field can be read. The other sizes are an empty file and one that is a single byte short.
    for (size_t size : {size_t{0}, size_t{0x460090}, size_t{bios_image::kImageSize - 1}}) {
        SCOPED_TRACE(size);
        const std::string path =
            save(bios_image::build(bios_image::fill_payload(0xFF), {.size = size}));
        const size_t fds = check::open_descriptors();
        const auto [result, out] =
            captured([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str()); });
        EXPECT_EQ(result, LIB_BIOS_E_FILE_SIZE);
        EXPECT_EQ(shortened(out), "[lib_bios_pfm_verify_checksum_img] ERROR: Size mismatch for " + path +
                                      " expected 8388608 got " + std::to_string(size));
        EXPECT_EQ(check::open_descriptors(), fds);
        EXPECT_EQ(check::mappings_of(path), 0u);
    }
}

// A check of an image file touches no card: with no simulated card made
// yet, none is made (nor its state directory) by a check, a version or a
// checksum of a file. The process has not used a card before.
TEST(ImageFileOnly, TouchesNoCard) {
    const char *base = std::getenv("BIOS_TEST_BINARY_DIR");
    const std::string root = std::string(base != nullptr ? base : "/tmp") + "/simcards";
    std::filesystem::create_directories(root);
    std::string dir = root + "/nocard.XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string itself, so dir holds the real name from here
    // on. It creates only the last part of the path, which is why root is created first.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string image = dir + "/image.bin";
    bios_image::save_file(bios_image::build(bios_image::pattern_payload(1)), image);
    const std::string card = dir + "/card";
    // Names a directory that doesn't exist yet, and does so before the first library call. If any
    // of the calls below made a card there, the directory would appear and the last check would
    // fail.
    setenv("BIOS_SIM_DIR", card.c_str(), 1);
    char version[LIB_BIOS_VERSION_LEN] = {};
    EXPECT_EQ(quietly([&] { return lib_bios_verify_file(image.c_str()); }), LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return lib_bios_get_version_img(image.c_str(), version); }),
              LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, image.c_str()); }),
              LIB_BIOS_OK);
    EXPECT_FALSE(std::filesystem::exists(card));
    std::filesystem::remove_all(dir);
}

} // namespace
