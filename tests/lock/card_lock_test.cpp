// The card lock: while another program holds the card, every exported
// operation that would reach it returns LIB_BIOS_E_BUSY without touching
// the FPGA register, the controller or a flash; once the card is free the
// same operation goes through, and leaves the card free again. The lock
// file is opened safely: never through a link, never blocking on a FIFO,
// only in a directory and as a file nobody but their owner can change.
// Waiters are served in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bios_image.h"
#include "child_process.h"
#include "sim_card.h"

namespace {

// Sets another holder of the card lock, or something planted in the lock file's place, against the
// exported operations and checks the returned code, the printed lines and the state of the
// simulated card. The fixture loads the golden flash and starts the register trace; card_seen()
// then takes a snapshot before the calls and another after them, and the two must be equal when an
// operation was refused. Tests that want a refusal at once set the wait bound to 0, which TearDown
// raises again. Tests about waiting start a second thread or a forked program and release the card
// in a fixed order.
constexpr uint32_t kGolden = 1;
constexpr lib_bios_ipc_addr_t kRequester = {0x01020304, 1016};

// Each row carries its own arguments, so a loop can run every operation with nothing but an image
// path; rows that need no image ignore it. Results of another type are cast to uint32_t so that
// one comparison serves all rows.
struct Operation {
    const char *name;
    std::function<uint32_t(const std::string &image)> call;
};

// Every exported operation that reaches the card, called on the golden flash.
std::vector<Operation> card_operations() {
    // These are static because the lambdas run after this function has returned. Static storage
    // needs no capture and outlives the returned vector.
    static lib_bios_progress_t progress{0, 100, 0};
    // The driver calls get a zeroed state that no platform operation has filled in. The list is
    // run only while another program holds the card, where each call is expected to come back
    // busy.
    static lib_bios_state_t no_context{};
    static uint8_t buf[64];
    static uint32_t words[3];
    static char text[LIB_BIOS_VERSION_LEN];
    return {
        {"lib_bios_get_flash_id", [](auto &) { return lib_bios_get_flash_id(kGolden, words); }},
        {"lib_bios_read_flash",
         [](auto &image) { return lib_bios_read_flash(kGolden, 0, (image + ".out").c_str()); }},
        {"lib_bios_write_flash",
         [](auto &image) { return lib_bios_write_flash(kGolden, 0, image.c_str()); }},
        {"lib_bios_read_flash_offset",
         [](auto &) { return lib_bios_read_flash_offset(kGolden, 0, buf, sizeof buf); }},
        {"lib_bios_write_flash_pr",
         [](auto &image) {
             return lib_bios_write_flash_pr(kGolden, image.c_str(), 9, kRequester, 1, 1,
                                            &progress);
         }},
        {"lib_bios_erase_flash", [](auto &) { return lib_bios_erase_flash(kGolden); }},
        {"lib_bios_verify_flash", [](auto &) { return lib_bios_verify_flash(kGolden); }},
        {"lib_bios_protect_flash", [](auto &) { return lib_bios_protect_flash(kGolden); }},
        {"lib_bios_unprotect_flash", [](auto &) { return lib_bios_unprotect_flash(kGolden); }},
        {"lib_bios_check_protection",
         [](auto &) { return lib_bios_check_protection(kGolden, words); }},
        {"lib_bios_get_version_flash",
         [](auto &) { return lib_bios_get_version_flash(kGolden, text); }},
        {"lib_bios_checksum", [](auto &) { return lib_bios_checksum(kGolden); }},
        {"lib_bios_erase_flash_sector",
         [](auto &) { return lib_bios_erase_flash_sector(kGolden, 3); }},
        {"lib_bios_write_flash_value",
         [](auto &) { return lib_bios_write_flash_value(kGolden, 0x100, 0x12345678); }},
        {"lib_bios_compare_region",
         [](auto &image) { return lib_bios_compare_region(kGolden, 0, 0xFFFF, image.c_str()); }},
        {"program_bios_flash",
         [](auto &image) {
             // Here the path stands in the middle and the flash number last, unlike in the
             // lib_bios_ calls, so arguments cannot be carried over from a neighbouring row.
             return program_bios_flash(9, kRequester, 1, image.c_str(), 1, &progress, kGolden);
         }},
        {"get_bios_flash_version", [](auto &) { return get_bios_flash_version(text, kGolden); }},
        {"bios_verify_checksum", [](auto &) { return bios_verify_checksum(kGolden); }},
        {"bios_check_flash_image",
         [](auto &) { return static_cast<uint32_t>(bios_check_flash_image(kGolden)); }},
        {"bios_check_protection",
         [](auto &) { return static_cast<uint32_t>(bios_check_protection(kGolden, words)); }},
        {"lib_bios_pfm_read_flash_id",
         [](auto &) { return lib_bios_pfm_read_flash_id(kGolden, kSimCardId, words); }},
        {"lib_bios_pfm_verify_flash",
         [](auto &) { return lib_bios_pfm_verify_flash(kGolden, kSimCardId); }},
        {"lib_bios_pfm_verify_checksum_flash",
         [](auto &) { return lib_bios_pfm_verify_checksum_flash(kGolden, kSimCardId); }},
        {"lib_bios_pfm_get_version_flash",
         [](auto &) { return lib_bios_pfm_get_version_flash(kGolden, kSimCardId, text); }},
        {"lib_bios_pfm_read_flash",
         [](auto &image) {
             // The rows that read into a file all write to the image path plus ".out", so one
             // prefix search after the loop shows whether a refused read left a file behind.
             return lib_bios_pfm_read_flash(kGolden, kSimCardId, 0, (image + ".out").c_str());
         }},
        {"lib_bios_pfm_read_flash_off",
         [](auto &) {
             return lib_bios_pfm_read_flash_off(kGolden, kSimCardId, 0, buf, sizeof buf);
         }},
        {"lib_bios_pfm_compare_region",
         [](auto &image) {
             return lib_bios_pfm_compare_region(kGolden, kSimCardId, 0, 0xFFFF, image.c_str());
         }},
        {"lib_bios_pfm_write_flash",
         [](auto &image) { return lib_bios_pfm_write_flash(kGolden, kSimCardId, 0, image.c_str()); }},
        {"lib_bios_pfm_write_flash_pr",
         [](auto &image) {
             return lib_bios_pfm_write_flash_pr(kGolden, kSimCardId, image.c_str(), 9, kRequester,
                                                1, 1, &progress);
         }},
        {"lib_bios_pfm_erase_flash",
         [](auto &) { return lib_bios_pfm_erase_flash(kGolden, kSimCardId); }},
        {"lib_bios_pfm_erase_flash_sector",
         [](auto &) { return lib_bios_pfm_erase_flash_sector(kGolden, kSimCardId, 3); }},
        {"lib_bios_pfm_write_flash_value",
         [](auto &) { return lib_bios_pfm_write_flash_value(kGolden, kSimCardId, 0x100, 7); }},
        {"lib_bios_pfm_protect_flash",
         [](auto &) { return lib_bios_pfm_protect_flash(kGolden, kSimCardId); }},
        {"lib_bios_pfm_unprotect_flash",
         [](auto &) { return lib_bios_pfm_unprotect_flash(kGolden, kSimCardId); }},
        {"lib_bios_pfm_check_protection",
         [](auto &) { return lib_bios_pfm_check_protection(kGolden, kSimCardId, words); }},
        {"lib_bios_spi_data_read",
         [](auto &) { return lib_bios_spi_data_read(&no_context, 0, buf, sizeof buf); }},
        {"lib_bios_spi_id_read", [](auto &) { return lib_bios_spi_id_read(&no_context, words); }},
        {"lib_bios_spi_init_reset_flash",
         [](auto &) { return lib_bios_spi_init_reset_flash(&no_context); }},
        {"lib_bios_spi_protect_flash",
         [](auto &) { return lib_bios_spi_protect_flash(&no_context, 7); }},
        {"lib_bios_spi_unprotect_flash",
         [](auto &) { return lib_bios_spi_unprotect_flash(&no_context); }},
        {"lib_bios_spi_check_protection",
         [](auto &) { return lib_bios_spi_check_protection(&no_context, buf); }},
        {"lib_bios_spi_read_flash",
         [](auto &image) {
             return lib_bios_spi_read_flash(&no_context, 0, (image + ".out").c_str(), 64);
         }},
        {"lib_bios_spi_verify_flash",
         [](auto &) { return lib_bios_spi_verify_flash(&no_context, buf, 0, sizeof buf); }},
        {"lib_bios_spi_erase_flash", [](auto &) { return lib_bios_spi_erase_flash(&no_context); }},
        {"lib_bios_spi_flash_erase_sector",
         [](auto &) { return lib_bios_spi_flash_erase_sector(&no_context, 0x30000); }},
        {"lib_bios_spi_write_flash",
         [](auto &image) {
             return lib_bios_spi_write_flash(&no_context, 0, image.c_str(), 64);
         }},
        {"lib_bios_spi_write_flash_pr",
         [](auto &image) {
             return lib_bios_spi_write_flash_pr(&no_context, image.c_str(), 64, 9, kRequester, 1,
                                                1, &progress);
         }},
    };
}

// What an operation could have changed on the card.
struct CardSeen {
    uint32_t fpga;
    // The number of writes shows a write that put the same value back, which comparing the
    // register's value alone would miss.
    size_t fpga_writes;
    // Comes from the register trace, so it means something only between bios_sim_reg_trace_start
    // and bios_sim_reg_trace_stop.
    size_t reg_accesses;
    uint8_t status[2];
    std::vector<uint8_t> flash[2];
    // The defaulted comparison covers every member, the full contents of both flashes included,
    // and takes in a member added later without further work.
    bool operator==(const CardSeen &) const = default;
};

// The values stand in the order of CardSeen's members and must be kept so. A null buffer of length
// 0 asks the two logs for their counts only.
CardSeen card_seen() {
    return {bios_sim_fpga_reg(),
            bios_sim_fpga_writes(nullptr, 0),
            bios_sim_reg_trace(nullptr, 0),
            {bios_sim_chip_status(0), bios_sim_chip_status(1)},
            {flash_contents(0), flash_contents(1)}};
}

class CardLockTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        image_ = test_path("new.img");
        // The new image is built from pattern 3 and the flash is loaded with pattern 1, so that a
        // write getting past the lock would alter the flash contents.
        bios_image::save_file(bios_image::build(bios_image::pattern_payload(3)), image_);
        ASSERT_EQ(bios_sim_flash_load(1, 0, golden_.data(), LIB_BIOS_FLASH_SIZE), 0);
        // Started last, so that loading the flash is not part of the trace that card_seen()
        // counts.
        bios_sim_reg_trace_start(1 << 16);
    }
    void TearDown() override {
        bios_sim_reg_trace_stop();
        // The bound outlives a test, so a 0 left behind would make later tests in this process
        // give up at once where they mean to wait.
        lib_bios_set_lock_wait_ms(10000);
        SimCardTest::TearDown();
    }

    std::string image_;
    // Built with the fixture object, before SetUp runs. It must hold at least LIB_BIOS_FLASH_SIZE
    // bytes, since that many are loaded from it.
    bios_image::Bytes golden_ = bios_image::build(bios_image::pattern_payload(1));
};

