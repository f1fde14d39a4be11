// The subcommands. Each add_* function adds its subcommands to the command
// line; the one the user names sets `action`, which main runs once the whole
// command line has been read.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>

#include "card_clock.h"
#include "console.h"

namespace biosflash {

struct Context {
    explicit Context(const Settings &s) : settings(s), trace(console, settings),
                                          out(console, settings, trace) {}
    Settings settings;
    Console console;
    LibraryTrace trace;
    Output out;
};

// Runs the chosen subcommand and returns the exit status.
using Action = std::function<int(Context &)>;

// Runs `run`, a command that changes the card, and reports the card time it
// took where the card's clock can be read, and how much of it the library
// spent asleep (text, "card_time_s" and "asleep_s").
template <class Run> int with_card_time(Context &ctx, Run &&run) {
    const std::optional<uint64_t> start = card_clock_ns();
    const std::optional<uint64_t> start_asleep = card_asleep_ns();
    const int status = run();
    const std::optional<uint64_t> stop = card_clock_ns();
    const std::optional<uint64_t> stop_asleep = card_asleep_ns();
    // A command refused before it reached the card took none of its time.
    if (!start || !stop || (status != 0 && *stop == *start))
        return status;
    const double seconds = static_cast<double>(*stop - *start) / 1e9;
    const double asleep =
        start_asleep && stop_asleep ? static_cast<double>(*stop_asleep - *start_asleep) / 1e9 : 0;
    char text[80];
    if (asleep > 0)
        std::snprintf(text, sizeof text, "card time %.3f s, %.3f s of it asleep", seconds, asleep);
    else
        std::snprintf(text, sizeof text, "card time %.3f s", seconds);
    ctx.out.doc()["card_time_s"] = seconds;
    ctx.out.doc()["asleep_s"] = asleep;
    ctx.out.line(text);
    return status;
}

void add_info_commands(CLI::App &app, Action &action);    // info, version
void add_flash_read_commands(CLI::App &app, Action &action);   // read, verify, compare
void add_write_commands(CLI::App &app, Action &action);        // write, restore
void add_flash_change_commands(CLI::App &app, Action &action); // erase, poke
void add_protection_commands(CLI::App &app, Action &action);   // protect, unprotect
void add_image_commands(CLI::App &app, Action &action);        // image make, image show

} // namespace biosflash
