// Version strings of the two flashes and the version cache file shared by
// the processes on the card: the order in which the process copies, the
// cache file and the flash answer, what the cache file holds, and that a
// cache file nobody can vouch for is neither trusted nor written through.
//
// The simulated card keeps the cache file in its state directory, so every
// test has one of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bios_image.h"
#include "child_process.h"
#include "lib_bios_torv_x86.h"
#include "sim_card.h"

namespace {

constexpr uint32_t kMagicAt = 0x460000;
constexpr uid_t kOtherUid = 12345;

const std::string kPrimary = "v05.02(08/14/2015)";
const std::string kGolden = "v05.01(03/02/2015)";
const std::string kCacheLine = "PRIMARY:" + kPrimary + "::GOLDEN:" + kGolden;

void load_block(unsigned chip, const std::string &block) {
    ASSERT_EQ(bios_sim_flash_load(chip, kMagicAt, block.data(), block.size()), 0);
}

// Both flashes hold a BIOS: v05.02 in the primary, v05.01 in the golden.
void load_both_flashes() {
    load_block(0, bios_image::magic_block("05.02", "08/14/2015"));
    load_block(1, bios_image::magic_block("05.01", "03/02/2015"));
}

struct Answer {
    uint32_t result = 0;
    std::string version;
    std::string log;
};

Answer version_flash(uint32_t which, uint16_t card = kSimCardId) {
    char out[LIB_BIOS_VERSION_LEN];
    std::memset(out, 'x', sizeof out);
    const auto call = captured([&] { return lib_bios_pfm_get_version_flash(which, card, out); });
    return {call.result, std::string(out, strnlen(out, sizeof out)), call.out};
}

void make_cache(const std::string &text, mode_t mode = 0644, uid_t uid = 0) {
    plant_version_cache(text, mode);
    ASSERT_EQ(chown(version_cache_path().c_str(), uid, 0), 0);
}

bool exists_no_follow(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Makes the process end, as a kill ends it, at its next call of the system
// call `nr`, without leaving a core file.
void kill_at_system_call(long nr) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

// Number of controller register accesses since the trace started.
size_t controller_accesses() { return bios_sim_reg_trace(nullptr, 0); }

class VersionCacheTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        // A fresh process knows no version yet, also when the tests of this
        // program run one after the other in one process.
        ver_valid_mask = 0;
        std::memset(primary_ver, 0, sizeof primary_ver);
        std::memset(golden_ver, 0, sizeof golden_ver);
        bios_sim_reg_trace_start(1 << 20);
    }
    void TearDown() override {
        bios_sim_reg_trace_stop();
        SimCardTest::TearDown();
    }
    // The cache file as a reader finds it: a regular file, mode 0644, owned
    // by this user, holding exactly `text`; and no temporary file beside it.
    void expect_cache_file(const std::string &text) {
        struct stat st {};
        ASSERT_EQ(lstat(version_cache_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(read_file(version_cache_path()), text);
        EXPECT_EQ(files_with_prefix(card_dir(), "bios_ver."), std::vector<std::string>{});
    }
};

TEST_F(VersionCacheTest, FreshProcessReadsTheFlashesAndWritesTheCacheOnceBothAreKnown) {
    load_both_flashes();
    const Answer primary = version_flash(0);
    EXPECT_EQ(primary.result, LIB_BIOS_OK);
    EXPECT_EQ(primary.version, kPrimary);
    EXPECT_EQ(std::string(primary_ver), kPrimary);
    EXPECT_EQ(ver_valid_mask, VER_VALID_PRIMARY);
    EXPECT_FALSE(exists_no_follow(version_cache_path())); // one flash is not enough

    const Answer golden = version_flash(1);
    EXPECT_EQ(golden.result, LIB_BIOS_OK);
    EXPECT_EQ(golden.version, kGolden);
    EXPECT_EQ(std::string(golden_ver), kGolden);
    EXPECT_EQ(ver_valid_mask, VER_VALID_PRIMARY | VER_VALID_GOLDEN);
    expect_cache_file(kCacheLine);
}

// The cache file's next text is written into a file without a name: a
// process killed after that file was made and before it replaced the cache
// file (here when it sets the file's mode) leaves no file behind.
TEST_F(VersionCacheTest, AWriterKilledBeforeTheRenameLeavesNothing) {
    load_both_flashes();
    const ChildOutcome child = run_child([] {
        if (version_flash(0).result != LIB_BIOS_OK)
            return;
        kill_at_system_call(SYS_fchmod);
        version_flash(1);
    });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << "\n" << child.out;
    EXPECT_EQ(WTERMSIG(child.status), SIGSYS);
    EXPECT_EQ(files_with_prefix(card_dir(), "bios_ver"), std::vector<std::string>{});
}

TEST_F(VersionCacheTest, CacheFileAnswersWithoutTouchingTheFlash) {
    make_cache(kCacheLine);
    for (uint32_t which : {0u, 1u}) {
        const Answer a = version_flash(which);
        EXPECT_EQ(a.result, LIB_BIOS_OK);
        EXPECT_EQ(a.version, which == 0 ? kPrimary : kGolden);
    }
    EXPECT_EQ(controller_accesses(), 0u);
    EXPECT_EQ(ver_valid_mask, 0u);
    // Answering from the cache file takes no card id.
    EXPECT_EQ(version_flash(0, 389).version, kPrimary);
}

TEST_F(VersionCacheTest, ProcessCopiesWinOnceBothFlashesWereRead) {
    load_both_flashes();
    ASSERT_EQ(version_flash(0).result, LIB_BIOS_OK);
    ASSERT_EQ(version_flash(1).result, LIB_BIOS_OK);
    make_cache("PRIMARY:vOTHER::GOLDEN:vOTHER");
    EXPECT_EQ(version_flash(0).version, kPrimary);
    lib_bios_pfm_remove_version_cache();
    load_block(1, bios_image::magic_block("09.09", "09/09/2029"));
    bios_sim_reg_trace_start(1 << 20);
    EXPECT_EQ(version_flash(1).version, kGolden);
    EXPECT_EQ(controller_accesses(), 0u);
    const Answer other = version_flash(2);
    EXPECT_EQ(other.result, LIB_BIOS_OK);
    EXPECT_EQ(other.version, "");
}

struct TextCase {
    std::string text;
    std::string primary;
    std::string golden;
};

// Texts that no writer of ours leaves, read as far as they go, the labels
// not compared; a text too short for its labels gives empty versions.
TEST_F(VersionCacheTest, CacheTextsAreSplitAtTheFirstSeparator) {
    const TextCase cases[] = {
        {kCacheLine, kPrimary, kGolden},
        {"PRIMARY:v1::GOLDEN:v2::x", "v1", "v2::x"},
        {"XXXXXXXXv1::YYYYYYYv2", "v1", "v2"},
        {"no separator here", "", ""},
        {"", "", ""},
        {"::", "", ""},
        {"ab::GOLDEN:v2", "", "v2"},
        {"PRIMARY:v1::", "v1", ""},
        {"PRIMARY:v1::GOLD", "v1", ""},
        // Only the first 127 bytes are read: the separator beyond them is not seen.
        {"PRIMARY:" + std::string(150, 'a') + "::GOLDEN:v2", "", ""},
        {"PRIMARY:v1::GOLDEN:" + std::string(150, 'g'), "v1", std::string(127 - 19, 'g')},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.text);
        make_cache(c.text);
        const Answer primary = version_flash(0);
        const Answer golden = version_flash(1);
        const Answer other = version_flash(2);
        EXPECT_EQ(primary.result | golden.result | other.result, LIB_BIOS_OK);
        EXPECT_EQ(primary.version, c.primary);
        EXPECT_EQ(golden.version, c.golden);
        EXPECT_EQ(other.version, "");
    }
    EXPECT_EQ(controller_accesses(), 0u);
}

TEST_F(VersionCacheTest, SymlinkIsNeitherReadNorWrittenThrough) {
    load_both_flashes();
    const std::string target = test_path("target");
    const std::string planted = "PRIMARY:vLINK::GOLDEN:vLINK";
    write_file(target, planted);
    ASSERT_EQ(symlink(target.c_str(), version_cache_path().c_str()), 0);

    const Answer primary = version_flash(0);
    EXPECT_EQ(primary.version, kPrimary);
    EXPECT_NE(primary.log.find("lib_bios_pfm_get_version_flash; open file fail 1; err 40; "
                               "stat_bios.st_size = 27\n"),
              std::string::npos);
    EXPECT_EQ(version_flash(1).version, kGolden);
    EXPECT_EQ(read_file(target), planted);
    expect_cache_file(kCacheLine); // the link itself was replaced
}

TEST_F(VersionCacheTest, DanglingSymlinkDoesNotCreateItsTarget) {
    load_both_flashes();
    const std::string target = test_path("absent");
    ASSERT_EQ(symlink(target.c_str(), version_cache_path().c_str()), 0);
    EXPECT_EQ(version_flash(0).version, kPrimary);
    EXPECT_EQ(version_flash(1).version, kGolden);
    EXPECT_FALSE(exists_no_follow(target));
    expect_cache_file(kCacheLine);
}

struct UntrustedCase {
    std::string name;
    mode_t mode;
    uid_t uid;
};

TEST_F(VersionCacheTest, CacheFileNobodyCanVouchForIsIgnoredAndReplaced) {
    const UntrustedCase cases[] = {
        {"owned by another user", 0644, kOtherUid},
        {"world-writable", 0666, 0},
        {"group-writable", 0664, 0},
    };
    for (const UntrustedCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bios_sim_reset(), 0);
        ver_valid_mask = 0; // a fresh process each round
        load_both_flashes();
        make_cache("PRIMARY:vBAD::GOLDEN:vBAD", c.mode, c.uid);
        const Answer primary = version_flash(0);
        EXPECT_EQ(primary.result, LIB_BIOS_OK);
        EXPECT_EQ(primary.version, kPrimary);
        EXPECT_NE(primary.log.find("lib_bios_pfm_get_version_flash; cache file not trusted"),
                  std::string::npos);
        EXPECT_EQ(version_flash(1).version, kGolden);
        expect_cache_file(kCacheLine);
    }
}

