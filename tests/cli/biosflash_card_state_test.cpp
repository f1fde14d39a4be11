// A simulated card whose state is damaged is refused, never repaired: the
// tool exits 1 with a message naming the file and what is wrong (also under
// --json), and every file of the card stays byte for byte as it was. Only a
// reset makes a fresh card there. Two cards on one machine share nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "small_filesystem.h"
#include "sim_hw_state.h"
#include "sim_state_files.h"

namespace {

namespace fs = std::filesystem;
using sim::HwState;


// One way to spoil a card. `apply` changes the files in the directory it is given, and `message`
// must match the tool's wording exactly, because expect_refused compares all of stderr with it.
struct Damage {
    const char *what;
    std::function<void(const std::string &dir)> apply;
    std::string message; // after "simulated card <dir>: "
};

// Sets the size either way: a smaller size cuts the file, a larger one (9 << 20 on an 8 MiB flash
// file) adds zero bytes. A failed ASSERT returns from this helper only, not from the test that
// called it.
void resize(const std::string &path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

// The bytes of hw.state after its magic number, version and size.
constexpr size_t kHeaderBytes = offsetof(HwState, reserved);

// Bytes of a hw.state body, the same on every run.
std::string random_body() {
    // The generator is made anew with the same seed on each call, so the call that writes the body
    // and the call that works out the expected message get the same bytes.
    std::mt19937 random(17);
    std::string body(sizeof(HwState) - kHeaderBytes, '\0');
    // Each 32-bit output gives one byte, its low 8 bits. No distribution is used, since the
    // standard fixes the output of mt19937 but not that of the distributions.
    for (char &c : body)
        c = static_cast<char>(random());
    return body;
}

// "0x..." of the little-endian 32-bit word in `bytes`.
std::string hex_of(const std::string &bytes) {
    // Copied rather than cast, as the string's bytes need not be aligned for a uint32_t. `bytes`
    // must hold at least 4 bytes. Leading zeros are not printed: the bytes 01 00 00 00 give "0x1"
    // on a little-endian host.
    uint32_t word = 0;
    std::memcpy(&word, bytes.data(), sizeof word);
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", word);
    return text;
}

// Writes `value` at `offset` of the card's hw.state.
template <typename T>
void set_hw(const std::string &dir, size_t offset, T value) {
    // The type of `value` decides how many bytes are overwritten, so callers must spell the width
    // of the field: uint8_t{0x40} for a status byte, 200u for a 32-bit word. A plain int on a byte
    // field would spoil its three neighbours too. Nothing checks that offset plus width stays
    // inside the file.
    std::string hw = read_file(dir + "/hw.state");
    std::memcpy(hw.data() + offset, &value, sizeof value);
    write_file(dir + "/hw.state", hw);
}

// Adds to the end without a separator, so the file must already end in a newline for `text` to be
// a line of its own.
void append(const std::string &path, const std::string &text) {
    write_file(path, read_file(path) + text);
}

// Starts each test with a whole card made by the tool itself, and offers the two things the damage
// tests rest on: a snapshot of the card's files by name, and a check that a refusal changes none
// of them.
class CardStateTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        write_file(card_dir() + "/faults", "# no faults\n");
        ASSERT_EQ(run({"info"}).status, 0); // the card as a process left it
    }

    // File contents by name. The same map serves to compare a card before and after a command and
    // to write a damaged card back to what it was.
    std::map<std::string, std::string> card_files(const std::string &dir) const {
        std::map<std::string, std::string> files;
        for (const char *name : sim::files::kCardState)
            files[name] = read_file(dir + "/" + name);
        files[sim::files::kFaults] = read_file(dir + "/" + sim::files::kFaults);
        return files;
    }
    std::map<std::string, std::string> card_files() const { return card_files(card_dir()); }

