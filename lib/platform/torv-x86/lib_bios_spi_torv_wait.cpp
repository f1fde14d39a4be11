// The wait for a cycle whose work keeps the flash chip busy (a block
// erase, a page program, a status register write). By default it is the
// tight poll of every other cycle; a process that asks for the sleeping
// wait gives the processor back for most of the chip's typical time for
// the work first, then polls as before, so the poll's bound, codes and
// messages stay those of the tight poll. The chip's times come from the
// parts table, found by the identification the context's open read; a
// chip of another part is polled at once.
#include <atomic>
#include <cstdint>

#include "flash_parts.h"
#include "hw_seam.h"
#include "lib_bios.h"
#include "lib_bios_spi_torv.h"

namespace {

std::atomic<uint32_t> g_wait_mode{LIB_BIOS_WAIT_SPIN};

// The part of the open context's chip, or null while none is known.
const parts::FlashPart *g_part = nullptr;

uint64_t typical_ns(const parts::FlashPart &part, ChipWork work, uint32_t bytes) {
    switch (work) {
    case ChipWork::Program:
        return part.program_ns(bytes, false);
    case ChipWork::Erase:
        return part.block_erase.typical_ns;
    case ChipWork::WriteStatus:
        return part.write_status.typical_ns;
    }
    return 0;
}

} // namespace

void lib_bios_spi_know_part(const uint32_t (&id)[3]) { g_part = parts::find_part_by_id(id); }

void lib_bios_spi_forget_part() { g_part = nullptr; }

uint32_t lib_bios_wait_for_chip(SpiContext ctx, ChipWork work, uint32_t bytes) {
    if (g_part != nullptr && g_wait_mode.load(std::memory_order_relaxed) == LIB_BIOS_WAIT_SLEEP)
        if (const uint64_t ns = parts::sleep_before_poll_ns(typical_ns(*g_part, work, bytes)))
            hw::sleep_ns(ns);
    return lib_bios_wait_for_sequencing_done(ctx);
}

extern "C" uint32_t lib_bios_set_wait_mode(uint32_t mode) noexcept {
    if (mode != LIB_BIOS_WAIT_SPIN && mode != LIB_BIOS_WAIT_SLEEP)
        return LIB_BIOS_E_INVALID_ARG;
    g_wait_mode.store(mode, std::memory_order_relaxed);
    return LIB_BIOS_OK;
}
