#include "console.h"

#include <cmath>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "files.h"
#include "lib_bios.h"

namespace biosflash {

namespace {

// Writes all of `text`; false when a write failed (errno says why).
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string timestamp() {
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// A log that has reached kLogCap bytes becomes the previous one (PATH.1,
// replacing the one before), and the run starts a new log. Only a plain
// file of this user is moved: anything else is left to the open to refuse.
void keep_previous_when_full(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size >= kLogCap)
        ::rename(path.c_str(), (path + ".1").c_str());
}

// A file without a name that collects what the library prints when no log
// is kept; /dev/null where none can be made.
int unkept_log() {
    const int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return fd >= 0 ? fd : ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

// "10.0 seconds": the time really waited, to a tenth.
std::string waited_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f seconds", seconds);
    return text;
}

// The program's name; a buffer of its own, so that the signal handler can
// print it without taking anything.
char program[256] = "biosflash";

// "biosflash: " + text + "\n", as every message of the tool is written.
std::string message(std::string_view text) {
    return std::string(program) + ": " + std::string(text) + "\n";
}

} // namespace

std::string name_in(const char *argv0) {
    const std::string path = argv0 != nullptr ? argv0 : "";
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.empty() ? "biosflash" : name;
}

const char *program_name() { return program; }

void set_program_name(const char *argv0) {
    const std::string name = name_in(argv0);
    std::snprintf(program, sizeof program, "%s", name.c_str());
}

std::string default_log_path() {
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string dir;
    // A relative XDG_STATE_HOME is passed over like an unset one. With HOME=/home/u the log is
    // /home/u/.local/state/biosflash/biosflash.log; without a HOME the path starts at the current
    // directory.
    if (state != nullptr && state[0] == '/') {
        dir = state;
    } else {
        const char *home = std::getenv("HOME");
        dir = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state";
    }
    return dir + "/biosflash/biosflash.log";
}

// Numbers below 3 are kept for the standard streams. This copy still leads to the real output
// while begin has descriptor 1 pointing at the log, and end restores descriptor 1 from it.
Console::Console() : fd_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    terminal_ = fd_ >= 0 && ::isatty(fd_) != 0;
    // The library's lines reach its standard output whole, line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

Console::~Console() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Console::write(std::string_view text) const { write_all(fd_, text); }

LibraryTrace::LibraryTrace(const Console &console, const Settings &settings)
    : console_(console), settings_(settings) {}

LibraryTrace::~LibraryTrace() {
    if (log_fd_ >= 0)
        ::close(log_fd_);
}

void LibraryTrace::open() {
    const bool chosen = !settings_.log_path.empty();
    std::string path = chosen ? settings_.log_path : default_log_path();
    if (!chosen) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    }
    keep_previous_when_full(path);
    Fd log;
    if (const FileError e = open_for_writing(path, WriteMode::append, 0600, log)) {
        write_all(STDERR_FILENO,
                  message("cannot keep the library trace in " + path + ": " +
                          (e.refusal.empty() ? std::strerror(e.err) : e.refusal) +
                          "; it is not kept"));
        log_fd_ = unkept_log();
    } else {
        // Appends to a plain file never wait; the descriptor may block again.
        ::fcntl(log.get(), F_SETFL, O_APPEND);
        log_fd_ = log.release();
        path_ = path;
    }
    const std::string header = "==== " + timestamp() + " " + program + " " +
                               settings_.command_line + " (pid " + std::to_string(::getpid()) +
                               ")\n";
    if (!write_all(log_fd_, header))
        stop_keeping(errno);
}

// A log that cannot be written any more (a full disk, a size limit) stops
// the trace's keeping, never the command: the rest goes to an unnamed file.
void LibraryTrace::stop_keeping(int err) {
    if (!path_.empty())
        write_all(STDERR_FILENO, message("the library trace cannot be written into " + path_ +
                                         ": " + std::strerror(err) +
                                         "; it is not kept from here on"));
    ::close(log_fd_);
    log_fd_ = unkept_log();
    path_.clear();
}

// Must come before end, which relies on start_ and the open log. The log is opened on the first
// call, so a command that makes no library call leaves no log entry.
void LibraryTrace::begin() {
    if (log_fd_ < 0) {
        open();
        first_call_ = std::chrono::steady_clock::now();
    }
    set_remaining_wait();
    // Text still buffered belongs to the real output and has to leave before descriptor 1 changes.
    std::fflush(stdout);
    // Marks where this call's output will start in the log.
    start_ = ::lseek(log_fd_, 0, SEEK_END);
    ::dup2(log_fd_, STDOUT_FILENO);
}

