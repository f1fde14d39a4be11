// biosflash-sim for recovery and planning, end to end on the simulated card:
// write --backup saves the flash first (and erases nothing when it cannot),
// restore programs one flash from the other once that is found a valid
// image, write --dry-run tells what a write would change and take and
// touches nothing, and every changing command reports the card time it took.
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <thread>

#include "cli_runner.h"

namespace {

using BiosflashRecovery = CliTest;

// The flash holds one valid image and the run programs another, so the backup can equal `old` only
// if it was read before the erase. As `old` is valid, no warning about the backup may appear.
TEST_F(BiosflashRecovery, WriteWithBackupSavesTheFlashBeforeProgrammingIt) {
    const std::string old = load(0, "04.01", 3);
    const std::string image = make_image("new.img");
    const std::string backup = test_path("backup.bin");

    const CliResult r = run({"write", "primary", image, "--backup", backup});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(backup), old);
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    // The save must be the very first line printed, ahead of any progress report. 8388608 bytes is
    // the whole flash: 128 blocks of 65536 bytes.
    EXPECT_EQ(lines.front(), "saved the primary flash into " + backup + " (8388608 bytes, read "
                             "back)");
    EXPECT_TRUE(has(r.out, "the primary flash is programmed, read back and valid")) << r.out;
    EXPECT_FALSE(has(r.out, "no valid BIOS image")) << r.out;
}

// Nothing is loaded here, so the flash is blank at the first run and its backup is 0xFF
// throughout. That earns a note, not a refusal: the write itself still succeeds with status 0.
TEST_F(BiosflashRecovery, ABackupOfAFlashWithoutAValidImageSaysThatWriteWillRefuseIt) {
    const std::string image = make_image("new.img");
    const std::string backup = test_path("backup.bin");
    const std::string json_backup = test_path("backup-json.bin");

    const CliResult r = run({"write", "primary", image, "--backup", backup});
    // The first run has left a valid image in the flash. Without this refill the second backup
    // would hold that image and backup_valid would be true.
    ASSERT_EQ(bios_sim_flash_fill(0, 0xFF), 0);
    const CliResult json = run({"write", "primary", image, "--backup", json_backup, "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(backup), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
    EXPECT_TRUE(has(r.out, "saved the primary flash into " + backup + " (8388608 bytes, read "
                           "back)\nthe backup holds no valid BIOS image (0x4071002b, the image "
                           "does not carry the magic string): write will refuse to program it "
                           "back\n"))
        << r.out;
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
    ASSERT_EQ(json.status, 0) << json.out;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("backup_valid"), false);
    EXPECT_EQ(doc.at("backup_validation").at("name"), "LIB_BIOS_E_MAGIC");
}

// Each case must name its path and its cause. All of them run against the same flash, which is
// compared once at the end, so an erase in one case would still show there.
TEST_F(BiosflashRecovery, ABackupThatCannotBeMadeStopsTheWriteBeforeAnythingIsErased) {
    const std::string old = load(0, "04.01", 3);
    const std::string image = make_image("new.img");
    const std::string taken = test_path("taken.bin");
    write_file(taken, "someone's file");
    struct Case {
        std::string backup;
        std::string told;
    } cases[] = {
        {test_path("no/such/dir/backup.bin"),
         "saving the primary flash into " + test_path("no/such/dir/backup.bin") +
             ": No such file or directory"},
        {taken, "saving the primary flash into " + taken +
                    " (a backup never replaces a file): File exists"},
        {test_path(""), "saving the primary flash into " + test_path("") + ": it is a directory"},
    };
    const uint32_t fpga = bios_sim_fpga_reg();
    for (const Case &c : cases) {
        const CliResult r = run({"write", "primary", image, "--backup", c.backup});
        EXPECT_EQ(r.status, 1) << c.backup;
        EXPECT_TRUE(has(r.err, c.told)) << r.err;
        EXPECT_FALSE(has(r.out, "programming")) << r.out;
    }
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), old) << "nothing erased";
    EXPECT_EQ(bios_sim_fpga_reg(), fpga);
    EXPECT_EQ(read_file(taken), "someone's file");
    char ipcx[4096] = {};
    bios_sim_record("ipcx.log", ipcx, sizeof ipcx);
    EXPECT_EQ(count_of(ipcx, "opcode=0x12bb"), 0u) << "no programming began";
}

