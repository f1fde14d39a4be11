#include "model_judge.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "bios_image.h"

namespace campaign::model {

namespace {

constexpr uint8_t kProtected = 0x3c; // block protection at level 7
constexpr uint8_t kUnprotected = 0x00;
constexpr uint32_t kSelectMask = 0xC00;
constexpr uint32_t kPrimaryChosen = 0x800;
constexpr uint32_t kWriteProtect[2] = {0x2000, 0x4000};
constexpr uint32_t kNotMine = ~(kSelectMask | kWriteProtect[0] | kWriteProtect[1]);

// Names the library gives the files it makes for one call, each followed by
// a process id (and by a try count, for the version cache's new text).
const char *const kScratchPrefixes[] = {"bios_chksum.", "bioscmp.", "bioswrval.", "bios_ver."};
const char *const kKeptCopyPrefix = "bioswrval.";

bool daemon_op(Op op) {
    return op == Op::ProgramBiosFlash || op == Op::DaemonChecksum || op == Op::DaemonVersion ||
           op == Op::DaemonCheckImage || op == Op::DaemonCheckProtection;
}

// What an operation may change.
enum class Effect { None, ReadOnly, Program, Erase, EraseSector, WriteValue, Protect, Unprotect };

Effect effect_of(Op op) {
    switch (op) {
    case Op::WriteFlash:
    case Op::WriteFlashPr:
    case Op::WriteFlashChanged:
    case Op::ProgramBiosFlash: return Effect::Program;
    case Op::Erase: return Effect::Erase;
    case Op::EraseSector: return Effect::EraseSector;
    case Op::WriteValue: return Effect::WriteValue;
    case Op::Protect: return Effect::Protect;
    case Op::Unprotect: return Effect::Unprotect;
    case Op::VerifyFile:
    case Op::VersionImage:
    case Op::WriteDigsig:
    case Op::SignatureImage: return Effect::None;
    default: return Effect::ReadOnly;
    }
}

// A failed erase cycle is tried again: a fault of one erase cycle fails
// no operation.
bool retried_fault(const Step &s) {
    const std::string rule = s.fault == 0 ? "" : kFaultRules[s.fault - 1];
    return s.mode == FaultMode::At &&
           (rule == "erase timeout" || rule == "erase error" || rule == "erase access");
}

bool changes_contents(Effect e) {
    return e == Effect::Program || e == Effect::Erase || e == Effect::EraseSector ||
           e == Effect::WriteValue;
}

bool valid_image(ImageFile f) {
    return f == ImageFile::A || f == ImageFile::B || f == ImageFile::Fallback;
}

bool range_inside(uint64_t first, uint64_t len) { return first + len <= kFlashSize; }

// Whether a valid call without a fault must succeed (true) or must fail
// (false); empty where either is right.
std::optional<bool> expected_success(const Step &s, const CardView &card) {
    const uint32_t which = selector(s);
    const bool flash_ok = which <= 1;
    const auto image = static_cast<ImageFile>(s.file % kImageFileCount);
    switch (s.op) {
    case Op::VerifyFile: return valid_image(image);
    case Op::VersionImage: return valid_image(image) || image == ImageFile::BadChecksum;
    case Op::WriteDigsig: return false;
    case Op::SignatureImage: return false;
    case Op::VersionFlash:
        // A selector that names no flash is answered with no version.
        if (!flash_ok)
            return std::nullopt;
        return true;
    default: break;
    }
    if (!flash_ok)
        return false;
    switch (s.op) {
    case Op::WriteFlash: return valid_image(image) && s.a == 0;
    case Op::WriteFlashPr:
    case Op::WriteFlashChanged:
    case Op::ProgramBiosFlash: return valid_image(image);
    case Op::ReadFlash: return s.a == 0;
    case Op::ReadFlashOffset:
        return static_cast<int32_t>(s.a) >= 0 && s.a < kFlashSize && range_inside(s.a, s.b);
    case Op::CompareRegion:
        return s.a <= s.b && s.b < kFlashSize &&
               static_cast<CompareFile>(s.file) == CompareFile::Exact;
    case Op::VerifyFlash:
    case Op::DaemonCheckImage: return bios_image::describe(card.flash[which]).valid();
    case Op::Checksum:
    case Op::DaemonChecksum: return bios_image::describe(card.flash[which]).checksum_at.has_value();
    case Op::EraseSector: return s.a >= 1 && s.a <= kFlashSize / kBlock;
    case Op::WriteValue: return s.a % 4 == 0 && s.a < kFlashSize;
    default: return true;
    }
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", v);
    return buf;
}

std::string flash_name(uint32_t which) { return which == 0 ? "primary" : "golden"; }

// The version a flash's contents give: empty without the magic string. Only
// the bytes up to the end of the first magic block are described, so no
// checksum is computed.
std::string version_of(const bios_image::Bytes &bytes) {
    const uint32_t end =
        bios_image::magic_offset(bios_image::Place::first) + bios_image::kMagicBlockLen;
    const bios_image::Description d =
        bios_image::describe(bios_image::Bytes(bytes.begin(), bytes.begin() + end));
    return d.magic_ok ? d.version : "";
}

std::string expected_cache(const CardView &card) {
    return "PRIMARY:" + version_of(card.flash[0]) + "::GOLDEN:" + version_of(card.flash[1]);
}

bool blank(const bios_image::Bytes &bytes, uint32_t from, uint32_t len) {
    return std::all_of(bytes.begin() + from, bytes.begin() + from + len,
                       [](uint8_t b) { return b == 0xFF; });
}

bool same(const bios_image::Bytes &a, const bios_image::Bytes &b, uint32_t from, uint32_t len) {
    return std::equal(a.begin() + from, a.begin() + from + len, b.begin() + from);
}

// The first block of `after` that differs from `before` outside
// [from, from + len), or -1.
int64_t changed_outside(const bios_image::Bytes &before, const bios_image::Bytes &after,
                        uint32_t from, uint32_t len) {
    for (uint32_t block = 0; block < kFlashSize; block += kBlock)
        if ((block + kBlock <= from || block >= from + len) && !same(before, after, block, kBlock))
            return block;
    return -1;
}

void store_word(bios_image::Bytes &bytes, uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The flash `which` after the operation did all it was asked.
bios_image::Bytes done(const Step &s, const Setup &setup, const bios_image::Bytes &before) {
    bios_image::Bytes after = before;
    switch (effect_of(s.op)) {
    case Effect::Program: return setup.file_bytes[s.file % kImageFileCount];
    case Effect::Erase: std::fill(after.begin(), after.end(), 0xFF); break;
    case Effect::EraseSector:
        if (s.a >= 1 && s.a <= kFlashSize / kBlock)
            std::fill_n(after.begin() + (s.a - 1) * kBlock, kBlock, 0xFF);
        break;
    case Effect::WriteValue:
        if (s.a <= kFlashSize - 4)
            store_word(after, s.a, s.b);
        break;
    default: break;
    }
    return after;
}

// The part of the flash an operation that changes contents works on.
struct Region {
    uint32_t from = 0;
    uint32_t len = kFlashSize;
};
// A sector or an offset outside the flash names no part of it.
Region region_of(const Step &s) {
    if (s.op == Op::EraseSector)
        return s.a >= 1 && s.a <= kFlashSize / kBlock ? Region{(s.a - 1) * kBlock, kBlock}
                                                      : Region{0, 0};
    if (s.op == Op::WriteValue)
        return s.a < kFlashSize ? Region{s.a / kBlock * kBlock, kBlock} : Region{0, 0};
    return {};
}

class Judge {
public:
    Judge(const Step &step, const Setup &setup, const CardView &before, const CardView &after,
          const std::function<void(const Finding &)> &found)
        : s_(step), setup_(setup), before_(before), after_(after), found_(found),
          which_(selector(step)) {}

    void note(Category c, const std::string &label, const std::string &detail = "") {
        found_({c, std::string(op_name(s_.op)) + ": " + label, detail});
    }

    // A flash the step was not asked to change: its contents, its block
    // protection (which any context open may set) and its FPGA write
    // protect stay as they were.
    void untouched(uint32_t flash, const char *why, bool status_exact) {
        const std::string name = flash_name(flash);
        if (after_.flash[flash] != before_.flash[flash])
            note(Category::GoldenChange, std::string("changed the ") + why + " flash",
                 name + " block " +
                     hex(static_cast<uint32_t>(
                         changed_outside(before_.flash[flash], after_.flash[flash], 0, 0))));
        const uint8_t was = before_.status[flash], now = after_.status[flash];
        if (now != was && (status_exact || now != kProtected))
            note(Category::GoldenChange,
                 std::string("changed the block protection of the ") + why + " flash",
                 name + " status " + hex(was) + " -> " + hex(now));
        if ((before_.fpga ^ after_.fpga) & kWriteProtect[flash])
            note(Category::GoldenChange,
                 std::string("changed the FPGA write protect of the ") + why + " flash",
                 name + " FPGA " + hex(before_.fpga) + " -> " + hex(after_.fpga));
    }

    // The card after a step whose process was cut: the part of its flash
    // it works on may be torn and its protections lifted; nothing else.
    void cut() {
        if (which_ > 1) {
            note(Category::Unrecovered, "was cut although it names no flash");
            return;
        }
        untouched(1 - which_, "other", false);
        const Region r = region_of(s_);
        const int64_t outside =
            changed_outside(before_.flash[which_], after_.flash[which_], r.from, r.len);
        if (outside >= 0)
            note(Category::GoldenChange, "was cut and changed blocks it was not asked to",
                 "block " + hex(static_cast<uint32_t>(outside)));
    }

    // The card after a step whose process returned.
    void returned(const Outcome &o, const StepPaths &paths) {
        const Effect effect = effect_of(s_.op);
        const bool ok = o.result == 0;
        const std::optional<bool> expected = expected_success(s_, before_);
        const bool clean_call = (s_.fault == 0 || retried_fault(s_)) && s_.cut == Cut::None;
        if (ok && expected == false)
            note(Category::FalseSuccess, "returned 0 for a call that must fail",
                 "which " + std::to_string(which_));
        if (!ok && clean_call && expected == true)
            note(Category::Unrecovered,
                 s_.fault == 0 ? "a valid call without a fault failed"
                               : "a valid call failed on a fault of one erase cycle, which it "
                                 "tries again",
                 hex(o.result));

        if (effect == Effect::None || which_ > 1) {
            for (uint32_t f : {0u, 1u})
                untouched(f, "named no", effect == Effect::None);
        } else {
            untouched(1 - which_, "other", false);
            target(effect, ok);
            if (ok)
                outputs(o, paths);
        }
        if ((after_.fpga & kNotMine) != (before_.fpga & kNotMine))
            note(Category::GoldenChange, "changed FPGA bits it does not own",
                 hex(before_.fpga) + " -> " + hex(after_.fpga));
        // An operation that touches no flash leaves the choice a cut
        // process left; every other one chooses the primary flash again.
        const bool was_chosen = (before_.fpga & kSelectMask) == kPrimaryChosen;
        const bool touches = effect != Effect::None && which_ <= 1 && s_.op != Op::VersionFlash &&
                             s_.op != Op::DaemonVersion;
        if ((after_.fpga & kSelectMask) != kPrimaryChosen && (was_chosen || touches)) {
            if (ok)
                note(Category::FalseSuccess, "returned 0 with the primary flash not chosen",
                     "FPGA " + hex(after_.fpga));
            else if (!fpga_fault(s_) && was_chosen)
                note(Category::Unrecovered,
                     "failed without an FPGA fault and left the primary flash not chosen",
                     "FPGA " + hex(after_.fpga));
        }
        if (o.after.fds > o.before.fds || o.after.mappings > o.before.mappings)
            note(Category::Leak, "left descriptors or mappings",
                 std::to_string(o.after.fds - o.before.fds) + " descriptors, " +
                     std::to_string(o.after.mappings - o.before.mappings) + " mappings");
    }

    // The flash the step named, after it returned.
    void target(Effect effect, bool ok) {
        const bios_image::Bytes &was = before_.flash[which_];
        const bios_image::Bytes &now = after_.flash[which_];
        const uint8_t status = after_.status[which_];
        const bool wp = after_.fpga & kWriteProtect[which_];
        const bool wp_was = before_.fpga & kWriteProtect[which_];
        const std::string state =
            flash_name(which_) + " status " + hex(status) + ", FPGA " + hex(after_.fpga);
        if (!changes_contents(effect) && now != was)
            note(Category::GoldenChange, "changed a flash it does not write");
        if (ok) {
            if (changes_contents(effect) && now != done(s_, setup_, was))
                note(Category::FalseSuccess, "returned 0 without the change it was asked",
                     first_difference(now, done(s_, setup_, was)));
            const bool sets = changes_contents(effect) || effect == Effect::Protect;
            if (sets && (status != kProtected || !wp))
                note(Category::FalseSuccess, "returned 0 without both protections set", state);
            // An unprotect whose status-register write failed only logs it,
            // and the block protection stays as it was or as its open set it.
            const bool status_kept =
                s_.fault != 0 && (status == before_.status[which_] || status == kProtected);
            if (effect == Effect::Unprotect && (wp || (status != kUnprotected && !status_kept)))
                note(Category::FalseSuccess, "returned 0 without both protections lifted", state);
        } else if (changes_contents(effect)) {
            failed_change(now, was);
        }
        // A failed operation may leave the protections it lifted lifted, and
        // a failed protect those it set set; an operation that changes no
        // protection leaves them as they were, or the block protection set
        // by its context open. Every open first resets the status register
        // to 0: when the status writes after that reset fail, the open fails
        // and the chip keeps what the reset left, with no write left that
        // could set it again.
        const bool reset_kept = !ok && status_write_fault(s_) && status == kUnprotected;
        if (effect == Effect::ReadOnly || (!ok && effect == Effect::Protect)) {
            if (status != before_.status[which_] && status != kProtected && !reset_kept)
                note(Category::GoldenChange, "lifted a block protection it does not lift", state);
            if (wp != wp_was && (effect == Effect::ReadOnly || !wp))
                note(Category::GoldenChange, "changed an FPGA write protect it does not change",
                     state);
        } else if (!ok && effect == Effect::Unprotect && wp && !wp_was) {
            note(Category::GoldenChange, "failed and set an FPGA write protect it lifts", state);
        }
    }

    // What a failed change may leave: each block erased or as it was for an
    // erase; only its own block for a sector erase or a value write, and the
    // block that held the word either as it was, with the word written, or
    // kept in a copy.
    void failed_change(const bios_image::Bytes &now, const bios_image::Bytes &was) {
        const Region r = region_of(s_);
        const int64_t outside = changed_outside(was, now, r.from, r.len);
        if (outside >= 0)
            note(Category::GoldenChange, "failed and changed blocks it was not asked to",
                 "block " + hex(static_cast<uint32_t>(outside)));
        if (s_.op == Op::Erase || s_.op == Op::EraseSector) {
            for (uint32_t block = r.from; block < r.from + r.len; block += kBlock)
                if (!same(was, now, block, kBlock) && !blank(now, block, kBlock))
                    note(Category::GoldenChange, "failed and left a block half erased",
                         "block " + hex(block));
        }
    }

    std::string first_difference(const bios_image::Bytes &now, const bios_image::Bytes &want) {
        const auto at = std::mismatch(now.begin(), now.end(), want.begin());
        if (at.first == now.end())
            return "";
        const auto offset = static_cast<uint32_t>(at.first - now.begin());
        return flash_name(which_) + " " + hex(offset) + " holds " + hex(*at.first) + ", not " +
               hex(*at.second);
    }

    // What a successful call gave back.
    void outputs(const Outcome &o, const StepPaths &paths) {
        const bios_image::Bytes &flash = before_.flash[which_];
        const bios_image::Description d = bios_image::describe(flash);
        switch (s_.op) {
        case Op::ReadFlash:
            if (std::filesystem::exists(paths.read_out) &&
                bios_image::load_file(paths.read_out) == flash)
                break;
            note(Category::FalseSuccess, "returned 0 and the file does not hold the flash");
            break;
        case Op::ReadFlashOffset: {
            if (static_cast<int32_t>(s_.a) < 0 || !range_inside(s_.a, s_.b))
                break;
            const bios_image::Bytes want(flash.begin() + s_.a, flash.begin() + s_.a + s_.b);
            if (!std::filesystem::exists(paths.buffer_out) ||
                bios_image::load_file(paths.buffer_out) != want)
                note(Category::FalseSuccess, "returned 0 and the buffer does not hold the range");
            break;
        }
        case Op::CompareRegion: {
            if (s_.a > s_.b || s_.b >= kFlashSize)
                break;
            const bios_image::Bytes want(flash.begin() + s_.a, flash.begin() + s_.b + 1);
            if (!std::filesystem::exists(paths.compare_file) ||
                bios_image::load_file(paths.compare_file) != want)
                note(Category::FalseSuccess, "returned 0 for a file unlike the range");
            break;
        }
        case Op::WriteFlashChanged: {
            const bios_image::Bytes &image = setup_.file_bytes[s_.file % kImageFileCount];
            uint32_t differing = 0;
            for (uint32_t block = 0; block < kFlashSize && image.size() == kFlashSize;
                 block += kBlock)
                differing += same(flash, image, block, kBlock) ? 0 : 1;
            if (o.programmed != differing)
                note(Category::FalseSuccess, "returned a count of blocks it did not program",
                     std::to_string(o.programmed) + " for " + std::to_string(differing));
            break;
        }
        case Op::VerifyFlash:
        case Op::DaemonCheckImage:
            if (!d.valid())
                note(Category::FalseSuccess, "returned 0 for a flash that is no valid image");
            break;
        case Op::Checksum:
        case Op::DaemonChecksum:
            if (!d.checksum_at)
                note(Category::FalseSuccess, "returned 0 for a flash whose checksum is wrong");
            break;
        case Op::VersionFlash:
        case Op::DaemonVersion:
            if (version_of(flash) != o.version)
                note(Category::FalseSuccess, "returned a version the flash does not hold",
                     std::string(o.version) + " for " + version_of(flash));
            break;
        case Op::FlashId:
            if (!std::equal(o.id, o.id + 3, setup_.flash_id[which_]))
                note(Category::FalseSuccess, "returned an identification the flash does not have");
            break;
        case Op::CheckProtection:
        case Op::DaemonCheckProtection: {
            const uint32_t want = after_.fpga & kWriteProtect[which_] ? 1 : 0;
            if (o.status_word != want)
                note(Category::FalseSuccess, "returned a protection status the FPGA does not hold",
                     hex(o.status_word) + " for FPGA " + hex(after_.fpga));
            break;
        }
        default: break;
        }
    }

private:
    const Step &s_;
    const Setup &setup_;
    const CardView &before_;
    const CardView &after_;
    const std::function<void(const Finding &)> found_;
    const uint32_t which_;
};

// The files the library may make for one call and must remove, found in
// the card's directory; each is removed once counted. A value write whose
// block could not be written back keeps the block's copy, which then must
// hold what the block held: that copy is the rescue, not a leak. A fault
// of one cycle must not need it, as the write-back runs after that cycle.
void left_files(const std::string &dir, const Step &s, bool failed, const CardView &before,
                const std::function<void(const Finding &)> &found) {
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        bool scratch = false;
        for (const char *prefix : kScratchPrefixes)
            scratch = scratch || name.rfind(prefix, 0) == 0;
        if (!scratch)
            continue;
        const uint32_t which = selector(s);
        const uint32_t block = s.a / kBlock * kBlock;
        bool rescue = false;
        if (failed && s.op == Op::WriteValue && which <= 1 && s.a < kFlashSize &&
            name.rfind(kKeptCopyPrefix, 0) == 0) {
            const bios_image::Bytes kept = bios_image::load_file(entry.path().string());
            const bios_image::Bytes &was = before.flash[which];
            rescue =
                kept.size() == kBlock && std::equal(kept.begin(), kept.end(), was.begin() + block);
        }
        if (!rescue)
            found({Category::Leak, std::string(op_name(s.op)) + ": left a file", name});
        else if (s.mode == FaultMode::At && s.cut == Cut::None)
            found({Category::Unrecovered,
                   std::string(op_name(s.op)) + ": a fault of one cycle ended with the block's "
                                                "copy kept, as its write-back failed",
                   name});
        std::filesystem::remove(entry.path());
    }
}

} // namespace

uint32_t selector(const Step &s) { return daemon_op(s.op) ? s.which & 0xFF : s.which; }

void judge_step(const Step &s, const Setup &setup, const CardView &before, const CardView &after,
                const Ended &ended, const std::optional<Outcome> &outcome, const StepPaths &paths,
                const std::string &card_dir, const std::function<void(const Finding &)> &report) {
    Judge judge(s, setup, before, after, report);
    if (outcome)
        judge.returned(*outcome, paths);
    else if (!ended.exited && ended.status == SIGKILL && s.cut != Cut::None)
        judge.cut();
    else
        report({Category::Unrecovered,
                std::string(op_name(s.op)) + (ended.hung ? ": hung" : ": died"),
                ended.hung ? "" : "status " + std::to_string(ended.status)});
    if (after.cache && after.cache_text != expected_cache(after))
        report({Category::FalseSuccess,
                std::string(op_name(s.op)) + ": left versions that disagree with the flashes",
                after.cache_text + " for " + expected_cache(after)});
    left_files(card_dir, s, !outcome || outcome->result != 0, before, report);
}

} // namespace campaign::model
