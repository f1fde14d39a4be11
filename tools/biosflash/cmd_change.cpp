// Subcommands that change a flash: write (program an image, with progress),
// erase (the whole flash or one sector) and poke (rewrite one 32-bit word).
// Each runs under the interrupt guard.
#include <memory>
#include <optional>
#include <unistd.h>

#include "args.h"
#include "commands.h"
#include "files.h"
#include "interrupt_guard.h"
#include "lib_bios.h"
#include "progress.h"

namespace biosflash {

namespace {

constexpr uint32_t kBlockSize = kSectorSize;
constexpr uint32_t kBlocks = kSectors;
constexpr uint32_t kFullScale = 100;

std::string flash_label(uint32_t which) { return std::string(flash_name(which)) + " flash"; }

struct WriteOptions {
    Flash flash;
    std::string image;
};

int run_write(Context &ctx, const WriteOptions &opt) {
    const uint32_t which = opt.flash.which;
    if (const std::optional<int> status = refuse_image_path(ctx.out, opt.image, false))
        return *status;
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    doc["image"] = opt.image;
    const std::string intro = "programming the " + flash_label(which) + " with " + opt.image +
                              "; do not interrupt or power off the card";
    // Where the reports reach the tool, the line comes with the first one,
    // once the image has been found valid and programming has begun.
    if (!ProgressListener::live())
        ctx.out.line(intro);

    // Reports carry the requester's tag; the process id tells this run's apart.
    const auto tag = static_cast<uint32_t>(::getpid());
    lib_bios_progress_t progress = {0, kFullScale, 0};
    ProgressDisplay display(ctx.console, ctx.out.json(), flash_name(which), kBlocks, intro);
    uint32_t rc;
    {
        InterruptGuard guard;
        ProgressListener listener(tag, display);
        rc = ctx.trace.run([&] {
            return lib_bios_write_flash_pr(which, opt.image.c_str(), 0, kToolAddress, tag, 0,
                                           &progress);
        });
        display.finish();
    }
    if (ProgressListener::live()) {
        doc["progress"]["reports"] = display.reports();
        doc["progress"]["last"] = display.last();
    }
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("programming the " + flash_label(which) + " with " + opt.image, rc);

    char ver[LIB_BIOS_VERSION_LEN] = {};
    ctx.trace.run([&] { return lib_bios_get_version_flash(which, ver); });
    doc["version"] = ver[0] != '\0' ? Json(std::string(ver)) : Json();
    ctx.out.line("the " + flash_label(which) + " is programmed, read back and valid" +
                 (ver[0] != '\0' ? std::string(": BIOS ") + ver : std::string()));
    return 0;
}

struct EraseOptions {
    Flash flash;
    std::optional<Number> sector;
};

int run_erase(Context &ctx, const EraseOptions &opt) {
    const uint32_t which = opt.flash.which;
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    InterruptGuard guard;
    if (!opt.sector) {
        const uint32_t rc = ctx.trace.run([&] { return lib_bios_erase_flash(which); });
        if (rc != LIB_BIOS_OK)
            return ctx.out.fail("erasing the " + flash_label(which), rc);
        ctx.out.line("erased the whole " + flash_label(which) +
                     "; the card does not boot from it until a BIOS is programmed");
        return 0;
    }
    const uint32_t sector = opt.sector->value;
    doc["sector"] = sector;
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_erase_flash_sector(which, sector); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("erasing sector " + std::to_string(sector) + " of the " +
                                flash_label(which),
                            rc);
    const uint32_t start = (sector - 1) * kBlockSize;
    doc["first"] = start;
    doc["last"] = start + kBlockSize - 1;
    ctx.out.line("erased sector " + std::to_string(sector) + " of the " + flash_label(which) +
                 " (" + hex(start, 6) + " to " + hex(start + kBlockSize - 1, 6) + ")");
    return 0;
}

struct PokeOptions {
    Flash flash;
    Number offset;
    Number value;
};

int run_poke(Context &ctx, const PokeOptions &opt) {
    const uint32_t which = opt.flash.which;
    const uint32_t offset = opt.offset.value;
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    doc["offset"] = offset;
    doc["value"] = hex(opt.value.value);
    InterruptGuard guard;
    const uint32_t rc = ctx.trace.run(
        [&] { return lib_bios_write_flash_value(which, offset, opt.value.value); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("writing " + hex(opt.value.value) + " at " + hex(offset, 6) +
                                " of the " + flash_label(which),
                            rc);
    const uint32_t block = offset / kBlockSize * kBlockSize;
    ctx.out.line("wrote " + hex(opt.value.value) + " at " + hex(offset, 6) + " of the " +
                 flash_label(which) + " (least significant byte first; block " + hex(block, 6) +
                 " to " + hex(block + kBlockSize - 1, 6) + " rewritten)");
    return 0;
}

} // namespace

void add_flash_change_commands(CLI::App &app, Action &action) {
    auto write = std::make_shared<WriteOptions>();
    CLI::App *write_cmd = app.add_subcommand(
        "write", "Program an image file into a flash from address 0, with progress; the image "
                 "is validated first and the flash read back and validated afterwards");
    add_flash_argument(*write_cmd, write->flash);
    write_cmd->add_option("image", write->image, "the 8 MiB BIOS image file")->required();
    write_cmd->footer("On a terminal a progress bar shows the run; elsewhere one line per "
                      "64 KiB block. Interrupts are held off until the flash is done.");
    write_cmd->callback(
        [&action, write] { action = [write](Context &ctx) { return run_write(ctx, *write); }; });

    auto erase = std::make_shared<EraseOptions>();
    CLI::App *erase_cmd = app.add_subcommand(
        "erase", "Erase a whole flash, or one 64 KiB sector of it");
    add_flash_argument(*erase_cmd, erase->flash);
    erase_cmd->add_option("--sector", erase->sector,
                          "sector to erase, counted from 1 (1 to 128 on an 8 MiB flash)")
        ->type_name("N")
        ->check(number_word(1, kSectors, "a sector is 1 to 128 (64 KiB each)"));
    erase_cmd->callback(
        [&action, erase] { action = [erase](Context &ctx) { return run_erase(ctx, *erase); }; });

    auto poke = std::make_shared<PokeOptions>();
    CLI::App *poke_cmd = app.add_subcommand(
        "poke", "Write one 32-bit value at a flash offset (a multiple of 4); the 64 KiB block "
                "that holds it is read, erased and programmed again");
    add_flash_argument(*poke_cmd, poke->flash);
    poke_cmd->add_option("offset", poke->offset,
                         "flash address, a multiple of 4 from 0 to 0x7ffffc")
        ->required()
        ->type_name("ADDR")
        ->check(word_offset_word());
    poke_cmd->add_option("value", poke->value, "the 32-bit value, stored least significant "
                                               "byte first")
        ->required()
        ->type_name("VALUE")
        ->check(number_word(0, UINT32_MAX, ""));
    poke_cmd->footer("Example: poke golden 0x10004 0x12345678");
    poke_cmd->callback(
        [&action, poke] { action = [poke](Context &ctx) { return run_poke(ctx, *poke); }; });
}

} // namespace biosflash
