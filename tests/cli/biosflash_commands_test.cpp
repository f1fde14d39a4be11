// biosflash-sim subcommands other than write, each run as a process on a
// fresh simulated card: what they print, their exit status and what they
// leave in the flashes and the FPGA register.
#include "cli_runner.h"

namespace {

// Drives the tool from outside and checks it from behind. Tests prepare the simulated card in this
// process through the bios_sim_ calls or load_image, start the tool with run(), and then compare
// its output, the flash bytes and the register with the image file the flash was loaded from. Both
// processes work on the same simulated card, so what one run leaves is the next one's starting
// point: the erase and protect tests rely on that, and their steps cannot be reordered freely.
// Chip 0 is the primary flash and chip 1 the golden one throughout.
class BiosflashCommands : public CliTest {
protected:
    // Puts a valid image into a flash behind the controller's back.
    std::string load_image(unsigned chip, const bios_image::Recipe &recipe = {}) {
        // The two chips get different file names, so a test can load both and still compare each
        // flash with its own image. Loading the same chip twice goes through the same path again.
        const std::string path = make_image(chip == 0 ? "primary.img" : "golden.img", recipe,
                                            chip + 7);
        const std::string bytes = read_file(path);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns a string. A failed load is therefore reported,
        // but the test carries on.
        EXPECT_EQ(bios_sim_flash_load(chip, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
        return path;
    }
};

// The golden image gets a version and date of its own and only its FPGA bit is cleared, so the two
// sections of the report must differ in those lines. A report that mixed up the flashes could not
// pass.
TEST_F(BiosflashCommands, InfoShowsEachFlashWithVersionValidityAndProtection) {
    bios_image::Recipe golden;
    golden.version = "04.01";
    golden.date = "03/02/2015";
    load_image(0);
    load_image(1, golden);
    // Clears just the golden bit and keeps the rest of the register, which is why the primary
    // section still expects the write protect to be on.
    bios_sim_set_fpga_reg(bios_sim_fpga_reg() & ~kFpgaWpGolden);

    const CliResult r = run({"info"});

    ASSERT_EQ(r.status, 0) << r.err;
    // The whole text is compared, so a change in wording, spacing or card time fails here. The
    // directory line is built from the environment, since it depends on where the test runs.
    EXPECT_EQ(r.out, "card id 386\n"
                     "simulated card in " + std::string(std::getenv("BIOS_SIM_DIR")) + "\n"
                     "signing: no signing policy: unsigned images are written; 0 trust anchors\n"
                     "primary flash\n"
                     "  id           a5 20 17 (8 MiB)\n"
                     "  BIOS         v05.02(08/14/2015)\n"
                     "  contents     valid BIOS image\n"
                     "  protection   FPGA write protect on, status register 0x3c\n"
                     "golden flash\n"
                     "  id           5a 40 17 (8 MiB)\n"
                     "  BIOS         v04.01(03/02/2015)\n"
                     "  contents     valid BIOS image\n"
                     "  protection   FPGA write protect off, status register 0x3c\n"
                     "card time 24.871 s, 0.066 s of it asleep\n");
    // Without the validation: no whole read of either flash.
    const CliResult quick = run({"info", "--no-validate"});
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_EQ(quick.out.find("contents"), std::string::npos) << quick.out;
    // The prefix 0.0 accepts times below 0.1 s. The validating run above took 24.871 s of card
    // time, so a validation that still ran would show up here even if its result were not printed.
    EXPECT_NE(quick.out.find("card time 0.0"), std::string::npos) << quick.out;
}

// Only the primary flash is loaded; the golden one stays as the fresh card has it, which gives the
// missing magic string. Info still exits with 0, because an invalid image is something it reports,
// not a failure of the command.
TEST_F(BiosflashCommands, InfoTellsAnEmptyFlashAndABrokenOne) {
    const std::string image = load_image(0);
    std::string bytes = read_file(image);
    // One flipped bit outside the magic block breaks the checksum but leaves the version readable,
    // so the JSON must show a version together with valid false.
    bytes[0x200] ^= 0x40;
    ASSERT_EQ(bios_sim_flash_load(0, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);

    const CliResult r = run({"info", "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"card_id\": 386")) << r.out;
    // The JSON carries the code in decimal: 1081147424 is 0x40710020, the value the text output of
    // other commands shows. Likewise 1081147435 below is 0x4071002b.
    EXPECT_TRUE(has(r.out, "\"version\": \"v05.02(08/14/2015)\",\n"
                           "      \"valid\": false,\n"
                           "      \"validation\": {\n"
                           "        \"code\": 1081147424,\n"
                           "        \"name\": \"LIB_BIOS_E_CHECKSUM\""))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"version\": null,\n"
                           "      \"valid\": false,\n"
                           "      \"validation\": {\n"
                           "        \"code\": 1081147435,\n"
                           "        \"name\": \"LIB_BIOS_E_MAGIC\""))
        << r.out;
}

TEST_F(BiosflashCommands, InfoWithoutACardIdFailsWithItsCode) {
    // The result is asserted so that a fault text the simulator does not accept stops the test
    // here, instead of letting info run on a healthy card.
    ASSERT_EQ(bios_sim_fault_set("card_record fail"), 0);

    const CliResult r = run({"info"});

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "reading the card id failed: 0x40710029 (no card id was found)")) << r.err;
}

