// On the card the library sends its progress reports over the card's own
// message transport, which this tool does not read: the run shows no bar.
// Nor is there a clock of the card's to read: the time that passes on the
// machine is the card's.
#include <chrono>
#include <string>

#include "card_clock.h"
#include "progress.h"

namespace biosflash {

ProgressListener::ProgressListener(uint32_t tag_, ProgressDisplay &display_)
    : tag(tag_), display(display_) {}

ProgressListener::~ProgressListener() = default;

bool ProgressListener::live() { return false; }

std::optional<uint64_t> card_clock_ns() { return std::nullopt; }

std::optional<uint64_t> card_asleep_ns() { return std::nullopt; }

uint64_t run_clock_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string sim_card_dir() { return ""; }

} // namespace biosflash
