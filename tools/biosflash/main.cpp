// biosflash: the operator's command line over the BIOS flash library.
#include <csignal>
#include <exception>

#include "cli.h"
#include "progress.h"

int main(int argc, char **argv) {
    using namespace biosflash;
    Invocation inv = parse_command_line(argc, argv);
    if (!inv.action && inv.status == 0) {
        Console().write(inv.text);
        return 0;
    }
    // A reader that goes away (| head) must not kill the tool in the middle
    // of a flash operation; what cannot be written is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    Context ctx(inv.settings);
    int status;
    try {
        const std::string unreachable = inv.action && inv.on_card ? card_unreachable() : "";
        status = !unreachable.empty() ? ctx.out.fail(unreachable)
                 : inv.action         ? inv.action(ctx)
                                      : ctx.out.usage(inv.text);
    } catch (const std::exception &e) {
        status = ctx.out.fail(e.what());
    }
    ctx.out.finish(status);
    return status;
}
