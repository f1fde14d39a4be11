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
// its own to it. Beside it, the share of that time the library spent
// asleep, kept the same way.
class Clock {
public:
    void attach(uint64_t *shared, uint64_t *shared_asleep = nullptr) {
        shared_ = shared;
        shared_asleep_ = shared_asleep;
    }
    void detach() {
        shared_ = nullptr;
        shared_asleep_ = nullptr;
        pending_ns_ = 0;
        pending_asleep_ns_ = 0;
    }
    uint64_t now() const { return load(shared_) + pending_ns_; }
    uint64_t asleep() const { return load(shared_asleep_) + pending_asleep_ns_; }
    void advance(uint64_t ns) { pending_ns_ += ns; }
    // Time that passes while the library sleeps: card time, and asleep.
    void sleep(uint64_t ns) {
        pending_ns_ += ns;
        pending_asleep_ns_ += ns;
    }
    // Adds this process's time to the shared clock, then its time asleep:
    // whoever reads them never finds more time asleep than time passed.
    void publish() {
        add(shared_, pending_ns_);
        add(shared_asleep_, pending_asleep_ns_);
        pending_ns_ = 0;
        pending_asleep_ns_ = 0;
    }
    // Moves the shared clock on to `end` unless it is there already.
    void move_to(uint64_t end) {
        std::atomic_ref<uint64_t> shared(*shared_);
        uint64_t at = shared.load();
        while (at < end && !shared.compare_exchange_weak(at, end))
            ;
    }

private:
    static uint64_t load(uint64_t *counter) {
        return counter != nullptr ? std::atomic_ref<uint64_t>(*counter).load(std::memory_order_relaxed)
                                  : 0;
    }
    static void add(uint64_t *counter, uint64_t ns) {
        if (ns != 0 && counter != nullptr)
            std::atomic_ref<uint64_t>(*counter).fetch_add(ns, std::memory_order_relaxed);
    }

    uint64_t *shared_ = nullptr;
    uint64_t *shared_asleep_ = nullptr;
    uint64_t pending_ns_ = 0;
    uint64_t pending_asleep_ns_ = 0;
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