TEST_F(VersionCacheTest, FifoAtTheCachePathIsIgnoredWithoutBlocking) {
    load_both_flashes();
    ASSERT_EQ(mkfifo(version_cache_path().c_str(), 0644), 0);
    EXPECT_EQ(version_flash(0).version, kPrimary);
    EXPECT_EQ(version_flash(1).version, kGolden);
    expect_cache_file(kCacheLine);
}

TEST_F(VersionCacheTest, DirectoryAtTheCachePathIsIgnoredAndLeftAlone) {
    load_both_flashes();
    ASSERT_EQ(mkdir(version_cache_path().c_str(), 0755), 0);
    EXPECT_EQ(version_flash(0).version, kPrimary);
    const Answer golden = version_flash(1);
    EXPECT_EQ(golden.result, LIB_BIOS_OK);
    EXPECT_EQ(golden.version, kGolden);
    EXPECT_NE(golden.log.find("lib_bios_pfm_get_version_flash; write file fail"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(version_cache_path()));
    EXPECT_EQ(files_with_prefix(card_dir(), "bios_ver."), std::vector<std::string>{});
}

// A longer old file, here also reachable under a second name, is replaced
// whole: no tail of the old text, and the other name keeps the old text.
TEST_F(VersionCacheTest, StaleLongerFileIsReplacedNotWrittenInPlace) {
    load_both_flashes();
    const std::string stale =
        "PRIMARY:v99.99(12/31/2099)-a-long-stale-tail::GOLDEN:v99.99(12/31/2099)-more-tail";
    make_cache(stale, 0666);
    const std::string other_name = test_path("hardlink");
    ASSERT_EQ(link(version_cache_path().c_str(), other_name.c_str()), 0);

    EXPECT_EQ(version_flash(0).version, kPrimary);
    EXPECT_EQ(version_flash(1).version, kGolden);
    expect_cache_file(kCacheLine);
    EXPECT_EQ(read_file(other_name), stale);
}

TEST_F(VersionCacheTest, FlashWithoutMagicStringHasAnEmptyVersionAndNoCacheIsWritten) {
    load_block(0, bios_image::magic_block("05.02", "08/14/2015"));
    const Answer primary = version_flash(0);
    const Answer golden = version_flash(1); // erased flash
    EXPECT_EQ(primary.version, kPrimary);
    EXPECT_EQ(golden.result, LIB_BIOS_OK);
    EXPECT_EQ(golden.version, "");
    EXPECT_NE(golden.log.find("Magic String not found!\n"), std::string::npos);
    EXPECT_EQ(ver_valid_mask, VER_VALID_PRIMARY);
    EXPECT_FALSE(exists_no_follow(version_cache_path()));
}

struct FlashFailureCase {
    std::string name;
    uint32_t which;
    uint16_t card;
    const char *fault;
    uint32_t result;
};

TEST_F(VersionCacheTest, FlashFailuresReturnTheirCodeWithAnEmptyVersion) {
    const FlashFailureCase cases[] = {
        {"unsupported card", 0, 389, nullptr, LIB_BIOS_E_INVALID_ARG},
        {"bad selector", 2, kSimCardId, nullptr, LIB_BIOS_E_INVALID_ARG},
        {"identification fails", 1, kSimCardId, "id error", LIB_BIOS_E_FLASH_ID},
        {"read fails", 0, kSimCardId, "read error", LIB_BIOS_E_SPI_CYCLE},
    };
    for (const FlashFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bios_sim_reset(), 0);
        load_both_flashes();
        if (c.fault != nullptr) {
            ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        }
        const Answer a = version_flash(c.which, c.card);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.version, "");
        EXPECT_EQ(ver_valid_mask, 0u);
    }
    EXPECT_FALSE(exists_no_follow(version_cache_path()));
}

