// Fault sweep: a programming run with one fault of the simulated card set,
// for every fault kind and effect, at every occurrence of the FPGA, the
// transport, the card record, the SPROM and the page mapping, and at sampled
// occurrences of each SPI cycle kind.
#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <set>
#include <vector>

#include "campaign.h"
#include "runs.h"

namespace campaign {

namespace {

struct KindEffects {
    const char *kind;
    std::vector<const char *> effects;
};

// The kinds of the simulated card's fault table that strike at `sites`,
// with the effects each can have.
std::vector<KindEffects> kinds_at(std::initializer_list<sim::FaultSite> sites) {
    std::vector<KindEffects> kinds;
    for (const sim::FaultKindInfo &k : sim::kFaultKindTable) {
        if (std::find(sites.begin(), sites.end(), k.site) == sites.end())
            continue;
        KindEffects &kind = kinds.emplace_back(KindEffects{k.name, {}});
        for (sim::FaultEffect effect : k.effects)
            kind.effects.push_back(sim::effect_name(effect));
    }
    return kinds;
}

// Kinds whose every occurrence is hit: the platform calls.
const std::vector<KindEffects> kEveryOccurrence = kinds_at({sim::FaultSite::Platform});

// SPI cycle kinds and the controller's status byte, hit at sampled
// occurrences.
const std::vector<KindEffects> kSampled =
    kinds_at({sim::FaultSite::Cycle, sim::FaultSite::Controller});

// Samples of a full sweep per rule, spread evenly over the occurrences.
constexpr uint64_t kSamplesPerRule = 12;

struct SweepRun {
    uint32_t which;
    std::string rule;
};

std::string at(const std::string &kind, const std::string &effect, uint64_t n) {
    return kind + " " + effect + " at " + std::to_string(n);
}

// The first three, the last two and evenly spread occurrences of `count`.
std::vector<uint64_t> sample(uint64_t count) {
    std::set<uint64_t> picks;
    for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, count - 1, count})
        if (n >= 1 && n <= count)
            picks.insert(n);
    for (uint64_t i = 1; i < kSamplesPerRule && count > 0; ++i)
        picks.insert(std::max<uint64_t>(1, i * count / kSamplesPerRule));
    return {picks.begin(), picks.end()};
}

std::vector<SweepRun> full_runs(const Observation clean[2]) {
    std::vector<SweepRun> runs;
    for (uint32_t which : {0u, 1u})
        for (const KindEffects &k : kEveryOccurrence)
            for (const char *effect : k.effects) {
                runs.push_back({which, std::string(k.kind) + " " + effect});
                for (uint64_t n = 1; n <= clean[which].seen[kind_index(k.kind)]; ++n)
                    runs.push_back({which, at(k.kind, effect, n)});
            }
    for (const KindEffects &k : kSampled)
        for (const char *effect : k.effects) {
            uint64_t count = clean[0].seen[kind_index(k.kind)];
            runs.push_back({0, std::string(k.kind) + " " + effect});
            if (count > 1)
                runs.push_back(
                    {0, std::string(k.kind) + " " + effect + " from " + std::to_string(count / 2)});
            for (uint64_t n : sample(count))
                runs.push_back({0, at(k.kind, effect, n)});
        }
    return runs;
}

// A few runs of each family, at places where each fault strikes a
// different step of the run; and each kind from its first occurrence on,
// where a fault that strikes every erase, say, leaves the flash holding its
// old image whole: only the run's own results, not the final validation of
// the flash, can tell that the run did not program it.
std::vector<SweepRun> quick_runs(const Observation clean[2]) {
    auto seen = [&](uint32_t which, const char *kind) {
        return std::max<uint64_t>(1, clean[which].seen[kind_index(kind)]);
    };
    std::vector<SweepRun> runs = {
        {0, at("fpga_read", "fail", 1)},
        {0, at("fpga_write", "fail", 3)},
        {1, at("fpga_write", "fail", 2)},
        {0, at("devmem", "map", 2)},
        {0, at("ipcx_send", "fail", 64)},
        {0, at("card_record", "fail", 1)},
        {0, at("id", "access", 2)},
        {0, at("write_status", "error", 2)},
        {0, at("erase", "noop", seen(0, "erase") / 2)},
        {0, at("program", "flip", seen(0, "program") / 3)},
        {0, at("read", "timeout", seen(0, "read") * 3 / 4)},
        {0, at("status", "stuck", seen(0, "status") / 2)},
    };
    for (const auto *family : {&kEveryOccurrence, &kSampled})
        for (const KindEffects &k : *family)
            runs.push_back({0, std::string(k.kind) + " " + k.effects.front() + " from 1"});
    return runs;
}

Verdict sweep_one(const Options &options, const Images &images, const Reference reference[2],
                  const SweepRun &run, size_t index) {
    RunDir dir(options, "sweep", index);
    Verdict verdict;
    ObservedRun observed = observed_run(images, dir.path(), run.which, run.rule);
    if (!observed.observation) {
        verdict.unrecovered = 1;
        verdict.add(observed.ended.hung ? "the run hung"
                                        : "the run died (status " +
                                              std::to_string(observed.ended.status) + ")");
        judge_aftermath(images, dir.path(), run.which, 0, false, reference[run.which], verdict);
    } else {
        const Observation &o = *observed.observation;
        if (!o.state.other_intact) {
            verdict.golden_change = 1;
            verdict.add("the flash that was not programmed changed");
        }
        if (o.leaked()) {
            verdict.leak = 1;
            verdict.add("left " + std::to_string(o.after.fds - o.before.fds) + " descriptors, " +
                        std::to_string(o.after.mappings - o.before.mappings) + " mappings, " +
                        std::to_string(o.scratch_left) + " scratch files");
        }
        if (o.result == 0)
            judge_success(o.state, reference[run.which], run.which, verdict);
        else
            judge_aftermath(images, dir.path(), run.which, 0, false, reference[run.which],
                            verdict);
    }
    return labelled(std::string(run.which == 0 ? "primary" : "golden") + ", " + run.rule, verdict);
}

} // namespace

Figures fault_sweep(const Options &options, std::ostream &notes) {
    Images images = make_images(options.work_dir);
    Observation clean[2] = {clean_run(options, images, 0), clean_run(options, images, 1)};
    Reference reference[2] = {reference_of(clean[0]), reference_of(clean[1])};
    if (options.full) {
        notes << "occurrences in a clean run of the primary flash:";
        for (size_t i = 0; i < kKindCount; ++i)
            notes << ' ' << kind_name(i) << ' ' << clean[0].seen[i];
        notes << std::endl;
    }
    std::vector<SweepRun> runs = options.full ? full_runs(clean) : quick_runs(clean);
    return run_jobs(options, runs.size(),
                    [&](size_t i) { return sweep_one(options, images, reference, runs[i], i); },
                    notes);
}

} // namespace campaign
