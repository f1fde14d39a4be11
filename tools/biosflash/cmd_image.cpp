// image make: build a BIOS image (valid, or broken on purpose) with the image
// builder; image show: what an image file holds and whether the library
// accepts it.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "args.h"
#include "bios_image.h"
#include "commands.h"
#include "files.h"
#include "lib_bios.h"
#include "signature.h"

namespace biosflash {

namespace {

using bios_image::Defect;
using bios_image::Place;

// One map serves both --magic-at and --checksum-at, so a word means the same side in both: "first"
// stands for 0x460000 for the block and 0x460080 for the checksum. The two options are
// independent, so an image can have its block at one place and its checksum at the other.
const std::map<std::string, Place> kPlaces = {{"first", Place::first},
                                              {"fallback", Place::fallback}};
// Used in both directions: --defect turns a word into its value, and run_make searches by value
// for the word to print. Each value therefore needs exactly one word; a second word for the same
// value would appear in the summary as well.
const std::map<std::string, Defect> kDefects = {{"none", Defect::none},
                                                {"no-magic", Defect::no_magic},
                                                {"prefix-only", Defect::prefix_only},
                                                {"bad-checksum", Defect::bad_checksum}};

// The parser writes straight into these fields, and a field that no option sets keeps the default
// given here. The validators look only at what the user typed, so a changed default must already
// have a form they would accept.
struct MakeOptions {
    std::string out;
    std::string version = "05.02";
    std::string date = "08/14/2015";
    // Optional, to tell "not given" from --fill 0, which asks for a payload of zero bytes.
    std::optional<Number> fill;
    Number seed{1};
    std::string payload;
    Place magic_at = Place::first;
    Place checksum_at = Place::first;
    Defect defect = Defect::none;
    Number size{bios_image::kImageSize};
    bool force = false;
};

// The bound is tested before the character, so a text that is too short gives false instead of a
// read past its end. Signs and blanks are refused too, which std::stoi alone would let through.
bool digits(const std::string &text, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Call it only on a range that digits() has accepted, as std::stoi throws when it finds no number.
// Leading zeros are harmless because the base is 10: "08" gives 8.
int number_at(const std::string &text, size_t at, size_t count) {
    return std::stoi(text.substr(at, count));
}

// A BIOS version as the magic block holds it: NN.NN.
CLI::Validator bios_version_word() {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error
    // message to show.
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // The length test has to come first, as it makes text[2] a valid index. "05.02"
            // passes; "5.02" has four characters and fails at once.
            if (text.size() == 5 && digits(text, 0, 2) && text[2] == '.' && digits(text, 3, 2))
                return {};
            return "\"" + text + "\" is not a BIOS version: give two digits, a dot and two "
                   "digits, e.g. 05.02";
        },
        "");
}

// A date as the magic block holds it: MM/DD/YYYY, a day the month has.
CLI::Validator date_word() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            const std::string wrong = "\"" + text + "\" is not a date: ";
            const std::string allowed = "give MM/DD/YYYY, e.g. 08/14/2015";
            // This settles the shape before any number is read: the length makes the fixed
            // positions valid, and the digit tests meet the precondition of number_at().
            if (text.size() != 10 || !digits(text, 0, 2) || text[2] != '/' ||
                !digits(text, 3, 2) || text[5] != '/' || !digits(text, 6, 4))
                return wrong + allowed;
            const int month = number_at(text, 0, 2);
            const int day = number_at(text, 3, 2);
            const int year = number_at(text, 6, 4);
            // The Gregorian rule: 2016 is a leap year by the first half, 1900 is not because 100
            // divides it, and 2000 is one again through the 400 test.
            const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            // Must stay ahead of the table lookup below, where month 00 would index -1 and month
            // 13 would run past the end.
            if (month < 1 || month > 12)
                return wrong + "there is no month " + text.substr(0, 2) + "; " + allowed;
            // For 02/29/2015 this gives 28, so the day is refused; for 02/29/2016 it gives 29 and
            // the day passes.
            const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
            if (day < 1 || day > days)
                return wrong + "month " + text.substr(0, 2) + " of " + text.substr(6) + " has " +
                       std::to_string(days) + " days; " + allowed;
            return {};
        },
        "");
}