// The five reads cover the ways of giving a range: none, offset with length, no output file,
// offset alone, and length alone. They all run before the checks, and each status is asserted
// before that read's result is examined.
TEST_F(BiosflashCommands, ReadCopiesAWholeFlashOrARange) {
    const std::string image = load_image(1);
    const std::string whole = test_path("whole.bin");
    const std::string part = test_path("part.bin");

    const CliResult all = run({"read", "golden", whole});
    // Offset in hex and length in decimal, neither on a block boundary: the bytes expected are
    // 0x1234 to 0x1297.
    const CliResult range = run({"read", "golden", part, "--offset", "0x1234", "--length", "100"});
    // Without an output file the bytes are printed as a hex dump, 16 to a row, so 32 bytes give
    // two rows. The offset is where this image has its magic block, which makes the text column
    // readable.
    const CliResult dump = run({"read", "golden", "--offset", "0x460000", "--length", "32"});
    const std::string tail = test_path("tail.bin");
    // Without a length the read goes on to the end of the flash: from 0x7f0000 to 0x7fffff, 65536
    // bytes.
    const CliResult to_end = run({"read", "golden", tail, "--offset", "0x7f0000"});
    const std::string old = test_path("old.bin");
    write_file(old, "old contents");
    // The file already exists, hence --force. It must end up with exactly the 16 bytes read and
    // nothing of the old contents.
    const CliResult replaced = run({"read", "golden", old, "--length", "16", "--force"});

    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(read_file(whole), read_file(image));
    EXPECT_EQ(all.out, "read 8388608 bytes of the golden flash from 0x000000 into " + whole + "\n");
    ASSERT_EQ(range.status, 0) << range.err;
    EXPECT_EQ(read_file(part), read_file(image).substr(0x1234, 100));
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out,
              "00460000  56 41 4e 54 45 52 4f 20  54 4f 52 56 2d 58 38 36  |VANTERO TORV-X86|\n"
              "00460010  20 42 49 4f 53 20 56 30  35 2e 30 32 20 44 61 74  | BIOS V05.02 Dat|\n");
    ASSERT_EQ(to_end.status, 0) << to_end.err;
    EXPECT_EQ(to_end.out, "read 65536 bytes of the golden flash from 0x7f0000 into " + tail + "\n");
    EXPECT_EQ(read_file(tail), read_file(image).substr(0x7f0000));
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_file(old), read_file(image).substr(0, 16));
}

TEST_F(BiosflashCommands, VerifyJudgesFilesAndFlashes) {
    const std::string good = load_image(0);
    std::string bytes = read_file(good);
    // Any single changed bit will do: the MD5 digest no longer matches, while the magic string
    // stays intact, so the failure is the checksum one.
    bytes[10] ^= 1;
    const std::string bad = test_path("bad.img");
    write_file(bad, bytes);

    // One table for flash names and file paths, since verify takes either as its target. The
    // golden flash is never loaded here, so it stands for a flash without an image.
    struct Case {
        std::string target;
        int status;
        // Only a part of the output: the valid cases stop before the checksum value, which depends
        // on the image contents.
        std::string shown;
    } cases[] = {
        {"primary", 0, "the primary flash: valid BIOS image, v05.02(08/14/2015), checksum "},
        {good, 0, good + ": valid BIOS image, v05.02(08/14/2015), checksum "},
        {"golden", 1, "validating the golden flash failed: 0x4071002b (the image does not carry "
                      "the magic string)"},
        {bad, 1, "validating " + bad + " failed: 0x40710020 (the image checksum does not match "
                 "its MD5 digest)"},
        {test_path("missing.img"), 1, "cannot be read as an image file: No such file or "
                                      "directory"},
    };
    for (const Case &c : cases) {
        const CliResult r = run({"verify", c.target});
        EXPECT_EQ(r.status, c.status) << c.target;
        // Standard output and standard error are searched together, because success and failure
        // messages share this one column of the table.
        EXPECT_TRUE(has(r.out + r.err, c.shown)) << c.target << "\n" << r.out << r.err;
    }
}

