// The subcommands. Each add_* function adds its subcommands to the command
// line; the one the user names sets `action`, which main runs once the whole
// command line has been read.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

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

void add_info_commands(CLI::App &app, Action &action);    // info, version
void add_flash_read_commands(CLI::App &app, Action &action);   // read, verify, compare
void add_flash_change_commands(CLI::App &app, Action &action); // write, erase, poke
void add_protection_commands(CLI::App &app, Action &action);   // protect, unprotect
void add_image_commands(CLI::App &app, Action &action);        // image make, image show

} // namespace biosflash