// The three sources exclude one another on the command line, so the order of these tests settles
// nothing there. With none given, the seed's default of 1 selects the pattern, which makes
// repeated runs use the same payload. Loading a file can throw, so the call belongs inside
// run_make's try block.
bios_image::Bytes payload_of(const MakeOptions &opt) {
    if (!opt.payload.empty())
        return bios_image::load_file(opt.payload);
    // The option's check limits the value to 0 to 255, so the cast to a byte loses nothing.
    if (opt.fill)
        return bios_image::fill_payload(static_cast<uint8_t>(opt.fill->value));
    return bios_image::pattern_payload(opt.seed.value);
}

// The magic block as text: up to its first NUL byte, other bytes that are
// not printable shown as '.'.
std::string block_text(const bios_image::Bytes &image, uint32_t at) {
    // There is no bounds check on the image here: the caller must pass an offset with a whole
    // block behind it. A block without a NUL still ends after kMagicBlockLen bytes.
    std::string text;
    for (uint32_t i = at; i < at + bios_image::kMagicBlockLen && image[i] != 0; ++i)
        text += image[i] >= 0x20 && image[i] < 0x7f ? static_cast<char>(image[i]) : '.';
    return text;
}

int run_make(Context &ctx, const MakeOptions &opt) {
    bios_image::Recipe recipe;
    recipe.version = opt.version;
    recipe.date = opt.date;
    recipe.magic_at = opt.magic_at;
    recipe.checksum_at = opt.checksum_at;
    recipe.defect = opt.defect;
    recipe.size = opt.size.value;
    bios_image::Bytes image;
    try {
        image = bios_image::build(payload_of(opt), recipe);
    } catch (const std::exception &e) {
        return ctx.out.fail(std::string("image make: ") + e.what());
    }
    if (const FileError e = write_file(opt.out, image, opt.force))
        return e.err == EEXIST ? ctx.out.fail(opt.out + " exists; give --force to replace it")
                               : fail_file(ctx.out, "image make: cannot write " + opt.out, e);
    const bios_image::Description d = bios_image::describe(image);
    Json &doc = ctx.out.doc();
    doc["image"] = opt.out;
    doc["size"] = d.size;
    // What the file holds, as show finds it: an image made without a magic
    // block (or too short to hold one) has no version and no magic block.
    const bool magic = d.magic_block_at && d.magic_ok;
    doc["version"] = magic ? Json(d.version) : Json();
    doc["magic_block_at"] = magic ? Json(*d.magic_block_at) : Json();
    doc["checksum_at"] = d.size_ok ? Json(bios_image::checksum_offset(opt.checksum_at)) : Json();
    doc["valid"] = d.valid();
    std::string summary = "wrote " + opt.out + ": " + std::to_string(d.size) + " bytes, " +
                          (magic ? "BIOS " + d.version + ", magic block at " +
                                       hex(*d.magic_block_at, 6)
                                 : std::string("no magic block, so no BIOS version"));
    if (d.size_ok)
        summary += ", checksum at " + hex(bios_image::checksum_offset(opt.checksum_at), 6);
    for (const auto &[name, value] : kDefects)
        if (value == opt.defect && value != Defect::none)
            summary += "; broken on purpose: " + name;
    if (!d.size_ok)
        summary += "; broken on purpose: wrong size";
    ctx.out.line(summary);
    return 0;
}

// Shows a file of the wrong size without reading it (it may be of any
// size): its size and what the library says of it.
int show_wrong_size(Context &ctx, const std::string &path, off_t size) {
    Json &doc = ctx.out.doc();
    doc["image"] = path;
    doc["size"] = size;
    doc["size_ok"] = false;
    ctx.out.line(path + ": " + std::to_string(size) + " bytes (an image has " +
                 std::to_string(bios_image::kImageSize) + "; it is not read)");
    const uint32_t rc = ctx.trace.run([&] { return lib_bios_verify_file(path.c_str()); });
    doc["valid"] = rc == LIB_BIOS_OK;
    doc["validation"] = code_object(rc);
    ctx.out.line("  the library refuses it: " + hex(rc) + " (" + describe_code(rc) + ")");
    return 0;
}

