#include "cli.h"

#include <algorithm>

#include "args.h"
#include "progress.h"

namespace biosflash {

namespace {

constexpr double kMaxWaitSeconds = 3600;

// Words are joined by single blanks without quoting, so the result is for reading: an argument
// that holds a blank looks like two.
std::string command_line(int argc, const char *const *argv) {
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += (i > 1 ? " " : "") + std::string(argv[i]);
    return text;
}

// The subcommand the command line reached, deepest first ("image make").
const CLI::App *reached(const CLI::App &app) {
    const CLI::App *at = &app;
    for (;;) {
        // Called without a filter, get_subcommands gives only the subcommands that were parsed, so
        // the loop follows the words typed. With none typed the result is the app itself.
        const std::vector<CLI::App *> used = at->get_subcommands();
        if (used.empty())
            return at;
        at = used.front();
    }
}

// Climbs from the command to the app and puts each name in front: "make", then "image make". The
// app itself gives an empty path, which the callers take to mean that no command was reached.
std::string command_path(const CLI::App &app, const CLI::App *sub) {
    std::string path;
    for (const CLI::App *at = sub; at != nullptr && at != &app; at = at->get_parent())
        path = at->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string subcommand_names(const CLI::App &app) {
    std::string names;
    // Passing a filter makes CLI11 list all defined subcommands instead of the parsed ones.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

// The first word left over that looks like an option ("--bogus"), or "".
std::string unknown_option(const CLI::App &app) {
    // The words left over in subcommands count too. "--bogus=3" is cut to "--bogus", and a lone
    // "-" is passed over as an ordinary word.
    for (const std::string &word : app.remaining(true))
        if (word.size() > 1 && word[0] == '-')
            return word.substr(0, word.find('='));
    return "";
}

// `last_joint` stands before the final word only: a, b, c with " and " gives "a, b and c", and two
// words give "a and b".
std::string joined(const std::vector<std::string> &words, const std::string &last_joint) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? last_joint : ", ") + words[i];
    return text;
}

// The options a command takes: its own and, since they may follow it, those
// of the commands above it.
std::string option_names(const CLI::App *at) {
    // An option such as --help can exist at several levels. The first find, at the command nearest
    // to the user, is kept and the repeats are dropped.
    std::vector<std::string> names;
    for (; at != nullptr; at = at->get_parent())
        for (const CLI::Option *opt : at->get_options())
            if (opt->nonpositional() &&
                std::find(names.begin(), names.end(), opt->get_name()) == names.end())
                names.push_back(opt->get_name());
    return joined(names, ", ");
}

// The positional arguments of a command, by name: "flash, image".
std::string argument_names(const CLI::App *at) {
    std::vector<std::string> names;
    for (const CLI::Option *opt : at->get_options())
        if (opt->get_positional())
            names.push_back(opt->get_name());
    return joined(names, ", ");
}

// The commands, anywhere in the tree, that take the option `name`.
void commands_with_option(const CLI::App &app, const CLI::App *at, const std::string &name,
                          std::vector<std::string> &found) {
    // Starts at the children of `at`, so the options of the app itself are never reported as
    // belonging to a command. A parent is listed before its own subcommands.
    for (const CLI::App *sub : at->get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->get_option_no_throw(name) != nullptr)
            found.push_back(command_path(app, sub));
        commands_with_option(app, sub, name, found);
    }
}

// Whether `a` becomes `b` by one letter left out, added, changed or two
// swapped: "--jsn" and "--json".
bool one_slip_apart(const std::string &a, const std::string &b) {
    if (a.size() > b.size())
        return one_slip_apart(b, a);
    if (b.size() - a.size() > 1)
        return false;
    size_t i = 0;
    while (i < a.size() && a[i] == b[i])
        ++i;
    if (i == b.size())
        return false; // the same name: no slip
    if (a.size() < b.size())
        return a.compare(i, std::string::npos, b, i + 1, std::string::npos) == 0;
    if (a.compare(i + 1, std::string::npos, b, i + 1, std::string::npos) == 0)
        return true;
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.compare(i + 2, std::string::npos, b, i + 2, std::string::npos) == 0;
}

// The option of the command, or of those above it, that `name` misspells.
std::string near_option(const CLI::App *at, const std::string &name) {
    for (; at != nullptr; at = at->get_parent())
        for (const CLI::Option *opt : at->get_options())
            if (opt->nonpositional() && one_slip_apart(name, opt->get_name()))
                return opt->get_name();
    return "";
}

// An option the command reached does not take: one of another command (or
// of this one, given before its name), or none at all.
std::string misplaced_option(const CLI::App &app, const CLI::App *at, const std::string &name) {
    std::vector<std::string> owners;
    commands_with_option(app, &app, name, owners);
    const std::string path = command_path(app, at);
    if (std::find(owners.begin(), owners.end(), path) != owners.end())
        return name + " is an option of " + path + ": give it after the command's name (" +
               app.get_name() + " " + path + " ... " + name + ")";
    if (!owners.empty() && path.empty())
        return name + " is an option of " + joined(owners, " and ") +
               ": give it after the command's name (" + app.get_name() + " " + owners.front() +
               " ... " + name + ")";
    const std::string of = path.empty() ? "" : " of " + path;
    if (!owners.empty())
        return name + " is not an option" + of + ": it is one of " + joined(owners, " and ");
    const std::string near = near_option(at, name);
    return "\"" + name + "\" is not an option" + (near.empty() ? "" : " (" + near + "?)") +
           ": the options" + of + " are " + option_names(at);
}

// A word where a command was awaited that names none.
std::string unknown_command(const CLI::App &app, const CLI::App *at) {
    // told has already dealt with leftovers like "--bogus", so the only word the search below
    // skips is a lone "-". Finding no word means that the command is absent, not misspelt.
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

// The parser's count mismatches in the tool's words: an option given more
// times than it takes, or without its value.
std::string count_mismatch(const CLI::App *at, const std::string &what) {
    // This relies on the wording of CLI11's messages, which begin with the option's name and a
    // colon; check it when the library is updated. If the name matches no option, the message is
    // passed on unchanged.
    const std::string name = what.substr(0, what.find(':'));
    const CLI::Option *opt = nullptr;
    // Climbs to the parents because a global option such as --log may be typed after the command.
    for (const CLI::App *up = at; up != nullptr && opt == nullptr; up = up->get_parent())
        opt = up->get_option_no_throw(name);
    if (opt == nullptr)
        return what;
    // The count is what follows "received ", 9 characters long: a message ending in "received 2"
    // becomes "--log is given 2 times".
    const size_t received = what.find("received ");
    if (what.find("At Most") != std::string::npos && received != std::string::npos)
        return name + " is given " + what.substr(received + 9) + " times: give it once";
    return name + " needs a value: " + name + " " + opt->get_type_name();
}

// A word after all the arguments a command takes.
std::string extra_word(const CLI::App &app, const CLI::App *at) {
    const std::vector<std::string> left = app.remaining(true);
    const std::string path = command_path(app, at);
    const std::string takes = argument_names(at);
    // front() on an empty vector is undefined, hence the test.
    return "\"" + (left.empty() ? std::string() : left.front()) + "\" is one word too many: " +
           (path.empty() ? app.get_name() : path) + " takes " +
           (takes.empty() ? "options only" : takes + " and options");
}

// The order of the tests matters. A leftover option comes first, because it can be what caused the
// error that was thrown. The missing command comes before ExtrasError, because a misspelt command
// is itself a leftover word and would otherwise be called one word too many. What remains, such as
// the refusal of a validator, already has its own words and gets only the command's path in front.
std::string told(const CLI::App &app, const CLI::App *at, const CLI::ParseError &e) {
    const std::string option = unknown_option(app);
    if (!option.empty())
        return misplaced_option(app, at, option);
    const std::string path = command_path(app, at);
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr)
        return (path.empty() ? "" : path + ": ") + count_mismatch(at, e.what());
    if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty())
        return unknown_command(app, at);
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr)
        return extra_word(app, at);
    return (path.empty() ? "" : path + ": ") + e.what();
}

