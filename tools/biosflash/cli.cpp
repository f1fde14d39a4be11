#include "cli.h"

#include <algorithm>

#include "args.h"

namespace biosflash {

namespace {

constexpr uint32_t kMaxWaitSeconds = 3600;

std::string command_line(int argc, const char *const *argv) {
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += (i > 1 ? " " : "") + std::string(argv[i]);
    return text;
}

std::string program_name(const char *argv0) {
    const std::string path = argv0 != nullptr ? argv0 : "biosflash";
    return path.substr(path.rfind('/') + 1);
}

// The subcommand the command line reached, deepest first ("image make").
const CLI::App *reached(const CLI::App &app) {
    const CLI::App *at = &app;
    for (;;) {
        const std::vector<CLI::App *> used = at->get_subcommands();
        if (used.empty())
            return at;
        at = used.front();
    }
}

std::string command_path(const CLI::App &app, const CLI::App *sub) {
    std::string path;
    for (const CLI::App *at = sub; at != nullptr && at != &app; at = at->get_parent())
        path = at->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string subcommand_names(const CLI::App &app) {
    std::string names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

// A word where a command was awaited that names none.
std::string unknown_command(const CLI::App &app, const CLI::App *at) {
    const std::vector<std::string> left = app.remaining(true);
    const auto word = std::find_if(left.begin(), left.end(),
                                   [](const std::string &w) { return w.rfind('-', 0) != 0; });
    const std::string path = command_path(app, at);
    const std::string names = subcommand_names(*at);
    if (path.empty())
        return word == left.end() ? "a command is required: " + names
                                  : "\"" + *word + "\" is not a command: the commands are " + names;
    return word == left.end() ? path + " needs a command: " + names
                              : "\"" + *word + "\" is not a command of " + path + ": they are " +
                                    names;
}

std::string mistake(const CLI::App &app, const CLI::ParseError &e) {
    const CLI::App *at = reached(app);
    const bool awaits_command = at->get_require_subcommand_min() > 0 &&
                                at->get_subcommands().empty();
    const std::string path = command_path(app, at);
    std::string text = awaits_command ? unknown_command(app, at)
                                      : (path.empty() ? "" : path + ": ") + e.what();
    text += "\nRun '" + app.get_name() + (path.empty() ? "" : " " + path) +
            " --help' for the " + (path.empty() ? "commands" : "arguments of " + path) + ".";
    return text;
}

} // namespace

Invocation parse_command_line(int argc, const char *const *argv) {
    Invocation inv;
    Settings &settings = inv.settings;
    settings.command_line = command_line(argc, argv);
    // A wrong command line is reported as JSON too when --json is among its
    // words, wherever it stands.
    settings.json = std::any_of(argv + std::min(argc, 1), argv + argc,
                                [](const char *a) { return std::string(a) == "--json"; });

    CLI::App app("Read, program, verify, erase and write-protect the two BIOS flashes "
                 "(primary and golden) of a torv-x86 card.",
                 program_name(argc > 0 ? argv[0] : nullptr));
    app.set_version_flag("--version", BIOSFLASH_VERSION);
    app.add_flag("--json", settings.json, "print one JSON document instead of the summary");
    app.add_flag("-v,--verbose", settings.verbose, "show the library's trace lines too");
    app.add_flag("-y,--yes", settings.yes,
                 "answer yes to the question asked before a change of the golden flash or a "
                 "whole erase (needed where no terminal can be asked)");
    app.add_option("--log", settings.log_path,
                   "file that keeps the library's trace lines (default " + default_log_path() +
                       ")")
        ->type_name("FILE");
    app.add_option("--wait", settings.wait_seconds,
                   "seconds the whole command waits for the card while another program is "
                   "using it (default " +
                       std::to_string(kDefaultWaitSeconds) + "; 0 tries once)")
        ->type_name("SECONDS")
        ->check(number_word(0, kMaxWaitSeconds, "a wait is 0 to 3600 seconds"));
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 on success, 1 when the operation failed (the result code is "
               "shown in hex with its meaning), 2 for a wrong command line.\n"
               "Run '" + app.get_name() + " COMMAND --help' for the options of a command.");

    add_info_commands(app, inv.action);
    add_flash_read_commands(app, inv.action);
    add_write_commands(app, inv.action);
    add_flash_change_commands(app, inv.action);
    add_protection_commands(app, inv.action);
    add_image_commands(app, inv.action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        inv.text = app.help();
    } catch (const CLI::CallForAllHelp &) {
        inv.text = app.help("", CLI::AppFormatMode::All);
    } catch (const CLI::CallForVersion &) {
        inv.text = app.version() + "\n";
    } catch (const CLI::ParseError &e) {
        inv.status = kUsageError;
        inv.text = mistake(app, e);
    }
    if (!inv.text.empty())
        inv.action = nullptr;
    inv.on_card = !app.got_subcommand("image");
    return inv;
}

} // namespace biosflash
