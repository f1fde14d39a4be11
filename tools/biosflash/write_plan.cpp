#include "write_plan.h"

#include <algorithm>
#include <cstdio>

#include "args.h"
#include "card_clock.h"
#include "lib_bios.h"

namespace biosflash {

namespace {

// The driver moves the flash in data cycles of this many bytes.
constexpr uint32_t kCycleBytes = 64;
constexpr uint32_t kCyclesPerFlash = LIB_BIOS_FLASH_SIZE / kCycleBytes;
constexpr uint32_t kCyclesPerBlock = kSectorSize / kCycleBytes;

// Runs `call` and adds the card time it took to `seconds`.
template <class Call> uint32_t timed(double &seconds, Call &&call) {
    const uint64_t start = run_clock_ns();
    const uint32_t rc = call();
    seconds += static_cast<double>(run_clock_ns() - start) / 1e9;
    return rc;
}

} // namespace

int make_plan(Context &ctx, uint32_t which, const std::string &path, const std::string &validating,
              WritePlan &plan) {
    // The file is read once; the library validates these bytes, through a
    // copy of this process alone, so the bytes compared below are the bytes
    // found valid whatever happens to the file meanwhile.
    if (const int err = read_file(path, plan.image))
        return ctx.out.fail_errno("reading " + path, err);
    const MemoryFile copy(plan.image);
    if (copy.path().empty())
        return ctx.out.fail_errno("keeping the bytes read from " + path, copy.error());
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_verify_file(copy.path().c_str()); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail(validating, rc);
    plan.valid = true;
    // Validation takes a file longer than the flash; the blocks compared
    // below are the image's own only at the flash's size.
    if (plan.image.size() != LIB_BIOS_FLASH_SIZE)
        return ctx.out.fail("reading " + path + ": it holds " +
                            std::to_string(plan.image.size()) + " bytes, not the flash's " +
                            std::to_string(LIB_BIOS_FLASH_SIZE));
    plan.flash.assign(LIB_BIOS_FLASH_SIZE, 0);
    if (const uint32_t read_rc =
            timed(plan.read_s,
                  [&] {
                      return ctx.trace.run([&] {
                          return lib_bios_read_flash_offset(which, 0, plan.flash.data(),
                                                            LIB_BIOS_FLASH_SIZE);
                      });
                  });
        read_rc != LIB_BIOS_OK)
        return ctx.out.fail("reading the " + flash_label(which), read_rc);
    uint32_t id[3] = {};
    if (const uint32_t id_rc =
            timed(plan.id_s,
                  [&] { return ctx.trace.run([&] { return lib_bios_get_flash_id(which, id); }); });
        id_rc != LIB_BIOS_OK)
        return ctx.out.fail("identifying the " + flash_label(which), id_rc);
    char jedec[16];
    std::snprintf(jedec, sizeof jedec, "%02x %02x %02x", id[0], id[1], id[2]);
    plan.jedec = jedec;
    plan.part = parts::find_part_by_id(id);

    plan.differ.clear();
    for (uint32_t block = 0; block < kSectors; ++block)
        if (!std::equal(plan.image.begin() + block * kSectorSize,
                        plan.image.begin() + (block + 1) * kSectorSize,
                        plan.flash.begin() + block * kSectorSize))
            plan.differ.push_back(block + 1);
    return 0;
}

std::optional<Estimate> estimate_write(const WritePlan &plan, uint32_t blocks, bool changed_only) {
    if (plan.part == nullptr)
        return std::nullopt;
    // The tool's own reads come first in every write.
    const double reads = plan.read_s + plan.id_s;
    // A flash that holds the image: the check of its protections, a
    // context like the id read's, follows the reads.
    if (blocks == 0)
        return Estimate{reads + plan.id_s, reads + plan.id_s};
    // A context of its own costs what the id read's did; the read cycles of
    // a whole flash what the measured read took beyond its context.
    const double context = plan.id_s;
    const double flash_cycles = std::max(0.0, plan.read_s - context);
    const double cycle = flash_cycles / kCyclesPerFlash;
    // The run: its context and the lifted block protection, the blocks, the
    // read-back, the protection set again, the validation's context and
    // copy of the flash, and the version refresh's two contexts.
    double run = 2 * context + flash_cycles + context + plan.read_s + 2 * context;
    if (changed_only)
        run += flash_cycles; // the blocks that differ are found by reading the flash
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
        const double erase = static_cast<double>(plan.part->block_erase.at(worst)) / 1e9 + cycle;
        const double program =
            static_cast<double>(plan.part->program_ns(kCycleBytes, worst)) / 1e9 + cycle +
            write_vs_read;
        const double block = erase + kCyclesPerBlock * program;
        (worst ? estimate.worst_s : estimate.typical_s) = reads + run + blocks * block;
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
