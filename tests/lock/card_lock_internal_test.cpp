// The card lock inside one process: another thread that holds the card
// keeps an operation out (busy once the wait bound has passed), and the
// thread that holds it calls the exported operations again freely, the
// card staying held until its outermost holder lets go.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib_bios_card_lock.h"
#include "sim_card.h"

namespace {

constexpr uint32_t kGolden = 1;

class CardLockThreadsTest : public SimCardTest {
protected:
    void TearDown() override {
        lib_bios_set_lock_wait_ms(LIB_BIOS_LOCK_WAIT_MS_DEFAULT);
        SimCardTest::TearDown();
    }
};

TEST_F(CardLockThreadsTest, AnotherThreadHoldingTheCardMakesAnOperationBusy) {
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        const CardLock hold;
        EXPECT_TRUE(hold.held());
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    lib_bios_set_lock_wait_ms(0);
    const size_t writes = bios_sim_fpga_writes(nullptr, 0);

    const auto busy = captured([] { return lib_bios_erase_flash(kGolden); });
    const size_t writes_when_busy = bios_sim_fpga_writes(nullptr, 0);
    release.set_value();
    holder.join();
    const uint32_t after_release = quietly([] { return lib_bios_erase_flash(kGolden); });

    EXPECT_EQ(busy.result, LIB_BIOS_E_BUSY);
    EXPECT_EQ(log_messages(busy.out),
              (std::vector<std::string>{"Enter which = 1",
                                        "ERROR: card busy; another thread of this process holds it"}));
    EXPECT_EQ(writes_when_busy, writes);
    EXPECT_EQ(after_release, LIB_BIOS_OK);
}

// An operation that finds another thread holding the card waits within its
// bound and gets the card when that thread lets it go.
TEST_F(CardLockThreadsTest, AWaiterGetsTheCardWhenAnotherThreadReleasesIt) {
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        const CardLock hold;
        EXPECT_TRUE(hold.held());
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    StdoutCapture capture;
    auto waiter = std::async(std::launch::async,
                             [] { return lib_bios_erase_flash_sector(kGolden, 3); });
    // The entry line comes just before the operation asks for the card.
    while (capture.text().find("Enter which = 1") == std::string::npos)
        std::this_thread::yield();
    EXPECT_EQ(bios_sim_fpga_writes(nullptr, 0), 0u);
    release.set_value();
    holder.join();
    EXPECT_EQ(waiter.get(), LIB_BIOS_OK);
    EXPECT_EQ(capture.text().find("card busy"), std::string::npos) << capture.text();
    EXPECT_EQ(flash_contents(1, 2 * kFlashBlock, kFlashBlock),
              std::vector<uint8_t>(kFlashBlock, 0xFF));
}

TEST_F(CardLockThreadsTest, TheHolderCallsOperationsAgainAndKeepsTheCardUntilItLetsGo) {
    {
        const CardLock outer;
        ASSERT_TRUE(outer.held());
        EXPECT_FALSE(card_free());
        EXPECT_EQ(quietly([] { return lib_bios_erase_flash(kGolden); }), LIB_BIOS_OK);
        uint32_t status = 0;
        EXPECT_EQ(quietly([&] { return lib_bios_check_protection(kGolden, &status); }),
                  LIB_BIOS_OK);
        EXPECT_FALSE(card_free());
    }
    EXPECT_TRUE(card_free());
    EXPECT_EQ(flash_contents(1), std::vector<uint8_t>(LIB_BIOS_FLASH_SIZE, 0xFF));
}

} // namespace
