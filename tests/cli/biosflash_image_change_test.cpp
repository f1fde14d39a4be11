// biosflash-sim write and write --dry-run with an image file that changes
// while the tool works: the file is changed in place just before one of its
// opens by the tool, for each open in turn. Whatever the open, bytes that
// were never found a valid image are neither reported as a valid image in
// place nor programmed.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_runner.h"

namespace {

// Holds every open of one file until the watcher has seen it, and runs
// `change` just before the open numbered `change_at` (from 1) goes on.
// Needs the right to watch opens (CAP_SYS_ADMIN).
class OpenWatch {
public:
    OpenWatch(const std::string &path, uint32_t change_at, std::function<void()> change)
        : change_at_(change_at), change_(std::move(change)) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                                      path.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~OpenWatch() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    bool watching() const { return fd_ >= 0; }
    uint32_t opens() const { return opens_; }
    bool changed() const { return opens_ >= change_at_; }

private:
    void serve() {
        alignas(fanotify_event_metadata) char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if ((event->mask & FAN_OPEN_PERM) != 0 && ++opens_ == change_at_)
                    change_();
                const fanotify_response allow{event->fd, FAN_ALLOW};
                EXPECT_EQ(::write(fd_, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
                ::close(event->fd);
            }
        }
    }

    int fd_ = -1;
    uint32_t change_at_;
    std::function<void()> change_;
    std::atomic<uint32_t> opens_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FileChange {
    const char *what;
    const std::string &before; // the file's contents until the change
    std::function<void(int fd)> change; // through a descriptor open for writing
};

class BiosflashImageChange : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        path_ = make_image("bios.img");
        image_ = read_file(path_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        CliTest::TearDown();
    }
    void put(const std::string &bytes) {
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // Runs the tool with the file changed just before its open `change_at`;
    // `opens` gets how many opens the run made.
    CliResult run_changed(const std::vector<std::string> &args, uint32_t change_at,
                          const FileChange &c, uint32_t *opens) {
        put(c.before);
        OpenWatch watch(path_, change_at, [&] { c.change(fd_); });
        if (!watch.watching())
            return {};
        CliResult r = run(args);
        *opens = watch.opens();
        return r;
    }

    std::string path_;
    std::string image_;
    int fd_ = -1;
};

// The card is blank, so a blank file reads as the flash's own contents: a
// tool that compared bytes it had not validated would find "the image" in
// place. The file turns from a valid image into something else, or from a
// blank file into a valid image.
TEST_F(BiosflashImageChange, AChangeAtAnyOpenOfTheFileNeverPassesForAValidImage) {
    const std::string blank(LIB_BIOS_FLASH_SIZE, '\xff');
    const FileChange changes[] = {
        {"rewritten blank", image_,
         [&blank](int fd) {
             EXPECT_EQ(::pwrite(fd, blank.data(), blank.size(), 0),
                       static_cast<ssize_t>(blank.size()));
         }},
        {"cut to half", image_,
         [](int fd) { EXPECT_EQ(::ftruncate(fd, LIB_BIOS_FLASH_SIZE / 2), 0); }},
        {"blank, rewritten as the image", blank,
         [this](int fd) {
             EXPECT_EQ(::pwrite(fd, image_.data(), image_.size(), 0),
                       static_cast<ssize_t>(image_.size()));
         }},
    };
    // The opens of a dry run that changes nothing; a write makes the same
    // ones and then the library's own.
    uint32_t dry_opens = 0;
    {
        OpenWatch count(path_, 0, [] {});
        if (!count.watching())
            GTEST_SKIP() << "opens cannot be watched here (fanotify needs CAP_SYS_ADMIN)";
        ASSERT_EQ(run({"write", "primary", path_, "--dry-run"}).status, 0);
        dry_opens = count.opens();
    }
    ASSERT_GE(dry_opens, 1u);
    for (const bool dry : {true, false}) {
        std::vector<std::string> args = {"write", "primary", path_, "--json"};
        if (dry)
            args.push_back("--dry-run");
        for (const FileChange &c : changes) {
            for (uint32_t at = 1; at <= dry_opens + (dry ? 0 : 1); ++at) {
                SCOPED_TRACE(testing::Message() << (dry ? "dry run, " : "write, ") << c.what
                                                << ", before open " << at);
                ASSERT_EQ(bios_sim_reset(), 0);
                uint32_t opens = 0;
                const CliResult r = run_changed(args, at, c, &opens);
                ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
                const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
                ASSERT_TRUE(doc.is_object()) << r.out;
                const std::string flash_now = flash(0, 0, LIB_BIOS_FLASH_SIZE);
                if (r.status == 0 && !dry) {
                    EXPECT_TRUE(flash_now == image_) << "a write that succeeded programs the image";
                } else {
                    EXPECT_TRUE(flash_now == blank) << "a run that failed or only read";
                }
                if (r.status == 0 && dry) {
                    EXPECT_EQ(doc.value("holds_image", true), false) << r.out;
                }
                EXPECT_NE(doc.value("changed", true), false) << r.out;
            }
        }
    }
}

} // namespace
