// Every exported operation checks its flash selector, card id and pointers
// before it touches the FPGA, a flash or a file: one table of calls with a
// bad selector, an unsupported card id or a null pointer, each of which
// must return its code and leave the FPGA register, the chips' status
// registers, both flashes and the files as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "../image/check_helpers.h"
#include "bios_image.h"
#include "sim_card.h"

namespace {

// Makes calls that must be refused and compares the card before and after each. The fixture loads
// a different image into each chip and prepares an output directory; the tests fill tables of
// named lambdas, and expect_refused runs them between two CardState snapshots. The tables go
// through the layers in turn: public operations, platform operations that take the card id, daemon
// entry points, common services, and driver operations that take a context. Other tests look at
// version queries, and at which check answers first when a call has more than one thing wrong.
constexpr uint32_t kBad = LIB_BIOS_E_INVALID_ARG;
constexpr uint16_t kCard = kSimCardId;
// Differs from the id of the simulated card, which the expected lines further down show as 386.
constexpr uint16_t kUnsupportedCard = 389;
constexpr uint32_t kQueue = 42;
constexpr lib_bios_ipc_addr_t kRequester = {0x0A0B0C0D, 77};
constexpr uint32_t kTag = 7;

// call takes no arguments so that operations with different parameters fit one table; each lambda
// carries its own. name goes into the failure trace.
struct Case {
    std::string name;
    std::function<uint32_t()> call;
};

// What a call must leave as it found it.
struct CardState {
    uint32_t fpga_reg;
    // Counted besides the register's value, since a write that puts the same value back leaves
    // fpga_reg equal.
    size_t fpga_writes;
    uint8_t status[2];
    std::vector<uint8_t> flash[2];
    std::vector<std::string> out_files;
    std::vector<std::string> scratch_files;

    bool operator==(const CardState &) const = default;
};

class ArgumentChecksTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        // The chips get different patterns, so that a change meant for one and made to the other
        // would show. image_ and chip 0 hold the same bytes: writing image_ to chip 0 would show
        // in the result code rather than in the flash contents.
        const bios_image::Bytes image = bios_image::build(bios_image::pattern_payload(3));
        image_ = test_path("bios.img");
        bios_image::save_file(image, image_);
        ASSERT_EQ(bios_sim_flash_load(0, 0, image.data(), LIB_BIOS_FLASH_SIZE), 0);
        const bios_image::Bytes golden = bios_image::build(bios_image::pattern_payload(4));
        ASSERT_EQ(bios_sim_flash_load(1, 0, golden.data(), LIB_BIOS_FLASH_SIZE), 0);
        out_dir_ = test_path("out");
        // Made before the first snapshot, because state() lists it. The fixture does not create
        // the file that out_ names, so a copy.bin in the listing was left by a call.
        std::filesystem::create_directory(out_dir_);
        out_ = out_dir_ + "/copy.bin";
    }

    CardState state() const {
        // The values are matched to the fields of CardState by position alone, so the order here
        // must follow the declarations, and a new field needs its value at the same place.
        return {bios_sim_fpga_reg(),
                fpga_writes().size(),
                {bios_sim_chip_status(0), bios_sim_chip_status(1)},
                {flash_contents(0), flash_contents(1)},
                files_with_prefix(out_dir_, ""),
                check::scratch_files()};
    }

    void expect_refused(const std::vector<Case> &cases, uint32_t code = kBad) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Taken anew for each case, so a call that does change the card fails alone and does
            // not make the cases after it fail as well. EXPECT rather than ASSERT lets the rest of
            // the table run.
            const CardState before = state();
            const auto r = captured(c.call);
            EXPECT_EQ(r.result, code) << r.out;
            EXPECT_TRUE(state() == before) << "the call changed the card or left files";
        }
    }

    std::string image_;
    std::string out_dir_;
    std::string out_;
    lib_bios_progress_t progress_{0, 100, 0};
    uint32_t id_[3] = {};
    uint32_t status_ = 0;
    // Target of the reads and source for a verify. The lengths passed with it run up to 64, its
    // full size, and must not exceed it.
    uint8_t buf_[64] = {};
    char ver_[LIB_BIOS_VERSION_LEN] = {};
};

