// A simulated card whose state is damaged is refused, never repaired: the
// tool exits 1 with a message naming the file and what is wrong (also under
// --json), and every file of the card stays byte for byte as it was. Only a
// reset makes a fresh card there. Two cards on one machine share nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli_runner.h"

namespace {

namespace fs = std::filesystem;

const char *const kCardFiles[] = {"card.conf", "hw.state", "primary.bin", "golden.bin", "faults"};

struct Damage {
    const char *what;
    std::function<void(const std::string &dir)> apply;
    std::string message; // after "simulated card <dir>: "
};

void resize(const std::string &path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

void append(const std::string &path, const std::string &text) {
    write_file(path, read_file(path) + text);
}

class CardStateTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        write_file(card_dir() + "/faults", "# no faults\n");
        ASSERT_EQ(run({"info"}).status, 0); // the card as a process left it
    }

    std::map<std::string, std::string> card_files(const std::string &dir) const {
        std::map<std::string, std::string> files;
        for (const char *name : kCardFiles)
            files[name] = read_file(dir + "/" + name);
        return files;
    }
    std::map<std::string, std::string> card_files() const { return card_files(card_dir()); }

    // The tool refuses the card with `message`, in words and under --json,
    // and leaves its files as they were.
    void expect_refused(const std::string &dir, const std::string &message) {
        const std::string expected = "simulated card " + dir + ": " + message;
        const auto before = card_files(dir);
        const CliResult plain = run({"info"});
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err, "biosflash: " + expected + "\n");
        const CliResult json = run({"--json", "write", "primary", make_image("new.img")});
        EXPECT_EQ(json.status, 1);
        const auto doc = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << json.out;
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["error"]["what"], expected);
        EXPECT_EQ(card_files(dir), before);
    }
};

TEST_F(CardStateTest, DamagedFilesAreRefusedAndLeftAsTheyAre) {
    const std::string card_conf = read_file(card_dir() + "/card.conf");
    const std::string added = "card.conf line " + std::to_string(count_of(card_conf, "\n") + 1) + ": ";
    const Damage cases[] = {
        {"empty flash file", [](const std::string &d) { resize(d + "/primary.bin", 0); },
         "primary.bin holds 0 bytes, not 8388608 (the size of a SIM25Q64A chip)"},
        {"short flash file", [](const std::string &d) { resize(d + "/golden.bin", 4 << 20); },
         "golden.bin holds 4194304 bytes, not 8388608 (the size of a SIM25Q64B chip)"},
        {"long flash file", [](const std::string &d) { resize(d + "/primary.bin", 9 << 20); },
         "primary.bin holds 9437184 bytes, not 8388608 (the size of a SIM25Q64A chip)"},
        {"missing flash file", [](const std::string &d) { fs::remove(d + "/golden.bin"); },
         "golden.bin is missing"},
        {"short hw.state", [](const std::string &d) { resize(d + "/hw.state", 10); },
         "hw.state holds 10 bytes, not 168"},
        {"missing hw.state", [](const std::string &d) { fs::remove(d + "/hw.state"); },
         "hw.state is missing"},
        {"garbled hw.state",
         [](const std::string &d) {
             std::string hw = read_file(d + "/hw.state");
             hw.replace(0, 4, "JUNK");
             write_file(d + "/hw.state", hw);
         },
         "hw.state is not a simulated card's hardware state"},
        {"unknown key", [](const std::string &d) { append(d + "/card.conf", "colour = red\n"); },
         added + "unknown key 'colour'"},
        {"bad card id", [](const std::string &d) { append(d + "/card.conf", "card_id = banana\n"); },
         added + "bad value 'banana' for card_id"},
        {"bad part", [](const std::string &d) { append(d + "/card.conf", "primary_part = FOO\n"); },
         added + "bad value 'FOO' for primary_part"},
        {"no equals sign", [](const std::string &d) { append(d + "/card.conf", "blank\n"); },
         added + "not a `key = value` line"},
        {"bad fault rule", [](const std::string &d) { append(d + "/faults", "erase explode\n"); },
         "faults line 2: not a fault rule: erase explode"},
        {"missing card.conf", [](const std::string &d) { fs::remove(d + "/card.conf"); },
         "card.conf is missing"},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        const auto intact = card_files();
        c.apply(card_dir());
        expect_refused(card_dir(), c.message);
        for (const auto &[name, bytes] : intact)
            write_file(card_dir() + "/" + name, bytes);
        ASSERT_EQ(run({"info"}).status, 0) << "the card is whole again";
    }
}

TEST_F(CardStateTest, AStateDirectoryThatIsAFileIsRefused) {
    const std::string file = test_path("not-a-dir");
    write_file(file, "just a file\n");
    setenv("BIOS_SIM_DIR", file.c_str(), 1);
    const CliResult info = run({"info"});
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "biosflash: simulated card " + file +
                            ": the state directory is not a directory\n");
    EXPECT_EQ(read_file(file), "just a file\n");
}

TEST_F(CardStateTest, AStateDirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the directory to another user needs root";
    ASSERT_EQ(::chown(card_dir().c_str(), 4321, 4321), 0);
    expect_refused(card_dir(), "the state directory belongs to user 4321, not to this one (0)");
    ASSERT_EQ(::chown(card_dir().c_str(), 0, 0), 0);
}

TEST_F(CardStateTest, AStateDirectoryOthersCanWriteIsRefused) {
    for (const mode_t mode : {0770, 0703, 01777}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(card_dir().c_str(), mode), 0);
        expect_refused(card_dir(), "the state directory can be written by users other than its owner");
    }
    ASSERT_EQ(::chmod(card_dir().c_str(), 0700), 0);
}

TEST_F(CardStateTest, AStateDirectoryThatCannotBeWrittenIsRefused) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write any directory";
    // A card of its own, so that the test's files stay writable beside it.
    const std::string dir = test_path("read-only-card");
    setenv("BIOS_SIM_DIR", dir.c_str(), 1);
    ASSERT_EQ(run({"info"}).status, 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    expect_refused(dir, "the state directory is not writable");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
}

TEST_F(CardStateTest, OnlyAResetMakesAFreshCard) {
    resize(card_dir() + "/golden.bin", 0);
    EXPECT_EQ(run({"info"}).status, 1);
    EXPECT_EQ(bios_sim_reset(), 0); // the explicit way back
    EXPECT_EQ(bios_sim_state_error(), nullptr);
    EXPECT_EQ(read_file(card_dir() + "/golden.bin"), std::string(LIB_BIOS_FLASH_SIZE, '\xFF'));
    EXPECT_EQ(run({"info"}).status, 0);
}

TEST_F(CardStateTest, TwoCardsOnOneMachineKeepTheirOwnVersions) {
    const std::string other = test_path("other-card");
    const std::string old_image = make_image("old.img", {.version = "04.01", .date = "03/02/2015"});
    ASSERT_EQ(run({"write", "primary", make_image("new.img")}).status, 0);
    setenv("BIOS_SIM_DIR", other.c_str(), 1);
    const CliResult other_write = run({"write", "primary", old_image});
    const CliResult other_version = run({"version", "primary"});
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
    const CliResult version = run({"version", "primary"});
    EXPECT_EQ(other_write.status, 0);
    EXPECT_EQ(other_version.out, "primary flash: v04.01(03/02/2015)\n");
    EXPECT_EQ(version.out, "primary flash: v05.02(08/14/2015)\n");
}

} // namespace