int run_show(Context &ctx, const std::string &path) {
    if (const std::optional<int> status = refuse_image_path(ctx.out, path, false))
        return *status;
    struct stat st {};
    if (const int err = readable_status(path, st))
        return ctx.out.fail_errno("cannot read the image file " + path, err);
    if (st.st_size != static_cast<off_t>(bios_image::kImageSize))
        return show_wrong_size(ctx, path, st.st_size);
    bios_image::Bytes image;
    try {
        image = bios_image::load_file(path);
    } catch (const std::exception &e) {
        return ctx.out.fail(std::string("image show: ") + e.what() + ": " + std::strerror(errno));
    }
    const bios_image::Description d = bios_image::describe(image);
    Json &doc = ctx.out.doc();
    doc["image"] = path;
    doc["size"] = d.size;
    doc["size_ok"] = d.size_ok;
    ctx.out.line(path + ": " + std::to_string(d.size) + " bytes" +
                 (d.size_ok ? "" : " (an image has " + std::to_string(bios_image::kImageSize) + ")"));
    if (d.magic_block_at) {
        const std::string text = block_text(image, *d.magic_block_at);
        doc["magic_block_at"] = *d.magic_block_at;
        doc["magic_block"] = text;
        doc["magic_ok"] = d.magic_ok;
        ctx.out.line("  magic block at " + hex(*d.magic_block_at, 6) + ": \"" + text + "\"" +
                     (d.magic_ok ? "" : " (no magic string)"));
        if (d.magic_ok) {
            doc["version"] = d.version;
            ctx.out.line("  version        " + d.version);
        }
    }
    doc["checksum_at"] = d.checksum_at ? Json(*d.checksum_at) : Json();
    if (d.size_ok)
        ctx.out.line(d.checksum_at ? "  checksum at " + hex(*d.checksum_at, 6) +
                                         " matches the image's MD5 digest"
                                   : std::string("  checksum       matches at neither place"));

    const uint32_t rc = ctx.trace.run([&] { return lib_bios_verify_file(path.c_str()); });
    doc["valid"] = rc == LIB_BIOS_OK;
    if (rc != LIB_BIOS_OK) {
        doc["validation"] = code_object(rc);
    }
    ctx.out.line(rc == LIB_BIOS_OK ? std::string("  the library accepts it as a BIOS image")
                                   : "  the library refuses it: " + hex(rc) + " (" +
                                         describe_code(rc) + ")");
    return 0;
}

struct VerifyOptions {
    std::string image;
    std::string signature;
};

// Whether the image would pass the signature check of a write, who signed
// it, with what digest, and until when the signer's certificate is valid.
int run_verify_signature(Context &ctx, const VerifyOptions &opt) {
    const std::string signature = opt.signature.empty() ? opt.image + ".p7s" : opt.signature;
    Json &doc = ctx.out.doc();
    doc["image"] = opt.image;
    if (const std::optional<int> status =
            refuse_if_not_plain(ctx.out, opt.image, "cannot read the image file " + opt.image))
        return *status;
    if (const std::optional<int> status = refuse_signature_path(ctx.out, signature))
        return *status;
    lib_bios_signature_info_t info{};
    const uint32_t rc = ctx.trace.run(
        [&] { return lib_bios_check_signature(opt.image.c_str(), signature.c_str(), &info); });
    auto text = [](const char *s) { return s[0] != '\0' ? Json(std::string(s)) : Json(); };
    doc["signature"] = {{"path", signature},        {"valid", rc == LIB_BIOS_OK},
                        {"signer", text(info.signer)}, {"digest", text(info.digest)},
                        {"not_after", text(info.not_after)}};
    if (rc != LIB_BIOS_OK) {
        doc["signature"]["reason"] = info.reason;
        return ctx.out.fail("checking the signature " + signature + " of " + opt.image + ": " +
                                info.reason +
                                (info.signer[0] != '\0'
                                     ? std::string(" (signer ") + info.signer + ")"
                                     : std::string()),
                            rc);
    }
    ctx.out.line(opt.image + ": the signature " + signature + " passes");
    ctx.out.line(std::string("  signer         ") + info.signer);
    ctx.out.line(std::string("  digest         ") + info.digest);
    ctx.out.line(std::string("  valid until    ") + info.not_after);
    return 0;
}

} // namespace

