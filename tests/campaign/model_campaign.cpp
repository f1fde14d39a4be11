// Model-based campaign: sequences of random steps, each judged against the
// reference model of the card (model_card.h). Each kind of finding is shrunk,
// from the first sequence that showed it, to a short sequence that still
// shows it, printed as step lines that `bios_campaign --replay FILE model`
// runs again.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>

#include "campaign.h"
#include "model_card.h"
#include "runs.h"

namespace campaign {

namespace {

using model::Category;
using model::Finding;
using model::Step;

constexpr uint64_t kDefaultSeed = 1813;
// A quick campaign: 300 steps; a full one: 100000.
constexpr size_t kQuickSequences = 6;
constexpr size_t kFullSequences = 2500;
// Index 0 is the quick campaign and index 1 the full one, so 6 sequences of 50 steps or 2500 of
// 40.
constexpr size_t kStepsPerSequence[2] = {50, 40};
// Findings a sequence brings back, one per kind of finding.
constexpr size_t kKeptFindings = 8;
// Replays one shrink may take.
constexpr size_t kShrinkReplays[2] = {30, 100};

// What a sequence found, sent back from its worker process.
struct SequenceReport {
    uint64_t steps = 0;
    // Indexed by the numeric value of Category. A step with three leaks adds one here, not three.
    uint64_t steps_with[4] = {}; // steps with a finding of each category
    uint32_t kept = 0;
    // Text sits in fixed arrays because the report crosses from the worker to the campaign as
    // bytes; a pointer or std::string would mean nothing in the receiving process.
    struct Kept {
        uint32_t step;
        Category category;
        char label[120];
        char detail[160];
    } findings[kKeptFindings] = {};
};

// Cuts text that does not fit and always terminates it: 200 characters into a 120-byte array leave
// 119 and the terminator. `size` must be at least 1, or `size - 1` wraps.
void copy_text(char *to, size_t size, const std::string &text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// The result depends on nothing but the seed and the index, so a later process can regenerate a
// sequence without being sent its steps. The unsigned product may wrap, which is well defined.
uint64_t sequence_seed(uint64_t seed, size_t index) { return seed * 0x9E3779B97F4A7C15ull + index; }

// Runs `steps` on a fresh card and reports what was found.
SequenceReport run_reported(const model::Setup &setup, const std::string &dir,
                            const std::vector<Step> &steps) {
    SequenceReport report;
    // No step has this number, so the first finding always counts as the start of a new step.
    size_t last_step = SIZE_MAX;
    bool flagged[4] = {};
    model::run_sequence(setup, dir, steps, [&](size_t step, const Finding &f) {
        // The flags belong to one step and are cleared when the step number changes, which relies
        // on the findings of a step arriving together.
        if (step != last_step) {
            std::fill(std::begin(flagged), std::end(flagged), false);
            last_step = step;
        }
        const auto c = static_cast<size_t>(f.category);
        if (!flagged[c])
            ++report.steps_with[c];
        flagged[c] = true;
        // A label already kept is not stored again, so the entry holds the earliest step that
        // showed it. The step was counted above, before this return, so repeats still reach the
        // figures.
        for (uint32_t i = 0; i < report.kept; ++i)
            if (f.label == report.findings[i].label)
                return;
        if (report.kept == kKeptFindings)
            return;
        SequenceReport::Kept &k = report.findings[report.kept++];
        k.step = static_cast<uint32_t>(step);
        k.category = f.category;
        copy_text(k.label, sizeof k.label, f.label);
        copy_text(k.detail, sizeof k.detail, f.detail);
    });
    report.steps = steps.size();
    return report;
}

Figures figures_of(const SequenceReport &r) {
    // Runs are counted in steps here, not in sequences.
    Figures f;
    f.runs = r.steps;
    f.false_successes = r.steps_with[static_cast<size_t>(Category::FalseSuccess)];
    f.golden_changes = r.steps_with[static_cast<size_t>(Category::GoldenChange)];
    f.leaks = r.steps_with[static_cast<size_t>(Category::Leak)];
    f.unrecovered = r.steps_with[static_cast<size_t>(Category::Unrecovered)];
    return f;
}

// Whether `steps`, replayed on a fresh card, still show a finding `label`.
bool shows(const Options &options, const model::Setup &setup, const std::vector<Step> &steps,
           const std::string &label, size_t index) {
    RunDir dir(options, "model-shrink", index);
    // The replay runs in a child process, so a crash in it does not end the shrink. Any answer
    // other than "1" counts as not shown.
    ChildRun run = run_child(
        [&] {
            SequenceReport r = run_reported(setup, dir.path(), steps);
            for (uint32_t i = 0; i < r.kept; ++i)
                if (label == r.findings[i].label)
                    return std::string("1");
            return std::string("0");
        },
        kRunBoundS * 4);
    return run.bytes == "1";
}

// Shrinks a sequence that shows `label`: drops runs of steps, halving their
// length, then takes the cut and the fault off each step that remains, and
// brings a fault's occurrence down to the first. Its replays use card
// directories numbered `index`.
std::vector<Step> shrink(const Options &options, const model::Setup &setup, std::vector<Step> steps,
                         const std::string &label, size_t index) {
    // Every non-empty candidate costs one replay, whether or not it shows the finding. At zero all
    // further candidates are refused, and the shrink ends with the shortest sequence reached so
    // far.
    size_t replays = kShrinkReplays[options.full ? 1 : 0];
    auto keep_if_shown = [&](const std::vector<Step> &candidate) {
        if (replays == 0 || candidate.empty())
            return false;
        --replays;
        if (!shows(options, setup, candidate, label, index))
            return false;
        steps = candidate;
        return true;
    };
    // 40 steps are tried in runs of 20, 10, 5, 2 and 1. After a successful drop `start` stays
    // where it is, because the following steps have moved down into the gap. A tail shorter than
    // `chunk` waits for a smaller one.
    for (size_t chunk = std::max<size_t>(1, steps.size() / 2); chunk >= 1; chunk /= 2) {
        for (size_t start = 0; start + chunk <= steps.size();) {
            std::vector<Step> candidate = steps;
            candidate.erase(candidate.begin() + static_cast<long>(start),
                            candidate.begin() + static_cast<long>(start + chunk));
            if (!keep_if_shown(candidate))
                start += chunk;
        }
        if (chunk == 1)
            break;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        std::vector<Step> candidate = steps;
        candidate[i].cut = model::Cut::None;
        if (steps[i].cut != model::Cut::None)
            keep_if_shown(candidate);
        // Copied afresh so that a cut just removed stays removed, and one that proved necessary is
        // back.
        candidate = steps;
        candidate[i].fault = 0;
        // Lowering the occurrence is worth a replay only if the fault itself could not be dropped
        // and does not already strike at the first.
        if (steps[i].fault != 0 && !keep_if_shown(candidate) && steps[i].n > 1) {
            candidate = steps;
            candidate[i].n = 1;
            keep_if_shown(candidate);
        }
    }
    return steps;
}

const char *category_name(Category c) {
    switch (c) {
    case Category::FalseSuccess: return "false success";
    case Category::GoldenChange: return "golden change";
    case Category::Leak: return "leak";
    case Category::Unrecovered: return "unrecovered";
    }
    return "";
}

// The first sequence, and the step in it, that showed each kind of finding.
struct FirstShown {
    size_t sequence;
    SequenceReport::Kept finding;
    uint64_t sequences = 0;
};

// Runs the steps in this process and prints each finding as it comes. Unlike the campaign's
// figures, these count findings: two leaks in one step add two.
Figures replay(const Options &options, const model::Setup &setup, std::ostream &notes) {
    std::ifstream in(options.replay);
    if (!in)
        throw std::invalid_argument("cannot read " + options.replay);
    std::vector<Step> steps;
    for (std::string line; std::getline(in, line);) {
        // Printed step lines are indented, so leading spaces go before parsing. On a line of
        // spaces only, the search gives npos and the whole line is erased.
        line.erase(0, line.find_first_not_of(' '));
        if (line.empty() || line[0] == '#')
            continue;
        std::optional<Step> step = model::parse(line);
        if (!step)
            throw std::invalid_argument("not a step: " + line);
        steps.push_back(*step);
    }
    RunDir dir(options, "model-replay", 0);
    Figures figures;
    figures.runs = steps.size();
    model::run_sequence(setup, dir.path(), steps, [&](size_t step, const Finding &f) {
        notes << "step " << step + 1 << ": " << f.label << " (" << category_name(f.category) << ")"
              << (f.detail.empty() ? "" : ": " + f.detail) << '\n';
        figures.false_successes += f.category == Category::FalseSuccess;
        figures.golden_changes += f.category == Category::GoldenChange;
        figures.leaks += f.category == Category::Leak;
        figures.unrecovered += f.category == Category::Unrecovered;
    });
    return figures;
}

} // namespace

// Works in two rounds of worker processes. The first runs the sequences, and their reports are
// merged here into the figures and a map from label to first appearance; the second shrinks one
// sequence per label. Only the first round adds to the figures. With a replay file neither round
// takes place.
Figures model_campaign(const Options &options, std::ostream &notes) {
    const model::Setup setup = model::make_setup(options.work_dir);
    if (!options.replay.empty())
        return replay(options, setup, notes);
    // A seed of 0 means none was given, so asking for 0 runs the default.
    const uint64_t seed = options.seed != 0 ? options.seed : kDefaultSeed;
    const size_t sequences = options.full ? kFullSequences : kQuickSequences;
    const size_t length = kStepsPerSequence[options.full ? 1 : 0];

    Figures figures;
    std::map<std::string, FirstShown> first;
    run_pool(
        options.jobs, sequences,
        [&](size_t index) {
            RunDir dir(options, "model", index);
            return as_bytes(run_reported(setup, dir.path(),
                                         model::generate(sequence_seed(seed, index), length)));
        },
        [&](size_t index, const std::string &bytes) {
            std::optional<SequenceReport> report = from_bytes<SequenceReport>(bytes);
            // Without a report the whole length is counted as run and one step as unrecovered, so
            // a lost worker shows up in the figures and as a finding of its own.
            if (!report) {
                SequenceReport lost;
                lost.steps = length;
                lost.steps_with[static_cast<size_t>(Category::Unrecovered)] = 1;
                lost.kept = 1;
                lost.findings[0].category = Category::Unrecovered;
                copy_text(lost.findings[0].label, sizeof lost.findings[0].label,
                          "the campaign's own worker process died");
                report = lost;
            }
            figures += figures_of(*report);
            for (uint32_t i = 0; i < report->kept; ++i) {
                const SequenceReport::Kept &k = report->findings[i];
                auto [it, fresh] = first.try_emplace(k.label, FirstShown{index, k});
                // Reports may arrive in any order. If sequence 7 reports a label before sequence 3
                // does, 3 replaces it, so the printed origin does not depend on timing.
                if (!fresh && index < it->second.sequence) {
                    it->second.sequence = index;
                    it->second.finding = k;
                }
                ++it->second.sequences;
            }
        });
    // Each kind of finding is shrunk in a worker process of its own.
    std::vector<const std::pair<const std::string, FirstShown> *> kinds;
    // Gives each label a number for the pool. The pointers stay valid because map nodes do not
    // move.
    for (const auto &kind : first)
        kinds.push_back(&kind);
    // Sized beforehand so each result goes into the slot of its kind, whatever order the workers
    // finish in.
    std::vector<std::string> shrunk(kinds.size());
    run_pool(
        options.jobs, kinds.size(),
        [&](size_t i) {
            const auto &[label, shown] = *kinds[i];
            std::vector<Step> steps = model::generate(sequence_seed(seed, shown.sequence), length);
            // Steps after the finding cannot have caused it. The stored step counts from zero, so
            // step 12 keeps 13 steps.
            steps.resize(shown.finding.step + 1);
            std::string lines;
            for (const Step &s : shrink(options, setup, steps, label, i))
                lines += "    " + model::text(s) + '\n';
            return lines;
        },
        [&](size_t i, const std::string &lines) { shrunk[i] = lines; });
    for (size_t i = 0; i < kinds.size(); ++i) {
        const auto &[label, shown] = *kinds[i];
        const SequenceReport::Kept &k = shown.finding;
        notes << "model: " << label << " (" << category_name(k.category) << "), in "
              << shown.sequences << " sequences; first in sequence " << shown.sequence
              << " of seed " << seed << " at step " << k.step + 1
              << (k.detail[0] != '\0' ? std::string(": ") + k.detail : "") << '\n';
        // Each step is one line. A shrink never returns an empty sequence, as empty candidates are
        // refused, so no lines means no result came back.
        const auto count = std::count(shrunk[i].begin(), shrunk[i].end(), '\n');
        if (count == 0)
            notes << "  the shrink's worker process died\n";
        else
            notes << "  shrunk to " << count << " steps (bios_campaign --replay FILE model):\n"
                  << shrunk[i];
    }
    notes << std::flush;
    return figures;
}

} // namespace campaign
