// biosflash: the operator's command line over the BIOS flash library.
#include <csignal>
#include <exception>

#include "cli.h"

int main(int argc, char **argv) {
    using namespace biosflash;
    const Invocation inv = parse_command_line(argc, argv);
    // A reader that goes away (| head) must not kill the tool in the middle
    // of a flash operation; what cannot be written is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    Context ctx(inv.settings);
    int status;
    try {
        status = run(ctx, inv);
    } catch (const std::exception &e) {
        status = ctx.out.fail(e.what(), Failure::internal);
    }
    ctx.out.finish(status);
    return status;
}
