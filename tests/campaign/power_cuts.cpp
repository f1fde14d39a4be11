// Power cuts: the simulated card's power cut at many write cycles of a
// programming run of the primary flash, and the biosflash tool killed with
// SIGKILL at many moments of one. Afterwards, in a new process, the golden
// flash must be as it was, a validation of the torn primary must refuse it,
// no scratch file of the dead process may be left, and programming the image
// again must succeed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bios_sim.h"
#include "campaign.h"
#include "runs.h"

namespace campaign {

namespace {

constexpr uint32_t kPrimary = 0;
constexpr uint64_t kBlocks = 128;
// Kills of a full campaign, spread over the time of a whole run (programming,
// read-back, validation, version refresh); a quick one kills the tool right
// after a progress report went out: while it programs a block, or after the
// last one, while it reads the flash back.
constexpr size_t kFullKills = 60;
constexpr uint32_t kQuickKillReports[] = {2, 65, 128, 129};

// When a writing tool is killed: after some time, or once it has sent some
// progress reports.
struct Moment {
    std::chrono::milliseconds delay{0};
    uint32_t reports = 0;
    std::string text() const {
        return reports != 0 ? "after progress report " + std::to_string(reports)
                            : "after " + std::to_string(delay.count()) + " ms";
    }
};

// Progress reports the card's transport has carried so far.
uint32_t reports_sent(const std::string &card_dir) {
    std::ifstream log(card_dir + "/ipcx.log");
    uint32_t n = 0;
    for (std::string line; std::getline(log, line);)
        n += line.find("opcode=0x12bb") != std::string::npos;
    return n;
}

void wait_until(const Moment &moment, const std::string &card_dir) {
    if (moment.reports == 0) {
        std::this_thread::sleep_for(moment.delay);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunBoundS);
    while (reports_sent(card_dir) < moment.reports && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Write cycles at which the power is cut: a full campaign cuts during the
// erase of every block, in the middle and at the end of every fourth block,
// and at evenly spread cycles; a quick one during the first erase, in the
// middle of the run and during its last cycle.
std::vector<uint64_t> cut_points(uint64_t cycles, bool full) {
    if (!full)
        return {1, cycles / 2, cycles};
    std::set<uint64_t> points;
    uint64_t per_block = cycles / kBlocks;
    for (uint64_t b = 0; b < kBlocks; ++b) {
        points.insert(b * per_block + 1);
        if (b % 4 == 0) {
            points.insert(b * per_block + per_block / 2);
            points.insert((b + 1) * per_block);
        }
    }
    for (uint64_t i = 1; i < kBlocks; ++i)
        points.insert(i * cycles / kBlocks + 7);
    std::vector<uint64_t> out;
    for (uint64_t p : points)
        if (p >= 1 && p <= cycles)
            out.push_back(p);
    return out;
}

// The run ended as a cut must end it: killed, not returned.
void judge_cut(const Ended &ended, Verdict &verdict) {
    if (ended.hung) {
        verdict.unrecovered = 1;
        verdict.add("the run hung");
    } else if (ended.exited || ended.status != SIGKILL) {
        verdict.add(ended.exited ? "the run returned instead of being cut"
                                 : "the run died of signal " + std::to_string(ended.status));
        verdict.unrecovered = 1;
    }
}

Verdict cut_one(const Options &options, const Images &images, const Reference &reference,
                uint64_t point, size_t index) {
    RunDir dir(options, "cut", index);
    std::string rule = "power cut at " + std::to_string(point);
    ChildRun run = run_child(
        [&] {
            prepare_card(dir.path(), images);
            bios_sim_faults_clear();
            bios_sim_fault_set(rule.c_str());
            program(images, kPrimary);
            return std::string();
        },
        kRunBoundS);
    Verdict verdict;
    judge_cut(run.ended, verdict);
    judge_aftermath(images, dir.path(), kPrimary, run.pid, true, reference, verdict);
    return labelled(rule, verdict);
}

// Makes the card in `dir` fresh, in a child, so this process keeps no
// state of the card.
void fresh_card(const std::string &dir, const Images &images) {
    run_child(
        [&] {
            prepare_card(dir, images);
            return std::string();
        },
        kRunBoundS);
}

// Starts the tool writing the new image into the primary flash of the card
// in `dir`.
pid_t start_tool_write(const Options &options, const Images &images, const std::string &dir) {
    return start_program(
        {options.tool, "--log", dir + "/tool.log", "write", "primary", images.fresh_path},
        {"BIOS_SIM_DIR=" + dir}, "/dev/null");
}

// How long a whole write with the tool takes, in real time.
std::chrono::milliseconds tool_run_time(const Options &options, const Images &images) {
    RunDir dir(options, "kill-timing", 0);
    fresh_card(dir.path(), images);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = start_tool_write(options, images, dir.path());
    Ended ended = wait_for(pid, kRunBoundS);
    if (!ended.exited || ended.status != 0)
        throw std::runtime_error("a clean write with " + options.tool + " failed");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

Verdict kill_one(const Options &options, const Images &images, const Reference &reference,
                 const Moment &moment, size_t index) {
    RunDir dir(options, "kill", index);
    fresh_card(dir.path(), images);
    pid_t pid = start_tool_write(options, images, dir.path());
    wait_until(moment, dir.path());
    ::kill(pid, SIGKILL);
    Ended ended = wait_for(pid, kRunBoundS);
    Verdict verdict;
    if (ended.exited && ended.status != 0) {
        verdict.unrecovered = 1;
        verdict.add("the tool failed with status " + std::to_string(ended.status) +
                    " before it was killed");
    }
    judge_aftermath(images, dir.path(), kPrimary, pid, true, reference, verdict);
    return labelled("SIGKILL " + moment.text(), verdict);
}

} // namespace

Figures power_cuts(const Options &options, std::ostream &notes) {
    Images images = make_images(options.work_dir);
    Observation clean = clean_run(options, images, kPrimary);
    Reference reference = reference_of(clean);
    std::vector<uint64_t> points = cut_points(clean.seen[kind_index("power")], options.full);
    return run_jobs(
        options, points.size(),
        [&](size_t i) { return cut_one(options, images, reference, points[i], i); }, notes);
}

Figures kills(const Options &options, std::ostream &notes) {
    if (options.tool.empty() || !std::filesystem::exists(options.tool))
        throw std::invalid_argument("the biosflash-sim tool is needed: " + options.tool);
    Images images = make_images(options.work_dir);
    Reference reference = reference_of(clean_run(options, images, kPrimary));
    std::vector<Moment> moments;
    if (options.full) {
        auto whole = tool_run_time(options, images);
        for (size_t i = 0; i < kFullKills; ++i)
            moments.push_back({whole * (2 * i + 1) / (2 * kFullKills), 0});
    } else {
        for (uint32_t reports : kQuickKillReports)
            moments.push_back({std::chrono::milliseconds(0), reports});
    }
    return run_jobs(
        options, moments.size(),
        [&](size_t i) { return kill_one(options, images, reference, moments[i], i); }, notes);
}

} // namespace campaign
