// One programming run on a simulated card, made in the process that calls
// it, and what a user finds on the card and in the process afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bios_image.h"

namespace campaign {

// The images of a campaign: what each flash holds before a run, and the
// new image the run programs (also saved as a file).
struct Images {
    bios_image::Bytes old_primary;
    bios_image::Bytes golden;
    bios_image::Bytes fresh;
    std::string fresh_path;
};
// Builds them and saves the new one in `work_dir`.
Images make_images(const std::string &work_dir);

// What a flash held before the run, and what a run programs into `which`.
const bios_image::Bytes &before(const Images &images, uint32_t which);

// Makes the card in `dir` fresh for this process (and for every program it
// starts) with the old primary and the golden image loaded.
void prepare_card(const std::string &dir, const Images &images);
// Uses the card in `dir` as it is.
void use_card(const std::string &dir);

// The card as a user finds it.
struct CardState {
    uint32_t fpga = 0;
    uint8_t status[2] = {0, 0};
    bool holds_image = false; // the programmed flash holds the new image
    bool untouched = false;   // it still holds what it held before the run
    bool other_intact = false; // the other flash holds what it held before
};
CardState card_state(const Images &images, uint32_t which);

// Scratch files in the card's state directory, where the simulated card
// keeps the files a card's library keeps in /tmp.
unsigned scratch_files(const std::string &card_dir);

// Descriptors and file mappings of this process.
struct Resources {
    unsigned fds = 0;
    unsigned mappings = 0;
};
Resources resources();

// A programming run of the new image into `which` through the public
// progress-reporting operation, with the library's trace kept off the
// campaign's output; returns its result code.
uint32_t program(const Images &images, uint32_t which);
// Whether flash `which` validates as an image.
uint32_t verify(uint32_t which);

} // namespace campaign
