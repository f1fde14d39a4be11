// Subcommands that change a flash other than by programming an image: erase
// (the whole flash or one sector) and poke (rewrite one 32-bit word). Each
// runs under the interrupt guard and reports the card time it took.
#include <memory>
#include <optional>

#include "args.h"
#include "commands.h"
#include "confirm.h"
#include "lib_bios.h"

namespace biosflash {

namespace {

constexpr uint32_t kBlockSize = kSectorSize;

// An absent sector means the whole flash, so leaving out --sector selects the larger erase.
struct EraseOptions {
    Flash flash;
    std::optional<Number> sector;
};

// What an erase does, in the words of its confirmation.
std::string erase_change(uint32_t which, const std::optional<Number> &sector) {
    if (!sector)
        return "erase the whole " + flash_label(which) + " (all " + std::to_string(kSectors) +
               " blocks); the card cannot boot from it until a BIOS is programmed";
    return "erase sector " + std::to_string(sector->value) + " of the " + flash_label(which);
}

int run_erase(Context &ctx, const EraseOptions &opt) {
    const uint32_t which = opt.flash.which;
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    if (!opt.sector || asks_for(which))
        if (const std::optional<int> refused = confirm(ctx, erase_change(which, opt.sector)))
            return *refused;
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
    if (asks_for(which))
        if (const std::optional<int> refused =
                confirm(ctx, "rewrite the word at " + hex(offset, 6) + " of the " +
                                 flash_label(which) + " with " + hex(opt.value.value) +
                                 " (its 64 KiB block is erased and programmed again)"))
            return *refused;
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
    // CLI11 keeps references to these fields and writes them during parsing, after this function
    // has returned, so the options live on the heap. The callback and later the action each hold a
    // share of them.
    auto erase = std::make_shared<EraseOptions>();
    CLI::App *erase_cmd = app.add_subcommand(
        "erase", "Erase a whole flash, or one 64 KiB sector of it");
    add_flash_argument(*erase_cmd, erase->flash);
    // The optional stays empty unless --sector is given, and run_erase depends on that. The
    // check's upper bound is kSectors, while both texts spell out 128.
    erase_cmd->add_option("--sector", erase->sector,
                          "sector to erase, counted from 1 (1 to 128 on an 8 MiB flash)")
        ->type_name("N")
        ->check(number_word(1, kSectors, "a sector is 1 to 128 (64 KiB each)"));
    // The callback runs nothing on the card; it only stores the work for run to start. It holds
    // `action` by reference, so the caller's Action must exist until parsing is over.
    erase_cmd->callback(
        [&action, erase] {
            // The action takes its own copy of the shared pointer, which keeps the parsed options
            // alive after the CLI::App and this callback are gone.
            action = [erase](Context &ctx) {
                return with_card_time(ctx, [&] { return run_erase(ctx, *erase); });
            };
        });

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
    // With the full 32-bit range the bounds cannot refuse anything, so the check only turns away
    // words that parse_number rejects, among them values above 0xffffffff.
    poke_cmd->add_option("value", poke->value, "the 32-bit value, stored least significant "
                                               "byte first")
        ->required()
        ->type_name("VALUE")
        ->check(number_word(0, UINT32_MAX, ""));
    poke_cmd->footer("Example: poke golden 0x10004 0x12345678");
    poke_cmd->callback(
        [&action, poke] {
            action = [poke](Context &ctx) {
                return with_card_time(ctx, [&] { return run_poke(ctx, *poke); });
            };
        });
}

} // namespace biosflash
