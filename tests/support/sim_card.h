// Test fixtures: a fresh simulated card per test and capture of standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bios_sim.h"
#include "lib_bios.h"

// Card id of the default simulated card (a supported one).
constexpr uint16_t kSimCardId = 386;

// Gives every test a fresh simulated card in its own state directory, with
// SYSMGR_SERVICE_NAME unset.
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

// Lines of `text`, split at '\n' (without them).
std::vector<std::string> split_lines(const std::string &text);
// Number of times `needle` occurs in `text`.
size_t count_of(const std::string &text, const std::string &needle);
// Contents of a file as bytes ("" when it cannot be read).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Names in `dir` that start with `prefix`.
std::vector<std::string> files_with_prefix(const std::string &dir, const std::string &prefix);