// Zero until the first begin has opened the log, since first_call_ is not set before that.
double LibraryTrace::seconds_since_first_call() const {
    if (log_fd_ < 0)
        return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - first_call_).count();
}

// Each call may wait for the card only for what is left of the command's
// wait, so that --wait bounds the whole command, not each of its calls.
void LibraryTrace::set_remaining_wait() {
    // With a wait of 10 seconds and 3.5 seconds gone since the first call, the library gets 6500
    // ms. Once the time is used up it gets 0 rather than a negative value, which could not be
    // converted to unsigned.
    const double left_ms = settings_.wait_seconds.value * 1000.0 - seconds_since_first_call() * 1000.0;
    lib_bios_set_lock_wait_ms(left_ms > 0 ? static_cast<uint32_t>(left_ms) : 0);
}

void LibraryTrace::end() {
    errno = 0;
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    ::dup2(console_.fd(), STDOUT_FILENO);
    const off_t stop = ::lseek(log_fd_, 0, SEEK_END);
    last_.assign(static_cast<size_t>(stop > start_ ? stop - start_ : 0), '\0');
    const ssize_t got = ::pread(log_fd_, last_.data(), last_.size(), start_);
    last_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (settings_.verbose && !last_.empty()) {
        std::string text = last_;
        if (text.back() != '\n')
            text += '\n';
        if (settings_.json)
            write_all(STDERR_FILENO, text);
        else
            console_.write(text);
    }
    if (lost)
        stop_keeping(err);
}

namespace {

struct ToolCode {
    Failure failure;
    const char *name;
    const char *words;
};

constexpr ToolCode kToolCodes[] = {
    {Failure::usage, "BIOSFLASH_E_USAGE", "a wrong command line"},
    {Failure::refused, "BIOSFLASH_E_REFUSED", "the tool refused to go on"},
    {Failure::differs, "BIOSFLASH_E_DIFFERS", "the flash differs from the file"},
    {Failure::no_card, "BIOSFLASH_E_NO_CARD", "the card cannot be reached"},
    {Failure::internal, "BIOSFLASH_E_INTERNAL", "the tool itself failed"},
};

const ToolCode *tool_code(uint32_t code) {
    for (const ToolCode &tool : kToolCodes)
        if (static_cast<uint32_t>(tool.failure) == code)
            return &tool;
    return nullptr;
}

// Linux keeps error numbers within 1 to 4095, so a code in that range is read as an errno; 0 is
// left out because it means success.
bool errno_value(uint32_t code) { return code > 0 && code < 4096; }

} // namespace

// Tool codes, errno values and library codes share one number, so each kind is tried in turn and
// the library's own text is the last resort.
std::string describe_code(uint32_t code) {
    if (const ToolCode *tool = tool_code(code))
        return tool->words;
    if (errno_value(code))
        return std::strerror(static_cast<int>(code));
    if (code == LIB_BIOS_E_BUSY)
        return "the card is busy: another program is using it";
    return lib_bios_strerror(code);
}

std::string code_name(uint32_t code) {
    switch (code) {
    case LIB_BIOS_OK: return "LIB_BIOS_OK";
    case LIB_BIOS_E_STAT: return "LIB_BIOS_E_STAT";
    case LIB_BIOS_E_INVALID_ARG: return "LIB_BIOS_E_INVALID_ARG";
    case LIB_BIOS_E_SPI_CYCLE: return "LIB_BIOS_E_SPI_CYCLE";
    case LIB_BIOS_E_ERASE: return "LIB_BIOS_E_ERASE";
    case LIB_BIOS_E_READ: return "LIB_BIOS_E_READ";
    case LIB_BIOS_E_MMAP: return "LIB_BIOS_E_MMAP";
    case LIB_BIOS_E_WRITE_ENABLE_PRE: return "LIB_BIOS_E_WRITE_ENABLE_PRE";
    case LIB_BIOS_E_WRITE_ENABLE_POST: return "LIB_BIOS_E_WRITE_ENABLE_POST";
    case LIB_BIOS_E_OPEN: return "LIB_BIOS_E_OPEN";
    case LIB_BIOS_E_FILE_SIZE: return "LIB_BIOS_E_FILE_SIZE";
    case LIB_BIOS_E_CHECKSUM: return "LIB_BIOS_E_CHECKSUM";
    case LIB_BIOS_E_FILE_WRITE: return "LIB_BIOS_E_FILE_WRITE";
    case LIB_BIOS_E_FLASH_ID: return "LIB_BIOS_E_FLASH_ID";
    case LIB_BIOS_E_VERIFY: return "LIB_BIOS_E_VERIFY";
    case LIB_BIOS_E_NO_MEMORY: return "LIB_BIOS_E_NO_MEMORY";
    case LIB_BIOS_E_NO_CARD_ID: return "LIB_BIOS_E_NO_CARD_ID";
    case LIB_BIOS_E_LIB_STATE: return "LIB_BIOS_E_LIB_STATE";
    case LIB_BIOS_E_MAGIC: return "LIB_BIOS_E_MAGIC";
    case LIB_BIOS_E_FPGA: return "LIB_BIOS_E_FPGA";
    case LIB_BIOS_E_BUSY: return "LIB_BIOS_E_BUSY";
    case LIB_BIOS_E_UNSIGNED: return "LIB_BIOS_E_UNSIGNED";
    case LIB_BIOS_E_SIGNATURE: return "LIB_BIOS_E_SIGNATURE";
    case LIB_BIOS_E_SIGNER: return "LIB_BIOS_E_SIGNER";
    case LIB_BIOS_E_TRUST: return "LIB_BIOS_E_TRUST";
    case LIB_BIOS_E_DOWNGRADE: return "LIB_BIOS_E_DOWNGRADE";
    default: break;
    }
    if (const ToolCode *tool = tool_code(code))
        return tool->name;
    const char *name = errno_value(code) ? strerrorname_np(static_cast<int>(code)) : nullptr;
    return name != nullptr ? name : "unknown";
}