// While it lives, changes one byte of `path` each time a program opens the
// file for the `nth` time, before the open returns: a file that no longer
// holds what was written into it. Works where fanotify's permission events
// may be used (as root); available() says whether they could.
class FileChangedOnOpen {
public:
    // Permission events need the FAN_CLASS_CONTENT class, and O_RDWR makes each event's descriptor
    // writable, which the pwrite in answer() depends on. FAN_EVENT_ON_CHILD on the directory
    // covers files created in it later, so `path` need not exist yet. The thread starts only when
    // both calls succeed.
    FileChangedOnOpen(const std::string &dir, const std::string &path, int nth)
        : path_(path), nth_(nth),
          fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_LARGEFILE)) {
        if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                       AT_FDCWD, dir.c_str()) != 0)
            return;
        thread_ = std::thread([this] { answer(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, about one 50 ms poll at
    // most once the events at hand are answered, and only then is the descriptor closed. Closing
    // it earlier would leave the thread polling a number that may already belong to another file.
    ~FileChangedOnOpen() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool available() const { return thread_.joinable(); }

private:
    // Runs on thread_. The kernel holds each opener until a response to its event is written, so
    // the byte is changed first and FAN_ALLOW sent afterwards: the opener then finds the altered
    // file.
    void answer() {
        int opens = 0;
        while (!stop_) {
            struct pollfd ready = {fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            alignas(fanotify_event_metadata) char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buf);
            // One read can return several events. If it fails, n is -1, FAN_EVENT_OK finds less
            // than one header left and the loop body is skipped.
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                // readlink adds no terminator; the zeroed buffer, with its last byte held back,
                // supplies it.
                char target[4096] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
                // The event carries a descriptor, not a name, hence the /proc link. ++opens comes
                // after the path test so that opens of other files are not counted. With nth_ 2,
                // the first open of path_ makes opens 1 and passes unchanged; the second makes it
                // 2 and is altered.
                if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && target == path_ &&
                    ++opens == nth_) {
                    char byte = 0;
                    if (::pread(event->fd, &byte, 1, 0) == 1) {
                        // Flipping a bit always gives a different value, e.g. 0x41 becomes 0x40,
                        // whereas a fixed byte could match what was there. The file's length stays
                        // the same.
                        byte = static_cast<char>(byte ^ 0x01);
                        [[maybe_unused]] const ssize_t w = ::pwrite(event->fd, &byte, 1, 0);
                    }
                }
                // Every event is answered, whether or not the file was altered; an open left
                // without a response would hang. The descriptor belongs to this process and is
                // closed once the answer is sent.
                const struct fanotify_response allow = {event->fd, FAN_ALLOW};
                [[maybe_unused]] const ssize_t w = ::write(fd_, &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    }

    // Compared with the target of a /proc link, so it must be the absolute path with no symbolic
    // links in it.
    std::string path_;
    int nth_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(BiosflashRecovery, ABackupThatDoesNotReadBackAsTheFlashGaveItStopsTheWrite) {
    const std::string old = load(0, "04.01", 3);
    const std::string image = make_image("new.img");
    // The watched directory must exist before the mark is placed, and one of its own keeps the
    // test's other files out of the events.
    const std::string dir = test_path("backups");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string backup = dir + "/backup.bin";
    // The backup's second open is the tool's read-back.
    const FileChangedOnOpen tamper(dir, backup, 2);
    if (!tamper.available())
        GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN: " << std::strerror(errno);

    const CliResult r = run({"write", "primary", image, "--backup", backup});

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "saving the primary flash into " + backup + ": it does not read back "
                           "as written"))
        << r.err;
    EXPECT_FALSE(has(r.out, "programming")) << r.out;
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), old) << "nothing erased";
    char ipcx[4096] = {};
    bios_sim_record("ipcx.log", ipcx, sizeof ipcx);
    EXPECT_EQ(count_of(ipcx, "opcode=0x12bb"), 0u) << "no programming began";
}

