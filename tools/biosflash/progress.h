// Progress of a programming run, driven by the library's progress reports:
// a bar redrawn in place on a terminal, as wide as the terminal is (and
// redrawn to its new width when it is resized); elsewhere a plain line per
// tenth of the run; nothing under --json (the count and last value go into
// the document).
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"
#include "lib_bios.h"

namespace biosflash {

// The transport address the tool gives the library as the requester of a
// programming run, and the opcode of the reports sent to it.
inline constexpr lib_bios_ipc_addr_t kToolAddress = {0, 0xB10F};
inline constexpr uint32_t kProgressOpcode = 0x12BB;

class ProgressDisplay {
public:
    // `label` names what is programmed; `blocks` is the number of block
    // reports a run sends before its final one, or 0 when the run finds
    // that out itself (the reports' values then give the share done, and a
    // run whose one report is its final one shows nothing); `intro` is a
    // line shown before the first report, once programming has begun.
    ProgressDisplay(const Console &console, bool json, std::string label, uint32_t blocks,
                    std::string intro);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay &) = delete;
    ProgressDisplay &operator=(const ProgressDisplay &) = delete;

    // One report with its progress value (0 to 100).
    void report(uint32_t value);
    // Where no reports reach the tool: `elapsed_s` of card time so far
    // against the run's estimated `total_s`, shown as estimated; the run
    // shows 100 % only once it is `done`.
    void estimated(double elapsed_s, double total_s, bool done);
    // Ends the display; a bar that did not reach its end is left as it stood.
    void finish();

    uint32_t reports() const { return reports_; }
    uint32_t last() const { return last_; }

private:
    void draw();
    void show(uint32_t percent, const std::string &step, bool done);
    void draw_bar(uint32_t percent, const std::string &step, bool done);
    uint32_t columns();

    const Console &console_;
    bool json_;
    std::string label_;
    uint32_t blocks_;
    std::string intro_;
    std::string widest_;        // the widest step text, which the bar's width allows for
    uint32_t reports_ = 0;
    uint32_t last_ = 0;
    uint32_t tenths_shown_ = 0; // plain lines: tenths of the run shown so far
    uint32_t columns_ = 0;      // terminal width, 0 until asked
    bool open_line_ = false;
    struct sigaction saved_winch_ {};
};

// Drives `display` from its own thread while it lives: a few times a second
// the card time elapsed since it began against `total_s`, the plan's
// estimate of the run. finish() shows the end of a run that succeeded.
class EstimatedProgress {
public:
    EstimatedProgress(ProgressDisplay &display, double total_s);
    ~EstimatedProgress();
    EstimatedProgress(const EstimatedProgress &) = delete;
    EstimatedProgress &operator=(const EstimatedProgress &) = delete;

    // Stops the redraws; a run that `succeeded` is shown at its end.
    void finish(bool succeeded);

private:
    double elapsed_s() const;
    void tick();

    ProgressDisplay &display_;
    double total_s_;
    uint64_t start_ns_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Passes the reports sent to `kToolAddress` with `tag` to a display while it
// lives. Where reports cannot reach the tool (on the card, they travel over
// the card's own transport), it does nothing and live() is false.
class ProgressListener {
public:
    ProgressListener(uint32_t tag, ProgressDisplay &display);
    ~ProgressListener();
    ProgressListener(const ProgressListener &) = delete;
    ProgressListener &operator=(const ProgressListener &) = delete;

    static bool live();

    uint32_t tag;
    ProgressDisplay &display;
};

// Why the tool cannot reach the card at all (on the card build: the card
// library cannot be loaded, card_library.cpp; on the simulated card: its
// state was refused as damaged), or empty.
std::string card_unreachable();

// The simulated card's state directory the tool works on ($BIOS_SIM_DIR, or
// ~/.bios-sim when it is unset), for --help and info; empty on the card.
std::string sim_card_dir();

// The version of the library the tool loaded (lib_bios_library_version), or
// why it cannot be loaded here (the card build off the card).
struct LoadedLibrary {
    std::string version;
    std::string error;
};
LoadedLibrary loaded_library();

} // namespace biosflash