// Whether `e` is a bad value of an option of the tool as a whole (--wait),
// which is no command's mistake wherever it stands.
bool global_value_error(const CLI::App &app, const CLI::ParseError &e) {
    if (dynamic_cast<const CLI::ValidationError *>(&e) == nullptr)
        return false;
    const std::string what = e.what();
    const std::string name = what.substr(0, what.find(':'));
    return name.rfind("--", 0) == 0 && name != "--help" && app.get_option_no_throw(name) != nullptr;
}

std::string mistake(const CLI::App &app, const CLI::ParseError &e) {
    const CLI::App *at = global_value_error(app, e) ? &app : reached(app);
    const std::string path = command_path(app, at);
    return told(app, at, e) + "\nRun '" + app.get_name() + (path.empty() ? "" : " " + path) +
           " --help' for the " + (path.empty() ? "commands" : "arguments of " + path) + ".";
}

// On the simulated card's build: which card the commands work on.
std::string simulated_card_note() {
    const std::string dir = sim_card_dir();
    if (dir.empty())
        return "";
    return "\nThe simulated card: its state directory is " + dir +
           " (BIOS_SIM_DIR=DIR picks another; unset, ~/.bios-sim).";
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
                 name_in(argc > 0 ? argv[0] : nullptr));
    app.set_version_flag("--version", BIOSFLASH_VERSION);
    app.add_flag("--json", settings.json, "print one JSON document instead of the summary");
    app.add_flag("-v,--verbose", settings.verbose, "show the library's trace lines too");
    app.add_flag("-y,--yes", settings.yes,
                 "answer yes to the question asked before a change of the golden flash or a "
                 "whole erase (needed where no terminal can be asked)");
    app.add_flag("--spin", settings.spin,
                 "wait for the end of each erase, program and status write by polling the "
                 "controller without a pause, as the card's own programs do, instead of "
                 "sleeping through most of the time the chip is busy with it");
    app.add_option("--log", settings.log_path,
                   "file that keeps the library's trace lines (default " + default_log_path() +
                       ")")
        ->type_name("FILE");
    app.add_option("--wait", settings.wait_seconds,
                   "seconds the whole command waits for the card while another program is "
                   "using it (default " +
                       std::to_string(kDefaultWaitSeconds) + "; 0 tries once)")
        ->type_name("SECONDS")
        ->check(seconds_word(kMaxWaitSeconds, "a wait is 0 to 3600 seconds"));
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 on success, 1 when the operation failed (the result code is "
               "shown in hex with its meaning), 2 for a wrong command line.\n"
               "Run '" + app.get_name() + " COMMAND --help' for the options of a command." +
               simulated_card_note());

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
        inv.version = true;
        inv.text = app.get_name() + " " + app.version();
    } catch (const CLI::ParseError &e) {
        inv.status = kUsageError;
        inv.text = mistake(app, e);
    }
    if (!inv.text.empty())
        inv.action = nullptr;
    inv.on_card = !app.got_subcommand("image");
    return inv;
}