    // The tool refuses the card with `message`, in words and under --json,
    // and leaves its files as they were.
    void expect_refused(const std::string &dir, const std::string &message) {
        // `run` is given no directory, so BIOS_SIM_DIR must already name `dir` when this is
        // called; otherwise the commands would look at another card than the one compared here.
        const std::string expected = "simulated card " + dir + ": " + message;
        // Taken after the damage was done, so the comparison at the end asks for the damaged bytes
        // themselves: a tool that quietly repaired the card would fail it.
        const auto before = card_files(dir);
        const CliResult plain = run({"info"});
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err, "biosflash-sim: " + expected + "\n");
        // A write is the harder case, as it would change the flash if the state were not checked
        // first.
        const CliResult json = run({"--json", "write", "primary", make_image("new.img")});
        EXPECT_EQ(json.status, 1);
        // With these arguments the parser returns a discarded value on bad input instead of
        // throwing, so the next check can show the output that was not JSON.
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
         "hw.state holds 10 bytes, not " + std::to_string(sizeof(HwState))},
        {"missing hw.state", [](const std::string &d) { fs::remove(d + "/hw.state"); },
         "hw.state is missing"},
        {"garbled hw.state",
         [](const std::string &d) {
             // Four bytes replace four bytes, so the file keeps its length and is refused for its
             // magic number rather than for its size.
             std::string hw = read_file(d + "/hw.state");
             hw.replace(0, 4, "JUNK");
             write_file(d + "/hw.state", hw);
         },
         "hw.state is not a simulated card's hardware state"},
        {"wrong size field", [](const std::string &d) { set_hw(d, offsetof(HwState, size), 200u); },
         "hw.state field size holds 200, not " + std::to_string(sizeof(HwState))},
        {"all-0xff body",
         [](const std::string &d) {
             // The header stays intact so that the body is the first thing wrong. `reserved` is
             // the field right after the header, which is why the message names it, although every
             // later byte is 0xff as well.
             std::string hw = read_file(d + "/hw.state");
             std::fill(hw.begin() + kHeaderBytes, hw.end(), '\xff');
             write_file(d + "/hw.state", hw);
         },
         "hw.state field reserved holds 0xffffffff, which no register of the card can hold"},
        {"status byte bit the controller lacks",
         [](const std::string &d) { set_hw(d, offsetof(HwState, ctrl.ssfsts), uint8_t{0x40}); },
         "hw.state field ctrl.ssfsts holds 0x40, which no register of the card can hold"},
        {"hung cycle not in progress",
         [](const std::string &d) { set_hw(d, offsetof(HwState, ctrl.hung), uint8_t{1}); },
         "hw.state field ctrl.hung holds 0x1, which no register of the card can hold"},
        {"go bit kept in the control word",
         [](const std::string &d) { set_hw(d, offsetof(HwState, ctrl.control), 0xF8400600u); },
         "hw.state field ctrl.control holds 0xf8400600, which no register of the card can hold"},
        {"flash address past the controller's",
         [](const std::string &d) { set_hw(d, offsetof(HwState, ctrl.faddr), 0x02000000u); },
         "hw.state field ctrl.faddr holds 0x2000000, which no register of the card can hold"},
        {"chip busy for hours",
         [](const std::string &d) {
             // 2^50 ns is about 1,125,900 seconds, or nearly 313 hours; in hex it is the
             // 0x4000000000000 of the message.
             set_hw(d, offsetof(HwState, chip[1].busy_until_ns), uint64_t{1} << 50);
         },
         "hw.state field chip[1].busy_until_ns holds 0x4000000000000, which no register of the "
         "card can hold"},
        {"random body",
         [](const std::string &d) {
             // The random body is exactly as long as the one it replaces, so the size check still
             // passes. Its first 4 bytes land in `reserved`, and the expected message is built
             // from those same bytes.
             std::string hw = read_file(d + "/hw.state");
             hw.replace(kHeaderBytes, std::string::npos, random_body());
             write_file(d + "/hw.state", hw);
         },
         "hw.state field reserved holds " + hex_of(random_body().substr(0, 4)) +
             ", which no register of the card can hold"},
        {"key set twice", [](const std::string &d) { append(d + "/card.conf", "card_id = 389\n"); },
         added + "card_id is set again (first on line 2)"},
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
    // Each case damages the card, expects the refusal and then puts every file back, so the cases
    // share one card but never meet each other's damage.
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before `apply`: this is the copy the card is restored from, including files
        // that the case removes.
        const auto intact = card_files();
        c.apply(card_dir());
        expect_refused(card_dir(), c.message);
        for (const auto &[name, bytes] : intact)
            write_file(card_dir() + "/" + name, bytes);
        // Shows that the refusal came from the damage alone and that the next case starts from a
        // whole card. It is an ASSERT because later results would mean nothing on a card still
        // damaged.
        ASSERT_EQ(run({"info"}).status, 0) << "the card is whole again";
    }
}

TEST_F(CardStateTest, AStateDirectoryThatIsAFileIsRefused) {
    const std::string file = test_path("not-a-dir");
    write_file(file, "just a file\n");
    // The tool finds its card through this variable, which belongs to the whole test process, so
    // it is pointed back at the fixture's card as soon as the command has run.
    setenv("BIOS_SIM_DIR", file.c_str(), 1);
    const CliResult info = run({"info"});
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "biosflash-sim: simulated card " + file +
                            ": the state directory is not a directory\n");
    EXPECT_EQ(read_file(file), "just a file\n");
}

