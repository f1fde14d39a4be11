// Subcommands that read a flash or an image without changing anything:
// read (into a file, or shown as hex), verify (an image file or a flash) and
// compare (a flash range with a file).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "args.h"
#include "commands.h"
#include "files.h"
#include "lib_bios.h"
#include "trace_values.h"

namespace biosflash {

namespace {

// Builds three CLI subcommands that look at flash contents or an image and report the outcome
// twice, as fields of the JSON document and as text lines. The registration function at the end
// binds parsed words to shared option structs and stores a closure in the caller's action, so the
// work starts only when that action is called with a Context. Each runner refuses bad arguments
// first, then makes its library calls through ctx.trace.run and turns the result into an exit
// status. Flash ranges are passed around as an offset plus a length, or as inclusive first and
// last addresses for the library's comparison.
CLI::Validator kOffsetCheck() {
    return number_word(0, LIB_BIOS_FLASH_SIZE - 1, "an offset is 0x000000 to 0x7fffff");
}

// Compares only the upper 16 bits of the code with those of LIB_BIOS_E_STAT, so the lower half may
// be anything. run_compare needs this to tell a failed comparison from one that found a
// difference.
bool library_code(uint32_t rc) { return (rc >> 16) == (LIB_BIOS_E_STAT >> 16); }

// Lines of a hex dump: address, 16 bytes in two groups, and the printable ones.
std::string hex_dump(uint32_t address, const Bytes &bytes) {
    std::string out;
    for (size_t row = 0; row < bytes.size(); row += 16) {
        // Holds eight hex digits, a space and the terminator; the same buffer is reused below for
        // each byte's three characters.
        char text[16];
        std::snprintf(text, sizeof text, "%08zx ", address + row);
        std::string line = text;
        std::string chars;
        // Runs over 16 columns even in a short last row, so the text column stays aligned. With 20
        // bytes, the second row has 4 values and 12 blanks of three characters each.
        for (size_t i = row; i < row + 16; ++i) {
            if (i - row == 8)
                line += ' ';
            if (i < bytes.size()) {
                std::snprintf(text, sizeof text, " %02x", bytes[i]);
                line += text;
                // Only 0x20 to 0x7e are shown as they are; control bytes, 0x7f and anything higher
                // become a dot, so raw data cannot disturb the terminal.
                chars += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
            } else {
                line += "   ";
            }
        }
        out += line + "  |" + chars + "|\n";
    }
    return out;
}

// Gives two lower-case digits per byte with no separator, so 0x0a 0xff becomes "0aff". This is the
// form run_read puts in the document.
std::string hex_string(const Bytes &bytes) {
    std::string out;
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02x", b);
        out += text;
    }
    return out;
}

struct ReadOptions {
    Flash flash;
    std::string file;
    Number offset;
    // Absent is different from a given number: with a file it means up to the end of the flash,
    // and without a file the command is refused.
    std::optional<Number> length;
    bool force = false;
};

// Reports why the FILE of a read cannot be written; 0 when nothing keeps it.
int refuse_output(Context &ctx, const ReadOptions &opt, const FileError &e) {
    // Tested ahead of the general case because only this error can be cured by --force, and the
    // message says so. run_read comes here twice, before the flash is read and after the file is
    // written.
    if (e.err == EEXIST)
        return ctx.out.fail(opt.file + " exists; give --force to replace it");
    if (e)
        return fail_file(ctx.out, "cannot write " + opt.file, e);
    return 0;
}

int run_read(Context &ctx, const ReadOptions &opt) {
    const uint32_t which = opt.flash.which;
    const uint32_t offset = opt.offset.value;
    if (!opt.length && opt.file.empty())
        return ctx.out.usage("read needs a FILE to read the flash into, or --length to show a "
                             "range as hex");
    // Without --length, from the offset to the end of the flash.
    const uint32_t length = opt.length ? opt.length->value : LIB_BIOS_FLASH_SIZE - offset;
    // The sum is made in 64 bits so it cannot wrap. Offset 0x7ffff0 with length 32 gives 0x800010,
    // past 0x800000, and the message offers at most 16 bytes.
    if (uint64_t{offset} + length > LIB_BIOS_FLASH_SIZE)
        return ctx.out.usage(std::to_string(length) + " bytes from " + hex(offset, 6) +
                             " run past the end of the 8 MiB flash at 0x7fffff: at most " +
                             std::to_string(LIB_BIOS_FLASH_SIZE - offset) + " bytes");
    // Asked before the flash is read, so a path that cannot be written costs no read. The mode has
    // to match the force flag given to write_file later.
    if (!opt.file.empty())
        if (const int status = refuse_output(
                ctx, opt,
                write_problem(opt.file, opt.force ? WriteMode::replace : WriteMode::create)))
            return status;
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    doc["offset"] = offset;
    doc["length"] = length;

    Bytes bytes(length);
    const uint32_t rc = ctx.trace.run(
        [&] { return lib_bios_read_flash_offset(which, offset, bytes.data(), length); });
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("reading " + std::to_string(length) + " bytes of the " +
                                flash_label(which) + " at " + hex(offset, 6),
                            rc);
    // The document gets the data in either output mode; the hex dump is written only when the
    // output is not JSON.
    if (opt.file.empty()) {
        doc["data"] = hex_string(bytes);
        if (!ctx.out.json())
            ctx.console.write(hex_dump(offset, bytes));
        return 0;
    }
    // Writing can still fail after the earlier check passed, so its error goes through the same
    // report. "file" enters the document only after this succeeds.
    if (const int status = refuse_output(ctx, opt, write_file(opt.file, bytes, opt.force)))
        return status;
    doc["file"] = opt.file;
    ctx.out.line("read " + std::to_string(length) + " bytes of the " + flash_label(which) +
                 " from " + hex(offset, 6) + " into " + opt.file);
    return 0;
}

// Handles both kinds of target with one flow: target.flash chooses the flash or the file variant
// of each library call, and the path is used only when it is unset.
int run_verify(Context &ctx, const Target &target) {
    if (!target.flash)
        if (const std::optional<int> status = refuse_image_path(ctx.out, target.path, true))
            return *status;
    const std::string name = target.flash ? "the " + flash_label(*target.flash) : target.path;
    Json &doc = ctx.out.doc();
    doc[target.flash ? "flash" : "image"] = target.flash ? flash_name(*target.flash) : target.path;
    const uint32_t rc = ctx.trace.run([&] {
        return target.flash ? lib_bios_verify_flash(*target.flash)
                            : lib_bios_verify_file(target.path.c_str());
    });
    // Set before the failure return, so a document for an invalid image still says false.
    doc["valid"] = rc == LIB_BIOS_OK;
    if (rc != LIB_BIOS_OK)
        return ctx.out.fail("validating " + name, rc);
    // The checksum the image carries, from the check's summary.
    const std::optional<std::string> stored = logged_image_checksum(ctx.trace.last());
    if (stored)
        doc["checksum"] = *stored;
    char ver[LIB_BIOS_VERSION_LEN] = {};
    // The checksum has to be taken from ctx.trace.last() before this call, since the summary
    // wanted is that of the verify run. A failed version lookup does not fail the command; the
    // image has already been found valid.
    const uint32_t ver_rc = ctx.trace.run([&] {
        return target.flash ? lib_bios_get_version_flash(*target.flash, ver)
                            : lib_bios_get_version_img(target.path.c_str(), ver);
    });
    if (ver_rc == LIB_BIOS_OK && ver[0] != '\0')
        doc["version"] = std::string(ver);
    ctx.out.line(name + ": valid BIOS image" + (ver[0] != '\0' ? std::string(", ") + ver : "") +
                 (stored ? ", checksum " + *stored : ""));
    return 0;
}

struct CompareOptions {
    Flash flash;
    std::string file;
    Number offset;
};

// Where the flash range and the file differ: the first place and the count.
struct Difference {
    // An index into the compared range, not a flash address; run_compare adds the range's start
    // before showing it.
    uint32_t first = 0;
    uint8_t flash_byte = 0;
    uint8_t file_byte = 0;
    uint64_t count = 0;
};

// Compares only the length both buffers share, so a longer tail in one is not counted. Empty when
// that shared part is equal.
std::optional<Difference> find_difference(const Bytes &flash, const Bytes &file) {
    std::optional<Difference> diff;
    for (size_t i = 0; i < flash.size() && i < file.size(); ++i) {
        if (flash[i] == file[i])
            continue;
        // Only the first mismatch fills in the place and the bytes; its count starts at 0 because
        // the increment below counts it too. Flash 1 2 3 against file 1 9 8 gives first 1, bytes 2
        // and 9, count 2.
        if (!diff)
            diff = Difference{static_cast<uint32_t>(i), flash[i], file[i], 0};
        ++diff->count;
    }
    return diff;
}

// The library's comparison decides the outcome. Only when it reports a difference are both sides
// read again, to say where and how much.
int run_compare(Context &ctx, const CompareOptions &opt) {
    const uint32_t which = opt.flash.which;
    const uint32_t first = opt.offset.value;
    struct stat st {};
    if (const std::optional<int> status =
            refuse_unreadable(ctx.out, opt.file, "cannot compare with " + opt.file, st))
        return *status;
    // An empty file has no last byte: the size minus one used for the inclusive end below would be
    // negative.
    if (st.st_size == 0)
        return ctx.out.fail("cannot compare with " + opt.file + ": it is empty");
    // Checked at 64 bits before the size is narrowed, so a huge file cannot slip through as a
    // small one.
    if (static_cast<uint64_t>(first) + static_cast<uint64_t>(st.st_size) > LIB_BIOS_FLASH_SIZE)
        // The offset and the file do not go together: a wrong command
        // line, as a read past the end is.
        return ctx.out.usage("cannot compare with " + opt.file + ": its " +
                             std::to_string(st.st_size) + " bytes from " + hex(first, 6) +
                             " run past the end of the 8 MiB flash (at most " +
                             count_of(LIB_BIOS_FLASH_SIZE - first, "byte fits", "bytes fit") +
                             ")");
    // The end is inclusive: 64 bytes from 0x460000 end at 0x46003f. The narrowing loses nothing,
    // as the size is by now known to fit the flash.
    const uint32_t last = first + static_cast<uint32_t>(st.st_size - 1);
    Json &doc = ctx.out.doc();
    doc["flash"] = flash_name(which);
    doc["file"] = opt.file;
    doc["first"] = first;
    doc["last"] = last;
    const std::string range = flash_label(which) + " from " + hex(first, 6) + " to " +
                              hex(last, 6);

    const uint32_t rc = ctx.trace.run(
        [&] { return lib_bios_compare_region(which, first, last, opt.file.c_str()); });
    if (rc == LIB_BIOS_OK) {
        doc["same"] = true;
        ctx.out.line("the " + range + " holds the same bytes as " + opt.file);
        return 0;
    }
    // The library's failures are its result codes; any other value is the
    // byte comparison's, and the range differs from the file.
    if (library_code(rc))
        return ctx.out.fail("comparing the " + range + " with " + opt.file, rc);
    doc["same"] = false;

    Bytes file;
    // Plus one because both ends belong to the range, which makes the buffer as long as the file
    // was when its size was taken.
    Bytes flash(last - first + 1);
    const uint32_t read_rc = ctx.trace.run([&] {
        return lib_bios_read_flash_offset(which, first, flash.data(),
                                          static_cast<uint32_t>(flash.size()));
    });
    // The details are a best effort. If either read fails, or the two reads show no difference,
    // the place is left out and the command still ends as differing.
    const std::optional<Difference> diff = read_file(opt.file, file) == 0 &&
                                                   read_rc == LIB_BIOS_OK
                                               ? find_difference(flash, file)
                                               : std::nullopt;
    std::string where;
    if (diff) {
        doc["first_difference"] = first + diff->first;
        doc["differing_bytes"] = diff->count;
        char text[96];
        std::snprintf(text, sizeof text, ", the first at 0x%06x (flash 0x%02x, file 0x%02x)",
                      first + diff->first, diff->flash_byte, diff->file_byte);
        where = ": " + count_of(diff->count, "byte differs", "bytes differ") + text;
    }
    return ctx.out.fail("the " + range + " differs from " + opt.file + where, Failure::differs);
}

} // namespace

