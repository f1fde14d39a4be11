#include "console.h"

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

std::string describe_code(uint32_t code) {
    if (code == LIB_BIOS_E_BUSY)
        return "the card is busy: another program is using it";
    const std::string words = lib_bios_strerror(code);
    if (words == lib_bios_strerror(0xFFFFFFFFu) && code > 0 && code < 4096)
        return std::strerror(static_cast<int>(code));
    return words;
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
    const char *name = code > 0 && code < 4096 ? strerrorname_np(static_cast<int>(code)) : nullptr;
    return name != nullptr ? name : "unknown";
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

int Output::fail(std::string_view what, uint32_t code) {
    const std::string words = describe_code(code);
    if (settings_.json) {
        doc_["error"] = {{"what", what}, {"code", hex(code)}, {"name", code_name(code)},
                         {"words", words}};
        return 1;
    }
    std::string text = "biosflash: " + std::string(what) + " failed: " + hex(code) + " (" + words +
                       ")\n";
    if (code == LIB_BIOS_E_BUSY)
        text += "biosflash: waited " + waited_text(trace_.seconds_since_first_call()) +
                " for the card (--wait " + std::to_string(settings_.wait_seconds.value) +
                "); --wait SECONDS changes that\n";
    if (!trace_.path().empty())
        text += "biosflash: the library's trace is in " + trace_.path() + "\n";
    write_all(STDERR_FILENO, text);
    return 1;
}

int Output::fail_errno(std::string_view what, int err) {
    const char *name = strerrorname_np(err);
    if (settings_.json) {
        doc_["error"] = {{"what", what}, {"code", err}, {"name", name != nullptr ? name : "unknown"},
                         {"words", std::strerror(err)}};
        return 1;
    }
    write_all(STDERR_FILENO, "biosflash: " + std::string(what) + ": " + std::strerror(err) + "\n");
    return 1;
}

int Output::fail(std::string_view what) {
    if (settings_.json) {
        doc_["error"]["what"] = what;
        return 1;
    }
    write_all(STDERR_FILENO, "biosflash: " + std::string(what) + "\n");
    return 1;
}

int Output::usage(std::string_view words) {
    if (settings_.json) {
        // The first line is the mistake; the rest points at --help.
        const std::string text(words);
        doc_["error"] = {{"what", "the command line"}, {"code", 2}, {"name", "usage"},
                         {"words", text.substr(0, text.find('\n'))}};
        return 2;
    }
    write_all(STDERR_FILENO, "biosflash: " + std::string(words) + "\n");
    return 2;
}

void Output::finish(int status) {
    if (!settings_.json)
        return;
    doc_["ok"] = status == 0;
    // Where the library's trace of this run is kept; null when the run made
    // no library call.
    doc_["log"] = trace_.path().empty() ? Json() : Json(trace_.path());
    console_.write(doc_.dump(2) + "\n");
}

} // namespace biosflash
