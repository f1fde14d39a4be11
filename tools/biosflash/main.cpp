// biosflash: the operator's command line over the BIOS flash library.
#include <CLI/CLI.hpp>

#include <csignal>
#include <exception>
#include <string>

#include "commands.h"

namespace {

constexpr int kUsageError = 2;

std::string command_line(int argc, char **argv) {
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += (i > 1 ? " " : "") + std::string(argv[i]);
    return text;
}

std::string program_name(const char *argv0) {
    const std::string path = argv0 != nullptr ? argv0 : "biosflash";
    return path.substr(path.rfind('/') + 1);
}

} // namespace

int main(int argc, char **argv) {
    using namespace biosflash;
    Settings settings;
    settings.command_line = command_line(argc, argv);

    CLI::App app("Read, program, verify, erase and write-protect the two BIOS flashes "
                 "(primary and golden) of a torv-x86 card.",
                 program_name(argc > 0 ? argv[0] : nullptr));
    app.set_version_flag("--version", BIOSFLASH_VERSION);
    app.add_flag("--json", settings.json, "print one JSON document instead of the summary");
    app.add_flag("-v,--verbose", settings.verbose, "show the library's trace lines too");
    app.add_option("--log", settings.log_path,
                   "file that keeps the library's trace lines (default " + default_log_path() +
                       ")")
        ->type_name("FILE");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 on success, 1 when the operation failed (the result code is "
               "shown in hex with its meaning), 2 for a wrong command line.\n"
               "Run '" + app.get_name() + " COMMAND --help' for the options of a command.");

    Action action;
    add_info_commands(app, action);
    add_flash_read_commands(app, action);
    add_flash_change_commands(app, action);
    add_protection_commands(app, action);
    add_image_commands(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : kUsageError;
    }

    // A reader that goes away (| head) must not kill the tool in the middle
    // of a flash operation; what cannot be written is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    Context ctx(settings);
    int status;
    try {
        status = action(ctx);
    } catch (const std::exception &e) {
        status = ctx.out.fail(e.what());
    }
    ctx.out.finish(status);
    return status;
}
