// The daemon's programming entry point when the image is missing or
// invalid or the write fails, and the daemon's check entry points. The
// successful write is in programming_and_versions_shm_test.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "daemon_test_util.h"

namespace {

using namespace daemon_test;

constexpr uint32_t kQueue = 42;
constexpr lib_bios_ipc_addr_t kRequester = {0x0A0B0C0D, 77};
constexpr uint32_t kTag = 0xCAFEF00D;

// The seconds of the clock the message's stamp is read from. time() reads a
// coarser clock that can lag it by up to a second.
uint32_t stamp_seconds_now() {
    timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_sec);
}

class ProgramBiosFlashTest : public SimCardTest {
protected:
    lib_bios_progress_t progress_{0, 100, 0};

    uint32_t program(uint32_t queue, const std::string &path, uint8_t which = 0) {
        return program_bios_flash(queue, kRequester, kTag, path.c_str(), 0, &progress_, which);
    }
};

bool guard_installed_for(int sig) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == bbf_sig_handler[1].handler;
}

TEST_F(ProgramBiosFlashTest, QueueIsPublishedDuringAFailedWriteAndWithdrawnAfter) {
    expect_in_child([&] {
        const std::string path =
            save_image(test_path("bios.img"), bios_image::build(bios_image::pattern_payload(2)));
        ASSERT_EQ(bios_sim_fault_set("erase error from 3"), 0);
        std::vector<uint32_t> published;
        bios_sim_ipcx_listen(note_published_queue, &published);

        EXPECT_EQ(quietly([&] { return program(kQueue, path); }), LIB_BIOS_E_ERASE);
        EXPECT_EQ(ipcx_q_biosd, 0u);
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(published, std::vector<uint32_t>(published.size(), kQueue));
        EXPECT_LT(published.size(), kReportsPerImage);
    });
}

struct BadImage {
    const char *what;
    bios_image::Defect defect;
    size_t size;
    uint32_t result;
};

TEST_F(ProgramBiosFlashTest, AnImageThatFailsValidationIsRefusedAfterThePreparation) {
    expect_in_child([&] {
        const BadImage cases[] = {
            {"one byte short", bios_image::Defect::none, LIB_BIOS_FLASH_SIZE - 1,
             LIB_BIOS_E_FILE_SIZE},
            {"no magic string", bios_image::Defect::prefix_only, LIB_BIOS_FLASH_SIZE,
             LIB_BIOS_E_MAGIC},
            {"wrong checksum", bios_image::Defect::bad_checksum, LIB_BIOS_FLASH_SIZE,
             LIB_BIOS_E_CHECKSUM},
        };
        for (const BadImage &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(bios_sim_reset(), 0);
            bios_image::Recipe recipe;
            recipe.defect = c.defect;
            recipe.size = c.size;
            const bios_image::Bytes image = bios_image::build(bios_image::fill_payload(0), recipe);
            const std::string path = save_image(test_path("bad.img"), image);

            const auto call = captured([&] { return program(kQueue, path); });

            EXPECT_EQ(call.result, c.result);
            EXPECT_NE(call.out.find("Input file (" + path +
                                    "), size = " + std::to_string(image.size()) + " bytes\n"),
                      std::string::npos)
                << call.out;
            EXPECT_TRUE(guard_installed_for(SIGTERM));
            EXPECT_EQ(bios_sim_ipcx_count(), 0u);
            EXPECT_EQ(ipcx_q_biosd, 0u);
            EXPECT_EQ(flash_contents(0), bios_image::Bytes(LIB_BIOS_FLASH_SIZE, 0xFF));
        }
    });
}

TEST_F(ProgramBiosFlashTest, MissingImageWithoutQueueOnlyLogsTwice) {
    expect_in_child([&] {
        const std::string path = test_path("missing.img");
        setenv("SYSMGR_SERVICE_NAME", "biosd", 1);

        const auto call = captured([&] { return program(0, path); });

        EXPECT_EQ(call.result, LIB_BIOS_E_STAT);
        const std::string stat_failed =
            "lib_bios_intf.cpp:program_bios_flash:  stat failed for " + path + "; errno:2";
        EXPECT_EQ(without_line_numbers(call.out),
                  "lib_bios_intf.cpp:program_bios_flash: program_bios_flash \n" + stat_failed +
                      stat_failed);
        EXPECT_EQ(bios_sim_ipcx_count(), 0u);
        EXPECT_EQ(ipcx_q_biosd, 0u);
        EXPECT_FALSE(guard_installed_for(SIGINT));

        char buf[4096] = {};
        bios_sim_record("evlog", buf, sizeof buf);
        const std::string history = buf;
        const std::regex error_line(
            "730000 100 [0-9]+ ERROR: \\(program_bios_flash:[0-9]+\\)  stat failed");
        EXPECT_EQ(std::distance(std::sregex_iterator(history.begin(), history.end(), error_line),
                                std::sregex_iterator()),
                  2)
            << history;
    });
}