TEST_F(BiosflashCommands, VersionOfAnImageOrAFlash) {
    bios_image::Recipe recipe;
    recipe.version = "06.10";
    recipe.date = "01/31/2016";
    const std::string image = make_image("new.img", recipe);
    bios_image::Recipe no_magic;
    no_magic.defect = bios_image::Defect::no_magic;
    const std::string blank = make_image("blank.img", no_magic);
    load_image(0);

    const CliResult img = run({"version", image});
    const CliResult primary = run({"version", "primary"});
    // A flash without a version gives null and status 0 in JSON, whereas the image file without a
    // magic string, asked for as text below, fails with status 1.
    const CliResult golden = run({"version", "golden", "--json"});
    const CliResult none = run({"version", blank});

    EXPECT_EQ(img.out, image + ": v06.10(01/31/2016)\n");
    EXPECT_EQ(primary.out, "primary flash: v05.02(08/14/2015)\n");
    EXPECT_EQ(golden.status, 0);
    EXPECT_TRUE(has(golden.out, "\"version\": null")) << golden.out;
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(has(none.err, "0x4071002b")) << none.err;
}

// A flash whose contents no longer match its checksum, as a torn write
// leaves it, still shows a version in its magic block; version says that
// the flash holds no valid image.
TEST_F(BiosflashCommands, VersionTellsAFlashThatHoldsNoValidImage) {
    load_image(0);
    const char torn = 0x00;
    // Overwrites a single byte, far from the magic block, so the version can still be read while
    // the digest no longer fits.
    ASSERT_EQ(bios_sim_flash_load(0, 0x100, &torn, 1), 0);

    const CliResult text = run({"version", "primary"});
    const CliResult json = run({"version", "primary", "--json"});

    EXPECT_EQ(text.status, 1);
    // In text mode nothing may reach standard output, so a script that captures the version gets
    // an empty string and not the version of a broken image. With --json the report stays on
    // standard output and only valid and the exit status tell the failure.
    EXPECT_EQ(text.out, "");
    EXPECT_TRUE(has(text.err, "biosflash-sim: validating the primary flash (version "
                              "v05.02(08/14/2015)) failed: 0x40710020 (the image checksum does "
                              "not match its MD5 digest)\n"))
        << text.err;
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(has(json.out, "\"valid\": false")) << json.out;
    EXPECT_TRUE(has(json.out, "\"name\": \"LIB_BIOS_E_CHECKSUM\"")) << json.out;
}

// A file of any other size than an image's is shown without being read.
TEST_F(BiosflashCommands, ImageShowTellsAWrongSizeWithoutReadingTheFile) {
    const std::string huge = test_path("huge.img");
    // The shift is done in off_t, since a plain int cannot hold 1 shifted by 40. The result,
    // 1099511627776, is the size expected in the output.
    constexpr off_t kTiB = off_t{1} << 40;
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file by ftruncate gives it its size without writing data. The result is
    // kept in a variable so that the descriptor is closed before the test may skip.
    const bool sparse = ::ftruncate(fd, kTiB) == 0;
    ::close(fd);
    if (!sparse)
        GTEST_SKIP() << "no sparse file of 1 TiB here";

    const CliResult r = run({"image", "show", huge});

    // Showing a file the library would refuse is still a successful show.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, huge + ": 1099511627776 bytes (an image has 8388608; it is not read)\n"
                            "  the library refuses it: 0x4071001f (the image file is not exactly "
                            "8 MiB)\n");
}

