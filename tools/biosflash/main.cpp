// biosflash: the operator's command line over the BIOS flash library.
#include <csignal>
#include <exception>

#include "cli.h"
#include "interrupt_guard.h"

namespace {

// A signal held while the card was changed ends the command now, after its
// message and document, with 128 + its number.
int ended_by_held_signal(biosflash::Output &out, int status) {
    using biosflash::InterruptGuard;
    const int sig = InterruptGuard::held();
    if (sig == 0) {
        out.finish(status);
        return status;
    }
    const std::string name = InterruptGuard::held_name();
    out.doc()["signal"] = {{"number", sig}, {"name", name}};
    out.note("stopped by " + name + " once the flash was safe (exit status " +
             std::to_string(128 + sig) + ")");
    out.finish(status);
    return 128 + sig;
}

} // namespace

int main(int argc, char **argv) {
    using namespace biosflash;
    set_program_name(argc > 0 ? argv[0] : nullptr);
    const Invocation inv = parse_command_line(argc, argv);
    // A reader that goes away (| head) must not kill the tool in the middle
    // of a flash operation; what cannot be written is dropped. A file that
    // reaches the size limit fails its write instead of ending the tool.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    Context ctx(inv.settings);
    int status;
    try {
        status = run(ctx, inv);
    } catch (const std::exception &e) {
        status = ctx.out.fail(e.what(), Failure::internal);
    }
    return ended_by_held_signal(ctx.out, status);
}
