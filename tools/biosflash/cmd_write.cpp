// Subcommands that program a whole image into a flash, through the library's
// progress-reporting path: write (an image file; or, with --dry-run, only
// what the write would change and how long it would take) and restore (the
// other flash's contents). A write can first save the flash's contents with
// --backup. Programming runs under the interrupt guard and reports the card
// time it took.
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "commands.h"
#include "confirm.h"
#include "files.h"
#include "lib_bios.h"
#include "progress.h"
#include "signature.h"
#include "write_plan.h"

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

// How a programming run goes: only the blocks that differ, found by the
// library itself, or every block; how many blocks the progress shows (0:
// the run finds out); and the plan's estimate of its card time, which
// drives the bar where the library's reports do not reach the tool.
struct RunMode {
    WriteKind kind = WriteKind::Forced;
    bool allow_downgrade = false;
    uint32_t blocks = kSectors;
    std::optional<double> estimate_s;
};

// What a programming run of the library gave: its result, the number of
// blocks it programmed, and whether it began programming (the run sets
// the progress code when it does; a run refused before leaves it alone).
struct RunResult {
    uint32_t rc = LIB_BIOS_OK;
    uint32_t programmed = 0;
    bool began = false;
};

// The progress code a programming run sets as it begins.
constexpr uint32_t kRunBegunCode = 1024;

// Programs the flash with progress through `run`, one of the library's
// progress-reporting runs, called as run(options, tag, progress,
// programmed); `what` names the image in the messages. The run's outcome
// (progress, blocks, version) goes into `entry`; a changed-blocks run that
// programs none says nothing here.
template <class Run>
RunResult program(Context &ctx, uint32_t which, const std::string &what, const RunMode &mode,
                  Json &entry, Run &&run) {
    const bool changed = mode.kind == WriteKind::Changed;
    const std::string intro = "programming the " + flash_label(which) + " with " + what +
                              "; do not interrupt or power off the card";
    // Where the reports reach the tool, the line comes with the first one,
    // once the image has been found valid and programming has begun.
    if (!ProgressListener::live())
        ctx.out.line(intro);

    // Reports carry the requester's tag; the process id tells this run's apart.
    const auto tag = static_cast<uint32_t>(::getpid());
    lib_bios_progress_t progress = {0, kFullScale, 0};
    ProgressDisplay display(ctx.console, ctx.out.json(), flash_name(which), mode.blocks, intro);
    RunResult result;
    result.programmed = mode.blocks;
    {
        ProgressListener listener(tag, display);
        std::optional<EstimatedProgress> estimated;
        if (!ProgressListener::live() && mode.estimate_s)
            estimated.emplace(display, *mode.estimate_s);
        const uint32_t options = changed ? LIB_BIOS_SIGNED_CHANGED_ONLY : 0u;
        result.rc =
            ctx.trace.run([&] { return run(options, tag, &progress, &result.programmed); });
        if (estimated)
            estimated->finish(result.rc == LIB_BIOS_OK);
        display.finish();
    }
    result.began = progress.code == kRunBegunCode;
    if (ProgressListener::live()) {
        entry["progress"]["reports"] = display.reports();
        entry["progress"]["last"] = display.last();
    } else if (mode.estimate_s) {
        entry["progress"]["estimated_s"] = *mode.estimate_s;
    }
    if (result.rc != LIB_BIOS_OK || result.programmed == 0)
        return result;
    entry["blocks_programmed"] = result.programmed;

    char ver[LIB_BIOS_VERSION_LEN] = {};
    ctx.trace.run([&] { return lib_bios_get_version_flash(which, ver); });
    entry["version"] = ver[0] != '\0' ? Json(std::string(ver)) : Json();
    ctx.out.line("the " + flash_label(which) + " is programmed, read back and valid" +
                 (ver[0] != '\0' ? std::string(": BIOS ") + ver : std::string()) +
                 (changed ? " (" + count_of(result.programmed, "block", "blocks") + " programmed)"
                          : std::string()));
    return result;
}

