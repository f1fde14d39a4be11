// Log lines of a step of an operation carry that operation's function name,
// on standard output and in the event history, also where a helper of the
// operation logs them.
//
// Some cases read or plant the version cache file, which the simulated card
// keeps in its state directory.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

std::string record(const char *name) {
    // The buffer starts filled with zeros, and the returned string ends at the first NUL.
    std::vector<char> text(1 << 20);
    bios_sim_record(name, text.data(), text.size());
    return text.data();
}

std::string quoted(const std::string &text) {
    // Puts a backslash before each character that is special in a regular expression, so "a.cpp"
    // becomes "a\.cpp" and matches only itself. In the replacement, $& stands for the matched
    // character.
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

struct NameCase {
    std::string name;
    // Runs after the reset and before the service name is set. A failed ASSERT in it leaves only
    // this function; the case itself goes on.
    std::function<void()> prepare;
    // The result is not checked, since the cases are about the log lines alone.
    std::function<uint32_t(const std::string &dir)> call; // in the card directory
    std::string file;    // base name of the source file that logs the line
    std::string op;      // the operation whose step the line is
    std::string message; // the message, as it begins
};

uint32_t read_id() {
    // The ID is thrown away; the callers need only the status and what gets logged on the way.
    uint32_t id[3] = {};
    return lib_bios_pfm_read_flash_id(0, kSimCardId, id);
}

using OperationLogNamesTest = SimCardTest;

TEST_F(OperationLogNamesTest, HelperLinesCarryTheOperationsName) {
    const NameCase cases[] = {
        {"identification retried after an unprotect",
         [] { ASSERT_EQ(bios_sim_fault_set("id timeout at 1"), 0); },
         [](const std::string &) { return read_id(); }, "lib_bios_torv_x86_context.cpp",
         "lib_bios_pfm_init", "ERROR:Flash ID read Failed. Trying to unprotect flash \n"},
        {"checksum of an image file", [] {},
         [](const std::string &dir) {
             const std::string path = dir + "/image.bin";
             bios_image::save_file(bios_image::build(bios_image::fill_payload(0xFF)), path);
             return lib_bios_pfm_verify_checksum_img(kSimCardId, path.c_str());
         },
         "lib_bios_torv_x86_image.cpp", "lib_bios_pfm_verify_checksum_img",
         "Image checksum read 0x"},
        {"version cache nobody can vouch for",
         [] { plant_version_cache("PRIMARY:vX::GOLDEN:vY", 0666); },
         [](const std::string &) {
             // The cache file was planted with mode 0666, which lets every user write to it, and
             // the lookup reports it as not trusted.
             char ver[LIB_BIOS_VERSION_LEN];
             return lib_bios_pfm_get_version_flash(0, kSimCardId, ver);
         },
         "lib_bios_torv_x86_version.cpp", "lib_bios_pfm_get_version_flash",
         "lib_bios_pfm_get_version_flash; cache file not trusted"},
        {"flash without a BIOS", [] {},
         [](const std::string &) {
             char ver[LIB_BIOS_VERSION_LEN];
             return lib_bios_pfm_get_version_flash(0, kSimCardId, ver);
         },
         "lib_bios_torv_x86_version.cpp", "lib_bios_pfm_get_version_flash",
         "Magic String not found!\n"},
        // Both versions stay known in the process from here on.
        {"version cache that cannot be replaced",
         [] {
             const std::string block = bios_image::magic_block("05.02", "08/14/2015");
             // Both chips get a version block because the call below asks for each of them in
             // turn.
             for (unsigned chip : {0u, 1u})
                 ASSERT_EQ(bios_sim_flash_load(chip, 0x460000, block.data(), block.size()), 0);
             // A directory in the place of the cache file makes writing that file fail.
             ASSERT_EQ(mkdir(version_cache_path().c_str(), 0755), 0);
         },
         [](const std::string &) {
             char ver[LIB_BIOS_VERSION_LEN];
             // Since the versions found here stay known, a case that needs a flash with an unknown
             // version, such as the one without a BIOS, has to stand above this one.
             lib_bios_pfm_get_version_flash(0, kSimCardId, ver);
             return lib_bios_pfm_get_version_flash(1, kSimCardId, ver);
         },
         "lib_bios_torv_x86_version.cpp", "lib_bios_pfm_get_version_flash",
         "lib_bios_pfm_get_version_flash; write file fail"},
        {"read cycle failing inside a range read",
         [] { ASSERT_EQ(bios_sim_fault_set("read error at 2"), 0); },
         [](const std::string &) {
             // The message names 0x40, the offset of the second cycle: the first one covered 64 of
             // the 128 bytes, and the failure hits the next.
             uint8_t buf[128];
             return lib_bios_pfm_read_flash_off(0, kSimCardId, 0, buf, sizeof buf);
         },
         "lib_bios_torv_x86_read.cpp", "lib_bios_pfm_read_flash_off",
         "Failed to read data @ 0x40\n"},
        {"comparison with a missing file", [] {},
         [](const std::string &dir) {
             const std::string path = dir + "/absent.bin";
             return lib_bios_pfm_compare_region(0, kSimCardId, 0, 0xFF, path.c_str());
         },
         "lib_bios_torv_x86_read.cpp", "lib_bios_pfm_compare_region",
         "ERROR: stat failed for "},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh simulated card, without the faults, flash contents and
        // records of the one before.
        ASSERT_EQ(bios_sim_reset(), 0);
        unsetenv("SYSMGR_SERVICE_NAME");
        c.prepare(); // logs nothing to the history yet
        setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
        // Only this call runs with the service name set, so the history holds the lines of the
        // operation and none from the preparation.
        const std::string out = captured([&] { return c.call(card_dir()); }).out;
        unsetenv("SYSMGR_SERVICE_NAME");
        // Also removes the empty directory that one case puts there, so the next case finds no
        // cache file.
        std::remove(version_cache_path().c_str());
        const std::string msg = quoted(c.message);
        // A search rather than a full match, because the operation may log other lines around this
        // one. The line number is left open.
        EXPECT_TRUE(std::regex_search(out, std::regex(quoted(c.file + ":" + c.op + ":") +
                                                      "[0-9]+: " + msg)))
            << out;
        // The history shows the same origin as "(function:line)" and without the file name, so the
        // operation's name is checked in both forms.
        EXPECT_TRUE(std::regex_search(record("evlog"),
                                      std::regex("\\(" + c.op + ":[0-9]+\\) " + msg)))
            << record("evlog");
    }
}

} // namespace