TEST_F(CardLockTest, EveryCardOperationIsBusyWhileAnotherProgramHoldsTheCard) {
    // With a bound of 0 each row returns at once; otherwise every operation in the list would wait
    // out the full bound in turn.
    lib_bios_set_lock_wait_ms(0);
    const OtherProgramHolds other;
    // One snapshot serves the whole loop: a change made by any row fails the comparison at the
    // end, though that failure does not say which row made it.
    const CardSeen before = card_seen();
    for (const Operation &op : card_operations()) {
        SCOPED_TRACE(op.name);
        const auto call = captured([&] { return op.call(image_); });
        EXPECT_EQ(call.result, LIB_BIOS_E_BUSY);
        // The operation's steps before the card (its entry lines, an image
        // check) come first; the busy line comes once, named by the card
        // operation that asked for the card.
        const std::string busy = "ERROR: card busy; another program holds " + card_lock_path();
        // Exactly one line is expected: an exported operation that goes through a platform
        // operation must pass the refusal on without printing it again.
        EXPECT_EQ(count_of(call.out, busy), 1u) << call.out;
        // The function name in the log prefix has to be a platform or driver operation, as in
        // ":lib_bios_pfm_erase_flash:123: ERROR: card busy". The lock path is used here as part of
        // a pattern; its exact text is what the count above checks.
        EXPECT_TRUE(std::regex_search(call.out, std::regex(":lib_bios_(pfm|spi)_[a-z_]+:[0-9]+: " +
                                                           busy)))
            << call.out;
    }
    EXPECT_TRUE(card_seen() == before);
    EXPECT_FALSE(files_with_prefix(card_dir(), "new.img.out").size() > 0);
}

