// biosflash-sim as a command line: help for every subcommand, exit statuses,
// where the library's trace lines go (the log file, or the screen with
// --verbose) and the JSON document for scripts.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli_runner.h"

namespace {

using BiosflashOutput = CliTest;

// Two-word entries are subcommands of image. They are checked through their own help, and only the
// one-word commands are looked for in the tool's general help.
TEST_F(BiosflashOutput, EverySubcommandHasHelp) {
    const std::vector<std::string> commands = {
        "info", "read",      "write",   "verify", "erase", "poke",       "compare",
        "protect", "unprotect", "version", "image", "image make", "image show"};
    for (const std::string &command : commands) {
        std::vector<std::string> args;
        // Splits the name at its spaces. For "image make" the first space is at 5, giving "image";
        // then find returns npos, min cuts that to the length 10, giving "make", and at becomes
        // 11, which ends the loop.
        for (size_t at = 0, sp; at < command.size(); at = sp + 1) {
            sp = std::min(command.find(' ', at), command.size());
            args.push_back(command.substr(at, sp - at));
        }
        args.push_back("--help");
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_TRUE(has(r.out, "Usage: biosflash-sim " + command)) << command << "\n" << r.out;
    }
    const CliResult top = run({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const std::string &command : commands) {
        if (command.find(' ') == std::string::npos) {
            // The spaces on both sides matter: without them "protect" would be found inside
            // "unprotect".
            EXPECT_TRUE(has(top.out, "  " + command + " ")) << command;
        }
    }
}

TEST_F(BiosflashOutput, AWrongCommandLineExitsWithTwo) {
    // 0x100000000 is one more than 32 bits can hold, so a parser that cut it would see 0.
    const std::vector<std::vector<std::string>> wrong = {
        {},                                  // no subcommand
        {"format"},                          // no such subcommand
        {"erase", "third"},                  // no such flash
        {"poke", "primary", "0x10", "zero"}, // not a number
        {"erase", "golden", "--sector", "0x100000000"},
        {"image", "make", "x.img", "--defect", "dented"},
    };
    for (const std::vector<std::string> &args : wrong) {
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << "\n" << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    // No image is loaded in this test, so the golden flash still reads as blank.
    EXPECT_EQ(flash(1, 0, 16), std::string(16, '\xff'));
}

TEST_F(BiosflashOutput, TheLibraryTraceGoesToTheLogUnlessVerbose) {
    // A blank flash is an answer and not a failure for version: status 0, with the library's
    // complaint kept off the screen.
    const CliResult quiet = run({"version", "primary"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "primary flash: no BIOS\n");
    EXPECT_TRUE(has(read_file(default_log()), "Magic String not found!")) << read_file(default_log());
    // The log also records the command line of the run, ahead of its pid.
    EXPECT_TRUE(has(read_file(default_log()), " biosflash-sim version primary (pid "));

    const std::string log = test_path("trace.log");
    // The two global options stand on either side of the command, and both must take effect.
    const CliResult verbose = run({"--log", log, "verify", "golden", "-v"});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_TRUE(has(verbose.out, "lib_bios_trans.cpp:lib_bios_verify_flash:")) << verbose.out;
    EXPECT_TRUE(has(verbose.out, "ERROR: Magic string verify failed")) << verbose.out;
    // --verbose adds the screen and does not replace the log.
    EXPECT_TRUE(has(read_file(log), "ERROR: Magic string verify failed"));
    EXPECT_TRUE(has(verbose.err, "the library's trace is in " + log)) << verbose.err;
}

TEST_F(BiosflashOutput, JsonCarriesTheResultCodeOfAFailure) {
    const CliResult r = run({"--json", "verify", "golden", "--verbose"});

    EXPECT_EQ(r.status, 1);
    // Compared as text and not parsed, which fixes the order of the keys, the indentation and the
    // final line break too.
    EXPECT_EQ(r.out, "{\n"
                     "  \"ok\": false,\n"
                     "  \"flash\": \"golden\",\n"
                     "  \"valid\": false,\n"
                     "  \"error\": {\n"
                     "    \"what\": \"validating the golden flash\",\n"
                     "    \"code\": 1081147435,\n"
                     "    \"name\": \"LIB_BIOS_E_MAGIC\",\n"
                     "    \"words\": \"the image does not carry the magic string\"\n"
                     "  },\n"
                     "  \"log\": \"" + default_log() + "\"\n"
                     "}\n");
    // Under --json the trace shown by --verbose goes to standard error.
    EXPECT_TRUE(has(r.err, "ERROR: Magic string verify failed")) << r.err;
}

TEST_F(BiosflashOutput, EveryJsonDocumentSaysWhereTheTraceIs) {
    const std::string image = test_path("made.img");

    // Runs first because the version command below reads the file it makes.
    const CliResult made = run({"--json", "image", "make", image});
    const CliResult version = run({"--json", "version", image});

    // Closing the document right after the key shows that log comes last; null stands without
    // quotes, unlike a path.
    ASSERT_EQ(made.status, 0) << made.err;
    // No library call: no trace was kept.
    EXPECT_TRUE(has(made.out, "\n  \"log\": null\n}\n")) << made.out;
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(has(version.out, "\n  \"log\": \"" + default_log() + "\"\n}\n")) << version.out;
}

TEST_F(BiosflashOutput, VersionNamesTheProgramAndTheLibraryItLoaded) {
    const CliResult text = run({"--version"});
    const CliResult json = run({"--version", "--json"});

    EXPECT_EQ(text.status, 0);
    // The macro is joined to its neighbours at compile time, so it must be a string literal. The
    // library loaded at run time must report the same version as this test was built with.
    EXPECT_EQ(text.out, "biosflash-sim " BIOS_PROJECT_VERSION "\nlibrary " BIOS_PROJECT_VERSION
                        "\n");
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\n"
                        "  \"ok\": true,\n"
                        "  \"program\": \"biosflash-sim\",\n"
                        "  \"version\": \"" BIOS_PROJECT_VERSION "\",\n"
                        "  \"library_version\": \"" BIOS_PROJECT_VERSION "\",\n"
                        "  \"log\": null\n"
                        "}\n");
}

TEST_F(BiosflashOutput, HelpUnderJsonIsADocumentThatHoldsIt) {
    const CliResult text = run({"write", "--help"});
    const CliResult json = run({"--json", "write", "--help"});

    EXPECT_EQ(json.status, 0);
    const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc.at("ok"), true);
    // Line breaks are escaped in the document and restored by the parser, so the help must match
    // the plain text byte for byte.
    EXPECT_EQ(doc.at("help"), text.out);
}

TEST_F(BiosflashOutput, AFullTraceLogIsKeptAsThePreviousOneAndANewOneBegins) {
    const std::string log = test_path("trace.log");
    // Exactly 1048576 bytes, a size that must already count as full.
    const std::string full = std::string(1 << 20, 'x');
    write_file(log, full);
    // Must be replaced: one previous log is kept, not a series.
    write_file(log + ".1", "the one before");

    run({"--log", log, "version", "primary"});

    EXPECT_EQ(read_file(log + ".1"), full);
    EXPECT_EQ(read_file(log).rfind("==== ", 0), 0u) << read_file(log).substr(0, 80);
    // A small size shows that the old contents were moved away and not carried over.
    EXPECT_LT(read_file(log).size(), 4096u);

    // Below the cap the log grows.
    const size_t before = read_file(log).size();
    run({"--log", log, "version", "primary"});
    EXPECT_GT(read_file(log).size(), before);
    // Still the full log from before, so the second run appended and did not move anything.
    EXPECT_EQ(read_file(log + ".1"), full);
}

TEST_F(BiosflashOutput, JsonStaysValidWhateverBytesAFileNameOrAFaultRuleHolds) {
    // The bytes 0xfe and 0xff never occur in UTF-8, so each must be replaced on its own. Further
    // down, 0xc3 opens a two-byte character that the bracket after it breaks off.
    const std::string name = test_path("\xfe\xff.img");
    const CliResult made = run({"--json", "image", "make", name});
    const CliResult written = run({"--json", "write", "primary", name});
    const CliResult missing = run({"--json", "verify", test_path("\xc3(.img")});
    // Written only after the other three runs, so that the bad rule affects the last one alone.
    write_file(card_dir() + "/faults", "fpga_read fail at 4 \xfe\n");
    const CliResult refused = run({"--json", "read", "golden", "--length", "16"});

    EXPECT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(written.status, 0) << written.out;
    EXPECT_EQ(missing.status, 1) << missing.out;
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(has(refused.out, "not a fault rule: fpga_read fail at 4 \xef\xbf\xbd\",\n"))
        << refused.out;
    for (const CliResult *r : {&made, &written, &missing, &refused}) {
        const nlohmann::json doc = nlohmann::json::parse(r->out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r->out;
        // The ok member must agree with the exit status, for successes and failures alike.
        EXPECT_EQ(doc.at("ok"), r->status == 0);
    }
    // A byte that is not UTF-8 stands as U+FFFD.
    EXPECT_TRUE(has(written.out, "\xef\xbf\xbd\xef\xbf\xbd.img\"")) << written.out;
    // The replacement is for the document only: the file was made and read under its raw name.
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(name));
}

} // namespace
