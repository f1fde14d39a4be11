#include "write_plan.h"

#include <algorithm>
#include <cstdio>

#include "args.h"
#include "card_clock.h"
#include "files.h"
#include "lib_bios.h"

namespace biosflash {

namespace {

// The driver moves the flash in data cycles of this many bytes.
constexpr uint32_t kCycleBytes = 64;
constexpr uint32_t kChunksPerBlock = kSectorSize / kCycleBytes;
constexpr uint64_t kChunksPerFlash = uint64_t{kSectors} * kChunksPerBlock;
// The compare's pieces after its first, of one block.
constexpr uint32_t kPieceBlocks = 16;

// The block after the compare's piece that begins at block `start`.
uint32_t piece_end(uint32_t start) {
    return start == 0 ? 1 : std::min(kSectors, start + kPieceBlocks);
}

// Runs `call` and adds the card time it took to `seconds`.
template <class Call> uint32_t timed(double &seconds, Call &&call) {
    const uint64_t start = run_clock_ns();
    const uint32_t rc = call();
    seconds += static_cast<double>(run_clock_ns() - start) / 1e9;
    return rc;
}

// The first 64-byte chunk of a block in which the image's and the flash's
// bytes differ; kChunksPerBlock when none does.
uint32_t first_differing_chunk(const uint8_t *image, const uint8_t *flash) {
    for (uint32_t chunk = 0; chunk < kChunksPerBlock; ++chunk)
        if (!std::equal(image + chunk * kCycleBytes, image + (chunk + 1) * kCycleBytes,
                        flash + chunk * kCycleBytes))
            return chunk;
    return kChunksPerBlock;
}

// How much later a cycle ends when its wait sleeps first than when it
// polls at once: by what the sleep, ending late, outlasts the chip's work
// (`busy_ns`, after the cycle's `bus_bytes` on the bus) since the control
// word's read-back; nothing unless the wait sleeps.
double late_wake_s(bool sleeping, uint64_t typical_ns, uint64_t busy_ns, uint32_t bus_bytes) {
    if (!sleeping)
        return 0;
    const parts::Chipset &chipset = parts::kChipset;
    const double until_done =
        bus_bytes * 8e6 / chipset.spi_khz + static_cast<double>(busy_ns) - chipset.reg_read_ns;
    const double awake = static_cast<double>(parts::sleep_before_poll_ns(typical_ns) +
                                             parts::kHost.sleep_overshoot_ns);
    return std::max(0.0, awake - until_done) / 1e9;
}

// Bytes on the bus of an erase and of a 64-byte program cycle: the write
// enable, the opcode and address, the data, and the status read that ends
// the cycle.
constexpr uint32_t kEraseBusBytes = 1 + 1 + 3 + 2;
constexpr uint32_t kProgramBusBytes = kEraseBusBytes + kCycleBytes;

// A flash context and a read cycle, as measured by the plan.
struct Costs {
    double context;
    double cycle;
};

Costs costs_of(const WritePlan &plan) {
    const double contexts = plan.pieces_read * plan.id_s;
    return {plan.id_s, std::max(0.0, plan.read_s - contexts) / static_cast<double>(plan.chunks_read)};
}

// The card time of the check a write of every block makes first: the
// compare's pieces up to the one that holds the first differing block.
double check_s(const WritePlan &plan, const Costs &costs) {
    const uint32_t first = plan.differ.empty() ? kSectors : plan.differ.front() - 1;
    double seconds = 0;
    for (uint32_t start = 0; start <= first && start < kSectors; start = piece_end(start))
        seconds += costs.context + (piece_end(start) - start) * kChunksPerBlock * costs.cycle;
    return seconds;
}

} // namespace

int compare_flash(Context &ctx, uint32_t which, const uint8_t *image, bool all, WritePlan &plan) {
    Bytes flash(size_t{kPieceBlocks} * kSectorSize);
    plan.differ.clear();
    plan.compared_all = all;
    for (uint32_t start = 0; start < kSectors; start = piece_end(start)) {
        const uint32_t end = piece_end(start);
        const uint32_t offset = start * kSectorSize;
        const uint32_t length = (end - start) * kSectorSize;
        const uint32_t rc = timed(plan.read_s, [&] {
            return ctx.trace.run(
                [&] { return lib_bios_read_flash_offset(which, offset, flash.data(), length); });
        });
        if (rc != LIB_BIOS_OK)
            return ctx.out.fail("reading the " + flash_label(which), rc);
        ++plan.pieces_read;
        plan.chunks_read += length / kCycleBytes;
        for (uint32_t block = start; block < end; ++block) {
            const size_t at = size_t{block - start} * kSectorSize;
            const uint32_t chunk =
                first_differing_chunk(image + offset + at, flash.data() + at);
            const bool differs = chunk < kChunksPerBlock;
            plan.chunks_to_differ += differs ? chunk + 1 : kChunksPerBlock;
            if (differs)
                plan.differ.push_back(block + 1);
        }
        if (!all && !plan.differ.empty())
            break;
    }
    return 0;
}

int identify_flash(Context &ctx, uint32_t which, WritePlan &plan) {
    uint32_t id[3] = {};
    if (const uint32_t rc =
            timed(plan.id_s,
                  [&] { return ctx.trace.run([&] { return lib_bios_get_flash_id(which, id); }); });
        rc != LIB_BIOS_OK)
        return ctx.out.fail("identifying the " + flash_label(which), rc);
    char jedec[16];
    std::snprintf(jedec, sizeof jedec, "%02x %02x %02x", id[0], id[1], id[2]);
    plan.jedec = jedec;
    plan.part = parts::find_part_by_id(id);
    return 0;
}

std::optional<Estimate> estimate_write(const WritePlan &plan, WriteKind kind, uint32_t blocks,
                                       bool sleeping) {
    if (plan.part == nullptr || plan.chunks_read == 0)
        return std::nullopt;
    const Costs costs = costs_of(plan);
    const double flash_cycles = static_cast<double>(kChunksPerFlash) * costs.cycle;
    double run = 0;
    if (kind == WriteKind::AllBlocks)
        run += check_s(plan, costs);
    if (kind == WriteKind::Changed)
        run += costs.context + static_cast<double>(plan.chunks_to_differ) * costs.cycle;
    // A flash that holds the image: the check of its protections, in a
    // context of its own, follows the compare.
    if (blocks == 0)
        return Estimate{run + costs.context, run + costs.context};
    // The window's context and the lifted block protection, the read-back,
    // and the version refresh's two contexts; a run of every block also
    // validates the flash from a copy of it, in a context of its own and
    // one for the magic block.
    run += 2 * costs.context + flash_cycles + 2 * costs.context;
    if (kind != WriteKind::Changed)
        run += costs.context + costs.context + flash_cycles;
    // A write cycle against a read cycle: its data bytes are written into the
    // data window instead of read from it, its control word is read back
    // once, and the write enable sent first and the status read that ends
    // it are three more bytes on the bus.
    const parts::Chipset &chipset = parts::kChipset;
    const double write_vs_read =
        (kCycleBytes * (double{chipset.reg_write_ns} - double{chipset.reg_read_ns}) +
         chipset.reg_read_ns + 3 * 8e6 / chipset.spi_khz) /
        1e9;
    Estimate estimate{};
    for (const bool worst : {false, true}) {
        // An erase cycle, and the blank check's short read after it.
        const parts::BusyTime &erase_busy = plan.part->block_erase;
        const double erase =
            static_cast<double>(erase_busy.at(worst)) / 1e9 + costs.cycle +
            late_wake_s(sleeping, erase_busy.typical_ns, erase_busy.at(worst), kEraseBusBytes);
        const uint64_t program_ns = plan.part->program_ns(kCycleBytes, worst);
        const double program =
            static_cast<double>(program_ns) / 1e9 + costs.cycle + write_vs_read +
            late_wake_s(sleeping, plan.part->program_ns(kCycleBytes, false), program_ns,
                        kProgramBusBytes);
        const double block = erase + kChunksPerBlock * program;
        (worst ? estimate.worst_s : estimate.typical_s) = run + blocks * block;
    }
    return estimate;
}

std::string block_list(const std::vector<uint32_t> &blocks) {
    std::string text;
    for (size_t i = 0; i < blocks.size();) {
        size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1)
            ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(blocks[i]) +
                (j > i ? "-" + std::to_string(blocks[j]) : "");
        i = j + 1;
    }
    return text;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace biosflash
