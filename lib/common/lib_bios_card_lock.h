// The card lock: one flash operation at a time per card.
//
// Both flashes share one SPI controller and one FPGA register, so an
// operation that touches either holds the card from its first access to its
// last. Every exported operation that reaches the card takes a CardLock
// once, after its argument checks (lib_bios_with_card), and the code it runs
// takes none; a CardLock taken by a thread that holds one already only
// counts. Threads and programs alike take the card
// through an open file description of their own on the lock file of the
// machine (a machine file of the hardware seam), in a directory only its
// owner can change. Waiters are served in turn: a waiter has the card once
// the operation that holds it ends. A caller that cannot have the card
// within the wait bound gets LIB_BIOS_E_BUSY, and nothing has been touched.
#pragma once

#include <cstdint>
#include <type_traits>

#include "lib_bios.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"

// How long a caller waits for the card unless lib_bios_set_lock_wait_ms
// says otherwise.
constexpr uint32_t LIB_BIOS_LOCK_WAIT_MS_DEFAULT = 10000;

class CardLock {
public:
    // Takes the card, waiting up to the wait bound; `op`, the operation
    // that asks, names the log line of a failure.
    explicit CardLock(const char *op = BIOS_CALLER) noexcept;
    ~CardLock();
    CardLock(const CardLock &) = delete;
    CardLock &operator=(const CardLock &) = delete;

    bool held() const noexcept { return result_ == LIB_BIOS_OK; }
    // LIB_BIOS_OK while held; otherwise LIB_BIOS_E_BUSY, or LIB_BIOS_E_OPEN
    // when the lock file cannot be opened or locked or is not safe to use.
    uint32_t result() const noexcept { return result_; }

private:
    uint32_t result_;
    // The lock file, open for the outermost CardLock of a thread only.
    UniqueFd lock_file_;
};

// Runs `op` with the card held, for the exported operation `who`, after
// that operation has checked its arguments; the lock's result when the
// card cannot be had. An `op` that takes the held CardLock is given it:
// code that must run with the card held takes it as its first parameter.
template <typename Op> uint32_t lib_bios_with_card(Op &&op, const char *who = BIOS_CALLER) {
    const CardLock hold(who);
    if (!hold.held())
        return hold.result();
    if constexpr (std::is_invocable_v<Op &, const CardLock &>)
        return op(hold);
    else
        return op();
}