TEST_F(CardStateTest, AStateDirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the directory to another user needs root";
    // Any number other than the running user's will do, as chown takes bare ids and needs no such
    // account. The 0 in the expected message is this process's own user, root.
    ASSERT_EQ(::chown(card_dir().c_str(), 4321, 4321), 0);
    expect_refused(card_dir(), "the state directory belongs to user 4321, not to this one (0)");
    ASSERT_EQ(::chown(card_dir().c_str(), 0, 0), 0);
}

TEST_F(CardStateTest, AStateDirectoryOthersCanWriteIsRefused) {
    // Three ways to let others write: the group (0770), everyone else without read permission
    // (0703), and everyone under the sticky bit (01777), which does not make a directory
    // acceptable here.
    for (const mode_t mode : {0770, 0703, 01777}) {
        // The trace shows the mode in decimal: 0770 appears as 504, 0703 as 451 and 01777 as 1023.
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
    // Makes the card while the directory can still be written, so that the refusal below concerns
    // a complete card and not one that could not be created.
    ASSERT_EQ(run({"info"}).status, 0);
    // Read and search permission remain, so card_files can still take its snapshots; only making,
    // renaming and removing entries is denied.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    expect_refused(dir, "the state directory is not writable");
    // Without the write bit an ordinary user could not remove the files in this directory
    // afterwards.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
}

TEST_F(CardStateTest, OnlyAResetMakesAFreshCard) {
    resize(card_dir() + "/golden.bin", 0);
    EXPECT_EQ(run({"info"}).status, 1);
    // Called in the test's own process, while the tool runs before and after it show that the
    // damage was refused first and that the new card is usable.
    EXPECT_EQ(bios_sim_reset(), 0); // the explicit way back
    EXPECT_EQ(bios_sim_state_error(), nullptr);
    // The whole flash must read as erased, 0xff in every byte, and not only have its right size
    // back.
    EXPECT_EQ(read_file(card_dir() + "/golden.bin"), std::string(LIB_BIOS_FLASH_SIZE, '\xFF'));
    EXPECT_EQ(run({"info"}).status, 0);
}

// Commands that only read an image file make no card where there is none.
TEST_F(CardStateTest, ACommandOnAnImageFileMakesNoCard) {
    const std::string none = test_path("no-card");
    const std::string image = make_image("file.img");
    setenv("BIOS_SIM_DIR", none.c_str(), 1);
    // Both results are kept and judged only after the variable points at the fixture's card again.
    const CliResult verify = run({"verify", image});
    const CliResult version = run({"version", image});
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_FALSE(fs::exists(none));
}

// The tool's `info` started on an empty state directory, killed right after
// the `n`-th file or directory appeared in it (a name created or moved in);
// false when it ended before.
bool killed_at_entry(const std::string &dir, int n) {
    // The watch is set up before the fork, so that no entry the tool makes can be missed. `dir`
    // must therefore exist already. IN_CLOEXEC keeps the descriptor out of the tool.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const pid_t pid = ::fork();
    // The child only silences its output and becomes the tool. If that fails it leaves through
    // _exit, which skips the exit handlers and buffered output inherited from the test program.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(tool_path().c_str(), "biosflash-sim", "info", nullptr);
        ::_exit(127);
    }
    // The buffer is read as inotify_event structures below, so it needs their alignment.
    alignas(inotify_event) char buf[4096];
    int seen = 0;
    bool ended = false;
    while (seen < n && !ended) {
        pollfd fds = {watch, POLLIN, 0};
        // The 50 ms limit lets the loop come round to notice a tool that ended without making
        // another entry; a wait without limit would then never return.
        if (::poll(&fds, 1, 50) > 0) {
            const ssize_t len = ::read(watch, buf, sizeof buf);
            // One read can bring several events, each a fixed header followed by `len` bytes of
            // name, so the step differs from event to event. With n = 3, a read of two events
            // leaves `seen` at 2 and the outer loop polls again.
            for (ssize_t at = 0; at < len && seen < n; ++seen)
                at += static_cast<ssize_t>(sizeof(inotify_event) +
                                           reinterpret_cast<inotify_event *>(buf + at)->len);
        }
        // Asked only while entries are still wanted. When this call reaps the child, `ended` keeps
        // the code below from signalling or waiting for a pid that is no longer its own.
        ended = seen < n && ::waitpid(pid, nullptr, WNOHANG) == pid;
    }
    // The child has not been reaped here, so the pid is still valid even if the tool has just
    // finished by itself; that case counts as killed too.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(watch);
    return !ended;
}

