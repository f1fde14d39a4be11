// Fault rules of the simulated card: "<kind> <effect> [at N | from N]".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Faults {
public:
    // Parses one rule; false when it does not parse.
    static bool valid(const std::string &rule);
    bool add(const std::string &rule);
    void clear() {
        rules_.clear();
        seen_.clear();
    }
    bool empty() const { return rules_.empty(); }

    // Counts one occurrence of `kind` for every rule of that kind and
    // returns the effect of the first rule that applies to it.
    std::optional<std::string> fire(const std::string &kind);
    // Occurrences of `kind` counted since the rules were last cleared or
    // loaded, whether a rule applied to them or not.
    uint64_t seen(const std::string &kind) const;

private:
    enum class When { Always, At, From };
    struct Rule {
        std::string kind;
        std::string effect;
        When when = When::Always;
        uint32_t n = 0;
        uint32_t seen = 0;
    };
    static std::optional<Rule> parse(const std::string &text);

    std::vector<Rule> rules_;
    std::map<std::string, uint64_t> seen_;
};

} // namespace sim
