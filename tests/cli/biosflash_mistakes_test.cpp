// biosflash-sim given what a careless operator types: each mistake is told
// with what is wrong and what is allowed, a wrong command line exits with 2
// (under --json too, with the mistake in the document), and the card is left
// exactly as it was: flashes, FPGA register, status registers, and even its
// clock, since the tool refuses before it reaches the card.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "cli_runner.h"

namespace {

struct CardState {
    std::string primary, golden;
    uint32_t fpga = 0;
    uint8_t primary_status = 0, golden_status = 0;
    uint64_t clock = 0;

    bool operator==(const CardState &) const = default;
};

class BiosflashMistakes : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        image_ = make_image("bios.img");
        const std::string bytes = read_file(image_);
        ASSERT_EQ(bios_sim_flash_load(0, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
        ASSERT_EQ(bios_sim_flash_load(1, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
        dir_ = test_path("adir");
        ::mkdir(dir_.c_str(), 0700);
        existing_ = test_path("kept.bin");
        write_file(existing_, "keep me");
    }

    static CardState card() {
        return {flash(0, 0, LIB_BIOS_FLASH_SIZE), flash(1, 0, LIB_BIOS_FLASH_SIZE),
                bios_sim_fpga_reg(), bios_sim_chip_status(0), bios_sim_chip_status(1),
                bios_sim_clock_ns()};
    }

    std::string image_, dir_, existing_;
};

// The error of a --json document as one text: what failed, then its meaning.
std::string error_text(const nlohmann::json &doc) {
    const nlohmann::json &error = doc.at("error");
    std::string text = error.at("what").get<std::string>();
    if (error.contains("words"))
        text += ": " + error.at("words").get<std::string>();
    return text;
}

TEST_F(BiosflashMistakes, EachMistakeIsToldAndNothingOnTheCardChanges) {
    const std::string made = test_path("made.img");
    struct Case {
        std::vector<std::string> args;
        int status;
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
         "--sector: \"0x100000000\" is not a number: give decimal digits, or hex digits after "
         "0x (at most 0xffffffff)"},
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
        {{"image", "make", made, "--fill", "300"}, 2,
         "--fill: 300 is out of range: a fill value is a byte, 0 to 255"},
        {{"image", "make", made, "--defect", "dented"}, 2, "--defect: Check dented value in"},
        // Files that cannot serve: the operation fails, exit status 1.
        {{"verify", dir_}, 1, "cannot read the image file " + dir_ + ": Is a directory"},
        {{"image", "show", dir_}, 1, "cannot read the image file " + dir_ + ": Is a directory"},
        {{"write", "primary", dir_}, 1, "cannot read the image file " + dir_ + ": Is a directory"},
        {{"version", dir_}, 1, "cannot read the image file " + dir_ + ": Is a directory"},
        {{"compare", "primary", dir_}, 1, "cannot compare with " + dir_ + ": Is a directory"},
        {{"read", "golden", dir_}, 1, "cannot write " + dir_ + ": Is a directory"},
        {{"image", "make", dir_}, 1, "image make: cannot write " + dir_ + ": Is a directory"},
        {{"verify", "Primary"}, 1,
         "\"Primary\" is not a flash (primary, golden) and cannot be read as an image file: No "
         "such file or directory"},
        {{"write", "golden", test_path("none.img")}, 1,
         "cannot read the image file " + test_path("none.img") + ": No such file or directory"},
        {{"read", "golden", existing_}, 1, existing_ + " exists; give --force to replace it"},
    };
    const CardState before = card();
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        const CliResult text = run(c.args);
        EXPECT_EQ(text.status, c.status) << line << "\n" << text.err;
        EXPECT_NE(text.err.find(c.told), std::string::npos)
            << line << "\n" << text.err;
        EXPECT_EQ(text.out, "") << line;

        std::vector<std::string> json_args = c.args;
        json_args.push_back("--json");
        const CliResult json = run(json_args);
        EXPECT_EQ(json.status, c.status) << line << "--json";
        EXPECT_EQ(json.err, "") << line << "--json";
        const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << line << "--json\n" << json.out;
        EXPECT_EQ(doc.at("ok"), false) << line;
        EXPECT_NE(error_text(doc).find(c.told), std::string::npos) << line << "\n" << json.out;
        if (c.status == 2) {
            EXPECT_EQ(doc.at("error").at("code"), 2) << line;
            EXPECT_EQ(doc.at("error").at("name"), "usage") << line;
        }
    }
    EXPECT_TRUE(card() == before) << "the card changed";
    EXPECT_EQ(read_file(existing_), "keep me");
    struct stat st {};
    EXPECT_NE(::stat(made.c_str(), &st), 0) << "no image made";
}

TEST_F(BiosflashMistakes, NumbersInWordsAgree) {
    std::string one = flash(0, 0x30000, 0x10000);
    one[0x20] = static_cast<char>(one[0x20] ^ 0xFF);
    const std::string file = test_path("one.bin");
    write_file(file, one);

    const CliResult r = run({"compare", "primary", file, "--offset", "0x30000"});

    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(": 1 byte differs, the first at 0x030020"), std::string::npos) << r.err;
}

} // namespace