// A kill while a fresh card is being made leaves no card or a whole one:
// the next program finds a card it can use, at every point of the making.
TEST_F(CardStateTest, AKillWhileAFreshCardIsMadeLeavesNoHalfCard) {
    const std::string dir = test_path("new-card");
    setenv("BIOS_SIM_DIR", dir.c_str(), 1);
    int kills = 0;
    // Each round kills one entry later than the last. The loop normally ends when the tool
    // finishes before its n-th entry, which means every point has been tried; 50 only bounds it.
    for (int n = 1; n < 50; ++n) {
        SCOPED_TRACE("killed after entry " + std::to_string(n));
        // Every round needs an empty directory, or files from the last round would change what the
        // tool makes. It is created here because the watch cannot be set on a missing one.
        fs::remove_all(dir);
        fs::create_directory(dir);
        if (!killed_at_entry(dir, n))
            break;
        ++kills;
        // Run on whatever the kill left behind, with no cleaning in between.
        const CliResult next = run({"info"});
        EXPECT_EQ(next.status, 0) << next.err;
    }
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
    // Keeps the test from passing without having tested anything, as it would if the tool ended
    // before its first entry.
    EXPECT_GE(kills, 3);
}

TEST_F(CardStateTest, TwoCardsOnOneMachineKeepTheirOwnVersions) {
    const std::string other = test_path("other-card");
    const std::string old_image = make_image("old.img", {.version = "04.01", .date = "03/02/2015"});
    // The fixture's card is written first and read last. Had the write to the other card reached
    // it, the last check would show v04.01 instead of v05.02.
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

// The modes of the regular files in `dir`, by name.
std::map<std::string, mode_t> file_modes(const std::string &dir) {
    // lstat looks at the entry itself, so a symbolic link is left out rather than reported with
    // its target's mode. The mask 07777 keeps the set-id and sticky bits, so a stray one would
    // show.
    std::map<std::string, mode_t> modes;
    for (const auto &entry : fs::directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            modes[entry.path().filename()] = st.st_mode & 07777;
    }
    return modes;
}

TEST_F(CardStateTest, ACardMakesItsFilesWithTheirOwnModesWhateverTheUmask) {
    // The masks take away nothing, write permission for group and others, and everything for them.
    // A file merely created with 0644 would end up 0600 under the last, so the exact checks below
    // need modes that do not depend on the mask.
    for (const mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // The number is in decimal, so the directories are card-0, card-18 and card-63; what
        // matters is that each mask gets a card made from nothing.
        const std::string dir = test_path("card-" + std::to_string(mask));
        setenv("BIOS_SIM_DIR", dir.c_str(), 1);
        // The mask is inherited by child processes. It is put back right after the command so that
        // files the test makes later are not affected.
        const mode_t old = ::umask(mask);
        const CliResult protect = run({"protect", "primary"}); // writes the FPGA register
        ::umask(old);
        setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
        ASSERT_EQ(protect.status, 0) << protect.err;
        const auto modes = file_modes(dir);
        // `at` throws when a file is missing, so this also checks that each of these files was
        // made.
        for (const char *name : {"card.conf", "hw.state", "primary.bin", "golden.bin", "fpga.log"})
            EXPECT_EQ(modes.at(name), 0644u) << name;
        EXPECT_EQ(modes.at("devmem"), 0600u);
        // Covers the files not named above: whatever else the card makes must have one of the two
        // modes.
        for (const auto &[name, mode] : modes)
            EXPECT_TRUE(mode == 0600 || mode == 0644) << name << " " << std::oct << mode;
    }
}

// A link another user planted on the way to the state directory is never
// followed; a link of the user's own is.
TEST_F(CardStateTest, AStateDirectoryReachedThroughAnotherUsersLinkIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const std::string target = test_path("target");
    const std::string link = test_path("planted");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the target, leaving the
    // link with its rightful owner.
    ASSERT_EQ(::lchown(link.c_str(), 4321, 4321), 0);
    // The link is tried as the state directory itself and as a parent of it, since checking only
    // the last part of the path would miss the second.
    for (const std::string &dir : {link, link + "/card"}) {
        SCOPED_TRACE(dir);
        setenv("BIOS_SIM_DIR", dir.c_str(), 1);
        const CliResult info = run({"info"});
        setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.err, "biosflash-sim: simulated card " + dir + ": the state directory is "
                            "reached through " + link + ", a symbolic link of user 4321\n");
        // Nothing may have been created through the link before the refusal.
        EXPECT_TRUE(fs::is_empty(target));
    }
    // The same link now belongs to the user running the test, so its owner is the only thing that
    // changed, and the card must be made in the target behind it.
    ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
    setenv("BIOS_SIM_DIR", (link + "/card").c_str(), 1);
    const CliResult own = run({"info"});
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(fs::exists(target + "/card/hw.state"));
}

