// Programming through the daemon's entry point end to end on the simulated
// card, and the flash versions the daemon reads afterwards.
//
// Both refresh or read the card's version cache file, which the simulated
// card keeps in its state directory.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "daemon_test_util.h"

namespace {

using namespace daemon_test;

constexpr uint32_t kQueue = 42;
constexpr lib_bios_ipc_addr_t kRequester = {0x0A0B0C0D, 77};
constexpr uint32_t kTag = 0xCAFEF00D;
constexpr uint32_t kProgressOpcode = 0x12BB;

using ProgrammingAndVersionsTest = SimCardTest;

// What has been written to standard output, read back through the file
// behind fd 1 without flushing the stdio stream first.
std::string written_to_fd1() {
    const int fd = open("/proc/self/fd/1", O_RDONLY);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

TEST_F(ProgrammingAndVersionsTest, ProgramsTheFlashAndReportsProgressToTheRequester) {
    expect_in_child([&] {
        const bios_image::Bytes image = bios_image::build(bios_image::pattern_payload(11));
        const std::string path = save_image(test_path("bios.img"), image);
        std::vector<uint32_t> published;
        bios_sim_ipcx_listen(note_published_queue, &published);
        lib_bios_progress_t progress{0, 100, 0};

        uint32_t result = 0;
        bool unbuffered = false;
        std::string out;
        {
            StdoutCapture capture;
            result = program_bios_flash(kQueue, kRequester, kTag, path.c_str(), 0, &progress,
                                        LIB_BIOS_FLASH_GOLDEN);
            // Unbuffered from now on: this reaches the file behind fd 1 at once.
            std::fputs("<unbuffered>", stdout);
            unbuffered = written_to_fd1().find("<unbuffered>") != std::string::npos;
            // The guard stays: a first interrupt is only noted.
            std::raise(SIGINT);
            out = without_line_numbers(capture.text());
        }

        ASSERT_EQ(result, LIB_BIOS_OK) << out;
        EXPECT_TRUE(no_program_or_erase_ignored());
        EXPECT_EQ(ipcx_q_biosd, 0u);
        EXPECT_TRUE(unbuffered);
        EXPECT_NE(out.find("lib_bios_utils_signals.cpp:bbf_sig_ign: received signal = 2\n"),
                  std::string::npos)
            << out;

        // The banner comes before the write starts.
        const size_t banner = out.find("lib_bios_utils_signals.cpp:lib_bios_print_banner: "
                                       "Input file (" +
                                       path + "), size = 8388608 bytes\n");
        const size_t write =
            out.find("lib_bios_trans.cpp:lib_bios_write_flash_pr: Enter which = 1\n"
                     "lib_bios_trans.cpp:lib_bios_write_flash_pr: card=386 \n");
        ASSERT_NE(banner, std::string::npos) << out;
        ASSERT_NE(write, std::string::npos) << out;
        EXPECT_LT(banner, write);
        EXPECT_EQ(out.find("lib_bios_intf.cpp:program_bios_flash: program_bios_flash \n"), 0u)
            << out;

        // Every report was sent while the queue was published.
        EXPECT_EQ(published, std::vector<uint32_t>(kReportsPerImage, kQueue));
        const std::vector<bios_sim_ipcx_msg_t> msgs = sent_messages();
        ASSERT_EQ(msgs.size(), kReportsPerImage);
        for (size_t i = 0; i < msgs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "report " << i);
            const bios_sim_ipcx_msg_t &msg = msgs[i];
            EXPECT_EQ(msg.handle, kQueue);
            EXPECT_EQ(msg.node, kRequester.node);
            EXPECT_EQ(msg.service, kRequester.service);
            EXPECT_EQ(msg.opcode, kProgressOpcode);
            ASSERT_EQ(msg.len, 12u);
            EXPECT_EQ(be32(msg.data), kTag);
            EXPECT_EQ(be32(msg.data + 4), i * 100 / 128);
            EXPECT_EQ(be32(msg.data + 8), 1024u);
        }
        EXPECT_EQ(progress.base, 100u);

        EXPECT_EQ(flash_contents(1), image);
        EXPECT_EQ(flash_contents(0), bios_image::Bytes(LIB_BIOS_FLASH_SIZE, 0xFF));
    });
}

TEST_F(ProgrammingAndVersionsTest, AfterProgrammingTheDaemonReadsTheNewVersion) {
    expect_in_child([&] {
        const bios_image::Bytes old_image = image_of("01.00", "01/01/2014", 1);
        ASSERT_EQ(bios_sim_flash_load(0, 0, old_image.data(), old_image.size()), 0);
        const std::string path =
            save_image(test_path("bios.img"), image_of("06.03", "09/09/2019", 2));
        lib_bios_progress_t progress{0, 100, 0};
        char ver[LIB_BIOS_VERSION_LEN] = {};
        const auto version_of = [&](uint8_t which) {
            return quietly([&] { return get_bios_flash_version(ver, which); });
        };

        ASSERT_EQ(version_of(0), LIB_BIOS_OK);
        EXPECT_STREQ(ver, "v01.00(01/01/2014)");
        ASSERT_EQ(quietly([&] {
                      return program_bios_flash(kQueue, kRequester, kTag, path.c_str(), 0,
                                                &progress, 0);
                  }),
                  LIB_BIOS_OK);
        EXPECT_TRUE(no_program_or_erase_ignored());
        ASSERT_EQ(version_of(0), LIB_BIOS_OK);
        EXPECT_STREQ(ver, "v06.03(09/09/2019)");
        ASSERT_EQ(version_of(1), LIB_BIOS_OK);
        EXPECT_STREQ(ver, "");
    });
}

TEST_F(ProgrammingAndVersionsTest, OtherCardsReadEachFlashsVersionWithoutAnEntryLine) {
    const bios_image::Bytes primary = image_of("04.09", "12/24/2018", 6);
    const bios_image::Bytes golden = image_of("03.01", "02/03/2017", 7);
    ASSERT_EQ(bios_sim_flash_load(0, 0, primary.data(), primary.size()), 0);
    ASSERT_EQ(bios_sim_flash_load(1, 0, golden.data(), golden.size()), 0);
    char ver[LIB_BIOS_VERSION_LEN] = {};

    const auto golden_call = captured([&] { return get_bios_flash_version(ver, 1); });
    ASSERT_EQ(golden_call.result, LIB_BIOS_OK) << golden_call.out;
    EXPECT_STREQ(ver, "v03.01(02/03/2017)");
    EXPECT_EQ(golden_call.out.find("lib_bios_get_version_flash"), std::string::npos)
        << golden_call.out;
    ASSERT_EQ(quietly([&] { return get_bios_flash_version(ver, 0); }), LIB_BIOS_OK);
    EXPECT_STREQ(ver, "v04.09(12/24/2018)");
    EXPECT_EQ(read_file(version_cache_path()),
              "PRIMARY:v04.09(12/24/2018)::GOLDEN:v03.01(02/03/2017)");
}

struct SelectorCase {
    const char *card;
    const char *wbox;       // card-type answers
    const char *wbox_wedge;
    bool versions_known;    // both flashes' versions read in this process
    bool cache_file;        // a cache file holding both versions
    bool reaches_the_open;  // the flash's version query gets to its open
};

TEST_F(ProgrammingAndVersionsTest, ASelectorBeyondTheGoldenFlashIsRefusedOnEveryCard) {
    const SelectorCase cases[] = {
        {"white-box card", "1", "0", false, false, false},
        {"white-box card of the wedge kind", "0", "1", false, false, false},
        {"other card, nothing known", "0", "0", false, false, true},
        {"other card, cache file", "0", "0", false, true, false},
        {"other card, both versions in the process", "0", "0", true, false, false},
    };
    const bios_image::Bytes image = image_of("04.09", "12/24/2018", 6);
    for (const SelectorCase &c : cases) {
        for (const uint8_t which : {uint8_t{2}, uint8_t{255}}) {
            SCOPED_TRACE(testing::Message() << c.card << ", which " << int{which});
            ASSERT_EQ(bios_sim_reset(), 0);
            // An earlier test in this process may have left it knowing both
            // versions; erasing a sector of a flash makes it forget that
            // flash's (its contents are loaded anew below).
            for (const uint32_t flash : {0u, 1u})
                ASSERT_EQ(quietly([&] { return lib_bios_erase_flash_sector(flash, 1); }),
                          LIB_BIOS_OK);
            ASSERT_EQ(bios_sim_config_set("wbox", c.wbox), 0);
            ASSERT_EQ(bios_sim_config_set("wbox_wedge", c.wbox_wedge), 0);
            ASSERT_EQ(bios_sim_flash_load(0, 0, image.data(), image.size()), 0);
            ASSERT_EQ(bios_sim_flash_load(1, 0, image.data(), image.size()), 0);
            char ver[LIB_BIOS_VERSION_LEN];
            // The versions are read from the flashes, not from an earlier case's cache file.
            std::remove(version_cache_path().c_str());
            if (c.versions_known) {
                for (uint8_t flash : {uint8_t{0}, uint8_t{1}})
                    ASSERT_EQ(quietly([&] { return get_bios_flash_version(ver, flash); }),
                              LIB_BIOS_OK);
            }
            std::remove(version_cache_path().c_str());
            if (c.cache_file)
                plant_version_cache("PRIMARY:v04.09(12/24/2018)::GOLDEN:v04.09(12/24/2018)");
            std::memset(ver, 'x', sizeof ver);

            const auto call = captured([&] { return get_bios_flash_version(ver, which); });

            EXPECT_EQ(call.result, LIB_BIOS_E_INVALID_ARG);
            // Without a version to answer from, the open's lines come first.
            const std::string open_lines =
                c.reaches_the_open
                    ? "lib_bios_torv_x86_context.cpp:lib_bios_pfm_init: which flash = " +
                          std::to_string(which) +
                          " cardid 386\n"
                          "lib_bios_torv_x86_context.cpp:lib_bios_pfm_init: ERROR: Invalid flash "
                          "type\n"
                          "lib_bios_torv_x86_version.cpp:lib_bios_pfm_get_magic_string_flash: "
                          "ERROR: lib bios init failed.\n"
                    : "";
            EXPECT_EQ(without_line_numbers(call.out),
                      open_lines + "lib_bios_intf_version.cpp:get_bios_flash_version:  flash " +
                          std::to_string(which) + " get version failed err 0x40710005\n");
            EXPECT_EQ(std::string(ver, sizeof ver), std::string(sizeof ver, 'x'));
        }
    }
}

} // namespace
