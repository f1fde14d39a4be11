// The image file is read once: the bytes validated are the bytes programmed
// and read back, and nothing done to the file during a run or a check, a
// rewrite or a truncation, can change what is programmed or end the process
// (a mapped file that shrinks would kill it with SIGBUS).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

using Bytes = bios_image::Bytes;

constexpr uint32_t kQueue = 9;
constexpr lib_bios_ipc_addr_t kRequester = {0x01020304, 1016};
constexpr uint32_t kTag = 0x5EED;

// What happens to the image file at the first progress report of a run.
struct FileChange {
    const char *what;
    std::function<void(const std::string &path)> change;
};

struct ChangeAtFirstReport {
    const FileChange *change;
    const std::string *path;
    bool done = false;
};

void change_at_first_report(const bios_sim_ipcx_msg_t * /*msg*/, void *ctx) {
    auto *hook = static_cast<ChangeAtFirstReport *>(ctx);
    if (!hook->done)
        hook->change->change(*hook->path);
    hook->done = true;
}

class ImageSnapshotTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        image_ = bios_image::build(bios_image::pattern_payload(11));
        other_ = bios_image::build(bios_image::pattern_payload(12));
        path_ = test_path("bios.img");
        bios_image::save_file(image_, path_);
    }

    Bytes image_;
    Bytes other_;
    std::string path_;
};

TEST_F(ImageSnapshotTest, AFileChangedDuringAWriteChangesNothingThatIsProgrammed) {
    const FileChange changes[] = {
        {"rewritten with another sound image",
         [this](const std::string &path) { bios_image::save_file(other_, path); }},
        {"cut to nothing", [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
        {"cut to half",
         [](const std::string &path) {
             ASSERT_EQ(truncate(path.c_str(), LIB_BIOS_FLASH_SIZE / 2), 0);
         }},
        {"removed", [](const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
    };
    for (const FileChange &c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(bios_sim_reset(), 0);
        bios_image::save_file(image_, path_);
        ChangeAtFirstReport hook{&c, &path_};
        bios_sim_ipcx_listen(change_at_first_report, &hook);
        lib_bios_progress_t progress{0, 100, 0};
        const uint32_t result = quietly([&] {
            return lib_bios_pfm_write_flash_pr(1, kSimCardId, path_.c_str(), kQueue, kRequester,
                                               kTag, 0, &progress);
        });
        bios_sim_ipcx_listen(nullptr, nullptr);
        EXPECT_TRUE(hook.done);
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(flash_contents(1), image_);
    }
}

// Changes the image file once the run has validated it and is waiting for
// the card, which another program holds: the run's read of the file has
// ended (the file was closed), and the card is let go only after the change.
uint32_t run_with_change_after_validation(const std::string &path,
                                          const std::function<void()> &change,
                                          const std::function<uint32_t()> &run) {
    const int watch = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
    auto other = std::make_unique<OtherProgramHolds>();
    auto result = std::async(std::launch::async, [&] { return quietly(run); });
    char event[sizeof(inotify_event) + 256];
    EXPECT_GT(read(watch, event, sizeof event), 0);
    close(watch);
    change();
    other.reset();
    return result.get();
}

// The image file changed or replaced between its validation and the start
// of programming: the bytes programmed are the bytes validated.
TEST_F(ImageSnapshotTest, AFileChangedAfterItsValidationChangesNothingThatIsProgrammed) {
    const FileChange changes[] = {
        {"rewritten with another sound image",
         [this](const std::string &path) { bios_image::save_file(other_, path); }},
        {"replaced by another sound image",
         [this](const std::string &path) {
             bios_image::save_file(other_, path + ".new");
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         }},
    };
    for (const bool with_progress : {false, true}) {
        for (const FileChange &c : changes) {
            SCOPED_TRACE(testing::Message() << c.what << (with_progress ? ", progress" : ""));
            ASSERT_EQ(bios_sim_reset(), 0);
            bios_image::save_file(image_, path_);
            lib_bios_progress_t progress{0, 100, 0};
            const uint32_t result = run_with_change_after_validation(
                path_, [&] { c.change(path_); },
                [&] {
                    return with_progress
                               ? lib_bios_pfm_write_flash_pr(1, kSimCardId, path_.c_str(), kQueue,
                                                             kRequester, kTag, 0, &progress)
                               : lib_bios_pfm_write_flash(1, kSimCardId, 0, path_.c_str());
                });
            EXPECT_EQ(result, LIB_BIOS_OK);
            EXPECT_EQ(flash_contents(1), image_);
        }
    }
}

// Checks of a file that another thread keeps cutting short and writing
// whole again: each ends with a result (the image's, or that of the file as
// it stood), never with the process killed.
TEST_F(ImageSnapshotTest, ChecksOfAFileCutShortMeanwhileEndWithAResult) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop) {
            const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (ftruncate(fd, LIB_BIOS_FLASH_SIZE / 2) == 0)
                (void)!pwrite(fd, image_.data() + LIB_BIOS_FLASH_SIZE / 2,
                              LIB_BIOS_FLASH_SIZE / 2, LIB_BIOS_FLASH_SIZE / 2);
            close(fd);
        }
    });
    const std::set<uint32_t> allowed = {LIB_BIOS_OK, LIB_BIOS_E_FILE_SIZE, LIB_BIOS_E_CHECKSUM,
                                        LIB_BIOS_E_MAGIC};
    std::set<uint32_t> seen;
    char ver[LIB_BIOS_VERSION_LEN];
    for (int round = 0; round < 20; ++round) {
        for (const uint32_t result : {
                 quietly([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, path_.c_str()); }),
                 quietly([&] { return lib_bios_pfm_verify_file(kSimCardId, path_.c_str()); }),
                 quietly([&] { return lib_bios_pfm_get_version_img(kSimCardId, path_.c_str(), ver); }),
             }) {
            EXPECT_TRUE(allowed.count(result) == 1) << std::hex << result;
            seen.insert(result);
        }
    }
    stop = true;
    changer.join();
    EXPECT_FALSE(seen.empty());
}

} // namespace
