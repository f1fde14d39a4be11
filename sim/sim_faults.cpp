#include "sim_faults.h"

#include <sstream>

namespace sim {

namespace {

struct KindEffects {
    const char *kind;
    std::vector<std::string> effects;
};

const std::vector<KindEffects> &known_rules() {
    static const std::vector<KindEffects> rules = {
        {"read", {"timeout", "error", "access"}},
        {"program", {"timeout", "error", "access", "flip"}},
        {"erase", {"timeout", "error", "access", "noop"}},
        {"read_status", {"timeout", "error", "access"}},
        {"write_status", {"timeout", "error", "access"}},
        {"id", {"timeout", "error", "access"}},
        {"status", {"stuck"}},
        {"fpga_read", {"fail"}},
        {"fpga_write", {"fail"}},
        {"card_record", {"fail"}},
        {"sprom", {"fail"}},
        {"ipcx_send", {"fail", "busy"}},
        {"ipcx_recv", {"fail", "busy"}},
        {"devmem", {"open", "map"}},
        {"power", {"cut"}},
    };
    return rules;
}

bool known(const std::string &kind, const std::string &effect) {
    for (const KindEffects &entry : known_rules())
        if (kind == entry.kind)
            for (const std::string &e : entry.effects)
                if (e == effect)
                    return true;
    return false;
}

} // namespace

std::optional<Faults::Rule> Faults::parse(const std::string &text) {
    std::istringstream in(text);
    Rule rule;
    if (!(in >> rule.kind >> rule.effect) || !known(rule.kind, rule.effect))
        return std::nullopt;
    std::string when;
    if (in >> when) {
        long long n = 0;
        if ((when != "at" && when != "from") || !(in >> n) || n < 1 || n > UINT32_MAX)
            return std::nullopt;
        rule.when = when == "at" ? When::At : When::From;
        rule.n = static_cast<uint32_t>(n);
    }
    std::string rest;
    if (in >> rest)
        return std::nullopt;
    return rule;
}

bool Faults::valid(const std::string &rule) { return parse(rule).has_value(); }

bool Faults::add(const std::string &text) {
    std::optional<Rule> rule = parse(text);
    if (!rule)
        return false;
    rules_.push_back(*rule);
    return true;
}

std::optional<std::string> Faults::fire(const std::string &kind) {
    ++seen_[kind];
    std::optional<std::string> effect;
    for (Rule &rule : rules_) {
        if (rule.kind != kind)
            continue;
        ++rule.seen;
        bool applies = rule.when == When::Always ||
                       (rule.when == When::At && rule.seen == rule.n) ||
                       (rule.when == When::From && rule.seen >= rule.n);
        if (applies && !effect)
            effect = rule.effect;
    }
    return effect;
}

uint64_t Faults::seen(const std::string &kind) const {
    auto it = seen_.find(kind);
    return it == seen_.end() ? 0 : it->second;
}

} // namespace sim
