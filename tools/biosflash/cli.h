// The whole command line of the tool, read without running anything and
// without exiting, so that it can be checked in-process as well.
#pragma once

#include <string>

#include "commands.h"

namespace biosflash {

struct Invocation {
    Settings settings;
    // Set when the command line names an operation to run.
    Action action;
    // Whether the operation works on the card (every command but `image`).
    bool on_card = true;
    // Otherwise the exit status (0 after --help or --version, kUsageError for
    // a wrong command line) and what to print: the help text, the program's
    // name and version, or the mistake in words.
    int status = 0;
    std::string text;
    // Whether --version was asked.
    bool version = false;
};

Invocation parse_command_line(int argc, const char *const *argv);

// Does what the command line asked: runs its operation, or shows the help,
// the version or the mistake; returns the exit status. The caller prints the
// JSON document (ctx.out.finish).
int run(Context &ctx, const Invocation &inv);

} // namespace biosflash
