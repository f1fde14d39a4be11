// Test fixtures and helpers: a fresh simulated card per test, capture of
// standard output, and readers of what the card and the trace log show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "bios_sim.h"
#include "lib_bios.h"

// Card id of the default simulated card (a supported one).
constexpr uint16_t kSimCardId = 386;

// How the driver programs a flash: erase blocks of 64 KiB, written in cycles
// of 64 data bytes.
constexpr uint32_t kFlashBlock = 0x10000;
constexpr uint32_t kCycleBytes = 64;
constexpr uint32_t kFlashBlocks = LIB_BIOS_FLASH_SIZE / kFlashBlock;
// Progress reports of a whole-image run: one before each block, one at the end.
constexpr size_t kReportsPerImage = kFlashBlocks + 1;

// Gives every test a fresh blank simulated card (`blank = yes`) in its own
// state directory, with SYSMGR_SERVICE_NAME unset. The state directories
// are made in $BIOS_TEST_CARDS_DIR, by default in simcards/ of the build.
class SimCardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string &card_dir() const { return dir_; }
    // A path for a scratch file of the test, inside its own directory.
    std::string test_path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// The simulated card keeps the files the library shares between processes
// of a machine (version cache, scratch copies, white-box query output, card
// lock) in its state directory, under their names on a real card.
// The path of machine file `name` of the card in $BIOS_SIM_DIR.
std::string card_file(const std::string &name);
// The version cache file of the card in $BIOS_SIM_DIR.
inline std::string version_cache_path() { return card_file("bios_ver"); }
// Writes `text` at the cache path as a file of mode `mode`.
void plant_version_cache(const std::string &text, mode_t mode = 0644);
// The card lock file of the card in $BIOS_SIM_DIR.
inline std::string card_lock_path() { return card_file("biosflash.lock"); }

// The card held through an open file description of the lock file of its
// own while it lives, as another program on the machine would hold it.
class OtherProgramHolds {
public:
    OtherProgramHolds();
    ~OtherProgramHolds();
    OtherProgramHolds(const OtherProgramHolds &) = delete;
    OtherProgramHolds &operator=(const OtherProgramHolds &) = delete;

private:
    int fd_;
};
// Whether another program could take the card now.
bool card_free();

// Captures what the process writes to its standard output (fd 1) while alive.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Everything written so far.
    std::string text();

private:
    int saved_fd_ = -1;
    std::string path_;
};

// What one call returned and what it wrote to standard output meanwhile.
template <typename R>
struct Captured {
    R result;
    std::string out;
};

// Runs `call` with standard output captured only while it runs, so that the
// test's own failure messages still reach the console.
template <typename Call>
auto captured(Call call) {
    StdoutCapture capture;
    auto result = call();
    return Captured<decltype(result)>{result, capture.text()};
}

// The result of `call`; what it prints is kept off the test's output.
template <typename Call>
auto quietly(Call call) {
    return captured(call).result;
}

// Whether `message` was logged in `out`: it stands right after a trace-log
// prefix.
bool has_message(const std::string &out, const std::string &message);
// The lines of trace-log output `out` with their "file:function:line: "
// prefixes taken off.
std::vector<std::string> log_messages(const std::string &out);

// `len` bytes of flash `chip` from `off` on (by default the whole flash).
std::vector<uint8_t> flash_contents(unsigned chip, uint32_t off = 0,
                                    uint32_t len = LIB_BIOS_FLASH_SIZE);
// The values written to the FPGA register so far, in order.
std::vector<uint32_t> fpga_writes();
// Passes when neither chip ignored a program or erase since the card's
// reset (a write path that succeeds never sends one the chip drops);
// otherwise shows the card's "ignored" record.
::testing::AssertionResult no_program_or_erase_ignored();
// The big-endian 32-bit word at `p`.
uint32_t be32(const uint8_t *p);

// Lines of `text`, split at '\n' (without them).
std::vector<std::string> split_lines(const std::string &text);
// Number of times `needle` occurs in `text`.
size_t count_of(const std::string &text, const std::string &needle);
// Contents of a file as bytes ("" when it cannot be read).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Names in `dir` that start with `prefix`.
std::vector<std::string> files_with_prefix(const std::string &dir, const std::string &prefix);
