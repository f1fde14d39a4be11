// Where the tool's output goes, and where the library's goes.
//
// The library prints its trace lines on standard output. The tool keeps its
// own output apart: it writes on a copy of the standard output it was started
// with (the terminal, or whatever the caller redirected it to), and around
// every library call it points descriptor 1 at the trace log. With --verbose
// the trace of each call is shown as well, once the call has returned (on
// standard error under --json, so that standard output stays one document).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "args.h"
#include "json.h"

namespace biosflash {

// How long the tool waits for the card while another program uses it,
// unless --wait says otherwise.
inline constexpr uint32_t kDefaultWaitSeconds = 10;

struct Settings {
    bool json = false;
    bool verbose = false;
    // --yes: the answer to every confirmation, for scripts.
    bool yes = false;
    Number wait_seconds{kDefaultWaitSeconds};
    std::string log_path; // empty: the default place
    std::string command_line;
};

// The trace log's default place: $XDG_STATE_HOME/biosflash/biosflash.log,
// or ~/.local/state/biosflash/biosflash.log.
std::string default_log_path();

class Console {
public:
    Console();
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Descriptor of the tool's standard output, and whether it is a terminal.
    int fd() const { return fd_; }
    bool terminal() const { return terminal_; }
    // Writes all of `text` on the tool's standard output.
    void write(std::string_view text) const;

private:
    int fd_ = -1;
    bool terminal_ = false;
};

class LibraryTrace {
public:
    LibraryTrace(const Console &console, const Settings &settings);
    ~LibraryTrace();
    LibraryTrace(const LibraryTrace &) = delete;
    LibraryTrace &operator=(const LibraryTrace &) = delete;

    // Runs `call` with the library's standard output going to the trace log
    // and returns its result. What the library printed meanwhile is kept
    // in last() (and shown with --verbose).
    template <class Call> auto run(Call &&call) {
        begin();
        auto result = call();
        end();
        return result;
    }
    const std::string &last() const { return last_; }
    // The file the trace is kept in ("" when none could be opened).
    const std::string &path() const { return path_; }
    // Seconds since the command's first library call: the wait for the card
    // is one deadline for the whole command, counted from there.
    double seconds_since_first_call() const;

private:
    void open();
    void set_remaining_wait();
    void begin();
    void end();

    const Console &console_;
    const Settings &settings_;
    std::string path_;
    int log_fd_ = -1;
    long start_ = 0;
    std::string last_;
    std::chrono::steady_clock::time_point first_call_{};
};

// The meaning of a result code in words: the library's own, or for the few
// operations that return an errno value, that value's.
std::string describe_code(uint32_t code);
// The name of a result code: its LIB_BIOS_E_ name, or an errno value's name.
std::string code_name(uint32_t code);

// What a command prints: human lines as it goes, or one JSON document at the
// end; failures with their result code on standard error. Under --json a
// failure is the document's "error": what failed, and where there is one the
// code, its name and its meaning in words.
class Output {
public:
    Output(const Console &console, const Settings &settings, const LibraryTrace &trace);

    bool json() const { return settings_.json; }
    // A line for people (not shown under --json).
    void line(std::string_view text) const;
    // The JSON document printed at the end.
    Json &doc() { return doc_; }

    // Reports that `what` failed with the library's result `code` and
    // returns the exit status 1.
    int fail(std::string_view what, uint32_t code);
    // Reports that `what` failed because a system call set errno `err`;
    // returns 1.
    int fail_errno(std::string_view what, int err);
    // Reports a failure of the tool itself (no result code) and returns 1.
    int fail(std::string_view what);
    // Reports a wrong command line and returns the exit status 2.
    int usage(std::string_view words);
    // Prints the JSON document under --json.
    void finish(int status);

private:
    const Console &console_;
    const Settings &settings_;
    const LibraryTrace &trace_;
    Json doc_ = Json::object();
};

} // namespace biosflash
