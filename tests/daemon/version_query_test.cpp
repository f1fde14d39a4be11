// The daemon's version queries. On a white-box card the primary flash's
// version comes from dmidecode, played here by a stand-in script put first
// on PATH that prints what the test wants and notes each run's output file;
// on other cards the version comes from the flash.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon_test_util.h"

namespace {

using namespace daemon_test;

constexpr int32_t kQueryFailed = -2;

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// One run of the stand-in: the query it was asked, the file its output went
// to, and that file's mode.
struct DmiRun {
    std::string query;
    std::string output;
    std::string mode;
};

// A temporary name the library may give: the base, or the base, "." and digits.
bool is_temp_name(const std::string &path, const std::string &base) {
    return std::regex_match(
        path, std::regex(std::regex_replace(base, std::regex("[.]"), "\\.") + "(\\.[0-9]+)?"));
}

// The query's output files, in the card's state directory.
std::string version_base() { return card_file("wbox-bios-version.txt"); }
std::string date_base() { return card_file("wbox-bios-release-date.txt"); }

class VersionQueryTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        const char *path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        SimCardTest::TearDown();
    }

    void white_box() { ASSERT_EQ(bios_sim_config_set("wbox", "1"), 0); }

    // Puts a stand-in dmidecode first on PATH that prints `version` for the
    // BIOS version and `date` for its release date, byte for byte. With
    // `remove_output`, it removes its output file after writing it.
    void stand_in_dmidecode(const std::string &version, const std::string &date,
                            bool remove_output = false) {
        write_file(test_path("version.out"), version);
        write_file(test_path("date.out"), date);
        const std::string dir = card_dir();
        std::string script =
            "#!/bin/sh\n"
            "out=$(readlink /proc/$$/fd/1)\n"
            "printf '%s %s %s\\n' \"$2\" \"$out\" \"$(stat -c %a \"$out\")\" >> '" +
            dir +
            "/runs'\n"
            "case \"$2\" in\n"
            "bios-version) cat '" +
            dir +
            "/version.out' ;;\n"
            "bios-release-date) cat '" +
            dir +
            "/date.out' ;;\n"
            "esac\n";
        if (remove_output)
            script += "rm -f \"$out\"\n";
        const std::string bin = test_path("bin");
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        write_file(bin + "/dmidecode", script);
        ASSERT_EQ(chmod((bin + "/dmidecode").c_str(), 0755), 0);
        setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
    }

    std::vector<DmiRun> runs() const {
        std::vector<DmiRun> result;
        for (const std::string &line : split_lines(read_file(test_path("runs")))) {
            std::smatch m;
            if (std::regex_match(line, m, std::regex("(\\S+) (\\S+) (\\S+)")))
                result.push_back({m[1], m[2], m[3]});
            else
                ADD_FAILURE() << "unexpected run record: " << line;
        }
        return result;
    }

private:
    std::string saved_path_;
};

std::string buffer_text(const char (&ver)[LIB_BIOS_VERSION_LEN]) { return std::string(ver); }

bool zero_after_text(const char (&ver)[LIB_BIOS_VERSION_LEN]) {
    for (size_t i = std::strlen(ver); i < LIB_BIOS_VERSION_LEN; ++i)
        if (ver[i] != '\0')
            return false;
    return true;
}

TEST_F(VersionQueryTest, WhiteBoxPrimaryVersionComesFromDmidecode) {
    stand_in_dmidecode("B1.07\n", "07/21/2016\n");
    for (const char *kind : {"wbox", "wbox_wedge"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(bios_sim_config_set("wbox", "0"), 0);
        ASSERT_EQ(bios_sim_config_set(kind, "1"), 0);
        unlink(test_path("runs").c_str());
        char ver[LIB_BIOS_VERSION_LEN];
        std::memset(ver, 'x', sizeof ver);

        const auto call = captured([&] { return get_bios_flash_version(ver, 0); });

        EXPECT_EQ(call.result, LIB_BIOS_OK);
        EXPECT_EQ(buffer_text(ver), "vB1.07(07/21/2016)");
        EXPECT_TRUE(zero_after_text(ver));
        const std::vector<DmiRun> done = runs();
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[0].query, "bios-version");
        EXPECT_TRUE(is_temp_name(done[0].output, version_base())) << done[0].output;
        EXPECT_EQ(done[1].query, "bios-release-date");
        EXPECT_TRUE(is_temp_name(done[1].output, date_base())) << done[1].output;
        for (const DmiRun &one : done) {
            EXPECT_EQ(one.mode, "600");
            EXPECT_FALSE(exists(one.output)) << one.output;
        }
        const std::string own = "lib_bios_intf_version.cpp:mod_get_wbox_bios_version: ";
        EXPECT_EQ(without_line_numbers(call.out),
                  "lib_bios_intf_version.cpp:get_bios_flash_version: "
                  "Calling the function pointer to get the BIOS_VER_CURRENT\n" +
                      own + "command1[256]: dmidecode -s bios-version > " + done[0].output + own +
                      "ver_str=B1.07" + own + "command2[256]: dmidecode -s bios-release-date > " +
                      done[1].output + own + "date_str=07/21/2016");
        EXPECT_EQ(bios_sim_fpga_writes(nullptr, 0), 0u);
    }
}

