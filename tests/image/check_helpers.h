// Helpers of the image and flash-read tests: reading the log lines of a
// call, and looking for what a call may have left behind (descriptors,
// mappings, temporary files).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "sim_card.h"

namespace check {

// Log prefixes "file.cpp:function:line: " shortened to "[function] ".
inline std::string shortened(const std::string &text) {
    static const std::regex prefix("lib_bios_[a-z0-9_]*\\.cpp:([A-Za-z0-9_]+):[0-9]+: ");
    return std::regex_replace(text, prefix, "[$1] ");
}

// The shortened log text from the first ERROR statement of each output line
// on (a message without a newline runs on into the next one).
inline std::string error_lines(const std::string &text) {
    static const std::regex error("\\[[A-Za-z0-9_]+\\] ERROR.*");
    std::string errors;
    for (const std::string &line : split_lines(shortened(text))) {
        std::smatch m;
        if (std::regex_search(line, m, error))
            errors += m.str() + "\n";
    }
    return errors;
}

inline std::string hex(const uint8_t *bytes, size_t n) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

inline size_t open_descriptors() {
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    return n;
}

// Mappings of the process whose file name holds `name`.
inline size_t mappings_of(const std::string &name) {
    return count_of(read_file("/proc/self/maps"), name);
}

// "<stem>.<pid>" in the card's state directory (where the simulated card
// keeps what a card keeps in /tmp): the temporary file name the library uses
// in this process.
inline std::string tmp_name(const std::string &stem) {
    return card_file(stem + "." + std::to_string(getpid()));
}

// Files named tmp_name(stem), with or without a suffix.
inline std::vector<std::string> tmp_files(const std::string &stem) {
    const std::string base = stem + "." + std::to_string(getpid());
    std::vector<std::string> names;
    for (const std::string &name : files_with_prefix(card_file(""), base))
        if (name == base || name.compare(base.size(), 1, ".") == 0)
            names.push_back(name);
    return names;
}

// Scratch files in the card's directory (those of the checksum check, the
// region compare and the single-value write), whoever made them.
inline std::vector<std::string> scratch_files() {
    std::vector<std::string> found;
    for (const char *base : {"bios_chksum", "bioscmp", "bioswrval"})
        for (const std::string &name : files_with_prefix(card_file(""), base))
            found.push_back(name);
    return found;
}

// Holds every name the library would try for its temporary file (the name
// and the suffixes .1 to .100) so that none can be created; removed again
// when the owner goes.
class TakenTmpNames {
public:
    explicit TakenTmpNames(const std::string &stem) {
        const std::string base = tmp_name(stem);
        for (int i = 0; i <= 100; ++i) {
            names_.push_back(i == 0 ? base : base + "." + std::to_string(i));
            write_file(names_.back(), "taken");
        }
    }
    ~TakenTmpNames() {
        for (const std::string &name : names_)
            unlink(name.c_str());
    }
    TakenTmpNames(const TakenTmpNames &) = delete;
    TakenTmpNames &operator=(const TakenTmpNames &) = delete;

private:
    std::vector<std::string> names_;
};

// Files this process writes can grow to `bytes` and no further while the
// owner lives: a write() that would cross the limit writes what fits and
// returns a short count (one past it fails with EFBIG, SIGXFSZ ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_action_ = signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, saved_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_action_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_{};
    sighandler_t old_action_ = SIG_DFL;
};

} // namespace check