TEST_F(CardLockTest, OnceTheCardIsFreeTheOperationRunsAndLeavesItFree) {
    lib_bios_set_lock_wait_ms(0);
    {
        // The inner block ends the other program's hold, so the second erase differs from this one
        // only in finding the card free.
        const OtherProgramHolds other;
        EXPECT_EQ(quietly([] { return lib_bios_erase_flash(kGolden); }), LIB_BIOS_E_BUSY);
    }
    EXPECT_EQ(quietly([] { return lib_bios_erase_flash(kGolden); }), LIB_BIOS_OK);
    EXPECT_EQ(flash_contents(1), std::vector<uint8_t>(LIB_BIOS_FLASH_SIZE, 0xFF));
    EXPECT_TRUE(card_free());
}

// Descriptors of this process open on the card's lock file.
size_t lock_file_opens() {
    // The links in /proc/self/fd show resolved paths, so the lock path is resolved before
    // comparing. canonical() throws for a path that does not exist, so the lock file must be there
    // by now.
    const std::string lock = std::filesystem::canonical(card_lock_path()).string();
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between being listed and being read, by another thread for
        // instance. With an error code that gives an empty path, which does not match, instead of
        // an exception.
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == lock)
            ++n;
    }
    return n;
}

// A caller that finds the card held waits within its bound and gets the
// card as soon as the other program lets it go.
TEST_F(CardLockTest, AWaiterGetsTheCardWhenAnotherProgramReleasesIt) {
    // Held through a pointer so that the test can release the card in mid-function with reset().
    auto other = std::make_unique<OtherProgramHolds>();
    // Taken before the waiter starts, so descriptors this process already has open on the lock
    // file are not mistaken for the waiter's.
    const size_t held_opens = lock_file_opens();
    // The async policy is needed: a deferred call would start only at waiter.get(), and the loop
    // below would spin forever.
    auto waiter = std::async(std::launch::async, [] {
        return quietly([] { return lib_bios_pfm_erase_flash_sector(kGolden, kSimCardId, 3); });
    });
    // The waiter has opened the lock file and tries it while the other holds it.
    while (lock_file_opens() == held_opens)
        std::this_thread::yield();
    EXPECT_EQ(bios_sim_fpga_writes(nullptr, 0), 0u);
    // The release has to come before waiter.get(); the other way round the waiter would sit out
    // its bound and return busy.
    other.reset();
    EXPECT_EQ(waiter.get(), LIB_BIOS_OK);
    // Sector numbers count from 1, so sector 3 is the block that starts at 2 * kFlashBlock.
    EXPECT_EQ(flash_contents(1, 2 * kFlashBlock, kFlashBlock),
              std::vector<uint8_t>(kFlashBlock, 0xFF));
    EXPECT_TRUE(card_free());
}