struct OutputCase {
    const char *what;
    std::string version;
    std::string date;
    std::string expected;
};

TEST_F(VersionQueryTest, TheLastLineOfEachOutputIsTaken) {
    const OutputCase cases[] = {
        {"one line each", "B1.07\n", "07/21/2016\n", "vB1.07(07/21/2016)"},
        {"no output", "", "", "v()"},
        {"several lines", "old\nB2.00\nB2.01\n", "x\n01/02/2003", "vB2.01(01/02/2003)"},
        {"empty last line", "B1.07\n\n", "07/21/2016\n", "v(07/21/2016)"},
        {"blanks kept", " B 1 \n", "today \n", "v B 1 (today )"},
        {"cut to the buffer", std::string(100, 'V') + "\n", std::string(60, 'D') + "\n",
         ("v" + std::string(100, 'V') + "(" + std::string(60, 'D') + ")").substr(0, 127)},
    };
    stand_in_dmidecode("", "");
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(test_path("version.out"), c.version);
        write_file(test_path("date.out"), c.date);
        unlink(test_path("runs").c_str());
        char ver[LIB_BIOS_VERSION_LEN];
        std::memset(ver, 'x', sizeof ver);

        ASSERT_EQ(quietly([&] { return mod_get_wbox_bios_version(ver); }), 0);
        EXPECT_EQ(buffer_text(ver), c.expected);
        const std::vector<DmiRun> done = runs();
        EXPECT_EQ(done.size(), 2u);
        for (const DmiRun &one : done)
            EXPECT_FALSE(exists(one.output)) << one.output;
    }
}

TEST_F(VersionQueryTest, WhiteBoxGoldenIsNotAvailable) {
    white_box();
    stand_in_dmidecode("B1.07\n", "07/21/2016\n");
    char ver[LIB_BIOS_VERSION_LEN];

    std::memset(ver, 'x', sizeof ver);
    const auto golden = captured([&] { return get_bios_flash_version(ver, 1); });
    EXPECT_EQ(golden.result, LIB_BIOS_OK);
    EXPECT_EQ(golden.out, "");
    EXPECT_EQ(buffer_text(ver), "NA");
    EXPECT_TRUE(zero_after_text(ver));

    EXPECT_TRUE(runs().empty());
}

