#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>

#include "args.h"
#include "card_clock.h"

namespace biosflash {

namespace {

constexpr uint32_t kFull = 100;
constexpr uint32_t kTenth = 10;
constexpr uint32_t kMinBar = 10;
constexpr uint32_t kDefaultColumns = 80;

// Set by SIGWINCH: the terminal was resized, ask its width again.
volatile std::sig_atomic_t resized = 0;

void on_resize(int) { resized = 1; }

} // namespace

ProgressDisplay::ProgressDisplay(const Console &console, bool json, std::string label,
                                 uint32_t blocks, std::string intro)
    : console_(console), json_(json), label_(std::move(label)), blocks_(blocks),
      intro_(std::move(intro)) {
    char widest[48];
    if (blocks_ == 0)
        std::snprintf(widest, sizeof widest, "done, %u blocks", LIB_BIOS_FLASH_SIZE / 0x10000);
    else
        std::snprintf(widest, sizeof widest, "block %u of %u", blocks_, blocks_);
    widest_ = widest;
    struct sigaction action {};
    action.sa_handler = on_resize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, &saved_winch_);
}

ProgressDisplay::~ProgressDisplay() { ::sigaction(SIGWINCH, &saved_winch_, nullptr); }

void ProgressDisplay::report(uint32_t value) {
    ++reports_;
    last_ = std::min(value, kFull);
    // A run that programs nothing sends its final report alone.
    if (json_ || (blocks_ == 0 && reports_ == 1 && last_ == kFull))
        return;
    if (reports_ == 1)
        console_.write(intro_ + "\n");
    draw();
}

uint32_t ProgressDisplay::columns() {
    if (columns_ == 0 || resized != 0) {
        resized = 0;
        struct winsize size {};
        columns_ = ::ioctl(console_.fd(), TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                       ? size.ws_col
                       : kDefaultColumns;
    }
    return columns_;
}

void ProgressDisplay::draw() {
    if (blocks_ == 0) {
        // The value is the share of the run done before the block; the
        // report that ends the run carries its whole share.
        const bool done = last_ == kFull;
        if (done)
            show(last_, "done, " + count_of(reports_ - 1, "block", "blocks"), done);
        else
            show(last_, "block " + std::to_string(reports_), done);
        return;
    }
    // The n-th report is sent before block n; the one after the last block
    // ends the run. Block n of the run is shown as n / blocks done, so the
    // last block shows 100 %.
    const bool done = reports_ > blocks_;
    const uint32_t block = std::min(reports_, blocks_);
    const uint32_t percent = done ? kFull : block * kFull / blocks_;
    if (done)
        show(percent, "done, " + count_of(blocks_, "block", "blocks"), done);
    else
        show(percent, "block " + std::to_string(block) + " of " + std::to_string(blocks_), done);
}

void ProgressDisplay::estimated(double elapsed_s, double total_s, bool done) {
    if (json_)
        return;
    ++reports_;
    if (reports_ == 1) {
        label_ += " (estimated)";
        char widest[64];
        std::snprintf(widest, sizeof widest, "%.0f s of about %.0f s", total_s * 10, total_s);
        widest_ = widest;
    }
    const double part = total_s > 0 ? elapsed_s / total_s : 1;
    // An estimate that runs out before the run does holds short of the end.
    const uint32_t percent =
        done ? kFull : std::min<uint32_t>(kFull - 1, static_cast<uint32_t>(part * kFull));
    last_ = percent;
    char step[64];
    if (done)
        std::snprintf(step, sizeof step, "done in %.0f s", elapsed_s);
    else
        std::snprintf(step, sizeof step, "%.0f s of about %.0f s", elapsed_s, total_s);
    show(percent, step, done);
}

void ProgressDisplay::show(uint32_t percent, const std::string &step, bool done) {
    if (console_.terminal()) {
        draw_bar(percent, step, done);
        return;
    }
    // Off a terminal, one line as the run enters each tenth, and the end.
    const uint32_t tenth = percent / kTenth;
    const bool new_tenth = reports_ == 1 || tenth > tenths_shown_;
    if (!done && (tenth == kTenth || !new_tenth))
        return;
    tenths_shown_ = tenth;
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3u %%", percent);
    console_.write(label_ + ": " + percent_text + " (" + step + ")\n");
}

void ProgressDisplay::draw_bar(uint32_t percent, const std::string &step, bool done) {
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3u %%", percent);
    const std::string before = label_ + " [";
    // The step is padded to its widest form, so the bar keeps its width.
    std::string padded = step;
    padded.resize(std::max(padded.size(), widest_.size()), ' ');
    const std::string after = std::string("] ") + percent_text + "  " + padded;
    // The line stays one column short of the width, so that the terminal
    // does not wrap it.
    const uint32_t width = columns();
    const size_t text = before.size() + after.size() + 1;
    const uint32_t bar_width =
        width > text + kMinBar ? static_cast<uint32_t>(width - text) : kMinBar;
    const uint32_t filled = percent * bar_width / kFull;
    const std::string bar = std::string(filled, '#') + std::string(bar_width - filled, '-');
    std::string line = before + bar + after;
    if (line.size() >= width)
        line.resize(width > 1 ? width - 1 : 1);
    console_.write("\r" + line + "\x1b[K");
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

namespace biosflash {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

} // namespace

EstimatedProgress::EstimatedProgress(ProgressDisplay &display, double total_s)
    : display_(display), total_s_(total_s), start_ns_(run_clock_ns()) {
    // The bar shows at once; the thread redraws it from then on.
    display_.estimated(0, total_s_, false);
    thread_ = std::thread([this] { tick(); });
}

EstimatedProgress::~EstimatedProgress() { finish(false); }

double EstimatedProgress::elapsed_s() const {
    return static_cast<double>(run_clock_ns() - start_ns_) / 1e9;
}

void EstimatedProgress::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stop_; }))
        display_.estimated(elapsed_s(), total_s_, false);
}

void EstimatedProgress::finish(bool succeeded) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
            return;
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (succeeded)
        display_.estimated(elapsed_s(), total_s_, true);
}

} // namespace biosflash
