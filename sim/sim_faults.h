// Fault rules of the simulated card: "<kind> <effect> [at N | from N]".
// Kinds and effects are parsed once into the enums below, so the code that
// asks whether a fault fires names them as values the compiler checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class FaultKind {
    Read,        // SPI cycles by kind
    Program,
    Erase,
    ReadStatus,
    WriteStatus,
    Id,
    Status,      // the controller's status byte
    FpgaRead,
    FpgaWrite,
    CardRecord,
    Sprom,
    IpcxSend,
    IpcxRecv,
    Devmem,      // mapping a physical page
    Power,
};
constexpr size_t kFaultKinds = static_cast<size_t>(FaultKind::Power) + 1;

// The kind a rule names `name` ("program", "fpga_read", ...), if any.
std::optional<FaultKind> fault_kind_named(const std::string &name);

enum class FaultEffect {
    Timeout, // the cycle never ends
    Error,   // flash cycle error
    Access,  // access error
    Flip,    // a program flips bit 0 of its first byte
    Noop,    // an erase leaves the block unchanged
    Stuck,   // the status byte's done and error bits will not clear
    Fail,    // the call fails
    Open,    // the stand-in for /dev/mem cannot be opened
    Map,     // it cannot be mapped
    Cut,     // the power goes in the middle of a write cycle
    Busy,    // the transport is busy for the moment
};

class Faults {
public:
    // Parses one rule; false when it does not parse.
    bool add(const std::string &rule);
    void clear() {
        rules_.clear();
        seen_.fill(0);
    }

    // Counts one occurrence of `kind` for every rule of that kind and
    // returns the effect of the first rule that applies to it.
    std::optional<FaultEffect> fire(FaultKind kind);
    // Occurrences of `kind` counted since the rules were last cleared or
    // loaded, whether a rule applied to them or not.
    uint64_t seen(FaultKind kind) const { return seen_[static_cast<size_t>(kind)]; }

private:
    enum class When { Always, At, From };
    struct Rule {
        FaultKind kind;
        FaultEffect effect;
        When when = When::Always;
        uint32_t n = 0;
        uint32_t seen = 0;
    };
    static std::optional<Rule> parse(const std::string &text);

    std::vector<Rule> rules_;
    std::array<uint64_t, kFaultKinds> seen_{};
};

} // namespace sim