// The option structs are shared pointers because CLI11 fills them during parsing, after this
// function has returned. The callbacks hold `action` by reference, so it must outlive the parse,
// while the stored closure keeps its own share of the options.
void add_flash_read_commands(CLI::App &app, Action &action) {
    auto read = std::make_shared<ReadOptions>();
    CLI::App *read_cmd = app.add_subcommand(
        "read", "Read a flash into a file (from --offset to the end of the flash, or "
                "--length bytes), or show a range of --length bytes as hex; an existing file is "
                "replaced only with --force");
    add_flash_argument(*read_cmd, read->flash);
    read_cmd->add_option("file", read->file, "file to write (without it, --length bytes are "
                                             "shown as hex)")
        ->type_name("FILE");
    read_cmd->add_option("--offset", read->offset,
                         "flash address of the first byte, 0 to 0x7fffff (default 0)")
        ->type_name("ADDR")
        ->check(kOffsetCheck());
    // The lower bound keeps a zero length from reaching run_read. Offset and length are checked
    // separately here; whether they fit together is decided there.
    read_cmd->add_option("--length", read->length, "number of bytes to read, 1 or more")
        ->type_name("N")
        ->check(number_word(1, LIB_BIOS_FLASH_SIZE, "a length is 1 to 8388608 bytes"));
    read_cmd->add_flag("--force", read->force, "replace FILE when it exists");
    read_cmd->footer("Numbers are decimal or hex with 0x, e.g. --offset 0x460000 --length 64.");
    read_cmd->callback(
        [&action, read] { action = [read](Context &ctx) { return run_read(ctx, *read); }; });

    auto target = std::make_shared<Target>();
    CLI::App *verify = app.add_subcommand(
        "verify", "Check that an image file, or the contents of a flash, is a valid BIOS image "
                  "(size, magic string, MD5 checksum)");
    // One word fills the whole Target, either a flash or a path, which is what run_verify branches
    // on.
    verify->add_option("target", *target, "primary, golden, or the path of an image file")
        ->required()
        ->type_name("FLASH|IMAGE");
    verify->callback(
        [&action, target] { action = [target](Context &ctx) { return run_verify(ctx, *target); }; });

    auto compare = std::make_shared<CompareOptions>();
    CLI::App *compare_cmd = app.add_subcommand(
        "compare", "Compare a range of a flash, from --offset on and as long as the file, with a "
                   "file");
    add_flash_argument(*compare_cmd, compare->flash);
    compare_cmd->add_option("file", compare->file, "file to compare with")->required();
    // Shares the offset check with read, which keeps the start inside the flash, so the room left
    // that run_compare works out is at least one byte.
    compare_cmd->add_option("--offset", compare->offset,
                            "flash address the file's first byte is compared with (default 0)")
        ->type_name("ADDR")
        ->check(kOffsetCheck());
    compare_cmd->callback([&action, compare] {
        action = [compare](Context &ctx) { return run_compare(ctx, *compare); };
    });
}

} // namespace biosflash
