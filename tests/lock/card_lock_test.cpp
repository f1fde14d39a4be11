// The card lock: while another program holds the card, every exported
// operation that would reach it returns LIB_BIOS_E_BUSY without touching
// the FPGA register, the controller or a flash; once the card is free the
// same operation goes through, and leaves the card free again. The lock
// file is opened safely: never through a link, never blocking on a FIFO.
#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

constexpr uint32_t kGolden = 1;
constexpr lib_bios_ipc_addr_t kRequester = {0x01020304, 1016};

struct Operation {
    const char *name;
    std::function<uint32_t(const std::string &image)> call;
};

// Every exported operation that reaches the card, called on the golden flash.
std::vector<Operation> card_operations() {
    static lib_bios_progress_t progress{0, 100, 0};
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
    size_t fpga_writes;
    size_t reg_accesses;
    uint8_t status[2];
    std::vector<uint8_t> flash[2];
    bool operator==(const CardSeen &) const = default;
};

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
        bios_image::save_file(bios_image::build(bios_image::pattern_payload(3)), image_);
        ASSERT_EQ(bios_sim_flash_load(1, 0, golden_.data(), LIB_BIOS_FLASH_SIZE), 0);
        bios_sim_reg_trace_start(1 << 16);
    }
    void TearDown() override {
        bios_sim_reg_trace_stop();
        lib_bios_set_lock_wait_ms(10000);
        SimCardTest::TearDown();
    }

    std::string image_;
    bios_image::Bytes golden_ = bios_image::build(bios_image::pattern_payload(1));
};

TEST_F(CardLockTest, EveryCardOperationIsBusyWhileAnotherProgramHoldsTheCard) {
    lib_bios_set_lock_wait_ms(0);
    const OtherProgramHolds other;
    const CardSeen before = card_seen();
    for (const Operation &op : card_operations()) {
        SCOPED_TRACE(op.name);
        const auto call = captured([&] { return op.call(image_); });
        EXPECT_EQ(call.result, LIB_BIOS_E_BUSY);
        // The operation's steps before the card (its entry lines, an image
        // check) come first; the busy line comes once, named by the card
        // operation that asked for the card.
        const std::string busy = "ERROR: card busy; another program holds " + card_lock_path();
        EXPECT_EQ(count_of(call.out, busy), 1u) << call.out;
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
        const OtherProgramHolds other;
        EXPECT_EQ(quietly([] { return lib_bios_erase_flash(kGolden); }), LIB_BIOS_E_BUSY);
    }
    EXPECT_EQ(quietly([] { return lib_bios_erase_flash(kGolden); }), LIB_BIOS_OK);
    EXPECT_EQ(flash_contents(1), std::vector<uint8_t>(LIB_BIOS_FLASH_SIZE, 0xFF));
    EXPECT_TRUE(card_free());
}

// Descriptors of this process open on the card's lock file.
size_t lock_file_opens() {
    const std::string lock = std::filesystem::canonical(card_lock_path()).string();
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == lock)
            ++n;
    }
    return n;
}

// A caller that finds the card held waits within its bound and gets the
// card as soon as the other program lets it go.
TEST_F(CardLockTest, AWaiterGetsTheCardWhenAnotherProgramReleasesIt) {
    auto other = std::make_unique<OtherProgramHolds>();
    const size_t held_opens = lock_file_opens();
    auto waiter = std::async(std::launch::async, [] {
        return quietly([] { return lib_bios_pfm_erase_flash_sector(kGolden, kSimCardId, 3); });
    });
    // The waiter has opened the lock file and tries it while the other holds it.
    while (lock_file_opens() == held_opens)
        std::this_thread::yield();
    EXPECT_EQ(bios_sim_fpga_writes(nullptr, 0), 0u);
    other.reset();
    EXPECT_EQ(waiter.get(), LIB_BIOS_OK);
    EXPECT_EQ(flash_contents(1, 2 * kFlashBlock, kFlashBlock),
              std::vector<uint8_t>(kFlashBlock, 0xFF));
    EXPECT_TRUE(card_free());
}