// The two flashes get different versions and seeds, so equal contents afterwards can only come
// from the copy.
TEST_F(BiosflashRecovery, RestoreProgramsThePrimaryFromTheGoldenFlash) {
    load(0, "06.00", 4);
    const std::string golden = load(1, "04.01", 5);

    const CliResult r = run({"restore", "primary", "--from", "golden"});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), golden);
    EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), golden);
    EXPECT_EQ(bios_sim_fpga_reg() & (kFpgaWpPrimary | kFpgaWpGolden),
              kFpgaWpPrimary | kFpgaWpGolden);
    // Through the progress path: the reports and the same lines as a write.
    EXPECT_TRUE(has(r.out, "programming the primary flash with the contents of the golden "
                           "flash; do not interrupt or power off the card\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "primary: 100 % (done, 128 blocks)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "the primary flash is programmed, read back and valid: BIOS "
                           "v04.01(08/14/2015)\n"))
        << r.out;
    // The golden flash was only read: its write protection never lifted.
    const std::vector<uint32_t> writes = recorded_fpga_writes();
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(writes.empty());
    for (uint32_t value : writes)
        EXPECT_EQ(value & kFpgaWpGolden, kFpgaWpGolden) << std::hex << value;
}

TEST_F(BiosflashRecovery, RestoreFromAGoldenFlashThatIsNoImageLeavesThePrimaryAlone) {
    const std::string primary = load(0, "06.00", 4);
    std::string broken = load(1, "04.01", 5);
    // One flipped bit leaves the image recognisable but breaks its MD5 digest, so the refusal must
    // come from the checksum and not from a missing image.
    broken[0x1000] = static_cast<char>(broken[0x1000] ^ 0x10);
    ASSERT_EQ(bios_sim_flash_load(1, 0, broken.data(), LIB_BIOS_FLASH_SIZE), 0);
    const uint32_t fpga = bios_sim_fpga_reg();

    const CliResult r = run({"restore", "primary", "--from", "golden"});
    const CliResult json = run({"restore", "primary", "--from", "golden", "--json"});

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "validating the golden flash as an image (the primary flash is left "
                           "as it is) failed: 0x40710020 (the image checksum does not match its "
                           "MD5 digest)"))
        << r.err;
    EXPECT_EQ(json.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("error").at("name"), "LIB_BIOS_E_CHECKSUM");
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), primary);
    EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), broken);
    EXPECT_EQ(bios_sim_fpga_reg(), fpga);

    // Naming the same flash twice is a usage error, refused with status 2 rather than the 1 of a
    // failed operation.
    const CliResult itself = run({"restore", "golden", "--from", "golden"});
    EXPECT_EQ(itself.status, 2);
    EXPECT_TRUE(has(itself.err, "the golden flash cannot be restored from itself")) << itself.err;
}

