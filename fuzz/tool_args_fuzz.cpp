// The command line of the biosflash tool, read in-process without running
// anything: any words (the input split at NUL bytes) give either an
// operation to run or an exit status of 0 (help, version) or 2 (a wrong
// command line) with words that say why.
#include <string>
#include <vector>

#include "cli.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words{"biosflash-sim"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 0)
        words.push_back(word);
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);

    biosflash::Invocation inv =
        biosflash::parse_command_line(static_cast<int>(words.size()), argv.data());
    if (!inv.action) {
        fuzz::require(inv.status == 0 || inv.status == biosflash::kUsageError,
                      "a command line without an operation has an odd exit status");
        fuzz::require(!inv.text.empty(), "a command line without an operation says nothing");
    }
    return 0;
}
