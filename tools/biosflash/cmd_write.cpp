// Subcommands that program a whole image into a flash, through the library's
// progress-reporting path: write (an image file; or, with --dry-run, only
// what the write would change and how long it would take) and restore (the
// other flash's contents). A write can first save the flash's contents with
// --backup. Programming runs under the interrupt guard and reports the card
// time it took.
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "chip_parts.h"
#include "commands.h"
#include "files.h"
#include "interrupt_guard.h"
#include "lib_bios.h"
#include "progress.h"

namespace biosflash {

namespace {

constexpr uint32_t kFullScale = 100;

// Reads the whole flash into `bytes`; returns the library's result.
uint32_t read_flash(Context &ctx, uint32_t which, Bytes &bytes) {
    bytes.assign(LIB_BIOS_FLASH_SIZE, 0);
    return ctx.trace.run([&] {
        return lib_bios_read_flash_offset(which, 0, bytes.data(), LIB_BIOS_FLASH_SIZE);
    });
}

// Programs the image file at `path` into the flash with progress; `what`
// names the image in the messages.
int program(Context &ctx, uint32_t which, const std::string &path, const std::string &what) {
    Json &doc = ctx.out.doc();
    const std::string intro = "programming the " + flash_label(which) + " with " + what +
                              "; do not interrupt or power off the card";
    // Where the reports reach the tool, the line comes with the first one,
    // once the image has been found valid and programming has begun.
    if (!ProgressListener::live())
        ctx.out.line(intro);

    // Reports carry the requester's tag; the process id tells this run's apart.
    const auto tag = static_cast<uint32_t>(::getpid());
    lib_bios_progress_t progress = {0, kFullScale, 0};
    ProgressDisplay display(ctx.console, ctx.out.json(), flash_name(which), kSectors, intro);
    uint32_t rc;
    {
        InterruptGuard guard;
        ProgressListener listener(tag, display);
        rc = ctx.trace.run([&] {
            return lib_bios_write_flash_pr(which, path.c_str(), 0, kToolAddress, tag, 0,
                                           &progress);
        });
        display.finish();
    }
    if (ProgressListener::live()) {
        doc["progress"]["reports"] = display.reports();
        doc["progress"]["last"] = display.last();
    }
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("programming the " + flash_label(which) + " with " + what, rc);

    char ver[LIB_BIOS_VERSION_LEN] = {};
    ctx.trace.run([&] { return lib_bios_get_version_flash(which, ver); });
    doc["version"] = ver[0] != '\0' ? Json(std::string(ver)) : Json();
    ctx.out.line("the " + flash_label(which) + " is programmed, read back and valid" +
                 (ver[0] != '\0' ? std::string(": BIOS ") + ver : std::string()));
    return 0;
}

struct WriteOptions {
    Flash flash;
    std::string image;
    std::string backup;
    bool dry_run = false;
};

// Saves the flash's contents into a new file and reads the file back.
int save_backup(Context &ctx, uint32_t which, const std::string &path) {
    const std::string what = "saving the " + flash_label(which) + " into " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return ctx.out.fail_errno(what + " (a backup never replaces a file)",
                                  S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
    Bytes contents;
    if (const uint32_t rc = read_flash(ctx, which, contents); rc != LIB_BIOS_OK)
        return ctx.out.fail(what, rc);
    if (const int err = write_file(path, contents, false))
        return ctx.out.fail_errno(what, err);
    Bytes again;
    if (const int err = read_file(path, again))
        return ctx.out.fail_errno(what + ": reading it back", err);
    if (again != contents)
        return ctx.out.fail(what + ": it does not read back as written");
    ctx.out.doc()["backup"] = path;
    ctx.out.line("saved the " + flash_label(which) + " into " + path + " (" +
                 std::to_string(contents.size()) + " bytes, read back)");
    // A flash that holds no valid image makes a backup that write refuses.
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_verify_file(path.c_str()); });
    ctx.out.doc()["backup_valid"] = rc == LIB_BIOS_OK;
    if (rc != LIB_BIOS_OK) {
        ctx.out.doc()["backup_validation"] = code_object(rc);
        ctx.out.line("the backup holds no valid BIOS image (" + hex(rc) + ", " + describe_code(rc) +
                     "): write will refuse to program it back");
    }
    return 0;
}

// "1, 5-7, 128": block numbers counted from 1, runs joined.
std::string block_list(const std::vector<uint32_t> &blocks) {
    std::string text;
    for (size_t i = 0; i < blocks.size();) {
        size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1)
            ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(blocks[i]) +
                (j > i ? "-" + std::to_string(blocks[j]) : "");
        i = j + 1;
    }
    return text;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// What programming the flash with the image would change, and how long it
// would take; the flash is only read.
int dry_run(Context &ctx, const WriteOptions &opt) {
    const uint32_t which = opt.flash.which;
    Json &doc = ctx.out.doc();
    doc["dry_run"] = true;
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_verify_file(opt.image.c_str()); });
    doc["valid"] = rc == LIB_BIOS_OK;
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("validating " + opt.image, rc);
    Bytes image;
    if (const int err = read_file(opt.image, image))
        return ctx.out.fail_errno("reading " + opt.image, err);
    // The blocks are compared below as the image's own; a file replaced
    // since it was validated is no image of the flash's size.
    if (image.size() != LIB_BIOS_FLASH_SIZE)
        return ctx.out.fail("reading " + opt.image + ": it changed after it was validated (" +
                            std::to_string(image.size()) + " bytes now)");
    Bytes contents;
    if (const uint32_t read_rc = read_flash(ctx, which, contents); read_rc != LIB_BIOS_OK)
        return ctx.out.fail("reading the " + flash_label(which), read_rc);
    uint32_t id[3] = {};
    if (const uint32_t id_rc = ctx.trace.run([&] { return lib_bios_get_flash_id(which, id); });
        id_rc != LIB_BIOS_OK)
        return ctx.out.fail("identifying the " + flash_label(which), id_rc);

    std::vector<uint32_t> differ;
    for (uint32_t block = 0; block < kSectors; ++block)
        if (!std::equal(image.begin() + block * kSectorSize,
                        image.begin() + (block + 1) * kSectorSize,
                        contents.begin() + block * kSectorSize))
            differ.push_back(block + 1);
    doc["differing_blocks"] = differ;
    ctx.out.line("dry run: " + opt.image + " is a valid image; nothing on the card is changed");
    ctx.out.line(differ.empty() ? "the " + flash_label(which) + " already holds it: no block differs"
                                : "the " + flash_label(which) + " differs from it in " +
                                      count_of(differ.size(), "block", "blocks") + " of " +
                                      std::to_string(kSectors) + ": " + block_list(differ));

    char jedec[16];
    std::snprintf(jedec, sizeof jedec, "%02x %02x %02x", id[0], id[1], id[2]);
    const ChipPart *part = find_chip_part(id);
    if (part == nullptr) {
        doc["estimate"] = Json();
        ctx.out.line(std::string("the chip ") + jedec + " is not one the tool knows: no time "
                     "estimate");
        return 0;
    }
    const double typical = write_seconds(*part, kSectors, false);
    const double worst = write_seconds(*part, kSectors, true);
    doc["estimate"] = {{"part", part->name}, {"typical_s", typical}, {"worst_s", worst}};
    ctx.out.line("writing erases and programs all " + std::to_string(kSectors) + " blocks: " +
                 seconds_text(typical) + " typical, " + seconds_text(worst) +
                 " at worst, of erase and program time of the " + part->name + " (" + jedec + ")");
    return 0;
}