// 54 cases: 14 operations with three bad selectors each, then 12 calls with selector 0 or none,
// where a null pointer is the only thing wrong.
TEST_F(ArgumentChecksTest, PublicOperationsRefuseBadSelectorsAndNullPointers) {
    std::vector<Case> cases;
    // 0 and 1 select the two chips. 2 and 3 lie just past them, and a check of the lowest bit
    // alone would take 2 for 0 and 3 for 1; 255 is the largest value that the uint8_t selectors of
    // later tests can hold.
    for (const uint32_t w : {2u, 3u, 255u}) {
        const std::string sel = " which " + std::to_string(w);
        const char *img = image_.c_str();
        const char *out = out_.c_str();
        // The lambdas run only after the loop, in expect_refused, so w, img and out are captured
        // by value; a reference to w would dangle. this gives them the fixture's buffers, which
        // outlive the table.
        cases.push_back({"get_flash_id" + sel, [=, this] { return lib_bios_get_flash_id(w, id_); }});
        cases.push_back({"read_flash" + sel, [=] { return lib_bios_read_flash(w, 0, out); }});
        cases.push_back({"write_flash" + sel, [=] { return lib_bios_write_flash(w, 0, img); }});
        cases.push_back({"read_flash_offset" + sel,
                         [=, this] { return lib_bios_read_flash_offset(w, 0, buf_, 16); }});
        cases.push_back({"write_flash_pr" + sel, [=, this] {
                             return lib_bios_write_flash_pr(w, img, kQueue, kRequester, kTag, 0,
                                                            &progress_);
                         }});
        cases.push_back({"erase_flash" + sel, [=] { return lib_bios_erase_flash(w); }});
        cases.push_back({"verify_flash" + sel, [=] { return lib_bios_verify_flash(w); }});
        cases.push_back({"protect_flash" + sel, [=] { return lib_bios_protect_flash(w); }});
        cases.push_back({"unprotect_flash" + sel, [=] { return lib_bios_unprotect_flash(w); }});
        cases.push_back({"check_protection" + sel,
                         [=, this] { return lib_bios_check_protection(w, &status_); }});
        cases.push_back({"checksum" + sel, [=] { return lib_bios_checksum(w); }});
        cases.push_back(
            {"erase_flash_sector" + sel, [=] { return lib_bios_erase_flash_sector(w, 1); }});
        cases.push_back(
            {"write_flash_value" + sel, [=] { return lib_bios_write_flash_value(w, 0, 0); }});
        cases.push_back({"compare_region" + sel,
                         [=] { return lib_bios_compare_region(w, 0, 0xFFFF, img); }});
    }
    const char *img = image_.c_str();
    // From here on the selector is valid, so a refusal can be put down to the pointer.
    cases.push_back({"get_flash_id null id", [] { return lib_bios_get_flash_id(0, nullptr); }});
    cases.push_back({"read_flash null path", [] { return lib_bios_read_flash(0, 0, nullptr); }});
    cases.push_back({"write_flash null path", [] { return lib_bios_write_flash(0, 0, nullptr); }});
    cases.push_back({"read_flash_offset null buffer",
                     [] { return lib_bios_read_flash_offset(0, 0, nullptr, 16); }});
    // Path and progress are left out one at a time, the other being valid, so that each check is
    // proved on its own.
    cases.push_back({"write_flash_pr null path", [this] {
                         return lib_bios_write_flash_pr(0, nullptr, kQueue, kRequester, kTag, 0,
                                                        &progress_);
                     }});
    cases.push_back({"write_flash_pr null progress", [=] {
                         return lib_bios_write_flash_pr(0, img, kQueue, kRequester, kTag, 0,
                                                        nullptr);
                     }});
    cases.push_back({"verify_file null path", [] { return lib_bios_verify_file(nullptr); }});
    cases.push_back({"check_protection null status",
                     [] { return lib_bios_check_protection(0, nullptr); }});
    cases.push_back({"get_version_img null path",
                     [this] { return lib_bios_get_version_img(nullptr, ver_); }});
    cases.push_back(
        {"get_version_img null buffer", [=] { return lib_bios_get_version_img(img, nullptr); }});
    cases.push_back(
        {"get_version_flash null buffer", [] { return lib_bios_get_version_flash(0, nullptr); }});
    cases.push_back({"compare_region null path",
                     [] { return lib_bios_compare_region(0, 0, 0xFFFF, nullptr); }});
    expect_refused(cases);
}