// The card's files are opened without following a link, and a FIFO among
// them is refused at once: a state file is refused with the reason, a
// record is not kept.
TEST_F(CardStateTest, StateFilesThatAreLinksOrFifosAreRefusedWithoutBlocking) {
    const std::string outside = test_path("outside");
    // Empty on purpose: anything written through a link to it shows up in the check after each
    // command.
    write_file(outside, "");
    struct Case {
        const char *name;
        bool fifo;
        std::string message; // empty: the card opens and the record is not kept
    };
    // card.conf and faults are read as state, so the command must fail with the reason. fpga.log
    // is a record, so the command must succeed without it.
    const Case cases[] = {
        {"card.conf", false, "card.conf cannot be read: it is a symbolic link"},
        {"card.conf", true, "card.conf cannot be read: it is not a regular file"},
        {"faults", false, "faults cannot be read: it is a symbolic link"},
        {"faults", true, "faults cannot be read: it is not a regular file"},
        {"fpga.log", false, ""},
        {"fpga.log", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.fifo ? " as a FIFO" : " as a link"));
        const std::string path = card_dir() + "/" + c.name;
        // Put back at the end of the round, so that each case replaces just one file of a whole
        // card.
        const std::string kept = read_file(path);
        // Neither mkfifo nor create_symlink replaces an existing name.
        fs::remove(path);
        if (c.fifo)
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        else
            fs::create_symlink(outside, path);
        // `protect` is used because it writes the FPGA register, not only reads the card. An
        // ordinary open of a FIFO waits for its other end, so a mistake here would show as a hang
        // rather than a failed check.
        const CliResult info = run({"protect", "primary"});
        if (c.message.empty()) {
            EXPECT_EQ(info.status, 0) << info.err;
        } else {
            EXPECT_EQ(info.status, 1);
            EXPECT_EQ(info.err,
                      "biosflash-sim: simulated card " + card_dir() + ": " + c.message + "\n");
        }
        EXPECT_EQ(read_file(outside), "");
        // The link or FIFO has to go first: writing the kept bytes through it would fill `outside`
        // or block.
        fs::remove(path);
        write_file(path, kept);
    }
}

// A card that does not fit on its filesystem is refused with the reason,
// by the tool (exit 1, its JSON document) and under a program using the
// library (a failure code), never ended by SIGBUS.
TEST_F(CardStateTest, ACardThatDoesNotFitOnItsFilesystemIsRefused) {
    const std::string small = test_path("small");
    const std::string dir = small + "/card";
    const std::string image = make_image("new.img");
    setenv("BIOS_SIM_DIR", dir.c_str(), 1);
    setenv("XDG_STATE_HOME", test_path("xdg").c_str(), 1);
    const auto tool = run_on_a_small_filesystem(
        small, {tool_path(), "--json", "write", "primary", image}, card_dir());
    // BIOS_TEST_BINARY_DIR must be set, since a std::string cannot be made from a null pointer.
    const std::string program =
        std::string(std::getenv("BIOS_TEST_BINARY_DIR")) + "/examples/card_info";
    const auto client = run_on_a_small_filesystem(small, {program}, card_dir());
    setenv("BIOS_SIM_DIR", card_dir().c_str(), 1);
    // Comes after the variable is put back, because skipping returns from the test at once.
    if (!tool || !client)
        GTEST_SKIP() << "no mount namespace can be made here";
    const std::string expected =
        "simulated card " + dir + ": primary.bin cannot be created: No space left on device\n";
    // A normal exit with status 1 is asked for, which a process ended by SIGBUS would not give.
    EXPECT_EQ(exit_status_of(tool->wstatus), 1) << tool->err;
    const auto doc = nlohmann::json::parse(tool->out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << tool->out;
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["code"], LIB_BIOS_E_OPEN);
    EXPECT_TRUE(has(tool->err, expected)) << tool->err;
    // The client reports its failed identification on stdout, while the reason with the file's
    // name must appear on stderr just as it does for the tool.
    EXPECT_EQ(exit_status_of(client->wstatus), 1) << client->err;
    EXPECT_TRUE(has(client->out, "primary flash: identification failed: 0x4071001c")) << client->out;
    EXPECT_TRUE(has(client->err, expected)) << client->err;
}

} // namespace