TEST_F(VersionQueryTest, AnOutputFileThatCannotBeOpenedFailsTheQuery) {
    white_box();
    stand_in_dmidecode("B1.07\n", "07/21/2016\n", /*remove_output=*/true);
    char ver[LIB_BIOS_VERSION_LEN];
    std::memset(ver, 'x', sizeof ver);

    const auto call = captured([&] { return get_bios_flash_version(ver, 0); });
    const std::string out = without_line_numbers(call.out);

    EXPECT_EQ(call.result, static_cast<uint32_t>(kQueryFailed));
    EXPECT_EQ(buffer_text(ver), "");
    EXPECT_TRUE(zero_after_text(ver));
    const std::vector<DmiRun> done = runs();
    ASSERT_EQ(done.size(), 1u); // the date is not asked for
    EXPECT_NE(out.find("lib_bios_intf_version.cpp:mod_get_wbox_bios_version: Error! opening " +
                       done[0].output +
                       "lib_bios_intf_version.cpp:get_bios_flash_version: "
                       "Error! mod_get_wbox_bios_version"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ver_str="), std::string::npos) << out;
}

TEST_F(VersionQueryTest, ATakenOutputNameIsNeitherFollowedNorOverwritten) {
    stand_in_dmidecode("B1.07\n", "07/21/2016\n");
    const std::string victim = test_path("victim");
    write_file(victim, "keep me");
    const std::string taken = version_base();
    ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0) << std::strerror(errno);

    char ver[LIB_BIOS_VERSION_LEN] = {};
    const int32_t result = quietly([&] { return mod_get_wbox_bios_version(ver); });
    char target[512] = {};
    const bool still_linked = readlink(taken.c_str(), target, sizeof target - 1) > 0;
    unlink(taken.c_str());

    EXPECT_EQ(result, 0);
    EXPECT_EQ(buffer_text(ver), "vB1.07(07/21/2016)");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(still_linked);
    EXPECT_EQ(std::string(target), victim);
    const std::vector<DmiRun> done = runs();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_NE(done[0].output, taken);
    EXPECT_TRUE(is_temp_name(done[0].output, taken)) << done[0].output;
    EXPECT_FALSE(exists(done[0].output));
}

// The output files live in the card's state directory and their names go
// into a shell command: in a directory whose name the shell would not take
// literally, the query fails before any command runs.
TEST_F(VersionQueryTest, AStateDirectoryTheShellWouldNotTakeLiterallyRunsNoCommand) {
    stand_in_dmidecode("B1.07\n", "07/21/2016\n");
    const std::string odd = test_path("x';touch ran;'y");
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    setenv("BIOS_SIM_DIR", odd.c_str(), 1);
    ASSERT_EQ(bios_sim_reset(), 0);
    white_box();
    char ver[LIB_BIOS_VERSION_LEN] = {};

    const int32_t result = quietly([&] { return mod_get_wbox_bios_version(ver); });

    EXPECT_EQ(result, -ENOENT);
    EXPECT_EQ(buffer_text(ver), "");
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(exists("ran"));
    EXPECT_EQ(files_with_prefix(odd, "wbox-bios-"), std::vector<std::string>{});
}

TEST_F(VersionQueryTest, TheSystemsOwnDmidecodeIfInstalled) {
    if (std::system("command -v dmidecode >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dmidecode is not installed";
    char ver[LIB_BIOS_VERSION_LEN] = {};

    const auto call = captured([&] { return mod_get_wbox_bios_version(ver); });

    ASSERT_EQ(call.result, 0) << call.out;
    // Whatever the machine reports (nothing, without the rights to read its tables).
    EXPECT_TRUE(std::regex_match(std::string(ver), std::regex("v[^\n]*\\([^\n]*\\)"))) << ver;
    const std::regex output_file("> (/[A-Za-z0-9_./+,-]+)");
    size_t files = 0;
    for (auto it = std::sregex_iterator(call.out.begin(), call.out.end(), output_file);
         it != std::sregex_iterator(); ++it, ++files)
        EXPECT_FALSE(exists((*it)[1])) << (*it)[1];
    EXPECT_EQ(files, 2u) << call.out;
}

TEST_F(VersionQueryTest, OtherCardsReportAFailedFlashQuery) {
    stand_in_dmidecode("B1.07\n", "07/21/2016\n");
    ASSERT_EQ(bios_sim_config_set("card_id", "0"), 0);
    char ver[LIB_BIOS_VERSION_LEN];
    std::memset(ver, 'x', sizeof ver);

    const auto call = captured([&] { return get_bios_flash_version(ver, 1); });

    EXPECT_EQ(call.result, LIB_BIOS_E_NO_CARD_ID);
    EXPECT_EQ(without_line_numbers(call.out),
              "lib_bios_trans.cpp:lib_bios_get_version_flash:  What's my card id ?\n"
              "lib_bios_intf_version.cpp:get_bios_flash_version:  flash 1 get version failed "
              "err 0x40710029\n");
    EXPECT_EQ(ver[0], 'x');
    EXPECT_TRUE(runs().empty());
}

TEST_F(VersionQueryTest, SourceVersionIsTheImagesWhateverTheSecondArgument) {
    const std::string path = test_path("bios.img");
    bios_image::save_file(image_of("09.01", "05/06/2021", 8), path);

    for (uint32_t unused : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(unused);
        char ver[LIB_BIOS_VERSION_LEN] = {};
        const auto call = captured([&] { return get_bios_src_version(path.c_str(), unused, ver); });
        EXPECT_EQ(call.result, 0);
        EXPECT_EQ(buffer_text(ver), "v09.01(05/06/2021)");
        EXPECT_EQ(without_line_numbers(call.out).rfind(
                      "lib_bios_intf_version.cpp:get_bios_src_version: called \n"
                      "lib_bios_trans.cpp:lib_bios_get_version_img: Enter file = " +
                          path,
                      0),
                  0u)
            << call.out;
    }

    const std::string missing = test_path("missing.img");
    char ver[LIB_BIOS_VERSION_LEN] = {};
    const int32_t result = quietly([&] { return get_bios_src_version(missing.c_str(), 5, ver); });
    EXPECT_EQ(result, static_cast<int32_t>(LIB_BIOS_E_STAT));
    EXPECT_EQ(static_cast<uint32_t>(result),
              quietly([&] { return lib_bios_get_version_img(missing.c_str(), ver); }));
}

} // namespace