int run_write(Context &ctx, const WriteOptions &opt) {
    const uint32_t which = opt.flash.which;
    if (const std::optional<int> status = refuse_image_path(ctx.out, opt.image, false))
        return *status;
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    doc["image"] = opt.image;
    if (opt.dry_run)
        return dry_run(ctx, opt);
    return with_card_time(ctx, [&] {
        if (!opt.backup.empty())
            if (const int status = save_backup(ctx, which, opt.backup))
                return status;
        return program(ctx, which, opt.image, opt.image);
    });
}

struct RestoreOptions {
    Flash flash;
    Flash from;
};

// Programs the flash with the other flash's contents, once they have been
// found a valid image. The source flash is only read.
int run_restore(Context &ctx, const RestoreOptions &opt) {
    const uint32_t which = opt.flash.which;
    const uint32_t from = opt.from.which;
    if (which == from)
        return ctx.out.usage("restore needs two flashes: the " + flash_label(which) +
                             " cannot be restored from itself");
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    doc["from"] = flash_name(from);
    return with_card_time(ctx, [&] {
        const uint32_t rc = ctx.trace.run([&] { return lib_bios_verify_flash(from); });
        if (rc != LIB_BIOS_OK)
            return ctx.out.fail("validating the " + flash_label(from) + " as an image (the " +
                                    flash_label(which) + " is left as it is)",
                                rc);
        Bytes contents;
        if (const uint32_t read_rc = read_flash(ctx, from, contents); read_rc != LIB_BIOS_OK)
            return ctx.out.fail("reading the " + flash_label(from), read_rc);
        const TempFile copy;
        if (copy.path().empty())
            return ctx.out.fail_errno("making a file for the copy of the " + flash_label(from),
                                      copy.error());
        if (const int err = write_file(copy.path(), contents, true))
            return ctx.out.fail_errno("writing the copy of the " + flash_label(from), err);
        return program(ctx, which, copy.path(), "the contents of the " + flash_label(from));
    });
}

} // namespace

void add_write_commands(CLI::App &app, Action &action) {
    auto write = std::make_shared<WriteOptions>();
    CLI::App *write_cmd = app.add_subcommand(
        "write", "Program an image file into a flash from address 0, with progress; the image "
                 "is validated first and the flash read back and validated afterwards");
    add_flash_argument(*write_cmd, write->flash);
    write_cmd->add_option("image", write->image, "the 8 MiB BIOS image file")
        ->required()
        ->type_name("IMAGE");
    auto *backup = write_cmd->add_option("--backup", write->backup,
                                         "first save the flash's contents into this new file "
                                         "and read it back; nothing is erased unless that "
                                         "succeeds")
                       ->type_name("FILE");
    write_cmd->add_flag("--dry-run", write->dry_run,
                        "change nothing: validate the image, read the flash, and tell which "
                        "of its 128 blocks differ and how long the write would take")
        ->excludes(backup);
    write_cmd->footer("On a terminal a progress bar shows the run; elsewhere one line per "
                      "tenth of it. Interrupts are held off until the flash is done.");
    write_cmd->callback(
        [&action, write] { action = [write](Context &ctx) { return run_write(ctx, *write); }; });

    auto restore = std::make_shared<RestoreOptions>();
    CLI::App *restore_cmd = app.add_subcommand(
        "restore", "Program a flash with the contents of the other one (restore primary --from "
                   "golden), once they are found a valid image; the other flash is only read");
    add_flash_argument(*restore_cmd, restore->flash);
    add_flash_option(*restore_cmd, "--from", restore->from, "the flash to copy: primary or golden");
    restore_cmd->callback([&action, restore] {
        action = [restore](Context &ctx) { return run_restore(ctx, *restore); };
    });
}

} // namespace biosflash