TEST_F(VersionCacheTest, RemovingTheCacheRemovesALinkNotItsTarget) {
    make_cache(kCacheLine);
    lib_bios_pfm_remove_version_cache();
    EXPECT_FALSE(exists_no_follow(version_cache_path()));
    lib_bios_pfm_remove_version_cache(); // nothing there: fine

    const std::string target = test_path("target");
    write_file(target, kCacheLine);
    ASSERT_EQ(symlink(target.c_str(), version_cache_path().c_str()), 0);
    lib_bios_pfm_remove_version_cache();
    EXPECT_FALSE(exists_no_follow(version_cache_path()));
    EXPECT_EQ(read_file(target), kCacheLine);
}

// Erasing a flash, or rewriting a word of it, changes what it holds: its
// remembered version must not outlive that, in this process or in the cache
// file that other processes trust.
struct ChangeCase {
    const char *name;
    uint32_t which;                // the flash changed
    uint32_t (*change)();          // the change, through the platform operation
    std::string version_after;     // that flash's version, read again
};

TEST_F(VersionCacheTest, ChangingAFlashForgetsItsVersion) {
    const ChangeCase cases[] = {
        {"whole erase", 0, [] { return lib_bios_pfm_erase_flash(0, kSimCardId); }, ""},
        {"erase of the magic block's sector", 0,
         [] { return lib_bios_pfm_erase_flash_sector(0, kSimCardId, kMagicAt / 0x10000 + 1); },
         ""},
        {"erase of the golden flash", 1, [] { return lib_bios_pfm_erase_flash(1, kSimCardId); },
         ""},
        // Bytes 24 to 27 of the magic block become "9999".
        {"word inside the magic block", 1,
         [] { return lib_bios_pfm_write_flash_value(1, kSimCardId, kMagicAt + 24, 0x39393939); },
         "v09.99(03/02/2015)"},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bios_sim_reset(), 0);
        ver_valid_mask = 0; // a fresh process each round
        load_both_flashes();
        ASSERT_EQ(version_flash(0).version, kPrimary);
        ASSERT_EQ(version_flash(1).version, kGolden);
        ASSERT_TRUE(exists_no_follow(version_cache_path()));

        ASSERT_EQ(quietly(c.change), 0u);
        EXPECT_FALSE(exists_no_follow(version_cache_path()));
        EXPECT_EQ(version_flash(c.which).version, c.version_after); // read again
        // The other flash is still known.
        EXPECT_EQ(version_flash(1 - c.which).version, c.which == 0 ? kGolden : kPrimary);
    }
}

} // namespace
