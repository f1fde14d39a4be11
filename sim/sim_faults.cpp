/*
 * Turns rule text into typed rules and picks the effect an occurrence suffers. add() keeps a rule
 * only if parse() accepts the whole text; the header's inline fire() comes to fire_rules() when at
 * least one rule is loaded. Each rule has its own counter, so its N counts from the moment that
 * rule was added.
 */
#include "sim_faults.h"

#include <sstream>

namespace sim {

namespace {

const FaultKindInfo *find_kind(const std::string &name) {
    for (const FaultKindInfo &k : kFaultKindTable)
        if (name == k.name)
            return &k;
    return nullptr;
}

// Searches the effects of this kind, not all effects: "erase noop" is found, "program noop" is
// not.
std::optional<FaultEffect> find_effect(const FaultKindInfo &kind, const std::string &name) {
    for (FaultEffect allowed : kind.effects)
        if (name == effect_name(allowed))
            return allowed;
    return std::nullopt;
}

} // namespace

std::optional<FaultKind> fault_kind_named(const std::string &name) {
    const FaultKindInfo *kind = find_kind(name);
    return kind != nullptr ? std::optional(kind->kind) : std::nullopt;
}

std::optional<Faults::Rule> Faults::parse(const std::string &text) {
    std::istringstream in(text);
    std::string kind_name, effect_name;
    if (!(in >> kind_name >> effect_name))
        return std::nullopt;
    const FaultKindInfo *kind = find_kind(kind_name);
    std::optional<FaultEffect> effect;
    if (kind == nullptr || !(effect = find_effect(*kind, effect_name)))
        return std::nullopt;
    Rule rule{kind->kind, *effect};
    std::string when;
    if (in >> when) {
        long long n = 0;
        // Reading into a signed 64-bit value lets "-1" arrive as negative and be refused instead
        // of wrapping. 0 is refused because occurrences count from 1.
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

bool Faults::add(const std::string &text) {
    std::optional<Rule> rule = parse(text);
    if (!rule)
        return false;
    rules_.push_back(*rule);
    return true;
}

std::optional<FaultEffect> Faults::fire_rules(FaultKind kind) {
    std::optional<FaultEffect> effect;
    // The loop goes on after a match so that later rules of the kind still count. With "read error
    // at 2" and "read timeout from 2", the second read gets the error and the third the timeout.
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

} // namespace sim