// A thread whose operation found the lock file held and got busy leaves
// nothing held: the next thread's operation gets the card at once.
TEST_F(CardLockTest, AThreadThatGotBusyLeavesTheCardUsableForTheNext) {
    lib_bios_set_lock_wait_ms(0);
    auto other = std::make_unique<OtherProgramHolds>();
    // The call runs on a thread of its own, and get() waits for its result before the other
    // program is released, so the busy answer is certain to come from a held card.
    const auto busy = std::async(std::launch::async, [] {
                          return captured([] { return lib_bios_erase_flash_sector(kGolden, 3); });
                      }).get();
    EXPECT_EQ(busy.result, LIB_BIOS_E_BUSY);
    EXPECT_EQ(count_of(busy.out, "another program holds"), 1u) << busy.out;
    other.reset();
    // The bound is still 0, so anything the first thread had left held would show here as busy at
    // once and not be hidden by waiting.
    const auto next = std::async(std::launch::async, [] {
                          return captured([] { return lib_bios_erase_flash_sector(kGolden, 3); });
                      }).get();
    EXPECT_EQ(next.result, LIB_BIOS_OK) << next.out;
    EXPECT_EQ(next.out.find("card busy"), std::string::npos) << next.out;
    EXPECT_TRUE(card_free());
}

