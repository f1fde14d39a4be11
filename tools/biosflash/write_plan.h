// What writing an image into a flash will do and take, found by reading
// only: the image file (copied once, and the copy validated by the library
// and compared, so a file changed meanwhile never passes for an image in
// place), the flash compared with it piece by piece, and the flash's
// identification. A write that
// programs every block makes the compare first, stopping at the first block
// that differs, to find a flash that already holds the image; the default
// write leaves the compare to the library's run; the dry run compares every
// block and stops.
//
// The card time of a write is estimated from what the run does on the card:
// the tool's compare, measured as it happens; the library's compare, which
// reads each block up to its first 64-byte chunk that differs; per block
// programmed an erase and its write cycles, from the chip's busy times and
// the chipset's figures in the parts table and the measured cost of a read
// cycle (a write cycle moves the same bytes, written into the data window
// instead of read from it, with one more register read and three more bytes
// on the bus); the read-back of the whole flash, the full run's validation
// copy of it and the version refresh of both flashes, each a read or a
// flash context like those measured. A flash that holds the image has only
// its protections checked after the compare, in one such context.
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
    std::vector<uint32_t> differ; // blocks whose bytes differ, counted from 1
    bool compared_all = false;    // every block compared, not only up to the first that differs
    uint32_t pieces_read = 0;     // the compare's reads of the flash, each a context
    uint64_t chunks_read = 0;     // 64-byte chunks those reads moved
    uint64_t chunks_to_differ = 0; // chunks a compare that leaves a block at its first difference reads
    double read_s = 0;            // card time of the compare's reads
    double id_s = 0;              // card time of a flash context that reads the id
    const parts::FlashPart *part = nullptr; // null for a chip the tool does not know
    std::string jedec;            // "a5 20 17"

    bool holds_image() const { return compared_all && differ.empty(); }
};

// Compares the flash with the `image` the library has loaded (validated,
// and the bytes a write programs), piece by piece (one block first, since
// a changed image mostly differs there, then larger pieces); `all`: every
// block, else up to the first block that differs. Returns 0, or the exit
// status of the read that failed.
int compare_flash(Context &ctx, uint32_t which, const uint8_t *image, bool all, WritePlan &plan);

// Reads the flash's identification into `plan`, timing its context.
int identify_flash(Context &ctx, uint32_t which, WritePlan &plan);

// How a write programs: only the blocks that differ, found by the
// library's run (the default); every block after the tool's check that
// the flash does not hold the image; or every block without that check.
enum class WriteKind { Changed, AllBlocks, Forced };

struct Estimate {
    double typical_s;
    double worst_s;
};

// The card time of a write of `kind` that programs `blocks` blocks, from a
// plan that compared every block, its waits for the chip `sleeping` first
// or not, as the plan's reads were made. Where they sleep, a cycle whose
// sleep outlasts the chip's work, the host's sleep overshoot included, ends
// that much later. Nothing when the chip is not one the tool knows.
std::optional<Estimate> estimate_write(const WritePlan &plan, WriteKind kind, uint32_t blocks,
                                       bool sleeping);

// "1, 5-7, 128": block numbers counted from 1, runs joined.
std::string block_list(const std::vector<uint32_t> &blocks);

// "52.4 s"
std::string seconds_text(double seconds);

} // namespace biosflash