TEST_F(ProgramBiosFlashTest, MissingImageWithAQueueTellsTheLogService) {
    expect_in_child([&] {
        const std::string path = test_path("missing.img");

        const uint32_t before = stamp_seconds_now();
        EXPECT_EQ(quietly([&] { return program(9, path); }), LIB_BIOS_E_STAT);
        const uint32_t after = stamp_seconds_now();
        EXPECT_EQ(ipcx_q_biosd, 0u);
        EXPECT_FALSE(guard_installed_for(SIGINT));

        const std::vector<bios_sim_ipcx_msg_t> msgs = sent_messages();
        ASSERT_EQ(msgs.size(), 1u);
        const bios_sim_ipcx_msg_t &msg = msgs[0];
        EXPECT_EQ(msg.handle, 9u);
        EXPECT_EQ(msg.node, 0xFE000000u);
        EXPECT_EQ(msg.service, 1016u);
        EXPECT_EQ(msg.opcode, 1151u);
        ASSERT_GT(msg.len, 24u);

        const std::vector<uint8_t> header(msg.data, msg.data + 24);
        const std::string text(reinterpret_cast<const char *>(msg.data + 24), msg.len - 24);
        EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 4),
                  (std::vector<uint8_t>{0x00, 0x81, 0x04, 0x00}));
        EXPECT_EQ(be16(&header[4]), text.size());
        EXPECT_EQ(header[6], 0x08);
        EXPECT_EQ(header[7], 0x00);
        EXPECT_GE(be32(&header[8]), before);
        EXPECT_LE(be32(&header[8]), after);
        EXPECT_LT(be32(&header[12]), 1000000u);
        EXPECT_EQ(std::vector<uint8_t>(header.begin() + 16, header.end()),
                  (std::vector<uint8_t>{0x00, 0x73, 0x00, 0x00, 0, 0, 0, 0}));

        // The text with its NUL counted: the function's name and the line of the
        // statement, then the detail with its own leading blank.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\0');
        const std::string shown = text.substr(0, text.size() - 1);
        const std::string head = "BIOSD:program_bios_flash:";
        ASSERT_EQ(shown.rfind(head, 0), 0u) << shown;
        const size_t line_end = shown.find_first_not_of("0123456789", head.size());
        ASSERT_NE(line_end, std::string::npos) << shown;
        EXPECT_GT(line_end, head.size()) << shown;
        EXPECT_EQ(shown.substr(line_end), "  stat failed for " + path + "; errno:2");
    });
}

// ---- Check entry points ----

class CheckEntryPointsTest : public SimCardTest {
protected:
    void load_image_into_golden() {
        const bios_image::Bytes image = bios_image::build(bios_image::pattern_payload(4));
        ASSERT_EQ(bios_sim_flash_load(1, 0, image.data(), image.size()), 0);
    }
};

TEST_F(CheckEntryPointsTest, SignatureCheckIsNotProvided) {
    for (const std::pair<uint32_t, uint32_t> &args :
         {std::pair<uint32_t, uint32_t>{0, 0}, {0x12345678, 0xFFFFFFFF}}) {
        const auto call =
            captured([&] { return bios_verify_digital_signature_img(args.first, args.second); });
        EXPECT_EQ(call.result, -1);
        EXPECT_EQ(call.out, "");
    }
}

TEST_F(CheckEntryPointsTest, FlashImageCheckLogsItsCallAndReturnsTheFlashValidation) {
    load_image_into_golden();
    const auto golden = captured([] { return bios_check_flash_image(1); });
    EXPECT_EQ(golden.result, 0);
    EXPECT_EQ(without_line_numbers(golden.out)
                  .rfind("lib_bios_intf.cpp:bios_check_flash_image: called\n"
                         "lib_bios_trans.cpp:lib_bios_verify_flash: Enter which = 1\n",
                         0),
              0u)
        << golden.out;

    const int32_t primary = quietly([] { return bios_check_flash_image(0); });
    EXPECT_EQ(primary, static_cast<int32_t>(LIB_BIOS_E_MAGIC));
    EXPECT_EQ(static_cast<uint32_t>(primary), quietly([] { return lib_bios_verify_flash(0); }));
}

TEST_F(CheckEntryPointsTest, ChecksumCheckIsThatOfTheFlash) {
    load_image_into_golden();
    EXPECT_EQ(quietly([] { return bios_verify_checksum(1); }), LIB_BIOS_OK);
    EXPECT_EQ(quietly([] { return bios_verify_checksum(0); }), LIB_BIOS_E_CHECKSUM);
}

TEST_F(CheckEntryPointsTest, ProtectionCheckReportsTheFpgaProtectBit) {
    uint32_t status = 7;
    EXPECT_EQ(quietly([&] { return bios_check_protection(1, &status); }), 0);
    EXPECT_EQ(status, 1u); // a fresh card has both write-protect bits set
    ASSERT_EQ(quietly([] { return lib_bios_unprotect_flash(1); }), LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return bios_check_protection(1, &status); }), 0);
    EXPECT_EQ(status, 0u);
    status = 7;
    EXPECT_EQ(quietly([&] { return bios_check_protection(2, &status); }),
              static_cast<int32_t>(LIB_BIOS_E_INVALID_ARG));
    EXPECT_EQ(status, 7u);
}

TEST_F(CheckEntryPointsTest, WithoutACardIdEveryCheckEndsWithThatCode) {
    ASSERT_EQ(bios_sim_config_set("card_id", "0"), 0);
    uint32_t status = 7;
    EXPECT_EQ(quietly([] { return bios_verify_checksum(1); }), LIB_BIOS_E_NO_CARD_ID);
    EXPECT_EQ(quietly([] { return bios_check_flash_image(1); }),
              static_cast<int32_t>(LIB_BIOS_E_NO_CARD_ID));
    EXPECT_EQ(quietly([&] { return bios_check_protection(1, &status); }),
              static_cast<int32_t>(LIB_BIOS_E_NO_CARD_ID));
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(bios_sim_fpga_writes(nullptr, 0), 0u);
}

} // namespace