Json code_object(uint32_t code) {
    return {{"code", code}, {"name", code_name(code)}, {"words", describe_code(code)}};
}

Output::Output(const Console &console, const Settings &settings, const LibraryTrace &trace)
    : console_(console), settings_(settings), trace_(trace) {
    doc_["ok"] = true;
}

void Output::line(std::string_view text) const {
    if (settings_.json)
        return;
    console_.write(text);
    console_.write("\n");
}

Json error_object(std::string_view what, uint32_t code) {
    Json error = {{"what", what}};
    // Merges code, name and words into the same object, next to "what".
    error.update(code_object(code));
    return error;
}

// Replaces any earlier error whole. Words passed in take the place of those derived from the code.
void Output::set_error(std::string_view what, uint32_t code, std::string_view words) {
    doc_["error"] = error_object(what, code);
    if (!words.empty())
        doc_["error"]["words"] = words;
}

int Output::fail(std::string_view what, uint32_t code) {
    const std::string words = describe_code(code);
    if (settings_.json) {
        set_error(what, code);
        if (code == LIB_BIOS_E_BUSY)
            // To the millisecond, as the text says it: no float noise.
            doc_["error"]["waited_s"] = std::round(trace_.seconds_waited_in_vain() * 1000) / 1000;
        return 1;
    }
    std::string text = message(std::string(what) + " failed: " + hex(code) + " (" + words + ")");
    if (code == LIB_BIOS_E_BUSY)
        text += message("waited " + waited_text(trace_.seconds_waited_in_vain()) +
                        " for the card (--wait " + seconds_given(settings_.wait_seconds.value) +
                        "); --wait SECONDS changes that");
    if (!trace_.path().empty())
        text += message("the library's trace is in " + trace_.path());
    write_all(STDERR_FILENO, text);
    return 1;
}

int Output::fail_errno(std::string_view what, int err) {
    if (settings_.json) {
        set_error(what, static_cast<uint32_t>(err));
        return 1;
    }
    write_all(STDERR_FILENO, message(std::string(what) + ": " + std::strerror(err)));
    return 1;
}

int Output::fail(std::string_view what, Failure why) {
    if (settings_.json) {
        set_error(what, static_cast<uint32_t>(why));
        return 1;
    }
    write_all(STDERR_FILENO, message(what));
    return 1;
}

void Output::note(std::string_view text) const {
    write_all(STDERR_FILENO, message(text));
}

int Output::usage(std::string_view words) {
    if (settings_.json) {
        // The first line is the mistake; the rest points at --help.
        set_error("the command line", static_cast<uint32_t>(Failure::usage),
                  words.substr(0, words.find('\n')));
        return kUsageError;
    }
    write_all(STDERR_FILENO, message(words));
    return kUsageError;
}

std::string Output::document(int status) {
    // The exit status decides, overriding the true set at construction, so a failing status gives
    // false even if no error was recorded.
    doc_["ok"] = status == 0;
    // Where the library's trace of this run is kept; null when the run made
    // no library call.
    doc_["log"] = trace_.path().empty() ? Json() : Json(trace_.path());
    // Paths may hold bytes that are not UTF-8; replacing them keeps dump from throwing.
    return doc_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void Output::finish(int status) {
    if (settings_.json)
        console_.write(document(status));
}

} // namespace biosflash
