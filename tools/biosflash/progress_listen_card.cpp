// On the card the library sends its progress reports over the card's own
// message transport, which this tool does not read: the run shows no bar.
#include "progress.h"

namespace biosflash {

ProgressListener::ProgressListener(uint32_t tag_, ProgressDisplay &display_)
    : tag(tag_), display(display_) {}

ProgressListener::~ProgressListener() = default;

bool ProgressListener::live() { return false; }

} // namespace biosflash
