// protect and unprotect: the write protection of a flash, both its own block
// protection (status register) and the FPGA write-protect bit.
#include <memory>
#include <optional>

#include "args.h"
#include "commands.h"
#include "interrupt_guard.h"
#include "lib_bios.h"
#include "trace_values.h"

namespace biosflash {

namespace {

std::string flash_label(uint32_t which) { return std::string(flash_name(which)) + " flash"; }

// The library reports a failed block-protection step only in its trace and
// goes on with the FPGA bit; the tool does not call that a success.
bool logged(const LibraryTrace &trace, std::string_view line) {
    return trace.last().find(line) != std::string::npos;
}

int run_protect(Context &ctx, const Flash &flash) {
    const uint32_t which = flash.which;
    ctx.out.doc()["flash"] = flash_name(which);
    InterruptGuard guard;
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_protect_flash(which); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("protecting the " + flash_label(which), rc);
    ctx.out.doc()["fpga_write_protect"] = true;
    if (logged(ctx.trace, "ERROR: SPI protect flash failed."))
        return ctx.out.fail("protecting the " + flash_label(which) +
                            ": the FPGA write protect is on, but the block protection could "
                            "not be set");
    // The status register as the flash holds it now.
    uint32_t status = 0;
    ctx.trace.run([&] { return lib_bios_check_protection(which, &status); });
    std::string text = "the " + flash_label(which) + " is write-protected: FPGA write protect on";
    if (const std::optional<uint32_t> sr = logged_status_register(ctx.trace.last())) {
        ctx.out.doc()["status_register"] = hex(*sr, 2);
        text += ", status register " + hex(*sr, 2);
    }
    ctx.out.line(text);
    return 0;
}

int run_unprotect(Context &ctx, const Flash &flash) {
    const uint32_t which = flash.which;
    ctx.out.doc()["flash"] = flash_name(which);
    InterruptGuard guard;
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_unprotect_flash(which); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("unprotecting the " + flash_label(which), rc);
    ctx.out.doc()["fpga_write_protect"] = false;
    if (logged(ctx.trace, "ERROR: SPI unprotect flash failed."))
        return ctx.out.fail("unprotecting the " + flash_label(which) +
                            ": the FPGA write protect is off, but the block protection could "
                            "not be cleared");
    ctx.out.line("the " + flash_label(which) +
                 " is unprotected: FPGA write protect off (every flash operation sets the "
                 "block protection in its status register again)");
    return 0;
}

void add_one(CLI::App &app, Action &action, const char *name, const char *help,
             int (*run)(Context &, const Flash &)) {
    auto flash = std::make_shared<Flash>();
    CLI::App *cmd = app.add_subcommand(name, help);
    add_flash_argument(*cmd, *flash);
    cmd->callback([&action, flash, run] {
        action = [flash, run](Context &ctx) { return run(ctx, *flash); };
    });
}

} // namespace

void add_protection_commands(CLI::App &app, Action &action) {
    add_one(app, action, "protect",
            "Write-protect a flash: set its block protection and its FPGA write-protect bit",
            run_protect);
    add_one(app, action, "unprotect",
            "Lift the write protection of a flash: clear its block protection and its FPGA "
            "write-protect bit",
            run_unprotect);
}

} // namespace biosflash
