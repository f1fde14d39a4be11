// The way back after an interrupted write: the biosflash tool writing the
// primary flash is killed (SIGKILL) or signalled (interrupt, termination,
// hang-up, quit) at many moments. Then, each on a copy of the card it left,
// the operator's next command runs: the same write, and the same write with
// --fallback whose own run fails at a program cycle. After each, the
// primary flash must hold a valid image, both its protections must be set
// and the golden flash must be as it was; every exit status must be honest
// (the signal's own after a signal, 0 exactly when the primary flash holds
// the image asked for, protected), and no copy of a flash may be left in
// the run's $TMPDIR.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bios_sim.h"
#include "campaign.h"
#include "runs.h"

namespace campaign {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPrimary = 0;
constexpr uint32_t kFpgaWpPrimary = 0x2000;
constexpr uint8_t kBlockProtection = 0x3c;

// When the writing tool gets its signal: once it has sent some progress
// reports (one before each of the 128 blocks, one at the end), or after
// some time from its start.
struct Moment {
    int sig = SIGKILL;
    uint32_t reports = 0;
    std::chrono::milliseconds delay{0};
    std::string text() const {
        return std::string(sigabbrev_np(sig)) + " " +
               (reports != 0 ? "after progress report " + std::to_string(reports)
                             : "after " + std::to_string(delay.count()) + " ms");
    }
};

constexpr int kSignals[] = {SIGKILL, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr uint32_t kFullReports[] = {1, 2, 3, 5, 10, 20, 33, 50, 64, 65, 80, 100, 120, 127, 128, 129};
constexpr int kFullDelaysMs[] = {0, 5, 20, 50};
// The program cycle at which the fallback's own write fails: at its first
// blocks, early, midway and in its last block.
constexpr uint64_t kFallbackFaults[] = {5, 500, 40000, 130000};

uint32_t reports_sent(const std::string &card_dir) {
    std::ifstream log(card_dir + "/ipcx.log");
    uint32_t n = 0;
    for (std::string line; std::getline(log, line);)
        n += line.find("opcode=0x12bb") != std::string::npos;
    return n;
}

bool still_running(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void wait_until(const Moment &moment, const std::string &card_dir, pid_t pid) {
    if (moment.reports == 0) {
        std::this_thread::sleep_for(moment.delay);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunBoundS);
    while (reports_sent(card_dir) < moment.reports && still_running(pid) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What a user finds on the card in `dir`, looked at in a process of its own.
struct Found {
    bool image = false;         // the primary flash holds the image asked for
    bool valid = false;         // it validates as an image
    bool protected_ = false;    // FPGA write protect and block protection set
    bool golden_intact = false; // the golden flash holds what it held
};

Found look(const Images &images, const std::string &dir) {
    const ChildRun run = run_child(
        [&] {
            use_card(dir);
            bios_sim_faults_clear();
            const CardState state = card_state(images, kPrimary);
            Found found;
            found.image = state.holds_image;
            found.golden_intact = state.other_intact;
            found.protected_ = (state.fpga & kFpgaWpPrimary) != 0 &&
                               (state.status[kPrimary] & kBlockProtection) == kBlockProtection;
            found.valid = verify(kPrimary) == 0;
            return as_bytes(found);
        },
        kRunBoundS);
    const std::optional<Found> found = from_bytes<Found>(run.bytes);
    if (!found)
        throw std::runtime_error("looking at the card in " + dir + " failed");
    return *found;
}

// The tool writing the image into the primary flash of the card in `dir`.
pid_t start_write(const Options &options, const Images &images, const std::string &dir,
                  bool fallback) {
    std::vector<std::string> argv = {options.tool, "--log", dir + "/tool.log", "write",
                                     "primary", images.fresh_path};
    if (fallback)
        argv.push_back("--fallback");
    fs::create_directories(dir + "/tmp");
    return start_program(argv, {"BIOS_SIM_DIR=" + dir, "TMPDIR=" + dir + "/tmp"},
                         dir + "/tool.out");
}

std::string ended_text(const Ended &ended) {
    if (ended.hung)
        return "hung";
    return ended.exited ? "exited " + std::to_string(ended.status)
                        : "died of " + std::string(sigabbrev_np(ended.status));
}

// The interrupted run ended as its signal must end it: killed by it, or,
// for a signal the tool holds, with 128 + its number once the flash was
// safe (or killed by it before the tool began to hold it).
void judge_interrupted(const Moment &moment, const Ended &ended, const Found &found,
                       Verdict &verdict) {
    const bool killed = !ended.exited && !ended.hung && ended.status == moment.sig;
    const bool held = moment.sig != SIGKILL && ended.exited && ended.status == 128 + moment.sig;
    if (!killed && !held) {
        verdict.false_success = 1;
        verdict.add("the interrupted write " + ended_text(ended));
    }
    if (held && !(found.valid && found.protected_)) {
        verdict.unrecovered = 1;
        verdict.add(std::string("the signalled write ended with the primary flash ") +
                    (found.valid ? "unprotected" : "holding no valid image"));
    }
}

// The run that followed: an honest status, a bootable and protected
// primary flash, the golden flash unchanged, no copy left behind. A write
// that must succeed (no fault) must end with the image in place.
void judge_next(const std::string &label, const Ended &ended, const Found &found, bool must_succeed,
                const std::string &dir, Verdict &verdict) {
    const bool done = found.image && found.protected_;
    if (!ended.exited || (ended.status == 0) != done) {
        verdict.false_success = 1;
        verdict.add(label + " " + ended_text(ended) + " with the image " +
                    (found.image ? "in place" : "not in place") +
                    (found.protected_ ? "" : ", unprotected"));
    }
    if (!found.valid || !found.protected_ || (must_succeed && !done)) {
        verdict.unrecovered = 1;
        verdict.add(label + " left the primary flash " +
                    (!found.valid ? "holding no valid image"
                                  : !found.protected_ ? "unprotected" : "without the image"));
    }
    if (!found.golden_intact) {
        verdict.golden_change = 1;
        verdict.add(label + " changed the golden flash");
    }
    if (!fs::is_empty(dir + "/tmp")) {
        verdict.leak = 1;
        verdict.add(label + " left a file in its $TMPDIR");
    }
}

// A copy of the card in `from`, as the interrupted run left it.
void copy_card(const std::string &from, const std::string &to) {
    fs::create_directories(to);
    for (const fs::directory_entry &entry : fs::directory_iterator(from))
        if (entry.is_regular_file() && entry.path().filename() != "tool.log" &&
            entry.path().filename() != "tool.out")
            fs::copy_file(entry.path(), to / entry.path().filename());
}

Verdict interrupt_one(const Options &options, const Images &images, const Moment &moment,
                      size_t index) {
    RunDir dir(options, "way-back", index);
    const std::string card = dir.path() + "/card";
    fs::create_directories(card);
    run_child(
        [&] {
            prepare_card(card, images);
            return std::string();
        },
        kRunBoundS);
    const pid_t pid = start_write(options, images, card, false);
    wait_until(moment, card, pid);
    ::kill(pid, moment.sig);
    const Ended interrupted = wait_for(pid, kRunBoundS);
    Verdict verdict;
    judge_interrupted(moment, interrupted, look(images, card), verdict);

    const std::string next = dir.path() + "/next";
    copy_card(card, next);
    const Ended next_ended = wait_for(start_write(options, images, next, false), kRunBoundS);
    judge_next("the next write", next_ended, look(images, next), true, next, verdict);

    const std::string fallback = dir.path() + "/fallback";
    copy_card(card, fallback);
    const uint64_t fault = kFallbackFaults[index % std::size(kFallbackFaults)];
    std::ofstream(fallback + "/faults") << "program error at " << fault << "\n";
    const Ended fallback_ended = wait_for(start_write(options, images, fallback, true), kRunBoundS);
    judge_next("the write --fallback failing at program cycle " + std::to_string(fault),
               fallback_ended, look(images, fallback), false, fallback, verdict);
    return labelled(moment.text(), verdict);
}

std::vector<Moment> moments(bool full) {
    if (!full)
        return {{SIGKILL, 65, {}}, {SIGINT, 2, {}}, {SIGTERM, 129, {}}, {SIGHUP, 30, {}}};
    std::vector<Moment> all;
    for (const int sig : kSignals) {
        for (const uint32_t reports : kFullReports)
            all.push_back({sig, reports, {}});
        for (const int ms : kFullDelaysMs)
            all.push_back({sig, 0, std::chrono::milliseconds(ms)});
    }
    return all;
}

} // namespace

Figures way_back(const Options &options, std::ostream &notes) {
    if (options.tool.empty() || !fs::exists(options.tool))
        throw std::invalid_argument("the biosflash-sim tool is needed: " + options.tool);
    const Images images = make_images(options.work_dir);
    const std::vector<Moment> all = moments(options.full);
    return run_jobs(
        options, all.size(), [&](size_t i) { return interrupt_one(options, images, all[i], i); },
        notes);
}

} // namespace campaign
