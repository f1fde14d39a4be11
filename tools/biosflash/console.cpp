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
#include "lib_bios.h"

namespace biosflash {

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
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
// file is moved: a link or anything else is left to the open to refuse.
void keep_previous_when_full(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kLogCap)
        ::rename(path.c_str(), (path + ".1").c_str());
}

// "10.0 seconds": the time really waited, to a tenth.
std::string waited_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f seconds", seconds);
    return text;
}

} // namespace

std::string default_log_path() {
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string dir;
    if (state != nullptr && state[0] == '/') {
        dir = state;
    } else {
        const char *home = std::getenv("HOME");
        dir = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state";
    }
    return dir + "/biosflash/biosflash.log";
}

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
    log_fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log_fd_ >= 0) {
        path_ = path;
    } else {
        const std::string warning = "biosflash: cannot keep the library trace in " + path + ": " +
                                    std::strerror(errno) + "; it is not kept\n";
        write_all(STDERR_FILENO, warning);
        // An unnamed file still collects what the library prints.
        log_fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (log_fd_ < 0)
            log_fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    write_all(log_fd_, "==== " + timestamp() + " biosflash " + settings_.command_line + " (pid " +
                           std::to_string(::getpid()) + ")\n");
}

void LibraryTrace::begin() {
    if (log_fd_ < 0) {
        open();
        first_call_ = std::chrono::steady_clock::now();
    }
    set_remaining_wait();
    std::fflush(stdout);
    start_ = ::lseek(log_fd_, 0, SEEK_END);
    ::dup2(log_fd_, STDOUT_FILENO);
}

double LibraryTrace::seconds_since_first_call() const {
    if (log_fd_ < 0)
        return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - first_call_).count();
}

// Each call may wait for the card only for what is left of the command's
// wait, so that --wait bounds the whole command, not each of its calls.
void LibraryTrace::set_remaining_wait() {
    const double left_ms = settings_.wait_seconds.value * 1000.0 - seconds_since_first_call() * 1000.0;
    lib_bios_set_lock_wait_ms(left_ms > 0 ? static_cast<uint32_t>(left_ms) : 0);
}

void LibraryTrace::end() {
    std::fflush(stdout);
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

bool errno_value(uint32_t code) { return code > 0 && code < 4096; }

} // namespace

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
    error.update(code_object(code));
    return error;
}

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
    std::string text = "biosflash: " + std::string(what) + " failed: " + hex(code) + " (" + words +
                       ")\n";
    if (code == LIB_BIOS_E_BUSY)
        text += "biosflash: waited " + waited_text(trace_.seconds_waited_in_vain()) +
                " for the card (--wait " + seconds_given(settings_.wait_seconds.value) +
                "); --wait SECONDS changes that\n";
    if (!trace_.path().empty())
        text += "biosflash: the library's trace is in " + trace_.path() + "\n";
    write_all(STDERR_FILENO, text);
    return 1;
}

int Output::fail_errno(std::string_view what, int err) {
    if (settings_.json) {
        set_error(what, static_cast<uint32_t>(err));
        return 1;
    }
    write_all(STDERR_FILENO, "biosflash: " + std::string(what) + ": " + std::strerror(err) + "\n");
    return 1;
}

int Output::fail(std::string_view what, Failure why) {
    if (settings_.json) {
        set_error(what, static_cast<uint32_t>(why));
        return 1;
    }
    write_all(STDERR_FILENO, "biosflash: " + std::string(what) + "\n");
    return 1;
}

int Output::usage(std::string_view words) {
    if (settings_.json) {
        // The first line is the mistake; the rest points at --help.
        set_error("the command line", static_cast<uint32_t>(Failure::usage),
                  words.substr(0, words.find('\n')));
        return kUsageError;
    }
    write_all(STDERR_FILENO, "biosflash: " + std::string(words) + "\n");
    return kUsageError;
}

std::string Output::document(int status) {
    doc_["ok"] = status == 0;
    // Where the library's trace of this run is kept; null when the run made
    // no library call.
    doc_["log"] = trace_.path().empty() ? Json() : Json(trace_.path());
    return doc_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void Output::finish(int status) {
    if (settings_.json)
        console_.write(document(status));
}

} // namespace biosflash