namespace {

// The program's name and version, and the version of the library it loaded.
int show_version(Context &ctx, const std::string &program) {
    // A library that cannot be loaded is a result here, not a failure: its error is reported
    // beside the program's version and the status stays 0.
    const LoadedLibrary library = loaded_library();
    Json &doc = ctx.out.doc();
    // Splits the "name version" text built by parse_command_line at its last blank, so a name may
    // contain blanks but the version must not.
    doc["program"] = program.substr(0, program.rfind(' '));
    doc["version"] = program.substr(program.rfind(' ') + 1);
    doc["library_version"] = library.version.empty() ? Json() : Json(library.version);
    if (!library.error.empty())
        doc["library_error"] = library.error;
    ctx.out.line(program);
    ctx.out.line(library.error.empty() ? "library " + library.version
                                       : "library not loaded: " + library.error);
    return 0;
}

int show_help(Context &ctx, const std::string &text) {
    ctx.out.doc()["help"] = text;
    if (!ctx.out.json())
        ctx.console.write(text);
    return 0;
}

} // namespace

int run(Context &ctx, const Invocation &inv) {
    if (inv.version)
        return show_version(ctx, inv.text);
    if (!inv.action)
        return inv.status == 0 ? show_help(ctx, inv.text) : ctx.out.usage(inv.text);
    const std::string unreachable = inv.on_card ? card_unreachable() : "";
    if (!unreachable.empty())
        return ctx.out.fail(unreachable, Failure::no_card);
    if (inv.on_card)
        lib_bios_set_wait_mode(ctx.settings.spin ? LIB_BIOS_WAIT_SPIN : LIB_BIOS_WAIT_SLEEP);
    return inv.action(ctx);
}

} // namespace biosflash
