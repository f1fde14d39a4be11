// protect and unprotect: the write protection of a flash, both its own block
// protection (status register) and the FPGA write-protect bit, and what the
// flash shows of both afterwards.
#include <memory>
#include <optional>

#include "args.h"
#include "commands.h"
#include "confirm.h"
#include "lib_bios.h"
#include "trace_values.h"

namespace biosflash {

namespace {

// The library reports a failed block-protection step only in its trace and
// goes on with the FPGA bit; the tool does not call that a success.
bool logged(const LibraryTrace &trace, std::string_view line) {
    return trace.last().find(line) != std::string::npos;
}

// The block protection that protect writes into the status register.
constexpr uint32_t kBlockProtection = 0x3c;

// Reports the protection the flash shows now: its FPGA write-protect bit and
// its status register, as the library's protection check reads them. After
// an unprotect the check cannot show the status register the unprotect
// left: the check opens the flash, and every open of the flash sets its
// block protection again; the report says so where it shows it set.
int report_protection(Context &ctx, uint32_t which, bool unprotected) {
    uint32_t fpga = 0;
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_check_protection(which, &fpga); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("reading the protection of the " + flash_label(which) + " afterwards",
                            rc);
    Json &doc = ctx.out.doc();
    doc["fpga_write_protect"] = fpga != 0;
    std::string text = "the " + flash_label(which) + " is " +
                       (unprotected ? "unprotected" : "write-protected") + ": FPGA write protect " +
                       (fpga != 0 ? "on" : "off");
    const std::optional<uint32_t> sr = logged_status_register(ctx.trace.last());
    doc["status_register"] = sr ? Json(hex(*sr, 2)) : Json();
    if (sr)
        text += ", status register " + hex(*sr, 2);
    ctx.out.line(text);
    if (!unprotected)
        return 0;
    const bool again = sr && (*sr & kBlockProtection) == kBlockProtection;
    doc["block_protection_set_again"] = again;
    if (again)
        ctx.out.line("its block protection, which the unprotect lifted, is on again: every open "
                     "of the flash sets it, this check's own included; only the FPGA write "
                     "protect stays off (a write or erase lifts the block protection for its "
                     "own work)");
    return 0;
}

// What of the two protections is off, in words.
std::string off_text(bool fpga_on, bool blocks_on) {
    if (!fpga_on && !blocks_on)
        return "its FPGA write protect and its block protection";
    return fpga_on ? "its block protection" : "its FPGA write protect";
}

} // namespace

uint32_t protect_again(Context &ctx, uint32_t which, Json &entry) {
    const std::string flash = flash_label(which);
    uint32_t fpga = 0;
    const uint32_t check_rc =
        ctx.trace.run([&] { return lib_bios_check_protection(which, &fpga); });
    const std::optional<uint32_t> sr =
        check_rc == LIB_BIOS_OK ? logged_status_register(ctx.trace.last()) : std::nullopt;
    const bool fpga_on = check_rc == LIB_BIOS_OK && fpga != 0;
    const bool blocks_on = sr && (*sr & kBlockProtection) == kBlockProtection;
    if (fpga_on && blocks_on) {
        entry = {{"fpga_write_protect", true}, {"status_register", hex(*sr, 2)},
                 {"set_again", false}};
        return LIB_BIOS_OK;
    }
    const std::string off = off_text(fpga_on, blocks_on);
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_protect_flash(which); });
    if (rc == LIB_BIOS_OK) {
        entry = {{"fpga_write_protect", true}, {"set_again", true}};
        ctx.out.note("the " + flash + " is write-protected again (" + off + " was off)");
        return LIB_BIOS_OK;
    }
    entry = {{"fpga_write_protect", fpga_on}, {"set_again", false},
             {"error", error_object("protecting the " + flash + " again", rc)}};
    ctx.out.note("the " + flash + " could not be write-protected again: " + hex(rc) + " (" +
                 describe_code(rc) + "); " +
                 (check_rc == LIB_BIOS_OK ? off + " is off" : "its protection could not be read") +
                 ": run '" + program_name() + " protect " + flash_name(which) +
                 "' once the card answers");
    return rc;
}

namespace {

int run_protect(Context &ctx, const Flash &flash) {
    const uint32_t which = flash.which;
    ctx.out.doc()["flash"] = flash_name(which);
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_protect_flash(which); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("protecting the " + flash_label(which), rc);
    return report_protection(ctx, which, false);
}

int run_unprotect(Context &ctx, const Flash &flash) {
    const uint32_t which = flash.which;
    ctx.out.doc()["flash"] = flash_name(which);
    if (asks_for(which))
        if (const std::optional<int> refused = confirm(
                ctx, "lift the write protection of the " + flash_label(which) +
                         ", so that a later write or erase can change it"))
            return *refused;
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_unprotect_flash(which); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("unprotecting the " + flash_label(which), rc);
    if (logged(ctx.trace, "ERROR: SPI unprotect flash failed."))
        return ctx.out.fail("unprotecting the " + flash_label(which) +
                            ": the FPGA write protect is off, but the status register write "
                            "failed");
    return report_protection(ctx, which, true);
}

void add_one(CLI::App &app, Action &action, const char *name, const char *help,
             int (*run)(Context &, const Flash &)) {
    auto flash = std::make_shared<Flash>();
    CLI::App *cmd = app.add_subcommand(name, help);
    add_flash_argument(*cmd, *flash);
    cmd->callback([&action, flash, run] {
        action = [flash, run](Context &ctx) {
            return with_card_time(ctx, [&] { return run(ctx, *flash); });
        };
    });
}

} // namespace

void add_protection_commands(CLI::App &app, Action &action) {
    add_one(app, action, "protect",
            "Write-protect a flash: its status register is written with the block protection "
            "(0x3c, all blocks), then its FPGA write-protect bit is set. Shows the FPGA bit and "
            "status register afterwards.",
            run_protect);
    add_one(app, action, "unprotect",
            "Clear the FPGA write-protect bit of a flash and write its status register with "
            "no block protection. The block protection stays off only until the next flash "
            "operation opens the flash, since every open sets it again (this command's check "
            "included): only the FPGA bit stays off. Shows the FPGA bit and status register "
            "afterwards.",
            run_unprotect);
}

} // namespace biosflash