TEST_F(ArgumentChecksTest, PublicOperationsOnAnUnsupportedCardChangeNothing) {
    // These operations take no card id, so the wrong one is put into the card's configuration,
    // from which inv_read_card_record answers. ASSERT ends the test if that fails: with the
    // supported id, the erases and writes below would be valid calls.
    ASSERT_EQ(bios_sim_config_set("card_id", std::to_string(kUnsupportedCard).c_str()), 0);
    const char *img = image_.c_str();
    const char *out = out_.c_str();
    // The selectors are 0 or 1 and the paths are good, which leaves the card id as the only reason
    // to refuse. Both selectors occur, since the id must be turned down for either chip.
    expect_refused({
        {"write_flash", [=] { return lib_bios_write_flash(0, 0, img); }},
        {"write_flash_pr",
         [=, this] {
             return lib_bios_write_flash_pr(0, img, kQueue, kRequester, kTag, 0, &progress_);
         }},
        {"erase_flash", [] { return lib_bios_erase_flash(0); }},
        {"erase_flash golden", [] { return lib_bios_erase_flash(1); }},
        {"checksum", [] { return lib_bios_checksum(0); }},
        {"read_flash", [=] { return lib_bios_read_flash(0, 0, out); }},
        {"compare_region", [=] { return lib_bios_compare_region(1, 0, 0xFFFF, img); }},
        {"write_flash_value", [] { return lib_bios_write_flash_value(1, 0, 0); }},
        {"protect_flash", [] { return lib_bios_protect_flash(1); }},
        {"unprotect_flash", [] { return lib_bios_unprotect_flash(0); }},
    });
}

