// info: the state of the card; version: the BIOS version of a flash or an
// image file.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "args.h"
#include "commands.h"
#include "files.h"
#include "lib_bios.h"
#include "progress.h"
#include "trace_values.h"

namespace biosflash {

namespace {

// One instance is shared by the queries of both flashes in run_info: the count decides the final
// status, and busy ends the loop early.
struct FlashState {
    uint32_t failures = 0; // queries that failed
    bool busy = false;     // one found the card held by another program
};

// A text that fills the column still gets one blank, so label and value never run together. With
// width 13, "protection" (10 characters) gets three blanks, while "identification" (14) gets one
// and pushes its value to the right.
std::string padded(const std::string &text, size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

// Reports one query's failure in the flash's entry; returns whether it failed.
bool failed(Context &ctx, Json &entry, const char *key, const std::string &label, uint32_t rc,
            FlashState &state) {
    // Success leaves the entry and the state untouched, so a caller can test every result code
    // here and simply return when the answer is true.
    if (rc == LIB_BIOS_OK)
        return false;
    ++state.failures;
    // Once set, busy stays set, even when a later query of the same flash succeeds or fails in
    // another way.
    state.busy = state.busy || rc == LIB_BIOS_E_BUSY;
    entry[key] = code_object(rc);
    ctx.out.line("  " + padded(label, 13) + "cannot be read: " + hex(rc) + " (" +
                 describe_code(rc) + ")");
    return true;
}

void show_identification(Context &ctx, uint32_t which, Json &entry, FlashState &state) {
    uint32_t id[3] = {};
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_get_flash_id(which, id); });
    if (failed(ctx, entry, "id_error", "identification", rc, state))
        return;
    // The third id byte is taken as a power of two: 0x17 is 23, and 1 << 23 is 8388608 bytes,
    // printed as 8 MiB. The remainder keeps the shift below 32, since shifting a 32-bit value by
    // 32 or more is undefined.
    const uint32_t size = 1u << (id[2] % 32);
    char jedec[16];
    std::snprintf(jedec, sizeof jedec, "%02x %02x %02x", id[0], id[1], id[2]);
    entry["jedec_id"] = std::string(jedec);
    entry["size"] = size;
    ctx.out.line("  " + padded("id", 13) + jedec + " (" + std::to_string(size >> 20) + " MiB)");
}

void show_version(Context &ctx, uint32_t which, Json &entry, FlashState &state) {
    char ver[LIB_BIOS_VERSION_LEN] = {};
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_get_version_flash(which, ver); });
    if (failed(ctx, entry, "version_error", "BIOS", rc, state))
        return;
    // A successful call with an empty string means that no version was found. That is a result,
    // not a failure: null in the JSON and "no BIOS" in the text.
    entry["version"] = ver[0] != '\0' ? Json(std::string(ver)) : Json();
    ctx.out.line("  " + padded("BIOS", 13) + (ver[0] != '\0' ? ver : "no BIOS"));
}

// Unlike the other queries, a result code other than busy counts as an answer about the contents,
// so it is stored as "valid": false and does not raise the failure count. A blank flash alone thus
// does not make info fail.
void show_validation(Context &ctx, uint32_t which, Json &entry, FlashState &state) {
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_verify_flash(which); });
    // A card held by another program says nothing of the contents.
    if (rc == LIB_BIOS_E_BUSY && failed(ctx, entry, "validation_error", "contents", rc, state))
        return;
    entry["valid"] = rc == LIB_BIOS_OK;
    if (rc != LIB_BIOS_OK) {
        entry["validation"] = code_object(rc);
    }
    ctx.out.line("  " + padded("contents", 13) +
                 (rc == LIB_BIOS_OK ? std::string("valid BIOS image")
                                    : "not a valid image: " + hex(rc) + " (" + describe_code(rc) +
                                          ")"));
}

