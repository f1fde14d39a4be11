/*
 * Makes programming runs on a simulated card, judges them and sums the results. observed_run does
 * one run in a child on a freshly prepared card; clean_run uses it without a fault to get the
 * baseline that reference_of reduces to a Reference. The judging functions add flags and text to a
 * Verdict, and run_jobs adds up the verdicts of its workers. Records cross from child to parent as
 * raw bytes, so Found, Observation and Verdict must stay trivially copyable.
 */
#include "runs.h"

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "bios_sim.h"
#include "process.h"

namespace campaign {

Figures &Figures::operator+=(const Figures &other) {
    runs += other.runs;
    false_successes += other.false_successes;
    golden_changes += other.golden_changes;
    leaks += other.leaks;
    unrecovered += other.unrecovered;
    return *this;
}

bool Figures::clean() const {
    return false_successes == 0 && golden_changes == 0 && leaks == 0 && unrecovered == 0;
}

std::string figures_text(const Figures &f) {
    return "runs " + std::to_string(f.runs) + ", false successes " +
           std::to_string(f.false_successes) + ", golden changes " +
           std::to_string(f.golden_changes) + ", leaks " + std::to_string(f.leaks) +
           ", unrecovered " + std::to_string(f.unrecovered);
}

// Joins notes with "; " and cuts the result to the 239 characters that leave room for the
// terminator: of 250 characters the first 239 stay, and index 239 gets the null.
void Verdict::add(const std::string &what) {
    std::string text = note;
    text += text.empty() ? what : "; " + what;
    text.copy(note, sizeof note - 1);
    note[std::min(text.size(), sizeof note - 1)] = '\0';
}

Figures figures_of(const Verdict &v) {
    Figures f;
    f.runs = 1;
    f.false_successes = v.false_success;
    f.golden_changes = v.golden_change;
    f.leaks = v.leak;
    f.unrecovered = v.unrecovered;
    return f;
}

namespace {

std::string hex(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", value);
    return buf;
}

// What a new process finds after a run, and what its clean run leaves.
struct Found {
    bool other_intact = false;
    bool torn = false; // neither the image nor what the flash held before
    unsigned scratch_left = 0;
    uint32_t verify_result = 0;
    uint32_t reprogram_result = 0;
    CardState after;
};

} // namespace

void judge_success(const CardState &state, const Reference &reference, uint32_t which,
                   Verdict &verdict) {
    // All three checks run, so the note can list several mismatches. The flag is only raised here,
    // which keeps one set earlier. The status register of the other flash is not compared.
    bool wrong = false;
    if (!state.holds_image) {
        verdict.add("success reported but the flash does not hold the image");
        wrong = true;
    }
    if (state.fpga != reference.fpga) {
        verdict.add("success reported with the FPGA register at " + hex(state.fpga) + ", not " +
                    hex(reference.fpga));
        wrong = true;
    }
    if (state.status[which] != reference.status[which]) {
        verdict.add("success reported with status register " + hex(state.status[which]) +
                    ", not " + hex(reference.status[which]));
        wrong = true;
    }
    verdict.false_success |= wrong;
}

void judge_aftermath(const Images &images, const std::string &dir, uint32_t which, pid_t dead,
                     bool check_verify, const Reference &reference, Verdict &verdict) {
    // The child looks before it acts: the card's state, the scratch files and the validation all
    // come before program, which would overwrite the evidence.
    ChildRun run = run_child(
        [&] {
            use_card(dir);
            bios_sim_faults_clear(); // the power is back, the fault gone
            Found found;
            CardState now = card_state(images, which);
            found.other_intact = now.other_intact;
            found.torn = !now.holds_image && !now.untouched;
            found.scratch_left = dead != 0 ? scratch_files(dir) : 0;
            if (check_verify)
                found.verify_result = verify(which);
            found.reprogram_result = program(images, which);
            found.after = card_state(images, which);
            return as_bytes(found);
        },
        kRunBoundS);
    std::optional<Found> found = from_bytes<Found>(run.bytes);
    // Without a full record nothing else can be judged, so a child that crashed or threw counts as
    // unrecovered.
    if (!found) {
        verdict.unrecovered = 1;
        verdict.add(run.ended.hung ? "the recovery run hung"
                                   : "the recovery run died of signal " +
                                         std::to_string(run.ended.status));
        return;
    }
    if (!found->other_intact) {
        verdict.golden_change = 1;
        verdict.add("the flash that was not programmed changed");
    }
    if (found->scratch_left != 0) {
        verdict.leak = 1;
        verdict.add(std::to_string(found->scratch_left) + " scratch files left by the dead process");
    }
    // A refusal is required only of a torn flash; one that holds the whole image or its former
    // content may pass.
    if (check_verify && found->verify_result == 0 && found->torn) {
        verdict.false_success = 1;
        verdict.add("validation accepted a torn flash");
    }
    Verdict after;
    if (found->reprogram_result != 0)
        after.add("programming again failed with " + hex(found->reprogram_result));
    else
        judge_success(found->after, reference, which, after);
    if (!after.clean()) {
        verdict.unrecovered = 1;
        verdict.add(after.note);
    }
}

Figures run_jobs(const Options &options, size_t count, const std::function<Verdict(size_t)> &job,
                 std::ostream &notes) {
    Figures figures;
    // The job runs in the worker, the second function in this process, one call at a time, so
    // figures and notes need no lock.
    run_pool(
        options.jobs, count, [&](size_t index) { return as_bytes(job(index)); },
        [&](size_t, const std::string &bytes) {
            std::optional<Verdict> verdict = from_bytes<Verdict>(bytes);
            // An empty or short record becomes a verdict of its own, so a lost worker still counts
            // as one run and cannot make the figures look clean.
            if (!verdict) {
                Verdict lost;
                lost.unrecovered = 1;
                lost.add("the campaign's own worker process died");
                verdict = lost;
            }
            if (!verdict->clean())
                notes << verdict->note << '\n' << std::flush;
            figures += figures_of(*verdict);
        });
    return figures;
}

RunDir::RunDir(const Options &options, const char *campaign, size_t index)
    : path_(options.work_dir + "/" + campaign + "-" + std::to_string(index)) {
    // Clears what an earlier process left under the same name, such as clean-1 in the work
    // directory. Two live guards must not share a campaign and index, as the second would delete
    // the first one's card.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

RunDir::~RunDir() {
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace campaign

namespace campaign {

size_t kind_index(const std::string &kind) {
    for (size_t i = 0; i < kKindCount; ++i)
        if (kind == kind_name(i))
            return i;
    throw std::invalid_argument("unknown fault kind " + kind);
}

ObservedRun observed_run(const Images &images, const std::string &dir, uint32_t which,
                         const std::string &rule) {
    ChildRun run = run_child(
        [&] {
            prepare_card(dir, images);
            Observation o;
            bios_sim_faults_clear();
            // A rule that does not parse throws in the child, which then exits with 3, so the
            // caller gets status 3 and no observation.
            if (!rule.empty() && bios_sim_fault_set(rule.c_str()) != 0)
                throw std::invalid_argument("fault rule does not parse: " + rule);
            o.before = resources();
            o.result = program(images, which);
            // The counts are read while the rule is still set; the faults are then cleared so that
            // they cannot disturb the closing look at the card.
            for (size_t i = 0; i < kKindCount; ++i)
                o.seen[i] = bios_sim_fault_seen(kind_name(i));
            bios_sim_faults_clear();
            o.after = resources();
            o.scratch_left = scratch_files(dir);
            o.state = card_state(images, which);
            return as_bytes(o);
        },
        kRunBoundS);
    return {run.ended, from_bytes<Observation>(run.bytes)};
}

Observation clean_run(const Options &options, const Images &images, uint32_t which) {
    RunDir dir(options, "clean", which);
    ObservedRun run = observed_run(images, dir.path(), which, "");
    // The observation is tested first because the later terms dereference it.
    if (!run.observation || run.observation->result != 0 || !run.observation->state.holds_image ||
        !run.observation->state.other_intact || run.observation->leaked())
        throw std::runtime_error("a clean programming run of flash " + std::to_string(which) +
                                 " did not succeed cleanly; no campaign can be judged");
    return *run.observation;
}

Reference reference_of(const Observation &clean) {
    Reference r;
    r.fpga = clean.state.fpga;
    // Both registers are kept because judge_success picks one by flash index.
    r.status[0] = clean.state.status[0];
    r.status[1] = clean.state.status[1];
    return r;
}

Verdict labelled(const std::string &label, const Verdict &verdict) {
    Verdict out = verdict;
    // Emptied first, or add would put the label after the old note. The flags stay as they were; a
    // long label can push the end of the note past the 239 characters.
    out.note[0] = '\0';
    out.add(label + ": " + verdict.note);
    return out;
}

} // namespace campaign