// 84 cases: 14 operations for each of five targets, then 14 single calls. The card id is an
// argument here, so the configuration keeps the supported one.
TEST_F(ArgumentChecksTest, PlatformOperationsRefuseBadSelectorsCardsAndNullPointers) {
    std::vector<Case> cases;
    const char *img = image_.c_str();
    const char *out = out_.c_str();
    struct Target {
        uint32_t which;
        uint16_t card;
    };
    // Each target has one thing wrong: a bad selector with the supported card, or a good selector
    // with card 389. A pair such as 2 and 389 would not show which of the two checks refused.
    for (const Target t : {Target{2, kCard}, Target{3, kCard}, Target{255, kCard},
                           Target{0, kUnsupportedCard}, Target{1, kUnsupportedCard}}) {
        const uint32_t w = t.which;
        const uint16_t k = t.card;
        const std::string sel = " which " + std::to_string(w) + " card " + std::to_string(k);
        cases.push_back(
            {"read_flash_id" + sel, [=, this] { return lib_bios_pfm_read_flash_id(w, k, id_); }});
        cases.push_back({"verify_flash" + sel, [=] { return lib_bios_pfm_verify_flash(w, k); }});
        cases.push_back({"verify_checksum_flash" + sel,
                         [=] { return lib_bios_pfm_verify_checksum_flash(w, k); }});
        cases.push_back(
            {"read_flash" + sel, [=] { return lib_bios_pfm_read_flash(w, k, 0, out); }});
        cases.push_back({"read_flash_off" + sel,
                         [=, this] { return lib_bios_pfm_read_flash_off(w, k, 0, buf_, 16); }});
        cases.push_back({"compare_region" + sel,
                         [=] { return lib_bios_pfm_compare_region(w, k, 0, 0xFFFF, img); }});
        cases.push_back(
            {"write_flash" + sel, [=] { return lib_bios_pfm_write_flash(w, k, 0, img); }});
        cases.push_back({"write_flash_pr" + sel, [=, this] {
                             return lib_bios_pfm_write_flash_pr(w, k, img, kQueue, kRequester,
                                                                kTag, 0, &progress_);
                         }});
        cases.push_back({"erase_flash" + sel, [=] { return lib_bios_pfm_erase_flash(w, k); }});
        cases.push_back({"erase_flash_sector" + sel,
                         [=] { return lib_bios_pfm_erase_flash_sector(w, k, 1); }});
        cases.push_back({"write_flash_value" + sel,
                         [=] { return lib_bios_pfm_write_flash_value(w, k, 0, 0); }});
        cases.push_back({"protect_flash" + sel, [=] { return lib_bios_pfm_protect_flash(w, k); }});
        cases.push_back(
            {"unprotect_flash" + sel, [=] { return lib_bios_pfm_unprotect_flash(w, k); }});
        cases.push_back({"check_protection" + sel,
                         [=, this] { return lib_bios_pfm_check_protection(w, k, &status_); }});
    }
    // Takes no selector, so its unsupported card is tried outside the target list.
    cases.push_back({"get_version_img unsupported card",
                     [=, this] { return lib_bios_pfm_get_version_img(kUnsupportedCard, img, ver_); }});
    cases.push_back({"read_flash_id null id",
                     [] { return lib_bios_pfm_read_flash_id(0, kCard, nullptr); }});
    cases.push_back(
        {"verify_file null path", [] { return lib_bios_pfm_verify_file(kCard, nullptr); }});
    cases.push_back({"verify_checksum_img null path",
                     [] { return lib_bios_pfm_verify_checksum_img(kCard, nullptr); }});
    cases.push_back({"get_version_img null path",
                     [this] { return lib_bios_pfm_get_version_img(kCard, nullptr, ver_); }});
    cases.push_back({"get_version_img null buffer",
                     [=] { return lib_bios_pfm_get_version_img(kCard, img, nullptr); }});
    cases.push_back({"get_version_flash null buffer",
                     [] { return lib_bios_pfm_get_version_flash(0, kCard, nullptr); }});
    cases.push_back(
        {"read_flash null path", [] { return lib_bios_pfm_read_flash(0, kCard, 0, nullptr); }});
    cases.push_back({"read_flash_off null buffer",
                     [] { return lib_bios_pfm_read_flash_off(0, kCard, 0, nullptr, 16); }});
    cases.push_back({"compare_region null path",
                     [] { return lib_bios_pfm_compare_region(0, kCard, 0, 0xFFFF, nullptr); }});
    cases.push_back({"write_flash null path",
                     [] { return lib_bios_pfm_write_flash(1, kCard, 0, nullptr); }});
    cases.push_back({"write_flash_pr null path", [this] {
                         return lib_bios_pfm_write_flash_pr(1, kCard, nullptr, kQueue, kRequester,
                                                            kTag, 0, &progress_);
                     }});
    // With selector 1, a write of image_ that went ahead would change the flash, since chip 1
    // holds other bytes.
    cases.push_back({"write_flash_pr null progress", [=] {
                         return lib_bios_pfm_write_flash_pr(1, kCard, img, kQueue, kRequester,
                                                            kTag, 0, nullptr);
                     }});
    cases.push_back({"check_protection null status",
                     [] { return lib_bios_pfm_check_protection(0, kCard, nullptr); }});
    expect_refused(cases);
}