void show_protection(Context &ctx, uint32_t which, Json &entry, FlashState &state) {
    uint32_t status = 0;
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_check_protection(which, &status); });
    if (failed(ctx, entry, "protection_error", "protection", rc, state))
        return;
    entry["fpga_write_protect"] = status != 0;
    std::string text = std::string("FPGA write protect ") + (status != 0 ? "on" : "off");
    // The call returns only the FPGA bit; the status register is picked out of the trace it left.
    // This must happen before another library call is run through ctx.trace. When the trace does
    // not show the register, key and text are left out.
    if (const std::optional<uint32_t> sr = logged_status_register(ctx.trace.last())) {
        entry["status_register"] = hex(*sr, 2);
        text += ", status register " + hex(*sr, 2);
    }
    ctx.out.line("  " + padded("protection", 13) + text);
}

int run_info(Context &ctx, bool validate) {
    const uint16_t card = ctx.trace.run([] { return lib_bios_get_sw_card_id(); });
    if (card == 0)
        return ctx.out.fail("reading the card id", LIB_BIOS_E_NO_CARD_ID);
    ctx.out.doc()["card_id"] = uint32_t{card};
    ctx.out.line("card id " + std::to_string(card));
    if (const std::string dir = sim_card_dir(); !dir.empty()) {
        ctx.out.doc()["card_dir"] = dir;
        ctx.out.line("simulated card in " + dir);
    }

    FlashState state;
    Json &flashes = ctx.out.doc()["flashes"];
    flashes = Json::array();
    for (uint32_t which : {LIB_BIOS_FLASH_PRIMARY, LIB_BIOS_FLASH_GOLDEN}) {
        Json entry = Json::object();
        entry["flash"] = flash_name(which);
        ctx.out.line(flash_label(which));
        // A card held by another program stays held for the next query
        // too: its failure is told once.
        for (auto show : {show_identification, show_version, show_validation, show_protection})
            if (!state.busy && (show != show_validation || validate))
                show(ctx, which, entry, state);
        flashes.push_back(std::move(entry));
        if (state.busy)
            return ctx.out.fail("reading the state of the " + flash_label(which), LIB_BIOS_E_BUSY);
    }
    if (state.failures != 0)
        return ctx.out.fail("reading the state of the flashes (" +
                            count_of(state.failures, "query", "queries") + " failed)");
    return 0;
}

int run_version(Context &ctx, const Target &target) {
    if (!target.flash)
        if (const std::optional<int> status = refuse_image_path(ctx.out, target.path, true))
            return *status;
    char ver[LIB_BIOS_VERSION_LEN] = {};
    const std::string name = target.flash ? flash_label(*target.flash) : target.path;
    const uint32_t rc = ctx.trace.run([&] {
        return target.flash ? lib_bios_get_version_flash(*target.flash, ver)
                            : lib_bios_get_version_img(target.path.c_str(), ver);
    });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail(std::string("reading the BIOS version of ") +
                                (target.flash ? "the " : "") + name,
                            rc);
    ctx.out.doc()[target.flash ? "flash" : "image"] = target.flash ? flash_name(*target.flash)
                                                                   : target.path;
    ctx.out.doc()["version"] = ver[0] != '\0' ? Json(std::string(ver)) : Json();
    ctx.out.line(name + ": " + (ver[0] != '\0' ? ver : "no BIOS"));
    return 0;
}

} // namespace

void add_info_commands(CLI::App &app, Action &action) {
    CLI::App *info = app.add_subcommand(
        "info", "Show the card id and, for each flash, its identification, BIOS version, "
                "whether its contents validate, its FPGA write protection and status register");
    auto no_validate = std::make_shared<bool>(false);
    info->add_flag("--no-validate", *no_validate,
                   "do not read each flash whole to validate its contents: the versions, "
                   "identification and protection only, at a fraction of the card time");
    info->callback([&action, no_validate] {
        action = [no_validate](Context &ctx) {
            return with_card_time(ctx, [&] { return run_info(ctx, !*no_validate); });
        };
    });

    auto target = std::make_shared<Target>();
    CLI::App *version = app.add_subcommand(
        "version", "Show the BIOS version of a flash or of an image file");
    version->add_option("target", *target, "primary, golden, or the path of an image file")
        ->required()
        ->type_name("FLASH|IMAGE");
    version->callback(
        [&action, target] { action = [target](Context &ctx) { return run_version(ctx, *target); }; });
}

} // namespace biosflash
