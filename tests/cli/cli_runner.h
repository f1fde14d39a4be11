// Runs the biosflash-sim tool as a separate process on the test's simulated
// card, as an operator would, and collects its exit status and output.
// The simulated card keeps the files the library shares between processes
// (the version cache among them) in its state directory, so the tool's runs
// see only their own card's.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

// The FPGA register's write-protect bits of the two flashes.
constexpr uint32_t kFpgaWpPrimary = 0x2000;
constexpr uint32_t kFpgaWpGolden = 0x4000;

// Whether `part` stands anywhere in `text`.
inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The values the tool's runs wrote to the FPGA register since the card's
// reset, from the card's record ("write 0x00006800"): the tool runs in
// processes of its own, whose writes bios_sim_fpga_writes() does not see.
inline std::vector<uint32_t> recorded_fpga_writes() {
    static char log[1 << 16];
    bios_sim_record("fpga.log", log, sizeof log);
    std::vector<uint32_t> values;
    for (const std::string &line : split_lines(log))
        if (line.rfind("write ", 0) == 0)
            values.push_back(static_cast<uint32_t>(std::stoul(line.substr(6), nullptr, 16)));
    return values;
}

struct CliResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

inline std::string tool_path() {
    const char *dir = std::getenv("BIOS_TEST_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tools/biosflash/biosflash-sim";
}

inline int exit_status_of(int wstatus) {
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

class CliTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        state_dir_ = test_path("state");
    }

    // The default trace log of the tool's runs (XDG_STATE_HOME is the test's).
    std::string default_log() const { return state_dir_ + "/biosflash/biosflash.log"; }

    // Runs the tool with `args`; its standard output and error go to files.
    CliResult run(const std::vector<std::string> &args) {
        return run_while(args, [](pid_t) {});
    }

    // Runs the tool with `args` as run() does, calling `meanwhile` with its
    // process id while it runs.
    CliResult run_while(const std::vector<std::string> &args,
                        const std::function<void(pid_t)> &meanwhile) {
        const std::string out_path = test_path("stdout.txt");
        const std::string err_path = test_path("stderr.txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            exec_tool(args);
        }
        meanwhile(pid);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        return {exit_status_of(wstatus), read_file(out_path), read_file(err_path)};
    }

    // Runs the tool on a pseudo-terminal `columns` wide; returns what the
    // terminal showed. `on_output` sees the output so far as it comes, with
    // the terminal's master side (to resize it, for instance).
    CliResult run_on_terminal(const std::vector<std::string> &args, unsigned short columns = 100,
                              const std::function<void(const std::string &, int)> &on_output = {}) {
        int master = -1;
        struct winsize size = {24, columns, 0, 0};
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0)
            exec_tool(args);
        CliResult result;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                result.out.append(buf, static_cast<size_t>(n));
                if (on_output)
                    on_output(result.out, master);
            } else if (n < 0 && errno == EINTR)
                continue;
            else
                break; // EIO once the tool has closed the terminal
        }
        ::close(master);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        result.status = exit_status_of(wstatus);
        return result;
    }

    // Runs the tool with its standard output on a pipe and calls `on_line`
    // for each line as it comes; `on_line` gets the tool's process id.
    CliResult run_watching(const std::vector<std::string> &args,
                           const std::function<void(const std::string &, pid_t)> &on_line) {
        const std::string err_path = test_path("stderr.txt");
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            exec_tool(args);
        }
        ::close(fds[1]);
        CliResult result;
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                result.out += line + "\n";
                on_line(line, pid);
            }
        }
        ::close(fds[0]);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        result.status = exit_status_of(wstatus);
        result.err = read_file(err_path);
        return result;
    }

    // A valid image file in the test's directory.
    std::string make_image(const std::string &name, const bios_image::Recipe &recipe = {},
                           uint32_t seed = 7) {
        const std::string path = test_path(name);
        bios_image::save_file(bios_image::build(bios_image::pattern_payload(seed), recipe), path);
        return path;
    }

    // The name the tool's next runs are given as the first word of their
    // command line ("" for its path), as a link of another name gives it.
    void run_as(const std::string &name) { run_as_ = name; }

    // An image of `version` put into a flash behind the controller's back;
    // returns its bytes.
    std::string load(unsigned chip, const std::string &version, uint32_t seed) {
        bios_image::Recipe recipe;
        recipe.version = version;
        const std::string path = make_image("flash" + std::to_string(chip) + ".img", recipe, seed);
        const std::string bytes = read_file(path);
        EXPECT_EQ(bios_sim_flash_load(chip, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
        return bytes;
    }

    static std::string flash(unsigned chip, uint32_t off, uint32_t len) {
        std::string bytes(len, '\0');
        EXPECT_EQ(bios_sim_flash_read(chip, off, bytes.data(), len), 0);
        return bytes;
    }

private:
    [[noreturn]] void exec_tool(const std::vector<std::string> &args) {
        ::setenv("XDG_STATE_HOME", state_dir_.c_str(), 1);
        std::vector<char *> argv;
        const std::string tool = tool_path();
        argv.push_back(const_cast<char *>(run_as_.empty() ? tool.c_str() : run_as_.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }

    std::string state_dir_;
    std::string run_as_;
};