// A version query answers a bad selector with an empty version: from the
// process's copies or the cache file with 0, from the flash (as here, on a
// fresh card) with 0x40710005.
TEST_F(ArgumentChecksTest, VersionQueriesWithABadSelectorGiveAnEmptyVersionAndChangeNothing) {
    // These must be the first version queries of the test: an answer from kept copies would come
    // with 0 and not with kBad.
    for (const uint8_t w : {uint8_t{2}, uint8_t{3}, uint8_t{255}}) {
        const std::vector<std::function<uint32_t()>> queries = {
            [=, this] { return lib_bios_get_version_flash(w, ver_); },
            [=, this] { return lib_bios_pfm_get_version_flash(w, kCard, ver_); },
        };
        for (size_t i = 0; i < queries.size(); ++i) {
            SCOPED_TRACE("query " + std::to_string(i) + " which " + std::to_string(w));
            const CardState before = state();
            // No zero is left in the buffer, so the empty string seen below must have been written
            // by the call. Without the fill, zeros from the member's initializer would pass for an
            // answer.
            std::fill(std::begin(ver_), std::end(ver_), 'x');
            const uint32_t result = quietly(queries[i]);
            EXPECT_EQ(result, kBad);
            EXPECT_EQ(std::string(ver_), "");
            EXPECT_TRUE(state() == before) << "the query changed the card or left files";
        }
    }
}

TEST_F(ArgumentChecksTest, DaemonEntryPointsRefuseBadSelectorsAndNullPointers) {
    const char *img = image_.c_str();
    std::vector<Case> cases;
    for (const uint8_t w : {uint8_t{2}, uint8_t{3}, uint8_t{255}}) {
        const std::string sel = " which " + std::to_string(w);
        cases.push_back({"bios_verify_checksum" + sel, [=] { return bios_verify_checksum(w); }});
        // The cast fits an int result into the table's signature. It keeps the value modulo 2 to
        // the 32nd, so a 32-bit code compares equal to kBad only when its bits are the same.
        cases.push_back({"bios_check_flash_image" + sel,
                         [=] { return static_cast<uint32_t>(bios_check_flash_image(w)); }});
        // The buffer comes first and the selector second, the reverse of
        // lib_bios_get_version_flash.
        cases.push_back({"get_bios_flash_version" + sel,
                         [=, this] { return get_bios_flash_version(ver_, w); }});
        cases.push_back({"bios_check_protection" + sel, [=, this] {
                             return static_cast<uint32_t>(bios_check_protection(w, &status_));
                         }});
    }
    // program_bios_flash takes the selector last. Only its null pointers are tried here; what a
    // bad selector gives depends on how far the call gets, which the first-touch cases below
    // cover.
    cases.push_back({"program_bios_flash null path", [this] {
                         return program_bios_flash(kQueue, kRequester, kTag, nullptr, 0,
                                                   &progress_, 0);
                     }});
    cases.push_back({"program_bios_flash null progress", [=] {
                         return program_bios_flash(kQueue, kRequester, kTag, img, 0, nullptr, 0);
                     }});
    cases.push_back({"bios_check_protection null status",
                     [] { return static_cast<uint32_t>(bios_check_protection(0, nullptr)); }});
    cases.push_back(
        {"get_bios_flash_version null buffer", [] { return get_bios_flash_version(nullptr, 0); }});
    cases.push_back({"get_bios_src_version null path", [this] {
                         return static_cast<uint32_t>(get_bios_src_version(nullptr, 0, ver_));
                     }});
    cases.push_back({"get_bios_src_version null buffer",
                     [=] { return static_cast<uint32_t>(get_bios_src_version(img, 0, nullptr)); }});
    cases.push_back({"mod_get_wbox_bios_version null buffer",
                     [] { return static_cast<uint32_t>(mod_get_wbox_bios_version(nullptr)); }});
    expect_refused(cases);
    // Nothing was begun: no signal guard was installed.
    struct sigaction now {};
    // With a null new action, sigaction only reads the current one. The handler belongs to the
    // process and is not part of CardState, so it is compared separately, with entry 1 of
    // bbf_sig_handler.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, bbf_sig_handler[1].handler);
}

// Carries its own result, unlike Case, because calls that stop at different steps give different
// codes. The entries of lines are pieces of the output, and other text may stand between them.
struct FirstTouchCase {
    std::string name;
    std::function<uint32_t()> call;
    uint32_t result;
    std::vector<std::string> lines; // in this order, among the call's lines
};

