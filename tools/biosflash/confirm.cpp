/*
 * Gates a change behind a typed yes. Callers test asks_for first and, when it holds, return any
 * status confirm hands back instead of going on.
 */
#include "confirm.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "lib_bios.h"

namespace biosflash {

namespace {

bool yes(std::string answer) {
    // Reading a line drops its newline but keeps a carriage return, so "yes \r" is cut to "yes"
    // before the comparison.
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r'))
        answer.pop_back();
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

} // namespace

bool asks_for(uint32_t which) { return which == LIB_BIOS_FLASH_GOLDEN; }

std::optional<int> confirm(Context &ctx, const std::string &change) {
    // Set ahead of the answer, so --yes also reports true; both refusals below turn it back to
    // false.
    ctx.out.doc()["confirmed"] = true;
    if (ctx.settings.yes)
        return std::nullopt;
    // The question goes to standard error, so that standard output stays
    // the summary or the one JSON document.
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) {
        ctx.out.doc()["confirmed"] = false;
        return ctx.out.usage("this command would " + change +
                             "; it asks first, and there is no terminal to ask: give --yes to "
                             "go on without the question");
    }
    std::fprintf(stderr, "biosflash: this will %s.\nContinue? [y/N] ", change.c_str());
    std::fflush(stderr);
    std::string answer;
    // At end of input the answer stays empty, which counts as no.
    std::getline(std::cin, answer);
    if (yes(answer))
        return std::nullopt;
    ctx.out.doc()["confirmed"] = false;
    return ctx.out.fail("not confirmed: nothing was changed");
}

} // namespace biosflash
