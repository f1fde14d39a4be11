// Campaigns that show the library keeps a card safe when things go wrong
// during a programming run: a fault of the simulated card at each place it
// can strike, a power cut at many write cycles, a writing process killed at
// many moments. Each run starts from a fresh card whose primary flash holds
// an old BIOS and whose golden flash holds the golden one, programs a new
// image, and is judged by what a user would find afterwards.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace campaign {

// What a campaign found, summed over its runs.
struct Figures {
    uint64_t runs = 0;
    // Runs that reported success although the flash does not hold the image,
    // its protection was not set again, or the FPGA no longer chooses the
    // primary flash; and torn flashes that validation accepted.
    uint64_t false_successes = 0;
    // Runs after which a flash that was not programmed (the golden flash, when
    // the primary is programmed) differs from what it held before.
    uint64_t golden_changes = 0;
    // Runs that left a descriptor, a file mapping or a scratch file behind.
    uint64_t leaks = 0;
    // Runs after which a clean programming run of the image in a new process
    // failed, and runs whose process crashed or hung instead of returning.
    uint64_t unrecovered = 0;

    Figures &operator+=(const Figures &other);
    bool clean() const;
};

// "runs 12, false successes 0, golden changes 0, leaks 0, unrecovered 0"
std::string figures_text(const Figures &figures);

struct Options {
    bool full = false;      // the full campaign, or a small sample of it
    unsigned jobs = 1;      // runs at the same time
    std::string work_dir;   // where the runs' simulated cards live (must exist)
    std::string tool;       // the simulated-card build of the biosflash tool
    uint64_t seed = 0;      // the model campaign's seed (0: its own fixed one)
    std::string replay;     // a file of model steps to replay instead
};

// Each campaign prints one line per run that found something (what was done
// and what went wrong) to `notes`, and returns its figures.
Figures fault_sweep(const Options &options, std::ostream &notes);
Figures power_cuts(const Options &options, std::ostream &notes);
Figures kills(const Options &options, std::ostream &notes);
// Several programs on one card at once: each either succeeds or reports the
// card busy, and nothing is torn.
Figures concurrency(const Options &options, std::ostream &notes);
// The biosflash tool's write of the primary flash killed or signalled at
// many moments, then the next write and a write --fallback whose own run
// fails: the primary flash valid and protected after each, the golden flash
// unchanged, every exit status honest.
Figures way_back(const Options &options, std::ostream &notes);
// Random sequences of every exported operation, with valid and invalid
// arguments, faults of the simulated card, power cuts and kills, each step
// judged against a reference model of the card; runs count steps. Each kind
// of finding is printed with a short sequence, shrunk from the first one
// that showed it, that replays it.
Figures model_campaign(const Options &options, std::ostream &notes);

} // namespace campaign
