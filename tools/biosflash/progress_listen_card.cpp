// On the card the library sends its progress reports over the card's own
// message transport, which this tool does not read: the run shows no bar.
// Nor is there a clock of the card's to read.
#include "card_clock.h"
#include "progress.h"

namespace biosflash {

ProgressListener::ProgressListener(uint32_t tag_, ProgressDisplay &display_)
    : tag(tag_), display(display_) {}

ProgressListener::~ProgressListener() = default;

bool ProgressListener::live() { return false; }

std::optional<uint64_t> card_clock_ns() { return std::nullopt; }

} // namespace biosflash
