// What writing an image into a flash will do and take, found by reading
// only: the image file (read once, and those bytes validated by the
// library), the flash's contents and its identification. The write makes the same reads first, to
// find a flash that already holds the image; the dry run stops after them.
//
// The card time of a write is estimated from what the run does on the card:
// the reads above, measured as they happen; per block programmed an erase
// and its write cycles, from the chip's busy times and the chipset's
// figures in the parts table and the measured cost of a read cycle (a write
// cycle moves the same bytes, written into the data window instead of read
// from it, with one more register read and three more bytes on the bus);
// the read-back of the whole flash, the validation's copy of it and the
// version refresh of both flashes, each a read or a flash context like
// those measured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "files.h"
#include "flash_parts.h"

namespace biosflash {

struct WritePlan {
    Bytes image;                  // the validated image file's bytes
    Bytes flash;                  // the flash's contents
    std::vector<uint32_t> differ; // blocks whose bytes differ, counted from 1
    double read_s = 0;            // card time of reading the whole flash
    double id_s = 0;              // card time of a flash context that reads the id
    const parts::FlashPart *part = nullptr; // null for a chip the tool does not know
    std::string jedec;            // "a5 20 17"
    bool valid = false;           // the library found the image file valid

    bool holds_image() const { return differ.empty(); }
};

// Reads the image file at `path` and validates the bytes read, reads the
// whole flash and its identification into `plan`. Returns 0, or the exit status of the step
// that failed; a failed validation is reported as `validating` failed.
int make_plan(Context &ctx, uint32_t which, const std::string &path,
              const std::string &validating, WritePlan &plan);

struct Estimate {
    double typical_s;
    double worst_s;
};

// The card time of the tool's write as planned: its reads, then, unless no
// block is programmed, the library's run that programs `blocks` blocks
// (`changed_only`: the run first reads the flash to find them). Nothing
// when the chip is not one the tool knows.
std::optional<Estimate> estimate_write(const WritePlan &plan, uint32_t blocks,
                                       bool changed_only);

// "1, 5-7, 128": block numbers counted from 1, runs joined.
std::string block_list(const std::vector<uint32_t> &blocks);

// "52.4 s"
std::string seconds_text(double seconds);

} // namespace biosflash