// A thread whose operation found the lock file held and got busy leaves
// nothing held: the next thread's operation gets the card at once.
TEST_F(CardLockTest, AThreadThatGotBusyLeavesTheCardUsableForTheNext) {
    lib_bios_set_lock_wait_ms(0);
    auto other = std::make_unique<OtherProgramHolds>();
    const auto busy = std::async(std::launch::async, [] {
                          return captured([] { return lib_bios_erase_flash_sector(kGolden, 3); });
                      }).get();
    EXPECT_EQ(busy.result, LIB_BIOS_E_BUSY);
    EXPECT_EQ(count_of(busy.out, "another program holds"), 1u) << busy.out;
    other.reset();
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
    bios_sim_ipcx_listen(
        [](const bios_sim_ipcx_msg_t *, void *ctx) {
            static_cast<std::vector<bool> *>(ctx)->push_back(card_free());
        },
        &free_at_report);
    lib_bios_progress_t progress{0, 100, 0};
    const uint32_t result = quietly([&] {
        return lib_bios_write_flash_pr(kGolden, image_.c_str(), 9, kRequester, 1, 1, &progress);
    });
    bios_sim_ipcx_listen(nullptr, nullptr);

    EXPECT_EQ(result, LIB_BIOS_OK);
    ASSERT_FALSE(free_at_report.empty());
    EXPECT_EQ(free_at_report, std::vector<bool>(free_at_report.size(), false));
    EXPECT_TRUE(card_free());
}

TEST_F(CardLockTest, OperationsWithoutTheCardDoNotWaitForIt) {
    lib_bios_set_lock_wait_ms(0);
    const OtherProgramHolds other;
    char ver[LIB_BIOS_VERSION_LEN] = {};
    EXPECT_EQ(quietly([&] { return lib_bios_verify_file(image_.c_str()); }), LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return lib_bios_get_version_img(image_.c_str(), ver); }),
              LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return lib_bios_pfm_verify_checksum_img(kSimCardId, image_.c_str()); }),
              LIB_BIOS_OK);
}

TEST_F(CardLockTest, TheLockFileIsCreatedAsARegularFileOfMode0644) {
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(quietly([] { return lib_bios_protect_flash(kGolden); }), LIB_BIOS_OK);
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::lstat(card_lock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A link or a FIFO at the lock file's name is neither followed nor waited
// on: the operation fails as for a file that cannot be opened, and the card
// and the link's target stay as they were.
TEST_F(CardLockTest, ALinkOrFifoAtTheLockFileNameIsRefused) {
    const std::string target = test_path("target");
    write_file(target, "keep me");
    const std::function<void()> plants[] = {
        [&] { ASSERT_EQ(::symlink(target.c_str(), card_lock_path().c_str()), 0); },
        [&] { ASSERT_EQ(::symlink(test_path("absent").c_str(), card_lock_path().c_str()), 0); },
        [&] { ASSERT_EQ(::mkfifo(card_lock_path().c_str(), 0644), 0); },
    };
    for (const auto &plant : plants) {
        ::unlink(card_lock_path().c_str());
        plant();
        const CardSeen before = card_seen();
        const auto call = captured([] { return lib_bios_erase_flash(kGolden); });
        EXPECT_EQ(call.result, LIB_BIOS_E_OPEN);
        EXPECT_TRUE(has_message(call.out, "ERROR: card lock file " + card_lock_path() +
                                              " cannot be opened"))
            << call.out;
        EXPECT_TRUE(card_seen() == before);
        EXPECT_EQ(read_file(target), "keep me");
        EXPECT_FALSE(::access(test_path("absent").c_str(), F_OK) == 0);
    }
}

TEST_F(CardLockTest, TheBusyCodeHasItsOwnMeaning) {
    EXPECT_EQ(LIB_BIOS_E_BUSY, 0x40710036u);
    EXPECT_STREQ(lib_bios_strerror(LIB_BIOS_E_BUSY), "the card is busy with another operation");
}

} // namespace
