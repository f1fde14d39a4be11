// What the campaigns share: the verdict of one run, the clean run every
// campaign measures itself against, and the aftermath of a failed run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "campaign.h"
#include "card_run.h"
#include "process.h"
#include "sim_fault_kinds.h"

namespace campaign {

// Real-time bound of one process of a run (a programming run takes a few
// seconds on the simulated card, much longer under the sanitizers).
constexpr int kRunBoundS = 300;

// The verdict of one run, sent back from its worker process.
struct Verdict {
    uint8_t false_success = 0;
    uint8_t golden_change = 0;
    uint8_t leak = 0;
    uint8_t unrecovered = 0;
    char note[240] = {};

    bool clean() const { return !false_success && !golden_change && !leak && !unrecovered; }
    // Adds `what` to the note.
    void add(const std::string &what);
};
Figures figures_of(const Verdict &verdict);

// The card after a clean programming run: what the FPGA register and the
// status registers show once everything is protected again.
struct Reference {
    uint32_t fpga = 0;
    uint8_t status[2] = {0, 0};
};

// Whether a run that reported success left the card as a success must:
// the image in the flash, protections set again, the primary chosen.
// Notes what is wrong in `verdict`.
void judge_success(const CardState &state, const Reference &reference, uint32_t which,
                   Verdict &verdict);

// A process of its own finds the card in `dir` after a run that did not end
// well (it failed, or its process died): the other flash must hold what it
// held, process `dead` (0 if none died) must have left no scratch file; when
// `check_verify` is set, a validation of the flash must refuse it when it is
// torn (it holds neither the image nor what it held before the run); then a
// clean programming run must succeed with the image in the flash and
// protections set again.
void judge_aftermath(const Images &images, const std::string &dir, uint32_t which, pid_t dead,
                     bool check_verify, const Reference &reference, Verdict &verdict);

// Runs jobs in worker processes and sums their verdicts; prints the notes.
Figures run_jobs(const Options &options, size_t count,
                 const std::function<Verdict(size_t)> &job, std::ostream &notes);

// A fresh directory for the card of job `index`, removed by the guard.
class RunDir {
public:
    RunDir(const Options &options, const char *campaign, size_t index);
    ~RunDir();
    RunDir(const RunDir &) = delete;
    RunDir &operator=(const RunDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace campaign

namespace campaign {

// The fault kinds of the simulated card, in the order of its table, which
// is the order of Observation::seen.
inline constexpr size_t kKindCount = std::size(sim::kFaultKindTable);
inline const char *kind_name(size_t index) { return sim::kFaultKindTable[index].name; }
size_t kind_index(const std::string &kind);

// One programming run in a process of its own on a fresh card in `dir`,
// with the fault `rule` set (none when empty).
struct Observation {
    uint32_t result = 0;
    CardState state;
    Resources before;
    Resources after;
    unsigned scratch_left = 0;
    uint64_t seen[kKindCount] = {};

    bool leaked() const {
        return after.fds > before.fds || after.mappings > before.mappings || scratch_left != 0;
    }
};
struct ObservedRun {
    Ended ended;
    std::optional<Observation> observation;
};
ObservedRun observed_run(const Images &images, const std::string &dir, uint32_t which,
                         const std::string &rule);

// A clean run of `which`, which must succeed and leave nothing behind: the
// reference of a campaign.
Observation clean_run(const Options &options, const Images &images, uint32_t which);
Reference reference_of(const Observation &clean);

// `verdict` with `label` (what the run did) in front of its note.
Verdict labelled(const std::string &label, const Verdict &verdict);

} // namespace campaign
