// The fault kinds of the simulated card and the effects each can have: the
// one table that the card's fault rules ("<kind> <effect> [at N | from N]")
// are read by and that the campaigns go through. Kinds and effects are
// values the compiler checks; their names are what a rule says.
#pragma once

#include <cstddef>
#include <span>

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
inline constexpr size_t kFaultKinds = static_cast<size_t>(FaultKind::Power) + 1;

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

struct FaultEffectName {
    FaultEffect effect;
    const char *name;
};

inline constexpr FaultEffectName kFaultEffectNames[] = {
    {FaultEffect::Timeout, "timeout"}, {FaultEffect::Error, "error"},
    {FaultEffect::Access, "access"},   {FaultEffect::Flip, "flip"},
    {FaultEffect::Noop, "noop"},       {FaultEffect::Stuck, "stuck"},
    {FaultEffect::Fail, "fail"},       {FaultEffect::Open, "open"},
    {FaultEffect::Map, "map"},         {FaultEffect::Cut, "cut"},
    {FaultEffect::Busy, "busy"},
};

constexpr const char *effect_name(FaultEffect effect) {
    for (const FaultEffectName &e : kFaultEffectNames)
        if (e.effect == effect)
            return e.name;
    return nullptr;
}

// Where a kind strikes: an SPI cycle, the controller's status byte, a call
// to the platform (FPGA, card record, SPROM, transport, page mapping), or
// the power during a write cycle.
enum class FaultSite { Cycle, Controller, Platform, Power };

struct FaultKindInfo {
    FaultKind kind;
    const char *name;
    FaultSite site;
    std::span<const FaultEffect> effects;
};

namespace effects {
using E = FaultEffect;
inline constexpr E kCycle[] = {E::Timeout, E::Error, E::Access};
inline constexpr E kProgram[] = {E::Timeout, E::Error, E::Access, E::Flip};
inline constexpr E kErase[] = {E::Timeout, E::Error, E::Access, E::Noop};
inline constexpr E kStatus[] = {E::Stuck};
inline constexpr E kCall[] = {E::Fail};
inline constexpr E kTransport[] = {E::Fail, E::Busy};
inline constexpr E kDevmem[] = {E::Open, E::Map};
inline constexpr E kPower[] = {E::Cut};
} // namespace effects

// Every kind a rule may name, in the order of FaultKind.
inline constexpr FaultKindInfo kFaultKindTable[] = {
    {FaultKind::Read, "read", FaultSite::Cycle, effects::kCycle},
    {FaultKind::Program, "program", FaultSite::Cycle, effects::kProgram},
    {FaultKind::Erase, "erase", FaultSite::Cycle, effects::kErase},
    {FaultKind::ReadStatus, "read_status", FaultSite::Cycle, effects::kCycle},
    {FaultKind::WriteStatus, "write_status", FaultSite::Cycle, effects::kCycle},
    {FaultKind::Id, "id", FaultSite::Cycle, effects::kCycle},
    {FaultKind::Status, "status", FaultSite::Controller, effects::kStatus},
    {FaultKind::FpgaRead, "fpga_read", FaultSite::Platform, effects::kCall},
    {FaultKind::FpgaWrite, "fpga_write", FaultSite::Platform, effects::kCall},
    {FaultKind::CardRecord, "card_record", FaultSite::Platform, effects::kCall},
    {FaultKind::Sprom, "sprom", FaultSite::Platform, effects::kCall},
    {FaultKind::IpcxSend, "ipcx_send", FaultSite::Platform, effects::kTransport},
    {FaultKind::IpcxRecv, "ipcx_recv", FaultSite::Platform, effects::kTransport},
    {FaultKind::Devmem, "devmem", FaultSite::Platform, effects::kDevmem},
    {FaultKind::Power, "power", FaultSite::Power, effects::kPower},
};

constexpr bool table_in_kind_order() {
    for (size_t i = 0; i < std::size(kFaultKindTable); ++i)
        if (static_cast<size_t>(kFaultKindTable[i].kind) != i)
            return false;
    return std::size(kFaultKindTable) == kFaultKinds;
}
static_assert(table_in_kind_order());

} // namespace sim
