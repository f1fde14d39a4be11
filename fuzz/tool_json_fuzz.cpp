// The tool's --json document, whatever bytes a file name or a fault rule
// holds: the input's first byte chooses a command, the rest is the base name
// of the file it is given (16 bytes, the golden flash's first, so that a
// command that reads them runs to its end) or a fault rule of the simulated
// card. The whole command runs in-process on the fuzzer's simulated card;
// its document must parse as JSON, say "ok" as the exit status does, give a
// failure's error in the one shape, and the status must be one the tool
// exits with.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bios_image.h"
#include "bios_sim.h"
#include "cli.h"
#include "fuzz_support.h"

namespace {

std::string g_file;

// Each command with FILE where the file's path goes; the commands without
// one run under the rest of the input as a fault rule.
const std::vector<std::vector<std::string>> kCommands = {
    {"verify", "FILE"},
    {"version", "FILE"},
    {"image", "show", "FILE"},
    {"compare", "golden", "FILE"},
    {"write", "golden", "FILE", "--dry-run"},
    {"write", "primary", "FILE"},
    {"read", "golden", "FILE", "--length", "16", "--force"},
    {"read", "golden", "--length", "16"},
    {"poke", "primary", "0x10", "0x12345678"},
};

int run_tool(std::vector<std::string> words, std::string &document) {
    words.insert(words.begin(), "biosflash-sim");
    words.push_back("--json");
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const biosflash::Invocation inv =
        biosflash::parse_command_line(static_cast<int>(words.size()), argv.data());
    biosflash::Context ctx(inv.settings);
    const int status = biosflash::run(ctx, inv);
    document = ctx.out.document(status);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string dir = fuzz::set_up();
    ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    ::mkdir((dir + "/files").c_str(), 0700);
    g_file = dir + "/first16.bin";
    char first[16];
    if (bios_sim_flash_read(1, 0, first, sizeof first) != 0)
        std::abort();
    bios_image::save_file(bios_image::Bytes(first, first + sizeof first), g_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::vector<std::string> words = kCommands[data[0] % kCommands.size()];
    std::string rest = fuzz::text(data + 1, size - 1);
    const bool rule = std::find(words.begin(), words.end(), "FILE") == words.end();
    std::string path;
    if (rule) {
        // A rule that cuts the power would end the fuzzer.
        if (rest.find("power") != std::string::npos || rest.find('\0') != std::string::npos)
            return 0;
        bios_sim_fault_set(rest.c_str());
    } else {
        // One base name inside the fuzzer's directory: no '/' and no NUL.
        for (char &c : rest)
            if (c == '/' || c == '\0')
                c = '_';
        path = fuzz::dir() + "/files/" + rest;
        ::link(g_file.c_str(), path.c_str());
        std::replace(words.begin(), words.end(), std::string("FILE"), path);
    }

    std::string document;
    const int status = run_tool(words, document);
    if (rule)
        bios_sim_faults_clear();
    else
        ::unlink(path.c_str());

    fuzz::require(status == 0 || status == 1 || status == biosflash::kUsageError,
                  "the tool ends with a status it never exits with");
    const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
    fuzz::require(!doc.is_discarded() && doc.is_object(), "the document is not JSON");
    fuzz::require(doc.contains("ok") && doc.at("ok") == (status == 0),
                  "the document's \"ok\" disagrees with the exit status");
    fuzz::require(status == 0 || (doc.contains("error") && doc.at("error").size() == 4),
                  "a failure's document has no error of the one shape");
    return 0;
}
