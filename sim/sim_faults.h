// Fault rules of the simulated card: "<kind> <effect> [at N | from N]",
// parsed once by the table of sim_fault_kinds.h into the kinds and effects
// the code that asks whether a fault fires names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_fault_kinds.h"

namespace sim {

// The kind a rule names `name` ("program", "fpga_read", ...), if any.
std::optional<FaultKind> fault_kind_named(const std::string &name);

class Faults {
public:
    // Parses one rule; false when it does not parse.
    bool add(const std::string &rule);
    void clear() {
        rules_.clear();
        seen_.fill(0);
    }

    // Counts one occurrence of `kind` for every rule of that kind and
    // returns the effect of the first rule that applies to it. Without
    // rules, which is how nearly every cycle runs, it only counts.
    std::optional<FaultEffect> fire(FaultKind kind) {
        ++seen_[static_cast<size_t>(kind)];
        if (__builtin_expect(rules_.empty(), 1))
            return std::nullopt;
        return fire_rules(kind);
    }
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
    std::optional<FaultEffect> fire_rules(FaultKind kind);

    std::vector<Rule> rules_;
    std::array<uint64_t, kFaultKinds> seen_{};
};

} // namespace sim