TEST_F(CardLockTest, ProgrammingRunsWithTheCardHeldFromStartToEnd) {
    // A progress report goes out during the run: the card is held then.
    std::vector<bool> free_at_report;
    // The listener is a plain function pointer and its lambda can capture nothing, so the vector
    // reaches it through the context pointer.
    bios_sim_ipcx_listen(
        [](const bios_sim_ipcx_msg_t *, void *ctx) {
            static_cast<std::vector<bool> *>(ctx)->push_back(card_free());
        },
        &free_at_report);
    lib_bios_progress_t progress{0, 100, 0};
    const uint32_t result = quietly([&] {
        return lib_bios_write_flash_pr(kGolden, image_.c_str(), 9, kRequester, 1, 1, &progress);
    });
    // Detached before the vector goes out of scope, since the listener would otherwise keep a
    // pointer to a dead local.
    bios_sim_ipcx_listen(nullptr, nullptr);

    EXPECT_EQ(result, LIB_BIOS_OK);
    // Without a single report the comparison below would match two empty vectors and prove
    // nothing.
    ASSERT_FALSE(free_at_report.empty());
    EXPECT_EQ(free_at_report, std::vector<bool>(free_at_report.size(), false));
    EXPECT_TRUE(card_free());
}

TEST_F(CardLockTest, OperationsWithoutTheCardDoNotWaitForIt) {
    // With no time to wait, any of these calls that asked for the card would return busy and fail
    // its check.
    lib_bios_set_lock_wait_ms(0);
    const OtherProgramHolds other;
    char ver[LIB_BIOS_VERSION_LEN] = {};
    EXPECT_EQ(quietly([&] { return lib_bios_verify_file(image_.c_str()); }), LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return lib_bios_get_version_img(image_.c_str(), ver); }),
              LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, image_.c_str()); }),
              LIB_BIOS_OK);
}

