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
#include <sys/types.h>
#include <string>
#include <string_view>
#include <type_traits>

#include "args.h"
#include "lib_bios.h"
#include "json.h"

namespace biosflash {

// The exit status of a wrong command line.
inline constexpr int kUsageError = 2;

// How long the tool waits for the card while another program uses it,
// unless --wait says otherwise.
inline constexpr uint32_t kDefaultWaitSeconds = 10;

struct Settings {
    bool json = false;
    bool verbose = false;
    // --yes: the answer to every confirmation, for scripts.
    bool yes = false;
    // --spin: the library polls a busy chip without a pause instead of
    // sleeping through most of its busy time.
    bool spin = false;
    Seconds wait_seconds{kDefaultWaitSeconds};
    std::string log_path; // empty: the default place
    std::string command_line;
};

// The name the tool was run by, the last part of its command line's first
// word ("biosflash", "biosflash-sim", or a link's name): each of its messages
// begins with it, as its help and version do. "biosflash" until set.
const char *program_name();
// Sets it from the command line's first word (`argv0` may be null or empty:
// the name stays "biosflash").
void set_program_name(const char *argv0);
// The last part of `argv0`, or "biosflash" when there is none.
std::string name_in(const char *argv0);

// The trace log's default place: $XDG_STATE_HOME/biosflash/biosflash.log,
// or ~/.local/state/biosflash/biosflash.log.
std::string default_log_path();
// The size at which a run starts the trace log anew, keeping the full one
// beside it as LOG.1 (one previous file: a log of at most about twice this).
inline constexpr off_t kLogCap = 1 << 20;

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
        const auto started = std::chrono::steady_clock::now();
        auto result = call();
        // A call that found the card busy spent its time waiting for it.
        if constexpr (std::is_same_v<decltype(result), uint32_t>)
            if (result == LIB_BIOS_E_BUSY)
                busy_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                         started)
                               .count();
        end();
        return result;
    }
    const std::string &last() const { return last_; }
    // The file the trace is kept in ("" when none could be opened).
    const std::string &path() const { return path_; }
    // Seconds since the command's first library call: the wait for the card
    // is one deadline for the whole command, counted from there.
    double seconds_since_first_call() const;
    // Seconds the command's calls waited for the card in vain.
    double seconds_waited_in_vain() const { return busy_s_; }

private:
    void open();
    void stop_keeping(int err);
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
    double busy_s_ = 0;
};

// The tool's own failures, which carry a code of their own beside the
// library's result codes (0x4071xxxx) and errno values (below 4096).
enum class Failure : uint32_t {
    usage = 0x42460001,    // BIOSFLASH_E_USAGE: a wrong command line (exit status 2)
    refused = 0x42460002,  // BIOSFLASH_E_REFUSED: the tool refused to go on (what says why)
    differs = 0x42460003,  // BIOSFLASH_E_DIFFERS: a flash range differs from a file
    no_card = 0x42460004,  // BIOSFLASH_E_NO_CARD: the card cannot be reached (progress.h)
    internal = 0x42460005, // BIOSFLASH_E_INTERNAL: the tool itself failed
};

// The meaning of a code in words: the library's own, the tool's own, or for
// the few operations that return an errno value, that value's.
std::string describe_code(uint32_t code);
// The name of a code: its LIB_BIOS_E_ or BIOSFLASH_E_ name, or an errno
// value's name.
std::string code_name(uint32_t code);
// A code as JSON: {"code": number, "name": ..., "words": ...}.
Json code_object(uint32_t code);
// An error as every document gives it: {"what": what failed, "code", "name",
// "words"}; `code` is a result code, an errno value or a Failure.
Json error_object(std::string_view what, uint32_t code);

// What a command prints: human lines as it goes, or one JSON document at the
// end; failures with their result code on standard error. Under --json a
// failure is the document's "error", of one shape whatever failed:
// {"what": what failed, "code": number, "name": ..., "words": its meaning}.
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
    // Reports a failure the tool found itself and returns 1.
    int fail(std::string_view what, Failure why = Failure::refused);
    // A message on standard error, also under --json: what the tool did or
    // found beside the operation's outcome.
    void note(std::string_view text) const;
    // Reports a wrong command line and returns the exit status 2.
    int usage(std::string_view words);
    // The JSON document of a run that ends with `status`: valid JSON whatever
    // bytes its texts hold (a byte that is not UTF-8 becomes U+FFFD).
    std::string document(int status);
    // Prints the JSON document under --json.
    void finish(int status);

private:
    // The document's "error"; `words`, when given, in place of the code's.
    void set_error(std::string_view what, uint32_t code, std::string_view words = {});

    const Console &console_;
    const Settings &settings_;
    const LibraryTrace &trace_;
    Json doc_ = Json::object();
};

} // namespace biosflash
