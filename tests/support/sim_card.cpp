/*
 * Gives each test its own simulated card in a new temporary directory, made known through
 * BIOS_SIM_DIR, together with helpers to inspect it. SetUp writes the configuration before it
 * resets the card, and card_file later finds the card's files through the same variable.
 * OtherProgramHolds takes one byte of the lock file, while card_free only asks whether that byte
 * is taken. The other helpers read the simulator's records, capture standard output by swapping
 * its descriptor, and handle text and files.
 */
#include "sim_card.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_state_files.h"

void SimCardTest::SetUp() {
    const char *cards = std::getenv("BIOS_TEST_CARDS_DIR");
    const char *base = std::getenv("BIOS_TEST_BINARY_DIR");
    // A cards directory is used as given; "/simcards" is added only to the binary directory or to
    // /tmp.
    std::string root = cards != nullptr ? std::string(cards)
                                        : std::string(base != nullptr ? base : "/tmp") + "/simcards";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/card.XXXXXX";
    // mkdtemp writes the final name over the X's in place, so the path is copied to dir_ only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("BIOS_SIM_DIR", dir_.c_str(), 1);
    unsetenv("SYSMGR_SERVICE_NAME");
    // A blank card (erased flashes, status registers 0); a reset keeps it blank.
    write_file(dir_ + "/" + sim::files::kConfig, "blank = yes\n");
    ASSERT_EQ(bios_sim_reset(), 0);
}

void SimCardTest::TearDown() {
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ec);
}

std::string card_file(const std::string &name) {
    const char *dir = std::getenv("BIOS_SIM_DIR");
    return std::string(dir != nullptr ? dir : "") + "/" + name;
}

void plant_version_cache(const std::string &text, mode_t mode) {
    write_file(version_cache_path(), text);
    // Set separately, because the umask limits the mode a new file gets.
    ASSERT_EQ(chmod(version_cache_path().c_str(), mode), 0) << std::strerror(errno);
}

namespace {

// The card's byte of the lock file: a taker holds it, exclusively, through
// its own open file description, for a whole operation.
constexpr off_t kCardByte = 1;

struct flock card_byte(short type) {
    // Zeroed because the F_OFD commands require l_pid to be 0.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kCardByte;
    range.l_len = 1;
    return range;
}

} // namespace

OtherProgramHolds::OtherProgramHolds()
    : fd_(::open(card_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    struct flock range = card_byte(F_WRLCK);
    // The lock belongs to this open file description, so it conflicts with other opens even within
    // this process, and closing the descriptor releases it.
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &range), 0) << std::strerror(errno);
}

OtherProgramHolds::~OtherProgramHolds() { ::close(fd_); }

bool card_free() {
    const int fd = ::open(card_lock_path().c_str(), O_RDWR | O_CLOEXEC);
    // No lock file means nobody has taken the card; any other failure to open counts as not free.
    if (fd < 0)
        return errno == ENOENT;
    struct flock range = card_byte(F_WRLCK);
    // F_OFD_GETLK takes nothing: it sets l_type to F_UNLCK if the lock could be had, or describes
    // the one in the way.
    const bool free = ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_UNLCK;
    ::close(fd);
    return free;
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char tmpl[] = "/tmp/bios-test-stdout.XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    // Buffered text must reach the file before the descriptor is switched back, or it would appear
    // on the real output.
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    unlink(path_.c_str());
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    return read_file(path_);
}

bool has_message(const std::string &out, const std::string &message) {
    return out.find(": " + message) != std::string::npos;
}

std::vector<std::string> log_messages(const std::string &out) {
    // Strips file, function and line: "a.cpp:run:12: done" becomes "done". A line without such a
    // prefix stays whole.
    static const std::regex prefix("^[A-Za-z0-9_.]+:[A-Za-z0-9_]+:[0-9]+: ");
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(out))
        lines.push_back(std::regex_replace(line, prefix, ""));
    return lines;
}

std::vector<uint8_t> flash_contents(unsigned chip, uint32_t off, uint32_t len) {
    std::vector<uint8_t> bytes(len);
    EXPECT_EQ(bios_sim_flash_read(chip, off, bytes.data(), len), 0);
    return bytes;
}

std::vector<uint32_t> fpga_writes() {
    // The first call only asks for the count; the second fills the vector.
    std::vector<uint32_t> writes(bios_sim_fpga_writes(nullptr, 0));
    writes.resize(bios_sim_fpga_writes(writes.data(), writes.size()));
    return writes;
}

::testing::AssertionResult no_program_or_erase_ignored() {
    uint32_t ignored = 0;
    // Adds up 2 chips * 2 commands * 3 reasons, 12 counters.
    for (unsigned chip = 0; chip < 2; ++chip)
        for (bios_sim_write_command_t command : {BIOS_SIM_PROGRAM, BIOS_SIM_ERASE})
            for (bios_sim_ignore_reason_t reason :
                 {BIOS_SIM_NO_WRITE_ENABLE, BIOS_SIM_FPGA_WRITE_PROTECT, BIOS_SIM_BLOCK_PROTECTION})
                ignored += bios_sim_ignored_count(chip, command, reason);
    if (ignored == 0)
        return ::testing::AssertionSuccess();
    std::string record(1u << 16, '\0');
    record.resize(bios_sim_record("ignored", record.data(), record.size()));
    return ::testing::AssertionFailure() << ignored << " program or erase commands ignored:\n"
                                         << record;
}

uint32_t be32(const uint8_t *p) {
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would overflow an int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
    // search would not advance.
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::vector<std::string> files_with_prefix(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start. The names come in
        // directory order, which is unspecified.
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    return names;
}
