/*
 * Gives a fuzzing process a temporary directory and a simulated card in it before the first input
 * runs, and keeps the path in one global that the exit handler and later callers share.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bios_sim.h"

namespace fuzz {

namespace {

std::string g_dir;

void remove_dir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal; an exception leaving an exit handler
    // would terminate the process.
    std::filesystem::remove_all(g_dir, ec);
}

} // namespace

std::string set_up() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/bios-fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = tmpl;
    std::atexit(remove_dir);
    setenv("BIOS_SIM_DIR", (g_dir + "/card").c_str(), 1);
    unsetenv("SYSMGR_SERVICE_NAME");
    if (bios_sim_reset() != 0) {
        std::fprintf(stderr, "cannot make a simulated card in %s\n", g_dir.c_str());
        std::abort();
    }
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    ::close(null);
    return g_dir;
}

const std::string &dir() { return g_dir; }

void require(bool ok, const char *what) {
    if (ok)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    // abort() skips exit handlers, so the directory stays on disk.
    std::abort();
}

} // namespace fuzz