TEST_F(BiosflashCommands, EraseAWholeFlashOrOneSector) {
    load_image(0);
    const std::string image = load_image(1);

    const CliResult sector = run({"--yes", "erase", "golden", "--sector", "2"});
    ASSERT_EQ(sector.status, 0) << sector.err;
    // Sectors are counted from 1: sector 2 is the second 64 KiB block, starting at 0x010000.
    EXPECT_EQ(split_lines(sector.out).front(),
              "erased sector 2 of the golden flash (0x010000 to 0x01ffff)");
    EXPECT_EQ(flash(1, kFlashBlock, kFlashBlock), std::string(kFlashBlock, '\xff'));
    // The blocks on both sides of the erased one must be unchanged, which catches an erase that is
    // off by one or too wide.
    EXPECT_EQ(flash(1, 0, kFlashBlock), read_file(image).substr(0, kFlashBlock));
    EXPECT_EQ(flash(1, 2 * kFlashBlock, kFlashBlock),
              read_file(image).substr(2 * kFlashBlock, kFlashBlock));

    const CliResult whole = run({"--yes", "erase", "primary"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_TRUE(has(whole.out, "erased the whole primary flash")) << whole.out;
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
    // Both bits are checked at the end, after one erase on each flash, so either command leaving
    // its write protect off would fail here.
    EXPECT_EQ(bios_sim_fpga_reg() & (kFpgaWpPrimary | kFpgaWpGolden),
              kFpgaWpPrimary | kFpgaWpGolden);
}

TEST_F(BiosflashCommands, PokeRewritesOneWordLeastSignificantByteFirst) {
    const std::string image = load_image(0);

    const CliResult r = run({"poke", "primary", "0x10004", "0x12345678"});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(split_lines(r.out).front(),
              "wrote 0x12345678 at 0x010004 of the primary flash (least significant byte first; "
              "block 0x010000 to 0x01ffff rewritten)");
    // The whole block is compared and not just the word, because the poke rewrites all of it and
    // the other bytes must survive. Address 0x10004 is byte 4 of the block that starts at 0x10000.
    std::string want = read_file(image).substr(kFlashBlock, kFlashBlock);
    // The replacement is a C string and ends at the first zero byte. That works for 0x12345678; a
    // value containing a zero byte would need an explicit length.
    want.replace(4, 4, "\x78\x56\x34\x12");
    EXPECT_EQ(flash(0, kFlashBlock, kFlashBlock), want);
}

TEST_F(BiosflashCommands, CompareTellsSameOrWhereTheyDiffer) {
    const std::string image = load_image(0);
    const std::string block = test_path("block.bin");
    write_file(block, read_file(image).substr(3 * kFlashBlock, kFlashBlock));
    std::string changed = read_file(block);
    // XOR with a nonzero value changes the byte whatever the image held there. One change flips
    // eight bits and the other one, yet the count expected below is 2, since it is bytes that are
    // counted.
    changed[0x20] = static_cast<char>(changed[0x20] ^ 0xFF);
    changed[0x30] = static_cast<char>(changed[0x30] ^ 0x01);
    const std::string other = test_path("other.bin");
    write_file(other, changed);

    const CliResult same = run({"compare", "primary", image});
    // No length is given, so the size of the file sets the range: one block from 0x30000, which is
    // where it was cut from the image.
    const CliResult same_block = run({"compare", "primary", block, "--offset", "0x30000"});
    const CliResult differs = run({"compare", "primary", other, "--offset", "0x30000", "--json"});
    const CliResult missing = run({"compare", "primary", test_path("none.bin")});

    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "the primary flash from 0x000000 to 0x7fffff holds the same bytes as " +
                            image + "\n");
    EXPECT_EQ(same_block.status, 0) << same_block.err;
    // A difference and a file that cannot be opened both end with status 1; the JSON report or the
    // error text tells them apart.
    EXPECT_EQ(differs.status, 1);
    EXPECT_TRUE(has(differs.out, "\"same\": false")) << differs.out;
    // Flash address, not file offset: 0x30000 plus 0x20, printed in decimal as 196640.
    EXPECT_TRUE(has(differs.out, "\"first_difference\": " + std::to_string(0x30020))) << differs.out;
    EXPECT_TRUE(has(differs.out, "\"differing_bytes\": 2")) << differs.out;
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has(missing.err, "No such file or directory")) << missing.err;
}

