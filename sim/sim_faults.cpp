#include "sim_faults.h"

#include <initializer_list>
#include <sstream>

namespace sim {

namespace {

struct EffectName {
    FaultEffect effect;
    const char *name;
};

constexpr EffectName kEffects[] = {
    {FaultEffect::Timeout, "timeout"}, {FaultEffect::Error, "error"},
    {FaultEffect::Access, "access"},   {FaultEffect::Flip, "flip"},
    {FaultEffect::Noop, "noop"},       {FaultEffect::Stuck, "stuck"},
    {FaultEffect::Fail, "fail"},       {FaultEffect::Open, "open"},
    {FaultEffect::Map, "map"},         {FaultEffect::Cut, "cut"},
    {FaultEffect::Busy, "busy"},
};

// Every kind a rule may name, with the effects it can have.
struct KindRule {
    FaultKind kind;
    const char *name;
    std::initializer_list<FaultEffect> effects;
};

using E = FaultEffect;
const KindRule kKinds[] = {
    {FaultKind::Read, "read", {E::Timeout, E::Error, E::Access}},
    {FaultKind::Program, "program", {E::Timeout, E::Error, E::Access, E::Flip}},
    {FaultKind::Erase, "erase", {E::Timeout, E::Error, E::Access, E::Noop}},
    {FaultKind::ReadStatus, "read_status", {E::Timeout, E::Error, E::Access}},
    {FaultKind::WriteStatus, "write_status", {E::Timeout, E::Error, E::Access}},
    {FaultKind::Id, "id", {E::Timeout, E::Error, E::Access}},
    {FaultKind::Status, "status", {E::Stuck}},
    {FaultKind::FpgaRead, "fpga_read", {E::Fail}},
    {FaultKind::FpgaWrite, "fpga_write", {E::Fail}},
    {FaultKind::CardRecord, "card_record", {E::Fail}},
    {FaultKind::Sprom, "sprom", {E::Fail}},
    {FaultKind::IpcxSend, "ipcx_send", {E::Fail, E::Busy}},
    {FaultKind::IpcxRecv, "ipcx_recv", {E::Fail, E::Busy}},
    {FaultKind::Devmem, "devmem", {E::Open, E::Map}},
    {FaultKind::Power, "power", {E::Cut}},
};

const KindRule *find_kind(const std::string &name) {
    for (const KindRule &k : kKinds)
        if (name == k.name)
            return &k;
    return nullptr;
}

std::optional<FaultEffect> find_effect(const KindRule &kind, const std::string &name) {
    for (const EffectName &e : kEffects)
        if (name == e.name)
            for (FaultEffect allowed : kind.effects)
                if (allowed == e.effect)
                    return e.effect;
    return std::nullopt;
}

} // namespace

std::optional<FaultKind> fault_kind_named(const std::string &name) {
    const KindRule *kind = find_kind(name);
    return kind != nullptr ? std::optional(kind->kind) : std::nullopt;
}

std::optional<Faults::Rule> Faults::parse(const std::string &text) {
    std::istringstream in(text);
    std::string kind_name, effect_name;
    if (!(in >> kind_name >> effect_name))
        return std::nullopt;
    const KindRule *kind = find_kind(kind_name);
    std::optional<FaultEffect> effect;
    if (kind == nullptr || !(effect = find_effect(*kind, effect_name)))
        return std::nullopt;
    Rule rule{kind->kind, *effect};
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

bool Faults::add(const std::string &text) {
    std::optional<Rule> rule = parse(text);
    if (!rule)
        return false;
    rules_.push_back(*rule);
    return true;
}

std::optional<FaultEffect> Faults::fire(FaultKind kind) {
    ++seen_[static_cast<size_t>(kind)];
    std::optional<FaultEffect> effect;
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