TEST_F(CardLockTest, TheLockFileIsMade0600InADirectoryOnlyItsOwnerWrites) {
    const std::string fresh = test_path("fresh-card");
    // The directory does not exist yet, so the modes checked below are those given at creation and
    // not left over from the fixture.
    setenv("BIOS_SIM_DIR", fresh.c_str(), 1);
    // An empty mask lets the requested modes through unchanged. Under the common mask 022 a
    // directory asked for with 0777 would also end up as 0755, and the test could not tell the
    // difference.
    const mode_t old_mask = ::umask(0);
    // Both results are kept and checked only after the mask is back, because a failed ASSERT here
    // would leave the test with the mask still at 0.
    const uint32_t reset = bios_sim_reset();
    const uint32_t result = quietly([] { return lib_bios_protect_flash(kGolden); });
    ::umask(old_mask);
    ASSERT_EQ(reset, 0u);
    EXPECT_EQ(result, LIB_BIOS_OK);
    struct stat dir {};
    struct stat file {};
    // lstat does not follow links, so a symbolic link in either place would fail the type checks
    // below.
    ASSERT_EQ(::lstat(fresh.c_str(), &dir), 0);
    ASSERT_EQ(::lstat(card_lock_path().c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, ::geteuid());
}

// What another user could have put in the card lock's place. Each is refused
// with a message saying what is wrong, nothing is followed, opened or waited
// on, and the card stays as it was. The rows that give a file to another
// user need root and are left out without it.
struct Plant {
    const char *what;
    std::function<void(const std::string &dir, const std::string &lock)> plant;
    // Builds the whole expected line from the paths, which are known only when the test runs.
    std::function<std::string(const std::string &dir, const std::string &lock)> message;
    bool needs_root = false;
};

TEST_F(CardLockTest, AnythingButTheOwnersOwnLockFileIsRefused) {
    // One link target exists and the other does not. Afterwards the first must still hold its text
    // and the second must still be absent, which shows that nothing was written or created through
    // a link.
    const std::string target = test_path("target");
    const std::string absent = test_path("absent");
    write_file(target, "keep me");
    // Makes a message function from the closing words alone. The pointer is captured by value and
    // refers to a string literal, so it stays valid after this call.
    auto as_lock = [](const char *what) {
        return [what](const std::string &, const std::string &lock) {
            return "ERROR: card lock file " + lock + " " + what;
        };
    };
    auto as_dir = [](const char *what) {
        return [what](const std::string &dir, const std::string &) {
            return "ERROR: card lock directory " + dir + " " + what;
        };
    };
    const Plant plants[] = {
        {"link to a file",
         [&](auto &, auto &lock) { ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0); },
         as_lock("is a symbolic link")},
        {"link to nothing",
         [&](auto &, auto &lock) { ASSERT_EQ(::symlink(absent.c_str(), lock.c_str()), 0); },
         as_lock("is a symbolic link")},
        {"FIFO", [](auto &, auto &lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         as_lock("is not a regular file")},
        {"directory", [](auto &, auto &lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); },
         as_lock("is a directory")},
        {"file others may open",
         [](auto &, auto &lock) {
             write_file(lock, "");
             // The mode is set explicitly because that of a newly written file depends on the
             // process's umask, and the expected message quotes it.
             ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
         },
         as_lock("has mode 0644; only its owner may open it")},
        {"file of another user",
         [](auto &, auto &lock) {
             write_file(lock, "");
             // Mode 0600 is what the lock file should have, which leaves the owner as the only
             // thing to refuse.
             ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
             ASSERT_EQ(::chown(lock.c_str(), 4321, 4321), 0);
         },
         as_lock("belongs to user 4321, not to 0"), true},
        {"directory its group may write",
         [](auto &dir, auto &) { ASSERT_EQ(::chmod(dir.c_str(), 0775), 0); },
         as_dir("has mode 0775; only its owner may write it")},
        {"directory everybody may write",
         [](auto &dir, auto &) { ASSERT_EQ(::chmod(dir.c_str(), 01777), 0); },
         as_dir("has mode 1777; only its owner may write it")},
        {"directory of another user",
         [](auto &dir, auto &) { ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0); },
         as_dir("belongs to user 4321, not to 0"), true},
    };
    const std::string dir = card_dir();
    const std::string lock = card_lock_path();
    for (const Plant &p : plants) {
        if (p.needs_root && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(p.what);
        // Takes away the previous row's plant. For a symbolic link this removes the link and not
        // its target, and a planted directory is empty and so can be removed too.
        std::filesystem::remove(lock);
        // An ASSERT that fails inside a row's function leaves only that function, so the checks
        // below still run for the row.
        p.plant(dir, lock);
        // Taken after planting and just before the call, so only what the erase does can make a
        // difference.
        const CardSeen before = card_seen();
        const auto call = captured([] { return lib_bios_erase_flash(kGolden); });
        // Owner and mode are put back before anything is checked, so a row that spoiled the
        // directory cannot affect the next row or the closing erase.
        ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        EXPECT_EQ(call.result, LIB_BIOS_E_OPEN);
        // The erase's entry line comes first; the lock's refusal is its last line.
        EXPECT_EQ(log_messages(call.out),
                  (std::vector<std::string>{"Enter which = 1", p.message(dir, lock)}));
        EXPECT_TRUE(card_seen() == before);
        EXPECT_EQ(read_file(target), "keep me");
        EXPECT_FALSE(std::filesystem::exists(absent));
    }
    // With the last plant gone and the directory restored, the same erase has to succeed, so the
    // refusals left nothing behind that blocks the card.
    std::filesystem::remove(lock);
    EXPECT_EQ(quietly([] { return lib_bios_erase_flash(kGolden); }), LIB_BIOS_OK);
}

TEST_F(CardLockTest, AWaiterThatGivesUpAtTheBoundLeavesTheCardAsItWas) {
    // A short bound above 0 makes the operation wait and then give up, where the tests with 0 do
    // not wait at all.
    lib_bios_set_lock_wait_ms(20);
    const CardSeen before = card_seen();
    // Declared outside the block so that the result can be checked after the other program has let
    // go.
    uint32_t busy = 0;
    {
        const OtherProgramHolds other;
        busy = quietly([] { return lib_bios_erase_flash(kGolden); });
    }
    EXPECT_EQ(busy, LIB_BIOS_E_BUSY);
    EXPECT_TRUE(card_seen() == before);
    EXPECT_TRUE(card_free());
    EXPECT_EQ(quietly([] { return lib_bios_erase_flash(kGolden); }), LIB_BIOS_OK);
}