// A bad selector is refused where the operation first touches the card:
// the steps before that (the image file's checks, the banner, the card id)
// keep their codes and lines, and nothing reaches the FPGA, a flash or the
// card lock, which another program holds here.
TEST_F(ArgumentChecksTest, ABadSelectorIsRefusedWhereTheCardIsFirstTouched) {
    const std::string missing = test_path("missing.img");
    const char *img = image_.c_str();
    // With selector 2, a missing file gives LIB_BIOS_E_STAT, while a sound image carries the call
    // on until lib_bios_pfm_init turns the selector down. The lambdas may capture by reference
    // because they run before the test returns.
    const FirstTouchCase cases[] = {
        {"program_bios_flash, missing file",
         [&] {
             return program_bios_flash(0, kRequester, kTag, missing.c_str(), 0, &progress_, 2);
         },
         LIB_BIOS_E_STAT,
         {"[program_bios_flash] program_bios_flash ",
          "[program_bios_flash]  stat failed for " + missing + "; errno:2",
          "[program_bios_flash]  stat failed for " + missing + "; errno:2"}},
        {"program_bios_flash, sound image",
         [&] { return program_bios_flash(0, kRequester, kTag, img, 0, &progress_, 2); }, kBad,
         {"[program_bios_flash] program_bios_flash ", "[lib_bios_write_flash_pr] Enter which = 2",
          "[lib_bios_write_flash_pr] card=386 ",
          "[lib_bios_pfm_magic_string_check] MAGIC - (",
          "[lib_bios_pfm_init] which flash = 2 cardid 386",
          "[lib_bios_pfm_init] ERROR: Invalid flash type",
          "[lib_bios_pfm_write_flash_pr] ERROR: lib bios init failed."}},
        {"write_flash_pr, unsupported card and missing file",
         [&] {
             // Both the card and the file are wrong. The code of the file check must come back,
             // with no lib_bios_pfm_init line among those expected, so the file has to be examined
             // before the card id.
             return lib_bios_pfm_write_flash_pr(0, kUnsupportedCard, missing.c_str(), kQueue,
                                                kRequester, kTag, 0, &progress_);
         },
         LIB_BIOS_E_STAT,
         {"[lib_bios_pfm_file_size_check] ERROR: stat failed for " + missing + "; errno:2",
          "[lib_bios_pfm_verify_file] ERROR: File size check failed.",
          "[lib_bios_pfm_write_flash_pr] ERROR: File verification failed."}},
        {"checksum", [] { return lib_bios_checksum(2); }, kBad,
         {"[lib_bios_checksum] Enter which = 2", "[lib_bios_pfm_init] which flash = 2 cardid 386",
          "[lib_bios_pfm_init] ERROR: Invalid flash type",
          "[lib_bios_pfm_read_flash] ERROR: lib bios init failed."}},
        {"erase, unsupported card",
         [] { return lib_bios_pfm_erase_flash(1, kUnsupportedCard); }, kBad,
         {"[lib_bios_pfm_init] which flash = 1 cardid 389",
          "[lib_bios_pfm_erase_flash] ERROR: lib bios init failed."}},
    };
    // With no waiting time, a call that tried the held lock would give up at once instead of
    // stalling the test. The holder below is declared outside the loop so that it lives through
    // all the cases.
    lib_bios_set_lock_wait_ms(0);
    const OtherProgramHolds other;
    for (const FirstTouchCase &c : cases) {
        SCOPED_TRACE(c.name);
        const CardState before = state();
        const auto r = captured(c.call);
        EXPECT_EQ(r.result, c.result) << r.out;
        EXPECT_TRUE(state() == before) << "the call changed the card or left files";
        // A call that ran into the held lock would be told by this message, which the result code
        // and the snapshots do not cover.
        EXPECT_EQ(r.out.find("card busy"), std::string::npos) << r.out;
        const std::string text = check::shortened(r.out);
        // Moves past each match, so order counts and a line listed twice must occur twice, as the
        // stat line of the first case does. After a miss it stays put, and the remaining lines are
        // still looked for from there.
        size_t at = 0;
        for (const std::string &line : c.lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << text;
            if (found != std::string::npos)
                at = found + line.size();
        }
    }
}