void add_image_commands(CLI::App &app, Action &action) {
    CLI::App *image = app.add_subcommand("image", "Make a BIOS image file, or show what one holds");
    image->require_subcommand(1);

    auto make = std::make_shared<MakeOptions>();
    CLI::App *make_cmd = image->add_subcommand(
        "make", "Write an 8 MiB BIOS image: a payload with the magic block and MD5 checksum "
                "where the library looks for them, or one broken on purpose");
    make_cmd->add_option("out", make->out, "image file to write; an existing file is replaced "
                                           "only with --force")
        ->required();
    make_cmd->add_option("--bios-version", make->version, "version in the magic block, NN.NN")
        ->capture_default_str()
        ->check(bios_version_word());
    make_cmd->add_option("--date", make->date, "date in the magic block, MM/DD/YYYY")
        ->capture_default_str()
        ->check(date_word());
    auto *fill = make_cmd->add_option("--fill", make->fill, "payload: every byte this value (0 to 255)")
                     ->type_name("BYTE")
                     ->check(number_word(0, 255, "a fill value is a byte, 0 to 255"));
    auto *seed = make_cmd->add_option("--seed", make->seed,
                                      "payload: a fixed pseudo-random sequence of this seed "
                                      "(the default payload, seed 1)")
                     ->type_name("N")
                     ->check(number_word(0, UINT32_MAX, ""));
    auto *payload = make_cmd->add_option("--payload", make->payload,
                                         "payload: the bytes of this file, padded with 0xFF")
                        ->check(CLI::ExistingFile);
    fill->excludes(seed)->excludes(payload);
    seed->excludes(payload);
    make_cmd->add_option("--magic-at", make->magic_at, "place of the magic block: first "
                                                       "(0x460000) or fallback (0x450000)")
        ->type_name("PLACE")
        ->transform(choice_word(kPlaces, "a place", "the places"));
    make_cmd->add_option("--checksum-at", make->checksum_at,
                         "place of the checksum: first (0x460080) or fallback (0x450080)")
        ->type_name("PLACE")
        ->transform(choice_word(kPlaces, "a place", "the places"));
    make_cmd->add_option("--defect", make->defect,
                         "break the image on purpose: no-magic, prefix-only, bad-checksum")
        ->type_name("DEFECT")
        ->transform(choice_word(kDefects, "a defect", "the defects"));
    make_cmd->add_option("--size", make->size, "length of the file; any other than 8388608 "
                                               "makes a wrong-size image")
        ->type_name("N")
        ->check(number_word(0, UINT32_MAX, ""));
    make_cmd->add_flag("--force", make->force, "replace the file when it exists");
    make_cmd->callback(
        [&action, make] { action = [make](Context &ctx) { return run_make(ctx, *make); }; });

    auto path = std::make_shared<std::string>();
    CLI::App *show = image->add_subcommand(
        "show", "Show what an image file holds (size, magic block, version, checksum) and "
                "whether the library accepts it");
    show->add_option("image", *path, "image file")->required();
    show->callback(
        [&action, path] { action = [path](Context &ctx) { return run_show(ctx, *path); }; });

    auto verify = std::make_shared<VerifyOptions>();
    CLI::App *verify_cmd = image->add_subcommand(
        "verify-signature", "Tell whether an image's signature would pass a write's check "
                            "against the trust anchors: who signed it, with what digest, and "
                            "until when the signer's certificate is valid");
    verify_cmd->add_option("image", verify->image, "image file")->required();
    verify_cmd->add_option("signature", verify->signature,
                           "its detached CMS signature (default IMAGE.p7s)")
        ->type_name("SIG");
    verify_cmd->callback([&action, verify] {
        action = [verify](Context &ctx) { return run_verify_signature(ctx, *verify); };
    });
}

} // namespace biosflash