// A lock that fails for another reason than a card held elsewhere is
// reported as what it is, not as busy: here the wait for the card cannot
// start, the process being allowed no further thread.
TEST_F(CardLockTest, ALockThatFailsOtherwiseIsNotReportedAsBusy) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may start threads beyond any limit";
    // Runs in a child because an unprivileged process cannot raise a hard limit again, and the
    // lowered one would hamper every later test here.
    expect_in_child([] {
        // Taken before the limit is set, since the limit would also keep this user's process from
        // starting another one.
        const OtherProgramHolds other;
        // Both the soft and the hard limit are 0. The limit is applied when a process or thread is
        // created, so the child itself carries on.
        const rlimit no_more_threads{0, 0};
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &no_more_threads), 0);
        const auto call = captured([] { return lib_bios_erase_flash(kGolden); });
        EXPECT_EQ(call.result, LIB_BIOS_E_OPEN);
        // EAGAIN is the error thread creation gives at this limit, so finding it in the message
        // shows that the true cause was passed on.
        EXPECT_TRUE(has_message(call.out, "ERROR: card lock file " + card_lock_path() +
                                              " cannot be locked; errno:" + std::to_string(EAGAIN)))
            << call.out;
        EXPECT_FALSE(has_message(call.out, "ERROR: card busy; another program holds " +
                                               card_lock_path()))
            << call.out;
    });
}

// Another program that runs an operation on the card again as soon as the
// last one ended, until it is told to stop, and counts those it ran.
class BackToBack {
public:
    // The mapping is made before the fork and is shared, so both processes see the same flag and
    // counter. Anonymous pages start zero-filled, which reads as stop false and done 0.
    explicit BackToBack(uint32_t (*op)())
        : shared_(static_cast<Shared *>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        // Text still buffered at the fork would be copied into the child, which could then write
        // it out a second time.
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        // The child's log lines go to /dev/null, so they do not mix with output that the test
        // captures or prints.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        // The flag is read only between operations, so one already begun runs to its end and is
        // counted.
        while (!shared_->stop.load()) {
            op();
            shared_->done.fetch_add(1);
        }
        // The child must not return into the test body, and _exit also skips the exit handlers and
        // buffers it inherited.
        _exit(0);
    }
    ~BackToBack() {
        // The order matters: the child is told to stop, then waited for, and only then is the
        // memory unmapped. The wait can last as long as the operation in progress.
        shared_->stop.store(true);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::munmap(shared_, sizeof(Shared));
    }
    // A copy would wait for the same child and unmap the same memory a second time.
    BackToBack(const BackToBack &) = delete;
    BackToBack &operator=(const BackToBack &) = delete;

    // Counts finished operations; the one in progress is added only when it ends.
    unsigned done() const { return shared_->done.load(); }
    void wait_for_first() const {
        while (done() == 0)
            ::usleep(1000);
    }

private:
    struct Shared {
        // Atomic because two processes use these at the same time: the parent sets stop and reads
        // done, the child does the reverse.
        std::atomic<bool> stop{false};
        std::atomic<unsigned> done{0};
    };
    Shared *shared_;
    pid_t pid_ = -1;
};

// A plain function, because BackToBack takes a function pointer; both programs run this same
// operation.
uint32_t verify_golden() { return lib_bios_verify_flash(kGolden); }

// The card is handed on when an operation ends: this program has it after
// at most the one operation the other was running, and while both ask
// again at once they take turns.
TEST_F(CardLockTest, AWaiterHasTheCardWithinOneOperationOfAProgramThatRunsThemBackToBack) {
    constexpr unsigned kOperations = 5;
    const BackToBack other(verify_golden);
    // Makes sure the other program is already in its loop; otherwise the first rounds could run
    // without any competition.
    other.wait_for_first();
    const unsigned first = other.done();
    for (unsigned n = 0; n < kOperations; ++n) {
        SCOPED_TRACE(n);
        const unsigned before = other.done();
        ASSERT_EQ(quietly(verify_golden), LIB_BIOS_OK);
        // With before at 4, the other may finish the operation it was running and reach 5. A count
        // of 6 would mean it took the card again ahead of this waiter.
        EXPECT_LE(other.done() - before, 1u) << "operations of the other program meanwhile";
    }
    // Guards the opposite case, this program keeping the other out: over five rounds the other
    // must finish at least four, so from a first count of 1 it has to reach 5.
    EXPECT_GE(other.done() - first, kOperations - 1) << "the other program's turns";
}

TEST_F(CardLockTest, TheBusyCodeHasItsOwnMeaning) {
    // The number is written out so that a changed constant fails here, even though code built
    // against the header would still agree with itself.
    EXPECT_EQ(LIB_BIOS_E_BUSY, 0x40710036u);
    EXPECT_STREQ(lib_bios_strerror(LIB_BIOS_E_BUSY), "the card is busy with another operation");
}

} // namespace
