// biosflash-sim given what a careless operator types: each mistake is told
// with what is wrong and what is allowed, in the tool's words rather than its
// command-line parser's; a wrong command line exits with 2 (under --json too,
// with the mistake in the document, whose error has the one shape of every
// error); and the card is left exactly as it was: flashes, FPGA register,
// status registers, and even its clock, since the tool refuses before it
// reaches the card.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "cli_runner.h"

namespace {

// A snapshot of the simulated card, compared as a whole. Both flashes are held as complete byte
// strings, so a single changed byte anywhere makes two snapshots differ.
struct CardState {
    std::string primary, golden;
    uint32_t fpga = 0;
    uint8_t primary_status = 0, golden_status = 0;
    uint64_t clock = 0;

    // Defaulted, so a field added to the struct joins the comparison by itself. card() fills the
    // struct by position, however, so a new field must also be given its value there, in the order
    // of declaration.
    bool operator==(const CardState &) const = default;
};

// Both flashes start with the bytes of a made image rather than blank, so that an erase which
// slips through shows up as a change. The paths stand for files a command may be wrongly pointed
// at: a directory, a FIFO and a file that already exists.
class BiosflashMistakes : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        image_ = make_image("bios.img");
        const std::string bytes = read_file(image_);
        // The bytes go in through the simulator, not through the tool under test. The call is told
        // the full flash size and never looks at bytes.size(), so the made image has to be at
        // least that long.
        ASSERT_EQ(bios_sim_flash_load(0, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
        ASSERT_EQ(bios_sim_flash_load(1, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
        dir_ = test_path("adir");
        ::mkdir(dir_.c_str(), 0700);
        existing_ = test_path("kept.bin");
        // The length matters as well as the text: these are 7 bytes. The compare cases in the
        // table count on it, since from 0x7ffffc only 0x800000 - 0x7ffffc = 4 of them fit, and
        // from 0x7fffff only 1.
        write_file(existing_, "keep me");
        fifo_ = test_path("fifo");
        // Nothing ever writes to this FIFO. A plain blocking open of it for reading would wait
        // forever, so a tool that opened it before looking at its type would hang the test instead
        // of failing it.
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }

    // Chip 0 is the primary flash and chip 1 the golden one. The values are read from left to
    // right, the clock last, so comparing two snapshots works only while reading the flashes and
    // registers this way does not itself advance the clock.
    static CardState card() {
        return {flash(0, 0, LIB_BIOS_FLASH_SIZE), flash(1, 0, LIB_BIOS_FLASH_SIZE),
                bios_sim_fpga_reg(), bios_sim_chip_status(0), bios_sim_chip_status(1),
                bios_sim_clock_ns()};
    }

    std::string image_, dir_, existing_, fifo_;
};

// The error of a --json document as one text: what failed, then its meaning.
std::string error_text(const nlohmann::json &doc) {
    // at() throws when a key is missing, so a document without an error, or an error without these
    // members, fails the calling test at once.
    const nlohmann::json &error = doc.at("error");
    // Joined with a colon and a space, the two parts read like the message printed without --json.
    // That lets one expected string serve both runs of a case, even where it spans the end of one
    // part and the start of the other.
    return error.at("what").get<std::string>() + ": " + error.at("words").get<std::string>();
}

// A file that no one may read, not even root (write-only, mode 0200).
const std::string kUnreadable = "/proc/sys/vm/drop_caches";

// Each row is run twice, as text and with --json, and both answers are searched for the same
// expected words. The card is compared once, after all the rows, so a failure there does not say
// which command changed it; running the rows one at a time will.
TEST_F(BiosflashMistakes, EachMistakeIsToldAndNothingOnTheCardChanges) {
    // Named as the output of several commands that must be refused, so the file must still be
    // absent at the end. A row that is meant to succeed in making an image therefore needs another
    // path.
    const std::string made = test_path("made.img");
    struct Case {
        // The words after the program's name. Some numbers are chosen to catch a cut to 32 bits:
        // 0x1ffffffff would become 0xffffffff, which poke accepts as a value, and 0x100000000
        // would become 0.
        std::vector<std::string> args;
        // The expected exit status also selects which error name the JSON document must carry, or
        // must not carry, further down.
        int status;
        // Any part of the message will do, as it is searched for and not compared whole. Where it
        // holds a limit, the limit follows from the arguments: from 0x7ffff0 to the end at
        // 0x800000 there are 16 bytes, so a read of 32 must offer at most 16.
        std::string told;
    } cases[] = {
        // Usage mistakes: exit status 2.
        {{}, 2, "a command is required: info, version, read, verify, compare, write, restore, "
                "erase, poke, protect, unprotect, image"},
        {{"frob"}, 2, "\"frob\" is not a command: the commands are info, version, read,"},
        {{"image", "frob"}, 2, "\"frob\" is not a command of image: they are make, show"},
        {{"write", "nand", image_}, 2,
         "flash: \"nand\" is not a flash: the flashes are primary and golden"},
        {{"write", "primary"}, 2, "write: image is required"},
        {{"erase", "golden", "--sector", "0"}, 2,
         "--sector: 0 is out of range: a sector is 1 to 128 (64 KiB each)"},
        {{"erase", "golden", "--sector", "129"}, 2,
         "--sector: 129 is out of range: a sector is 1 to 128 (64 KiB each)"},
        {{"erase", "golden", "--sector", "0x100000000"}, 2,
         "--sector: 0x100000000 is out of range: a sector is 1 to 128 (64 KiB each)"},
        {{"poke", "primary", "0x10", "0x1ffffffff"}, 2,
         "value: 0x1ffffffff is out of range: a value has 32 bits, at most 0xffffffff"},
        {{"erase", "golden", "--sector", "3x"}, 2,
         "--sector: \"3x\" is not a number: give decimal digits, or hex digits after 0x (at most "
         "0xffffffff)"},
        // Only the words primary and golden name a flash.
        {{"erase", "0", "--sector", "3"}, 2,
         "flash: \"0\" is not a flash: the flashes are primary and golden"},
        {{"restore", "primary", "--from", "1"}, 2,
         "--from: \"1\" is not a flash: the flashes are primary and golden"},
        {{"poke", "primary", "2", "1"}, 2,
         "offset: 2 is not a multiple of 4: a word's offset is a multiple of 4 from 0x000000 "
         "to 0x7ffffc"},
        {{"poke", "primary", "0x800000", "1"}, 2,
         "offset: 0x800000 is outside the 8 MiB flash: a word's offset is a multiple of 4 "
         "from 0x000000 to 0x7ffffc"},
        {{"poke", "primary", "0x10", "zero"}, 2, "value: \"zero\" is not a number"},
        {{"read", "primary"}, 2,
         "read needs a FILE to read the flash into, or --length to show a range as hex"},
        {{"read", "golden", "--length", "0"}, 2,
         "--length: 0 is out of range: a length is 1 to 8388608 bytes"},
        {{"read", "golden", "--offset", "0x800000", "--length", "4"}, 2,
         "--offset: 0x800000 is out of range: an offset is 0x000000 to 0x7fffff"},
        {{"read", "golden", "--offset", "0x7ffff0", "--length", "32"}, 2,
         "32 bytes from 0x7ffff0 run past the end of the 8 MiB flash at 0x7fffff: at most 16 "
         "bytes"},
        // An offset and a file that do not fit together, as a read's range.
        {{"compare", "primary", existing_, "--offset", "0x7ffffc"}, 2,
         "cannot compare with " + existing_ +
             ": its 7 bytes from 0x7ffffc run past the end of the 8 MiB flash (at most 4 bytes "
             "fit)"},
        {{"compare", "primary", existing_, "--offset", "0x7fffff"}, 2, "(at most 1 byte fits)"},
        {{"image", "make", made, "--fill", "300"}, 2,
         "--fill: 300 is out of range: a fill value is a byte, 0 to 255"},
        {{"image", "make", made, "--defect", "dented"}, 2,
         "--defect: \"dented\" is not a defect: the defects are bad-checksum, no-magic, none, "
         "prefix-only"},
        {{"image", "make", made, "--magic-at", "last"}, 2,
         "--magic-at: \"last\" is not a place: the places are fallback, first"},
        {{"image", "make", made, "--date", "2015-08-14"}, 2,
         "image make: --date: \"2015-08-14\" is not a date: give MM/DD/YYYY, e.g. 08/14/2015"},
        {{"image", "make", made, "--date", "13/45/2015"}, 2,
         "--date: \"13/45/2015\" is not a date: there is no month 13; give MM/DD/YYYY"},
        {{"image", "make", made, "--date", "02/29/2015"}, 2,
         "--date: \"02/29/2015\" is not a date: month 02 of 2015 has 28 days; give MM/DD/YYYY"},
        {{"image", "make", made, "--bios-version", "5.2"}, 2,
         "image make: --bios-version: \"5.2\" is not a BIOS version: give two digits, a dot and "
         "two digits, e.g. 05.02"},
        // The parser's own wording never shows.
        {{"erase", "golden", "--sector", "3", "--sector", "4"}, 2,
         "erase: --sector is given 2 times: give it once"},
        {{"--bogus"}, 2,
         "\"--bogus\" is not an option: the options are --help, --version, --json, --verbose, "
         "--yes, --spin, --log, --wait"},
        {{"write", "primary", image_, "--bogus"}, 2,
         "\"--bogus\" is not an option: the options of write are --help, --backup, --dry-run, "},
        {{"info", "--jsn"}, 2, "\"--jsn\" is not an option (--json?): the options of info are "},
        // An option's own name, after "--", is no misspelling of it.
        {{"read", "--", "a", "b", "--wait", "x"}, 2,
         "\"--wait\" is not an option: the options of read are "},
        {{"write", "primary", image_, "--dyr-run"}, 2,
         "\"--dyr-run\" is not an option (--dry-run?): the options of write are "},
        {{"--dry-run", "write", "primary", image_}, 2,
         "--dry-run is an option of write: give it after the command's name (biosflash-sim "
         "write ... --dry-run)"},
        {{"info", "--backup", made}, 2, "--backup is not an option of info: it is one of write"},
        {{"write", "primary", image_, "again"}, 2,
         "\"again\" is one word too many: write takes flash, image and options"},
        // Files that cannot serve: the operation fails, exit status 1.
        // Anything but a plain file, read or written, is refused in one form.
        {{"verify", dir_}, 1, "cannot read the image file " + dir_ + ": it is a directory"},
        {{"verify", fifo_}, 1, "cannot read the image file " + fifo_ + ": it is a FIFO"},
        {{"verify", "/dev/zero"}, 1, "cannot read the image file /dev/zero: it is a device"},
        {{"version", dir_}, 1, "cannot read the image file " + dir_ + ": it is a directory"},
        {{"version", fifo_}, 1, "cannot read the image file " + fifo_ + ": it is a FIFO"},
        {{"version", "/dev/zero"}, 1, "cannot read the image file /dev/zero: it is a device"},
        {{"image", "show", dir_}, 1, "cannot read the image file " + dir_ + ": it is a directory"},
        {{"image", "show", fifo_}, 1, "cannot read the image file " + fifo_ + ": it is a FIFO"},
        {{"image", "show", "/dev/zero"}, 1,
         "cannot read the image file /dev/zero: it is a device"},
        {{"image", "verify-signature", dir_}, 1,
         "cannot read the image file " + dir_ + ": it is a directory"},
        {{"image", "verify-signature", "/dev/zero"}, 1,
         "cannot read the image file /dev/zero: it is a device"},
        {{"image", "verify-signature", image_, fifo_}, 1,
         "cannot read the signature file " + fifo_ + ": it is a FIFO"},
        {{"write", "primary", dir_}, 1,
         "cannot read the image file " + dir_ + ": it is a directory"},
        {{"write", "golden", fifo_}, 1, "cannot read the image file " + fifo_ + ": it is a FIFO"},
        {{"write", "primary", "/dev/zero"}, 1,
         "cannot read the image file /dev/zero: it is a device"},
        {{"write", "primary", image_, "--signature", dir_}, 1,
         "cannot read the signature file " + dir_ + ": it is a directory"},
        {{"write", "primary", image_, "--dry-run", "--signature", fifo_}, 1,
         "cannot read the signature file " + fifo_ + ": it is a FIFO"},
        {{"write", "primary", image_, "--signature", "/dev/zero"}, 1,
         "cannot read the signature file /dev/zero: it is a device"},
        {{"compare", "primary", dir_}, 1, "cannot compare with " + dir_ + ": it is a directory"},
        {{"compare", "primary", fifo_}, 1, "cannot compare with " + fifo_ + ": it is a FIFO"},
        {{"compare", "primary", "/dev/zero"}, 1, "cannot compare with /dev/zero: it is a device"},
        {{"read", "golden", dir_}, 1, "cannot write " + dir_ + ": it is a directory"},
        {{"read", "golden", fifo_}, 1, "cannot write " + fifo_ + ": it is a FIFO"},
        {{"image", "make", dir_}, 1, "image make: cannot write " + dir_ + ": it is a directory"},
        {{"image", "make", "/dev/zero"}, 1, "image make: cannot write /dev/zero: it is a device"},
        {{"write", "primary", image_, "--backup", dir_}, 1,
         "saving the primary flash into " + dir_ + ": it is a directory"},
        {{"verify", "1"}, 1,
         "\"1\" is not a flash (primary, golden) and cannot be read as an image file: No such "
         "file or directory"},
        {{"version", "0"}, 1,
         "\"0\" is not a flash (primary, golden) and cannot be read as an image file: No such "
         "file or directory"},
        {{"verify", "Primary"}, 1,
         "\"Primary\" is not a flash (primary, golden) and cannot be read as an image file: No "
         "such file or directory"},
        {{"write", "golden", test_path("none.img")}, 1,
         "cannot read the image file " + test_path("none.img") + ": No such file or directory"},
        {{"read", "golden", existing_}, 1, existing_ + " exists; give --force to replace it"},
        {{"image", "make", existing_}, 1, existing_ + " exists; give --force to replace it"},
        // The reason a file cannot be read is the system's.
        {{"verify", kUnreadable}, 1,
         "cannot read the image file " + kUnreadable + ": Permission denied"},
        {{"write", "golden", kUnreadable}, 1,
         "cannot read the image file " + kUnreadable + ": Permission denied"},
        {{"version", kUnreadable}, 1,
         "cannot read the image file " + kUnreadable + ": Permission denied"},
        {{"compare", "golden", kUnreadable}, 1,
         "cannot compare with " + kUnreadable + ": Permission denied"},
    };
    // Taken before the first run and kept for the whole table; nothing puts the card back between
    // rows. Some rows name the very image the flash already holds, so writing it would leave the
    // bytes equal, and the clock is the part of the snapshot that can still tell.
    const CardState before = card();
    // The checks inside are mostly EXPECT, so one wrong message does not hide the rows after it.
    // Only a document that cannot be parsed ends the test early, and then the checks below the
    // loop are not reached either.
    for (const Case &c : cases) {
        std::string line;
        // Serves only as a label for failures; the arguments are passed to the tool as a vector,
        // so a space inside one of them does no harm.
        for (const std::string &a : c.args)
            line += a + " ";
        const CliResult text = run(c.args);
        EXPECT_EQ(text.status, c.status) << line << "\n" << text.err;
        EXPECT_NE(text.err.find(c.told), std::string::npos)
            << line << "\n" << text.err;
        // A refused command prints nothing on standard output, so a script that captures it never
        // takes an error message for a result.
        EXPECT_EQ(text.out, "") << line;
        // Every message names the tool as it was run.
        for (const std::string &said : split_lines(text.err))
            EXPECT_TRUE(said.rfind("biosflash-sim: ", 0) == 0 ||
                        said.rfind("Run 'biosflash-sim ", 0) == 0)
                << line << "\n" << text.err;

        // The option goes last, behind whatever is wrong in the command line, so the tool has to
        // notice it even when parsing fails earlier. In the read row it even stands after a "--"
        // and must still produce a document.
        std::vector<std::string> json_args = c.args;
        json_args.push_back("--json");
        const CliResult json = run(json_args);
        EXPECT_EQ(json.status, c.status) << line << "--json";
        // With --json the mistake is told once, in the document, and standard error stays empty.
        EXPECT_EQ(json.err, "") << line << "--json";
        // The last argument turns exceptions off: text that is not JSON gives a discarded value
        // instead of a throw, so the next check can print what the tool wrote.
        const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
        // This has to be an ASSERT, because at() on a discarded value would throw.
        ASSERT_FALSE(doc.is_discarded()) << line << "--json\n" << json.out;
        EXPECT_EQ(doc.at("ok"), false) << line;
        EXPECT_NE(error_text(doc).find(c.told), std::string::npos) << line << "\n" << json.out;
        // One shape: what failed, a numeric code, its name and words.
        const nlohmann::json &error = doc.at("error");
        // Counting the members also catches an extra one, which the four checks below would not
        // notice.
        EXPECT_EQ(error.size(), 4u) << line << "\n" << json.out;
        EXPECT_TRUE(error.at("what").is_string()) << line;
        // The parser stores an integer without a minus sign as unsigned, so this check turns away
        // a negative code, a fraction and a number given as a string.
        EXPECT_TRUE(error.at("code").is_number_unsigned()) << line << "\n" << json.out;
        EXPECT_TRUE(error.at("name").is_string()) << line;
        EXPECT_TRUE(error.at("words").is_string()) << line;
        if (c.status == 2) {
            // JSON has no hex numbers, so in the document itself this code reads 1111883777.
            EXPECT_EQ(error.at("code"), 0x42460001) << line;
            EXPECT_EQ(error.at("name"), "BIOSFLASH_E_USAGE") << line;
        } else {
            // A command line that was understood but could not be carried out must not be reported
            // as a usage error, so that scripts can tell the two apart by name as well as by exit
            // status.
            EXPECT_NE(error.at("name"), "BIOSFLASH_E_USAGE") << line;
        }
        // The rows about directories, FIFOs and devices are picked out by this phrase in their
        // expected text. Rewording it in the table without changing it here would skip the check
        // silently. Missing files, unreadable files and existing files do not contain it.
        if (has(c.told, ": it is a ")) {
            EXPECT_EQ(error.at("name"), "BIOSFLASH_E_REFUSED") << line;
        }
    }
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both snapshots on failure,
    // and they hold two whole flashes each.
    EXPECT_TRUE(card() == before) << "the card changed";
    // The rows that read into this file or make an image over it give no --force, so its contents
    // must survive them.
    EXPECT_EQ(read_file(existing_), "keep me");
    struct stat st {};
    // stat fails when the file is absent. The path appears in the refused image make rows and as
    // the backup of an info command.
    EXPECT_NE(::stat(made.c_str(), &st), 0) << "no image made";
}

// Run by another name (a link, a wrapper's argv[0]), the tool names itself
// so in its messages, its help and its version.
TEST_F(BiosflashMistakes, TheToolNamesItselfAsItIsRun) {
    // Holds for the runs that follow in this test. The name is given as a full path, while the
    // messages are expected to use just its last part, bf.
    run_as("/usr/local/bin/bf");
    const CliResult mistake = run({"erase", "golden", "--sector", "0"});
    const CliResult missing = run({"write", "primary", test_path("none.img")});
    const CliResult help = run({"--help"});
    const CliResult version = run({"--version"});

    EXPECT_EQ(mistake.status, 2);
    // Compared whole, to fix the second line too: the hint uses the new name and points to the
    // help of the command that was mistyped.
    EXPECT_EQ(mistake.err, "bf: erase: --sector: 0 is out of range: a sector is 1 to 128 (64 KiB "
                           "each)\nRun 'bf erase --help' for the arguments of erase.\n");
    EXPECT_EQ(missing.status, 1);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(missing.err.rfind("bf: cannot read the image file ", 0), 0u) << missing.err;
    EXPECT_TRUE(has(help.out, "Usage: bf [OPTIONS] SUBCOMMAND")) << help.out;
    EXPECT_TRUE(has(help.out, "Run 'bf COMMAND --help'")) << help.out;
    EXPECT_EQ(version.out.rfind("bf ", 0), 0u) << version.out;
    // Here the name also appears in the middle of a message, inside the corrected command line the
    // tool suggests.
    const CliResult misplaced = run({"--dry-run", "write", "primary", image_});
    EXPECT_TRUE(has(misplaced.err, "give it after the command's name (bf write ... --dry-run)"))
        << misplaced.err;
}

// A bad value of an option of the tool as a whole is the tool's mistake,
// wherever it stands, and the tool's help is the one to read.
TEST_F(BiosflashMistakes, AGlobalOptionsBadValueSendsToTheToolsHelp) {
    // Starts with a line break, so appending it to a message demands that the hint is the very
    // next line.
    const std::string help = "\nRun 'biosflash-sim --help' for the commands.";
    struct Case {
        std::vector<std::string> args;
        std::string told;
    } cases[] = {
        {{"info", "--wait", "x"},
         "biosflash-sim: --wait: \"x\" is not a number of seconds: give decimal digits, with a "
         "fraction after . if need be (0.5)" + help},
        {{"--wait", "-1", "version", "primary"},
         "biosflash-sim: --wait: \"-1\" is not a number of seconds"},
        {{"--wait", "3600.5", "info"},
         "biosflash-sim: --wait: 3600.5 is out of range: a wait is 0 to 3600 seconds" + help},
    };
    // The expected text must open the message. No command name may therefore stand between the
    // program's name and --wait, even when the option was typed after info.
    for (const Case &c : cases) {
        const CliResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.told;
        EXPECT_EQ(r.err.rfind(c.told, 0), 0u) << r.err;
    }
    // A fraction inside the range is accepted, which shows that the refusals above concern the
    // values and not the option. The upper limit is probed with 3600.5, just past 3600.
    EXPECT_EQ(run({"--wait", "0.5", "version", "primary"}).status, 0);
}

// An image made broken on purpose is described as what the file holds, never
// with a magic block or a version it lacks, nor with raw bytes as a version.
TEST_F(BiosflashMistakes, ABrokenImageIsDescribedAsItIs) {
    const std::string made = test_path("broken.img");
    // The expected text is everything after the path, compared to the end of the line. An empty
    // image has no checksum to place, so none is mentioned, while the no-magic image keeps its
    // full size and its checksum at 0x460080.
    struct Case {
        std::vector<std::string> args;
        std::string told;
    } cases[] = {
        {{"--size", "0"}, "0 bytes, no magic block, so no BIOS version; broken on purpose: "
                          "wrong size"},
        {{"--defect", "no-magic"}, "8388608 bytes, no magic block, so no BIOS version, checksum "
                                   "at 0x460080; broken on purpose: no-magic"},
    };
    for (const Case &c : cases) {
        // --force is needed because the same path is written four times: once as text and once
        // with --json for each row.
        std::vector<std::string> args = {"image", "make", "--force", made};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "wrote " + made + ": " + c.told + "\n");
        args.push_back("--json");
        // Parsed with exceptions on, unlike in the table test above, so a broken document ends
        // this test with a throw.
        const nlohmann::json doc = nlohmann::json::parse(run(args).out);
        // The key has to be present and hold null; at() would throw if it were left out.
        EXPECT_TRUE(doc.at("version").is_null()) << doc;
        EXPECT_TRUE(doc.at("magic_block_at").is_null()) << doc;
    }
}

// A count of one needs the singular noun and verb, so the file is built to differ from the flash
// in exactly one byte.
TEST_F(BiosflashMistakes, NumbersInWordsAgree) {
    std::string one = flash(0, 0x30000, 0x10000);
    // XOR with 0xFF flips every bit, so the byte differs whatever it held. It lies 0x20 into a
    // range that starts at 0x30000, hence the address 0x030020 expected below.
    one[0x20] = static_cast<char>(one[0x20] ^ 0xFF);
    const std::string file = test_path("one.bin");
    write_file(file, one);

    // The offset must be the one the bytes were read from; at another place more than one byte
    // could differ.
    const CliResult r = run({"compare", "primary", file, "--offset", "0x30000"});

    // A difference is reported through the exit status as well, with 1 and not the 2 of a wrong
    // command line.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": 1 byte differs, the first at 0x030020"), std::string::npos) << r.err;
}

} // namespace
