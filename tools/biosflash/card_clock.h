// The card's own clock, where the tool can read it: the simulated card's
// virtual clock, which tells how long an operation takes on the card. On
// the card there is none to read, and commands report no card time.
#pragma once

#include <cstdint>
#include <optional>

namespace biosflash {

std::optional<uint64_t> card_clock_ns();
// The part of the card's clock the library spent asleep, where it is kept.
std::optional<uint64_t> card_asleep_ns();

// A clock that runs with the card's time: the simulated card's virtual
// clock, or on the card the machine's monotonic clock, since there the
// time that passes is the card's. Only differences of it mean anything.
uint64_t run_clock_ns();

} // namespace biosflash
