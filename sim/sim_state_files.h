// The files of a simulated card's state directory, by name: one list for
// the card itself, its control API, and the tests and campaigns that look
// inside a state directory. The files the library keeps for every process
// of a machine (version cache, scratch copies, card lock) are named by the
// hardware seam instead, under their names on a real card.
#pragma once

#include <iterator>
#include <string_view>

namespace sim::files {

inline constexpr const char *kConfig = "card.conf";    // configuration, `key = value`
inline constexpr const char *kHwState = "hw.state";    // registers that keep their value
inline constexpr const char *kFlash[2] = {"primary.bin", "golden.bin"}; // chip contents
inline constexpr const char *kDevmem = "devmem";       // stand-in for /dev/mem
inline constexpr const char *kFaults = "faults";       // fault rules, one a line

// A fresh card while it is made, and once it is whole, before its files
// are moved into place.
inline constexpr const char *kFreshPart = ".fresh.part";
inline constexpr const char *kFreshWhole = ".fresh";

// Records, one entry a line.
inline constexpr const char *kEvlog = "evlog";              // event history
inline constexpr const char *kEvlogChecks = "evlog.checks"; // questions to the history and trace
inline constexpr const char *kDbgout = "dbgout";            // debug trace
inline constexpr const char *kIpcxLog = "ipcx.log";         // transport sends, receives, drops
inline constexpr const char *kFpgaLog = "fpga.log";         // FPGA register writes
inline constexpr const char *kIgnored = "ignored";          // writes a chip ignored

// The records a reset removes and bios_sim_record reads; the fault rules
// among them.
inline constexpr const char *kRecords[] = {kEvlog,   kEvlogChecks, kDbgout, kIpcxLog,
                                           kFpgaLog, kFaults,      kIgnored};

// The files that hold a card's state.
inline constexpr const char *kCardState[] = {kConfig, kHwState, kFlash[0], kFlash[1]};

constexpr bool is_record(std::string_view name) {
    for (const char *record : kRecords)
        if (name == record)
            return true;
    return false;
}

} // namespace sim::files