TEST_F(BiosflashRecovery, DryRunTellsTheBlocksThatDifferAndTheTimeAndTouchesNothing) {
    const std::string image = make_image("bios.img");
    std::string contents = read_file(image);
    // The indices count from 0 while the tool reports from 1: 0 becomes 1, 4 to 6 become 5-7 and
    // 127 becomes 128. One changed byte is enough for a whole block to count as differing. The
    // text joins neighbours into a range; the JSON lists each number.
    for (uint32_t block : {0u, 4u, 5u, 6u, 127u})
        contents[block * kFlashBlock + 17] =
            static_cast<char>(contents[block * kFlashBlock + 17] ^ 1);
    ASSERT_EQ(bios_sim_flash_load(0, 0, contents.data(), LIB_BIOS_FLASH_SIZE), 0);
    const uint32_t fpga = bios_sim_fpga_reg();

    const CliResult r = run({"write", "primary", image, "--dry-run"});
    const CliResult json = run({"write", "primary", image, "--dry-run", "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "dry run: " + image + " is a valid image; nothing on the card is changed");
    EXPECT_EQ(lines[1], "the primary flash differs from it in 5 blocks of 128: 1, 5-7, 128");
    EXPECT_TRUE(has(lines[2], "the write programs 5 blocks, reads the whole flash back, "
                              "validates it and refreshes the versions: "))
        << lines[2];
    EXPECT_TRUE(has(lines[2], " at worst, of card time on the SIM25Q64A (a5 20 17)")) << lines[2];
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("differing_blocks"), nlohmann::json({1, 5, 6, 7, 128}));
    EXPECT_EQ(doc.at("estimate").at("part"), "SIM25Q64A");
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), contents);
    EXPECT_EQ(bios_sim_fpga_reg(), fpga);
    for (uint32_t value : recorded_fpga_writes())
        EXPECT_EQ(value & kFpgaWpPrimary, kFpgaWpPrimary) << std::hex << value;
    // The one write to the chip is the block protection every open sets.
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);

}

TEST_F(BiosflashRecovery, EveryChangingCommandReportsTheCardTimeItTook) {
    const std::string image = make_image("bios.img");
    load(1, "04.01", 5);
    // The order matters: the first command puts a valid image into the primary flash, and the last
    // one needs it there as the source for the golden flash erased just before.
    const std::vector<std::vector<std::string>> commands = {
        {"write", "primary", image},       {"erase", "golden", "--sector", "3"},
        {"poke", "golden", "0x100", "7"},  {"unprotect", "golden"},
        {"protect", "golden"},             {"erase", "golden"},
        {"restore", "golden", "--from", "primary"},
    };
    // Every other command runs under --json, so that each form is seen
    // without programming the flashes twice as often.
    for (size_t i = 0; i < commands.size(); ++i) {
        // With --yes first, args[1] is the command's name, which the failure messages print.
        std::vector<std::string> args = {"--yes"};
        args.insert(args.end(), commands[i].begin(), commands[i].end());
        const bool json = i % 2 == 1;
        if (json)
            args.push_back("--json");
        // Both clocks belong to the simulator and run on from command to command, so one command's
        // share is the difference between two readings with only run() in between.
        const uint64_t before = bios_sim_clock_ns();
        const uint64_t asleep_before = bios_sim_asleep_ns();
        const CliResult r = run(args);
        const double took = static_cast<double>(bios_sim_clock_ns() - before) / 1e9;
        const double asleep = static_cast<double>(bios_sim_asleep_ns() - asleep_before) / 1e9;
        ASSERT_EQ(r.status, 0) << args[1] << "\n" << r.err;
        if (json) {
            const nlohmann::json doc = nlohmann::json::parse(r.out);
            EXPECT_DOUBLE_EQ(doc.at("card_time_s").get<double>(), took) << args[1];
            EXPECT_DOUBLE_EQ(doc.at("asleep_s").get<double>(), asleep) << args[1];
            continue;
        }
        const std::vector<std::string> lines = split_lines(r.out);
        ASSERT_FALSE(lines.empty()) << args[1];
        // Every one of them waits for the chip, asleep for most of it.
        EXPECT_GT(asleep, 0) << args[1];
        char want[80];
        std::snprintf(want, sizeof want, "card time %.3f s, %.3f s of it asleep", took, asleep);
        EXPECT_EQ(lines.back(), want) << args[1];
    }
}

} // namespace
