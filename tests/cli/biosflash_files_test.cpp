// biosflash-sim and the files it writes: the trace log, read's output and
// the images it makes follow no symbolic link, open no FIFO or device
// (refused at once, without waiting for a reader) and no file of another
// user; a log that cannot be written stops being kept, never the card
// work; the copy a restore programs from has no name, so that nothing is
// left of it however the tool ends.
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "cli_runner.h"

namespace {

constexpr char kVictimText[] = "another user's file";

class BiosflashFiles : public CliTest {
protected:
    void TearDown() override {
        for (const auto &[path, fd] : fifo_readers_)
            ::close(fd);
        CliTest::TearDown();
    }

    // A link to a file of root's, which the tool must not write.
    bool plant_link(const std::string &path) {
        write_text(victim(), kVictimText);
        return ::symlink(victim().c_str(), path.c_str()) == 0;
    }
    // A FIFO another user holds open and never reads.
    bool plant_fifo(const std::string &path) {
        if (::mkfifo(path.c_str(), 0666) != 0)
            return false;
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        fifo_readers_[path] = fd;
        return fd >= 0;
    }
    bool plant_device(const std::string &path) {
        return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; // a null device
    }
    bool plant_foreign_file(const std::string &path) {
        write_text(path, kVictimText);
        return ::chown(path.c_str(), 65534, 65534) == 0;
    }

    std::string victim() const { return test_path("victim"); }

    // Nothing of the tool's reached what was planted.
    void expect_untouched(const std::string &path) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) {
            EXPECT_EQ(read_file(victim()), kVictimText);
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(path), kVictimText);
        }
        if (S_ISFIFO(st.st_mode)) {
            char byte;
            EXPECT_EQ(::read(fifo_readers_.at(path), &byte, 1), -1) << "the FIFO got bytes";
        }
    }

    static void write_text(const std::string &path, const std::string &text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    std::map<std::string, int> fifo_readers_;
};

TEST_F(BiosflashFiles, WhatAnotherUserPlantedIsNeitherWrittenNorWaitedOn) {
    using Plant = std::function<bool(const std::string &)>;
    const std::vector<std::pair<std::string, Plant>> planted = {
        {"it is a symbolic link, which the tool does not follow",
         [this](const std::string &p) { return plant_link(p); }},
        {"it is a FIFO", [this](const std::string &p) { return plant_fifo(p); }},
        {"it is a device", [this](const std::string &p) { return plant_device(p); }},
        {"it belongs to another user (uid 65534)",
         [this](const std::string &p) { return plant_foreign_file(p); }},
    };
    for (const auto &[refusal, plant] : planted) {
        const std::string out = test_path("out.bin");
        const std::string made = test_path("made.img");
        const std::string log = test_path("trace.log");
        for (const std::string &path : {out, made, log})
            if (!plant(path))
                GTEST_SKIP() << "cannot plant what " << refusal << " says (not root?)";

        const CliResult read = run({"read", "primary", out, "--length", "16", "--force"});
        const CliResult make = run({"image", "make", made, "--force"});
        const CliResult logged = run({"--log", log, "protect", "golden"});

        EXPECT_EQ(read.status, 1) << refusal;
        EXPECT_EQ(read.err, "biosflash-sim: cannot write " + out + ": " + refusal + "\n");
        EXPECT_EQ(make.status, 1) << refusal;
        EXPECT_EQ(make.err,
                  "biosflash-sim: image make: cannot write " + made + ": " + refusal + "\n");
        // The log is only the trace's keeping: the command goes on.
        EXPECT_EQ(logged.status, 0) << refusal;
        EXPECT_TRUE(has(logged.err, "biosflash-sim: cannot keep the library trace in " + log +
                                        ": " + refusal + "; it is not kept\n"))
            << logged.err;
        EXPECT_TRUE(has(logged.out, "the golden flash is write-protected")) << logged.out;
        for (const std::string &path : {out, made, log}) {
            expect_untouched(path);
            ::unlink(path.c_str());
        }
        ::unlink(victim().c_str());
    }
}

// A log at the size limit: the library's lines no longer fit, the tool says
// so once and programs the flash to its end. (The limit leaves room for the
// library's own copy of the flash; a directory in the place of the previous
// log keeps the full one from being moved aside.)
TEST_F(BiosflashFiles, ALogThatCannotBeWrittenStopsBeingKeptNotTheWrite) {
    const std::string image = make_image("bios.img");
    const std::string log = test_path("full.log");
    constexpr off_t kLimit = 16 << 20;
    write_text(log, "");
    ASSERT_EQ(::truncate(log.c_str(), kLimit - 200), 0);
    ASSERT_EQ(::mkdir((log + ".1").c_str(), 0700), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = kLimit;

    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const CliResult r = run({"--log", log, "write", "primary", image});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
    EXPECT_EQ(bios_sim_fpga_reg() & kFpgaWpPrimary, kFpgaWpPrimary);
    EXPECT_EQ(r.err, "biosflash-sim: the library trace cannot be written into " + log +
                         ": File too large; it is not kept from here on\n");
}

// The copy of the golden flash that a restore programs has no name in
// $TMPDIR while it is programmed, so that a kill leaves nothing there.
TEST_F(BiosflashFiles, ARestoreKilledLeavesNoCopyBehind) {
    const std::string golden = read_file(make_image("golden.img"));
    ASSERT_EQ(bios_sim_flash_load(1, 0, golden.data(), LIB_BIOS_FLASH_SIZE), 0);
    const std::string tmp = test_path("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const auto entries = [&] {
        std::vector<std::string> names;
        DIR *dir = ::opendir(tmp.c_str());
        for (dirent *e; dir != nullptr && (e = ::readdir(dir)) != nullptr;)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        if (dir != nullptr)
            ::closedir(dir);
        return names;
    };
    std::vector<std::string> while_programming = {"not looked"};

    const CliResult r = run_watching({"restore", "primary", "--from", "golden"},
                                     [&](const std::string &line, pid_t pid) {
        if (has(line, "(block 13 of 128)")) {
            while_programming = entries();
            ::kill(pid, SIGKILL);
        }
    });

    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(while_programming, std::vector<std::string>{});
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

} // namespace