// Without a card id nothing is forwarded, whatever the selector.
TEST_F(ArgumentChecksTest, WithoutACardIdABadSelectorGivesTheNoCardCode) {
    // Under this fault inv_read_card_record answers -1 and fills in no id.
    ASSERT_EQ(bios_sim_fault_set("card_record fail"), 0);
    const CardState before = state();
    const auto r = captured([this] {
        return program_bios_flash(0, kRequester, kTag, image_.c_str(), 0, &progress_, 2);
    });
    // The same call gives kBad in the test above, where the id can be read; here the missing id
    // must be met before the selector.
    EXPECT_EQ(r.result, LIB_BIOS_E_NO_CARD_ID) << r.out;
    EXPECT_EQ(count_of(r.out, " What's my card id ?\n"), 2u);
    EXPECT_TRUE(state() == before);
}

TEST_F(ArgumentChecksTest, CommonServicesRefuseNullPointers) {
    // Each mmap call below leaves out one pointer and gives the other two, so each check is
    // reached on its own. addr and fd serve only as valid targets, captured by reference to hand
    // over their addresses.
    void *addr = nullptr;
    int fd = -1;
    const char *img = image_.c_str();
    expect_refused({
        {"mmap null path", [&] { return lib_bios_mmap(nullptr, 4096, 0, 0, &addr, &fd); }},
        {"mmap null address out", [&] { return lib_bios_mmap(img, 4096, 0, 0, nullptr, &fd); }},
        {"mmap null descriptor out",
         [&] { return lib_bios_mmap(img, 4096, 0, 0, &addr, nullptr); }},
    });
    // A null name is not refused here but printed as (null). The lambda returns 0 only to give
    // captured a result to carry.
    const auto banner = captured([] {
        lib_bios_print_banner(nullptr, 0);
        return 0;
    });
    EXPECT_TRUE(has_message(banner.out, "Input file ((null)), size = 0 bytes\n"));
}

TEST_F(ArgumentChecksTest, DriverOperationsWithoutAContextRefuseBeforeTouchingRegisters) {
    uint8_t status = 0;
    // A null context must be answered with LIB_BIOS_E_LIB_STATE and not with kBad, so that code is
    // passed for the whole table. The other arguments are well formed, which leaves the context as
    // the reason to refuse.
    expect_refused(
        {
            {"data_read", [this] { return lib_bios_spi_data_read(nullptr, 0, buf_, 4); }},
            {"id_read", [this] { return lib_bios_spi_id_read(nullptr, id_); }},
            {"init_reset_flash", [] { return lib_bios_spi_init_reset_flash(nullptr); }},
            {"protect_flash", [] { return lib_bios_spi_protect_flash(nullptr, 7); }},
            {"unprotect_flash", [] { return lib_bios_spi_unprotect_flash(nullptr); }},
            {"check_protection", [&] { return lib_bios_spi_check_protection(nullptr, &status); }},
            {"read_flash", [this] { return lib_bios_spi_read_flash(nullptr, 0, out_.c_str(), 64); }},
            {"verify_flash", [this] { return lib_bios_spi_verify_flash(nullptr, buf_, 0, 64); }},
            {"erase_flash", [] { return lib_bios_spi_erase_flash(nullptr); }},
            {"flash_erase_sector", [] { return lib_bios_spi_flash_erase_sector(nullptr, 0); }},
            {"write_flash",
             [this] { return lib_bios_spi_write_flash(nullptr, 0, image_.c_str(), 64); }},
            {"write_flash_pr",
             [this] {
                 return lib_bios_spi_write_flash_pr(nullptr, image_.c_str(), 64, kQueue,
                                                    kRequester, kTag, 0, &progress_);
             }},
        },
        LIB_BIOS_E_LIB_STATE);
}

} // namespace
