// The judge of the model campaign: what one step may do to the card, from
// the card the steps before it left. A step that returned 0 must have done
// exactly what it was asked, with both protections as the operation leaves
// them and the primary flash chosen; a failed step may have changed only the
// part of its flash it works on; no step changes the other flash; no step
// leaves a descriptor, a mapping or a file; and the version cache agrees
// with the flashes after every step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "card_run.h"
#include "lib_bios.h"
#include "model_card.h"
#include "process.h"

namespace campaign::model {

// The card as it stands, read through the simulated card's back door.
struct CardView {
    bios_image::Bytes flash[2];
    uint8_t status[2] = {0, 0};
    uint32_t fpga = 0;
    bool cache = false;
    std::string cache_text;
};

// The paths one step uses beside the card's state directory.
struct StepPaths {
    std::string read_out;     // where a whole-flash read goes
    std::string buffer_out;   // where the child saves a read's buffer
    std::string compare_file; // the file a compare compares with
};

// What the step's process found, sent back to the judge.
struct Outcome {
    uint32_t result = 0;
    uint32_t id[3] = {};
    uint32_t status_word = 0xA5A5A5A5u; // left so when not written
    uint32_t programmed = 0xA5A5A5A5u;  // blocks a changed-blocks run programmed
    char version[LIB_BIOS_VERSION_LEN] = {};
    Resources before;
    Resources after;
};

// The flash a step names: the daemon entry points take it as a byte.
uint32_t selector(const Step &s);

// Judges one step: how its process ended, what it sent back (none when it
// did not return), the card before and after it, and the files it left in
// the card's directory `card_dir` (which are removed).
void judge_step(const Step &s, const Setup &setup, const CardView &before, const CardView &after,
                const Ended &ended, const std::optional<Outcome> &outcome, const StepPaths &paths,
                const std::string &card_dir, const std::function<void(const Finding &)> &report);

} // namespace campaign::model
