// What the chips and the controller reach of the card they sit on: its
// clock, its records, its fault rules and the configuration they are timed
// by. They see nothing else of the card; the board (sim_board.h) wires them
// to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim_config.h"
#include "sim_faults.h"

namespace sim {

// The card's clock: the clock every process of the card shares (kept in its
// hardware state) plus the time this process has spent since it last added
// its own to it.
class Clock {
public:
    void attach(uint64_t *shared) { shared_ = shared; }
    void detach() {
        shared_ = nullptr;
        pending_ns_ = 0;
    }
    uint64_t now() const {
        return (shared_ != nullptr ? shared().load(std::memory_order_relaxed) : 0) + pending_ns_;
    }
    void advance(uint64_t ns) { pending_ns_ += ns; }
    // Adds this process's time to the shared clock.
    void publish() {
        if (pending_ns_ != 0 && shared_ != nullptr)
            shared().fetch_add(pending_ns_, std::memory_order_relaxed);
        pending_ns_ = 0;
    }
    // Moves the shared clock on to `end` unless it is there already.
    void move_to(uint64_t end) {
        uint64_t at = shared().load();
        while (at < end && !shared().compare_exchange_weak(at, end))
            ;
    }

private:
    std::atomic_ref<uint64_t> shared() const { return std::atomic_ref<uint64_t>(*shared_); }

    uint64_t *shared_ = nullptr;
    uint64_t pending_ns_ = 0;
};

// The records a card keeps as files of its state directory, one entry a
// line; dropped while the card is not open.
class RecordFiles {
public:
    void attach(const std::string &dir) { dir_ = dir; }
    void detach() { dir_.clear(); }
    bool kept() const { return !dir_.empty(); }
    // Appends one line to record `name`.
    void record(const char *name, const std::string &line) const;
    // The lines of record `name` so far.
    std::string read(const char *name) const;

private:
    std::string dir_;
};

struct Port {
    Clock *clock = nullptr;
    const RecordFiles *records = nullptr;
    Faults *faults = nullptr;
    const Config *config = nullptr;
};

} // namespace sim