TEST_F(BiosflashCommands, ProtectAndUnprotectShowWhatTheFlashHoldsAfterwards) {
    // The primary flash's block protection set, as every flash operation
    // sets it while the FPGA write protect is off.
    bios_sim_set_chip_status(0, 0x3C);

    // Unprotect lifts both; its status write goes through, since the chip
    // honours one under the FPGA write protect while its SRWD bit is clear
    // (no write is ignored). The check that reports it opens the flash, and
    // every open sets the block protection again: the chip ends at 0x3c
    // with only the FPGA bit off, and the report says why.
    const CliResult off = run({"unprotect", "primary"});
    ASSERT_EQ(off.status, 0) << off.err;
    const std::vector<std::string> lines = split_lines(off.out);
    // Must stop the test when there are fewer lines, because the next check takes an iterator two
    // past the beginning.
    ASSERT_GE(lines.size(), 2u) << off.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              (std::vector<std::string>{
                  "the primary flash is unprotected: FPGA write protect off, status register 0x3c",
                  "its block protection, which the unprotect lifted, is on again: every open of "
                  "the flash sets it, this check's own included; only the FPGA write protect "
                  "stays off (a write or erase lifts the block protection for its own work)"}))
        << off.out;
    EXPECT_EQ(bios_sim_ignored_count(0, BIOS_SIM_WRITE_STATUS, BIOS_SIM_FPGA_WRITE_PROTECT), 0u);
    // Only the primary bit may be cleared; the golden flash keeps its write protect until its own
    // unprotect further down.
    EXPECT_EQ(bios_sim_fpga_reg() & (kFpgaWpPrimary | kFpgaWpGolden), kFpgaWpGolden);
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);

    const CliResult json = run({"--yes", "unprotect", "golden", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(has(json.out, "\"fpga_write_protect\": false,\n  \"status_register\": \"0x3c\""))
        << json.out;
    EXPECT_TRUE(has(json.out, "\"block_protection_set_again\": true")) << json.out;

    const CliResult on = run({"protect", "golden"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(split_lines(on.out).front(), "the golden flash is write-protected: FPGA write "
                                           "protect on, status register 0x3c");
    // Masked to the golden bit, since the primary flash is still left unprotected by the first
    // run.
    EXPECT_EQ(bios_sim_fpga_reg() & kFpgaWpGolden, kFpgaWpGolden);
    EXPECT_EQ(bios_sim_chip_status(1), 0x3C);
}

TEST_F(BiosflashCommands, ProtectFailsWhenTheBlockProtectionCannotBeSet) {
    // Makes the chip's status write fail, which is the step that sets the block protection.
    // Protect must then report the failure even though the FPGA bit is a separate protection.
    ASSERT_EQ(bios_sim_fault_set("write_status error"), 0);

    const CliResult r = run({"protect", "primary"});

    // The library reports the failed block protection as the result.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "protecting the primary flash failed: 0x40710008")) << r.err;
}

TEST_F(BiosflashCommands, ImageMakeAndShow) {
    const std::string good = test_path("good.img");
    const std::string bad = test_path("bad.img");

    // The fallback place puts the magic block at 0x450000, not at 0x460000 where the default image
    // has it, so show has to find it there.
    const CliResult made = run({"image", "make", good, "--bios-version", "07.00", "--date",
                                "12/24/2016", "--magic-at", "fallback"});
    const CliResult broken = run({"image", "make", bad, "--defect", "bad-checksum", "--fill",
                                  "0"});
    const CliResult shown = run({"image", "show", good});
    const CliResult refused = run({"image", "show", bad});

    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "wrote " + good + ": 8388608 bytes, BIOS v07.00(12/24/2016), magic block "
                        "at 0x450000, checksum at 0x460080\n");
    // Checks the file through bios_image as well, so that the tool's own messages are not the only
    // evidence that the image is valid.
    EXPECT_TRUE(bios_image::describe(bios_image::load_file(good)).valid());
    ASSERT_EQ(broken.status, 0) << broken.err;
    EXPECT_TRUE(has(broken.out, "; broken on purpose: bad-checksum")) << broken.out;
    // The first byte shows that the fill value given as 0 reached the file.
    EXPECT_EQ(read_file(bad)[0], '\0');

    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, good + ": 8388608 bytes\n"
                                "  magic block at 0x450000: \"VANTERO TORV-X86 BIOS V07.00 Date: "
                                "12/24/2016\"\n"
                                "  version        v07.00(12/24/2016)\n"
                                "  checksum at 0x460080 matches the image's MD5 digest\n"
                                "  the library accepts it as a BIOS image\n");
    // As with a file of the wrong size, show exits with 0 for a broken image and puts the refusal
    // into its output.
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_TRUE(has(refused.out, "  checksum       matches at neither place\n"
                                 "  the library refuses it: 0x40710020 (the image checksum does "
                                 "not match its MD5 digest)\n"))
        << refused.out;
}

} // namespace
