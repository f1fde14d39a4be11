// The reference model of the model-based campaign and its judge. The model
// is the card as the steps so far must have left it: both flashes' contents,
// both status registers, the FPGA register and the version cache file. Each
// step runs in a process of its own; what it returned and what the card and
// the process hold afterwards are judged against what the operation may do
// from the model's card, and the model then takes the card as found.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bios_image.h"
#include "card_run.h"
#include "model_steps.h"

namespace campaign::model {

// The campaign's image files and what a clean card answers.
struct Setup {
    Images images; // what the flashes hold on a fresh card
    std::string files[kImageFileCount];
    bios_image::Bytes file_bytes[kImageFileCount]; // empty for the missing one
    uint32_t flash_id[2][3] = {};                  // of each flash
};
// Saves the files in `work_dir` and asks a fresh card there for its flashes'
// identification.
Setup make_setup(const std::string &work_dir);

// What a finding counts as in the figures.
enum class Category : uint8_t { FalseSuccess, GoldenChange, Leak, Unrecovered };

struct Finding {
    Category category;
    std::string label;  // which invariant was broken, the same wherever it is
    std::string detail; // what was found
};

// Runs `steps` one after another on a fresh card in `dir` (made for the
// sequence and left there) and judges each; `found` gets the index of the
// step and each finding.
void run_sequence(const Setup &setup, const std::string &dir, const std::vector<Step> &steps,
                  const std::function<void(size_t, const Finding &)> &found);

} // namespace campaign::model