// Programs the loaded image, named `path`, into the flash with progress;
// the run refuses an image older than the flash's as the policy says.
RunResult program_image(Context &ctx, uint32_t which, lib_bios_image_t *image,
                        const std::string &path, const RunMode &mode, Json &entry) {
    const uint32_t downgrade = mode.allow_downgrade ? LIB_BIOS_SIGNED_ALLOW_DOWNGRADE : 0u;
    return program(ctx, which, path, mode, entry,
                   [&](uint32_t options, uint32_t tag, lib_bios_progress_t *progress,
                       uint32_t *programmed) {
                       return lib_bios_write_image_pr(which, image, options | downgrade, 0,
                                                      kToolAddress, tag, 0, progress,
                                                      programmed);
                   });
}

struct WriteOptions {
    Flash flash;
    std::string image;
    std::string backup;
    bool dry_run = false;
    bool force = false;
    bool all_blocks = false;
    bool changed_only = false; // the default; accepted for the scripts that name it
    bool fallback = false;
    std::string signature;
    bool allow_downgrade = false;
};

WriteKind write_kind(const WriteOptions &opt) {
    if (opt.force)
        return WriteKind::Forced;
    return opt.all_blocks ? WriteKind::AllBlocks : WriteKind::Changed;
}

// Saves the flash's contents into a new file and reads the file back. The
// copies are let go before anything is programmed.
int save_backup(Context &ctx, uint32_t which, const std::string &path) {
    const std::string what = "saving the " + flash_label(which) + " into " + path;
    // An existing file, or anything the tool does not write into, is
    // refused before the flash is read.
    const auto refused = [&](const FileError &e) {
        return fail_file(ctx.out,
                         what + (e.err == EEXIST ? " (a backup never replaces a file)" : ""),
                         e);
    };
    if (const FileError e = write_problem(path, WriteMode::create))
        return refused(e);
    Bytes contents;
    if (const uint32_t rc = read_flash(ctx, which, contents); rc != LIB_BIOS_OK)
        return ctx.out.fail("reading the " + flash_label(which), rc);
    if (const FileError e = write_file(path, contents, false))
        return refused(e);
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

// The blocks a write programs, by a plan that compared every block: none
// when the flash holds the image already (unless forced), the differing
// ones by default, else all.
uint32_t blocks_to_program(WriteKind kind, const WritePlan &plan) {
    if (kind == WriteKind::Forced)
        return kSectors;
    if (plan.holds_image())
        return 0;
    return kind == WriteKind::Changed ? static_cast<uint32_t>(plan.differ.size()) : kSectors;
}

// The options of a write's run as the downgrade rule sees them.
uint32_t downgrade_options(const WriteOptions &opt) {
    return opt.allow_downgrade ? LIB_BIOS_SIGNED_ALLOW_DOWNGRADE : 0u;
}

// Under a signing policy, whether the write would pass the downgrade rule,
// in words and in the document's "downgrade": refused (exit status 1) as
// the write refuses an image older than the flash's. Nothing when it
// passes, or when there is no policy.
std::optional<int> report_downgrade(Context &ctx, const WriteOptions &opt,
                                    const lib_bios_image_t *image, const std::string &what) {
    lib_bios_signature_policy_t policy{};
    if (const uint32_t rc = ctx.trace.run([&] { return lib_bios_signature_policy(&policy); }))
        return ctx.out.fail(what + ": reading the signing policy", rc);
    if (policy.present == 0)
        return std::nullopt;
    const uint32_t which = opt.flash.which;
    const DowngradeCheck check = check_downgrade(ctx, which, image, downgrade_options(opt));
    if (check.rc != LIB_BIOS_OK)
        return ctx.out.fail("reading the version of the " + flash_label(which), check.rc);
    const char *not_made = policy.require_signature == 0 ? "signatures are not required"
                           : policy.allow_downgrade != 0 ? "the signing policy allows downgrades"
                           : opt.allow_downgrade         ? "--allow-downgrade"
                                                         : nullptr;
    const bool has_version = !check.flash_version.empty();
    ctx.out.doc()["downgrade"] = {
        {"checked", not_made == nullptr},
        {"passes", check.passes},
        {"image_version", check.image_version},
        {"flash_version", has_version ? Json(check.flash_version) : Json()}};
    if (!check.passes)
        return ctx.out.fail(what + ": " + downgrade_words(check, which), LIB_BIOS_E_DOWNGRADE);
    const std::string versions =
        "the image is BIOS " + check.image_version +
        (has_version ? ", the " + flash_label(which) + " holds BIOS " + check.flash_version
                     : ", the " + flash_label(which) + " holds no valid image");
    ctx.out.line(not_made != nullptr
                     ? "downgrade check: not made (" + std::string(not_made) + "); " + versions
                     : "downgrade check: passes: " + versions);
    return std::nullopt;
}

// What programming the flash with the loaded image would change, and how
// long it would take; the flash is only read.
int dry_run(Context &ctx, const WriteOptions &opt, const lib_bios_image_t *image) {
    const uint32_t which = opt.flash.which;
    const WriteKind kind = write_kind(opt);
    Json &doc = ctx.out.doc();
    if (const std::optional<int> refused = report_downgrade(
            ctx, opt, image,
            "dry run: programming the " + flash_label(which) + " with " + opt.image))
        return *refused;
    WritePlan plan;
    int status = compare_flash(ctx, which, lib_bios_image_bytes(image), true, plan);
    if (status == 0)
        status = identify_flash(ctx, which, plan);
    if (status != 0)
        return status;
    doc["differing_blocks"] = plan.differ;
    doc["holds_image"] = plan.holds_image();
    const uint32_t blocks = blocks_to_program(kind, plan);
    doc["changed_only"] = kind == WriteKind::Changed;
    doc["blocks_to_program"] = blocks;
    ctx.out.line("dry run: " + opt.image + " is a valid image; nothing on the card is changed");
    ctx.out.line(plan.holds_image()
                     ? "the " + flash_label(which) + " already holds it: no block differs"
                     : "the " + flash_label(which) + " differs from it in " +
                           count_of(plan.differ.size(), "block", "blocks") + " of " +
                           std::to_string(kSectors) + ": " + block_list(plan.differ));

    const std::optional<Estimate> estimate = estimate_write(plan, kind, blocks, !ctx.settings.spin);
    if (!estimate) {
        doc["estimate"] = Json();
        ctx.out.line("the chip " + plan.jedec + " is not one the tool knows: no time estimate");
        return 0;
    }
    doc["estimate"] = {{"part", plan.part->name},
                       {"typical_s", estimate->typical_s},
                       {"worst_s", estimate->worst_s}};
    const std::string times = seconds_text(estimate->typical_s) + " typical, " +
                              seconds_text(estimate->worst_s) + " at worst, of card time on the " +
                              plan.part->name + " (" + plan.jedec + ")";
    if (blocks == 0)
        ctx.out.line("the write reads the flash, finds the image in place and programs nothing: " +
                     seconds_text(estimate->typical_s) + " of card time");
    else
        ctx.out.line("the write programs " +
                     (blocks == kSectors ? "all " + std::to_string(kSectors) + " blocks"
                                         : count_of(blocks, "block", "blocks")) +
                     ", reads the whole flash back, validates it and refreshes the versions: " +
                     times);
    return 0;
}

// What failed in programming a flash from the other one: the step and the
// library's code.
struct CopyFailure {
    std::string step;
    uint32_t code = LIB_BIOS_OK;
    bool programming = false; // whether programming had begun
};

// Whether a signal held before programming begins stops it: a command the
// operator asked for stops, the way back after a failed write goes on.
enum class OnSignal { stop, go_on };

// Programs `which` with the contents of `from` in one run of the library,
// which reads `from` whole, validates it as an image and programs those
// bytes; the run's outcome goes into `entry`. `what` names the contents in
// the messages. Nothing when it worked.
std::optional<CopyFailure> program_from(Context &ctx, uint32_t which, uint32_t from,
                                        const std::string &what, Json &entry,
                                        OnSignal on_signal) {
    if (on_signal == OnSignal::stop && InterruptGuard::held() != 0)
        return CopyFailure{"programming the " + flash_label(which) + ": not begun, since " +
                               InterruptGuard::held_name() + " came first",
                           static_cast<uint32_t>(Failure::refused)};
    const RunResult run =
        program(ctx, which, what, RunMode{}, entry,
                [&](uint32_t options, uint32_t tag, lib_bios_progress_t *progress,
                    uint32_t *programmed) {
                    return lib_bios_copy_flash_pr(which, from, options, 0, kToolAddress, tag, 0,
                                                  progress, programmed);
                });
    if (run.rc == LIB_BIOS_OK)
        return std::nullopt;
    // Contents that are no image are refused before programming begins.
    if (!run.began && (run.rc == LIB_BIOS_E_MAGIC || run.rc == LIB_BIOS_E_CHECKSUM))
        return CopyFailure{"validating the " + flash_label(from) + " as an image", run.rc};
    return CopyFailure{"programming the " + flash_label(which) + " with " + what, run.rc, true};
}

// What each flash holds after a failed write and its fallback: whether it
// validates as an image, and its version; in words and in "after".
void report_after(Context &ctx) {
    std::string text = "afterwards:";
    for (const uint32_t which : {LIB_BIOS_FLASH_PRIMARY, LIB_BIOS_FLASH_GOLDEN}) {
        const bool valid =
            ctx.trace.run([&] { return lib_bios_verify_flash(which); }) == LIB_BIOS_OK;
        char ver[LIB_BIOS_VERSION_LEN] = {};
        if (valid)
            ctx.trace.run([&] { return lib_bios_get_version_flash(which, ver); });
        ctx.out.doc()["after"][flash_name(which)] = {
            {"valid", valid}, {"version", ver[0] != '\0' ? Json(std::string(ver)) : Json()}};
        text += std::string(which == LIB_BIOS_FLASH_PRIMARY ? " the " : "; the ") +
                flash_label(which) + " holds " +
                (!valid ? std::string("no valid image")
                        : "a valid image" + (ver[0] != '\0' ? " (BIOS " + std::string(ver) + ")"
                                                             : std::string()));
    }
    ctx.out.line(text);
}

// After a failed write of the primary flash: when the primary flash holds
// no valid image, whatever the write changed, it is programmed from the
// golden flash, once that is found a valid image. A primary flash still
// valid (the write failed before it erased anything, or once every byte
// was in place) is left as it is: the card boots from it. Both outcomes are
// in the document's "fallback", and what each flash holds afterwards in
// "after"; the command still fails, since the write asked for did not
// succeed.
void fall_back(Context &ctx) {
    Json &fallback = ctx.out.doc()["fallback"];
    if (ctx.trace.run([&] { return lib_bios_verify_flash(LIB_BIOS_FLASH_PRIMARY); }) ==
        LIB_BIOS_OK) {
        fallback = {{"needed", false}};
        ctx.out.line("fallback: the failed write left the primary flash holding a valid image; "
                     "it is not programmed from the golden flash");
        report_after(ctx);
        return;
    }
    fallback["needed"] = true;
    const std::optional<CopyFailure> failed =
        program_from(ctx, LIB_BIOS_FLASH_PRIMARY, LIB_BIOS_FLASH_GOLDEN,
                     "the contents of the golden flash (fallback)", fallback, OnSignal::go_on);
    fallback["done"] = !failed;
    if (!failed) {
        ctx.out.line("fallback: the primary flash now holds the golden flash's image; the "
                     "image asked for is not in place");
    } else {
        fallback["error"] = error_object(failed->step, failed->code);
        ctx.out.line("fallback failed: " + failed->step + " failed: " + hex(failed->code) +
                     " (" + describe_code(failed->code) +
                     "); the primary flash is left as the write left it");
    }
    report_after(ctx);
}

// The flash holds the image already: nothing is erased or programmed. An
// earlier run cut short may have left its protections off: they are set
// again.
int report_in_place(Context &ctx, const WriteOptions &opt) {
    const uint32_t which = opt.flash.which;
    Json &doc = ctx.out.doc();
    doc["changed"] = false;
    doc["blocks_programmed"] = 0;
    char ver[LIB_BIOS_VERSION_LEN] = {};
    ctx.trace.run([&] { return lib_bios_get_version_flash(which, ver); });
    doc["version"] = ver[0] != '\0' ? Json(std::string(ver)) : Json();
    ctx.out.line("the " + flash_label(which) + " already holds " + opt.image +
                 (ver[0] != '\0' ? std::string(" (BIOS ") + ver + ")" : std::string()) +
                 ": nothing is erased or programmed (--force programs it anyway)");
    if (const uint32_t rc = protect_again(ctx, which, doc["protection"]))
        return ctx.out.fail("write-protecting the " + flash_label(which) + " again", rc);
    return 0;
}

// Writes the image unless the flash holds it already: by default the
// library's run finds the blocks that differ and programs only those; with
// --all-blocks the tool checks first, up to the first block that differs,
// and the run programs every block; --force programs every block without
// the check. --backup first saves the contents; --fallback puts the golden
// flash's image in place of a write that failed and left the primary flash
// no valid image. Whatever the outcome, the write ends with the flash's
// protections set where it can.
int write_image(Context &ctx, const WriteOptions &opt, lib_bios_image_t *image) {
    const uint32_t which = opt.flash.which;
    Json &doc = ctx.out.doc();
    const std::string what = "programming the " + flash_label(which) + " with " + opt.image;
    RunMode mode;
    mode.kind = write_kind(opt);
    mode.allow_downgrade = opt.allow_downgrade;
    WritePlan plan;
    if (mode.kind == WriteKind::AllBlocks) {
        // The check compares the bytes the library loaded and will program.
        if (const int status =
                compare_flash(ctx, which, lib_bios_image_bytes(image), false, plan))
            return status;
        if (plan.differ.empty())
            return report_in_place(ctx, opt);
    }
    if (!opt.backup.empty())
        if (const int status = save_backup(ctx, which, opt.backup))
            return status;
    // A changed-blocks run finds its blocks itself: the progress counts them
    // as it goes. Where its reports do not reach the tool, the run of every
    // block after the check is estimated from the check's reads; the others
    // have no reads of the tool's to estimate from.
    if (mode.kind == WriteKind::Changed) {
        mode.blocks = 0;
    } else if (mode.kind == WriteKind::AllBlocks && !ProgressListener::live()) {
        if (const int status = identify_flash(ctx, which, plan))
            return status;
        if (const std::optional<Estimate> estimate =
                estimate_write(plan, WriteKind::Forced, kSectors, !ctx.settings.spin))
            mode.estimate_s = estimate->typical_s;
    }
    if (const std::optional<int> stopped = stopped_before(ctx, what))
        return *stopped;
    const RunResult run = program_image(ctx, which, image, opt.image, mode, doc);
    const uint32_t rc = run.rc;
    if (rc == LIB_BIOS_OK && run.programmed == 0)
        return report_in_place(ctx, opt);
    doc["changed"] = true;
    if (rc == LIB_BIOS_OK)
        return 0;
    const int status = ctx.out.fail(
        rc == LIB_BIOS_E_DOWNGRADE
            ? what + ": " +
                  downgrade_words(check_downgrade(ctx, which, image, downgrade_options(opt)),
                                  which)
            : what,
        rc);
    if (opt.fallback)
        fall_back(ctx);
    // The library leaves the protections lifted where the write stopped; a
    // card another program held was not touched.
    if (rc != LIB_BIOS_E_BUSY)
        protect_again(ctx, which, doc["protection"]);
    return status;
}

int run_write(Context &ctx, const WriteOptions &opt) {
    const uint32_t which = opt.flash.which;
    if (opt.fallback && which != LIB_BIOS_FLASH_PRIMARY)
        return ctx.out.usage("--fallback is for the primary flash: it programs the primary "
                             "flash from the golden flash when its write fails");
    if (const std::optional<int> status = refuse_image_path(ctx.out, opt.image, false))
        return *status;
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    doc["image"] = opt.image;
    if (opt.dry_run)
        doc["dry_run"] = true;
    // The library reads the image once, validates it and checks its
    // signature, before the card is touched; the write programs those bytes.
    // A signal that comes meanwhile is held for a write, which then stops
    // before it changes the card.
    const std::string what = "programming the " + flash_label(which) + " with " + opt.image;
    LoadedImage image;
    std::optional<InterruptGuard> guard;
    if (!opt.dry_run)
        guard.emplace();
    const std::optional<int> refused =
        load_image(ctx, opt.image, signature_for(ctx, opt.image, opt.signature),
                   (opt.dry_run ? "dry run: " : "") + what,
                   opt.dry_run ? "validating " + opt.image : what, image);
    guard.reset();
    // The signature is looked at only once the image is found valid.
    if (opt.dry_run)
        doc["valid"] = image != nullptr || doc.contains("signature");
    if (refused)
        return *refused;
    if (opt.dry_run)
        return dry_run(ctx, opt, image.get());
    if (InterruptGuard::held() == 0 && asks_for(which))
        if (const std::optional<int> asked =
                confirm(ctx, "program the " + flash_label(which) + " with " + opt.image +
                                 ", the image the card falls back on"))
            return *asked;
    return with_card_time(ctx, [&] { return write_image(ctx, opt, image.get()); });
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
    if (asks_for(which))
        if (const std::optional<int> refused =
                confirm(ctx, "program the " + flash_label(which) + " with the contents of the " +
                                 flash_label(from) + ", in place of the image the card falls "
                                                     "back on"))
            return *refused;
    return with_card_time(ctx, [&] {
        const std::optional<CopyFailure> failed =
            program_from(ctx, which, from, "the contents of the " + flash_label(from), doc,
                         OnSignal::stop);
        if (!failed)
            return 0;
        if (failed->programming && failed->code != LIB_BIOS_E_BUSY)
            protect_again(ctx, which, doc["protection"]);
        return ctx.out.fail(failed->step + (failed->programming
                                                ? std::string()
                                                : " (the " + flash_label(which) +
                                                      " is left as it is)"),
                            failed->code);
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
    auto *dry_run = write_cmd->add_flag("--dry-run", write->dry_run,
                        "change nothing: validate the image, read the flash, and tell which "
                        "of its 128 blocks differ, how many the write would program and how "
                        "much card time it would take; under a signing policy, whether the "
                        "signature and the downgrade rule would let it pass")
        ->excludes(backup);
    auto *force = write_cmd->add_flag("--force", write->force,
                                      "program every block, even when the flash already holds "
                                      "the image");
    auto *all_blocks = write_cmd->add_flag(
        "--all-blocks", write->all_blocks,
        "program every 64 KiB block, not only those whose bytes differ from the image (the "
        "flash is still left alone when it holds the image)");
    write_cmd->add_flag("--changed-only", write->changed_only,
                        "what write does anyway (only the blocks that differ are programmed); "
                        "kept for the scripts that give it")
        ->excludes(force)
        ->excludes(all_blocks);
    write_cmd->add_flag("--fallback", write->fallback,
                        "primary only: when the write fails and leaves the primary flash no "
                        "valid image, program it from the golden flash if that is a valid "
                        "image (the command still fails)")
        ->excludes(dry_run);
    write_cmd->add_option("--signature", write->signature,
                          "the image's detached CMS signature (DER or PEM); without it, "
                          "IMAGE.p7s beside the image when it exists and the card has a signing "
                          "policy. Checked against the trust anchors before the card is touched")
        ->type_name("FILE");
    write_cmd->add_flag("--allow-downgrade", write->allow_downgrade,
                        "write a signed image older than the one the flash holds, which the "
                        "signing policy refuses otherwise");
    write_cmd->footer("Only the 64 KiB blocks that differ from the image are erased and "
                      "programmed; the whole flash is then read back and validated. A flash "
                      "that already holds the image is only read: nothing is erased. "
                      "Writing the golden flash asks first (--yes answers). On a terminal a "
                      "progress bar shows the run; elsewhere one line per tenth of it. "
                      "Signals are held off until the flash is done; the command then exits "
                      "with 128 + the signal.");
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
