#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace biosflash {

namespace {

constexpr uint32_t kBarWidth = 40;
constexpr uint32_t kFull = 100;

} // namespace

ProgressDisplay::ProgressDisplay(const Console &console, bool json, std::string label,
                                 uint32_t blocks, std::string intro)
    : console_(console), json_(json), label_(std::move(label)), blocks_(blocks),
      intro_(std::move(intro)) {}

void ProgressDisplay::report(uint32_t value) {
    ++reports_;
    last_ = std::min(value, kFull);
    if (json_)
        return;
    if (reports_ == 1)
        console_.write(intro_ + "\n");
    draw(last_);
}

void ProgressDisplay::draw(uint32_t value) {
    // The n-th report is sent before block n; the one after the last block
    // ends the run.
    const uint32_t block = std::min(reports_, blocks_);
    const bool done = reports_ > blocks_;
    char step[48];
    if (done)
        std::snprintf(step, sizeof step, "done, %u blocks", blocks_);
    else
        std::snprintf(step, sizeof step, "block %u of %u", block, blocks_);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3u %%", value);

    if (!console_.terminal()) {
        console_.write(label_ + ": " + percent + " (" + step + ")\n");
        return;
    }
    const uint32_t filled = value * kBarWidth / kFull;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '-');
    console_.write("\r" + label_ + " [" + bar + "] " + percent + "  " + step + "\x1b[K");
    open_line_ = true;
    if (done) {
        console_.write("\n");
        open_line_ = false;
    }
}

void ProgressDisplay::finish() {
    if (open_line_)
        console_.write("\n");
    open_line_ = false;
}

} // namespace biosflash
