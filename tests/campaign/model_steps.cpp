/*
 * Draws test steps from a seeded generator and turns each one into a line of text and back. One
 * generator state runs through a whole sequence: the operation is picked first, since the ranges
 * of the arguments, the kind of file and the possible cuts depend on it, and the fault and cut
 * follow. Operations, files and faults are held as indexes into the name tables here, which both
 * the writer and the reader use. The same fault text, with its mode and occurrence, also serves as
 * the rule given to the simulated card.
 */
#include "model_steps.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <random>
#include <sstream>

namespace campaign::model {

// A step stores a position in this list plus one, so reordering it changes what a seed draws,
// while saved text lines still find their rule by name.
const std::vector<std::string> kFaultRules = {
    "fpga_read fail",      "fpga_write fail",      "card_record fail",
    "sprom fail",          "ipcx_send fail",       "ipcx_send busy",
    "ipcx_recv fail",      "devmem open",          "devmem map",
    "read timeout",        "read error",           "read access",
    "program timeout",     "program error",        "program access",
    "program flip",        "erase timeout",        "erase error",
    "erase access",        "erase noop",           "read_status timeout",
    "read_status error",   "write_status timeout", "write_status error",
    "write_status access", "id timeout",           "id error",
    "id access",           "status stuck",
};

namespace {

// Indexed by the value of Op, so the order must follow the enum; the static_asserts below catch a
// wrong count but not two swapped names.
const char *const kOpNames[] = {
    "write",
    "write-pr",
    "write-changed",
    "program-bios-flash",
    "read",
    "read-offset",
    "compare",
    "verify-file",
    "verify-flash",
    "checksum",
    "daemon-checksum",
    "version",
    "daemon-version",
    "version-image",
    "id",
    "erase",
    "erase-sector",
    "write-value",
    "protect",
    "unprotect",
    "check-protection",
    "daemon-check-image",
    "daemon-check-protection",
    "write-digsig",
    "signature-image",
};
const char *const kImageFileNames[] = {
    "image-a", "image-b", "image-fallback", "bad-checksum", "no-magic", "short", "missing",
};
const char *const kCompareFileNames[] = {
    "exact",
    "one-byte-changed",
    "one-byte-short",
    "missing",
};

static_assert(std::size(kOpNames) == kOpCount);
static_assert(std::size(kImageFileNames) == kImageFileCount);
static_assert(std::size(kCompareFileNames) == kCompareFileCount);

// How often each operation is drawn. Those that go over a whole flash
// (programming, erasing, reading or validating all of it) take a good part
// of a second each and are drawn less often than the others.
constexpr unsigned kWeights[] = {
    2, 3, 3, 2, 2, 8, 6, 3, 2, 2, 1, 5, 3, 3, 4, 1, 8, 10, 6, 6, 5, 1, 3, 1, 1,
};

static_assert(std::size(kWeights) == kOpCount);

// The one source of randomness. The standard leaves the algorithm of uniform_int_distribution to
// the library, so a seed may give other steps with another standard library; the text form does
// not depend on it.
class Draw {
public:
    explicit Draw(uint64_t seed) : rng_(seed) {}
    // The bound is exclusive and n must be at least 1, as n - 1 would wrap for 0.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T, size_t N> T pick(const T (&values)[N]) { return values[below(N)]; }

private:
    std::mt19937_64 rng_;
};

bool programs_image(Op op) {
    return op == Op::WriteFlash || op == Op::WriteFlashPr || op == Op::WriteFlashChanged ||
           op == Op::ProgramBiosFlash;
}

// Only these operations can be given a cut in draw_cut; protect, unprotect and write-digsig never
// get one.
bool changes_flash(Op op) {
    return programs_image(op) || op == Op::Erase || op == Op::EraseSector || op == Op::WriteValue;
}

Op draw_op(Draw &d) {
    unsigned total = 0;
    for (unsigned w : kWeights)
        total += w;
    // Walks the weights, which sum to 91, taking each off n until n falls inside one. For n = 6:
    // less 2 is 4, less 3 is 1, and 1 is below 3, so write-changed is chosen.
    unsigned n = d.below(total);
    for (size_t i = 0; i < kOpCount; ++i) {
        if (n < kWeights[i])
            return static_cast<Op>(i);
        n -= kWeights[i];
    }
    // Not reached, since n starts below the total; it only gives every path a return value.
    return Op::FlashId;
}

uint32_t draw_which(Draw &d) {
    const uint32_t invalid[] = {2, 0xFFFFFFFFu};
    return d.chance(94) ? d.below(2) : d.pick(invalid);
}

// The sectors and blocks most steps use, so that erases, value writes and
// reads of a sequence meet in the same places; now and then any other.
uint32_t draw_block(Draw &d) {
    // A flash has 0x800000 / 0x10000 = 128 blocks, so 0x7F is the last one.
    const uint32_t blocks[] = {0, 1, 2, 0x45, 0x46, 0x7F};
    return d.chance(80) ? d.pick(blocks) : d.below(kFlashSize / kBlock);
}

uint32_t draw_offset_in_block(Draw &d) {
    // Every offset is a multiple of 4, up to 0xFFFC, the last word of a block; WriteValue relies
    // on this to make a misaligned address on purpose.
    const uint32_t offsets[] = {0, 4, 8, 0x80, 0xFFFC};
    return d.chance(70) ? d.pick(offsets) : d.below(kBlock / 4) * 4;
}

ImageFile draw_image(Draw &d) {
    // A and B stand twice, so each makes up two fifths of the valid draws and Fallback one fifth.
    const ImageFile valid[] = {ImageFile::A, ImageFile::B, ImageFile::A, ImageFile::B,
                               ImageFile::Fallback};
    const ImageFile broken[] = {ImageFile::BadChecksum, ImageFile::NoMagic, ImageFile::Short,
                                ImageFile::Missing};
    return d.chance(85) ? d.pick(valid) : d.pick(broken);
}

// Operations not listed keep the zero arguments of a new Step, which text() prints as 0x0 0x0
// image-a.
void draw_arguments(Draw &d, Step &s) {
    switch (s.op) {
    case Op::WriteFlash:
        s.a = d.chance(92) ? 0 : kBlock;
        s.file = static_cast<uint8_t>(draw_image(d));
        break;
    case Op::WriteFlashPr:
    case Op::WriteFlashChanged:
    case Op::ProgramBiosFlash:
    case Op::VerifyFile:
    case Op::VersionImage: s.file = static_cast<uint8_t>(draw_image(d)); break;
    case Op::ReadFlash: {
        const uint32_t starts[] = {kBlock, kFlashSize - 1};
        s.a = d.chance(90) ? 0 : d.pick(starts);
        break;
    }
    case Op::ReadFlashOffset: {
        const uint32_t lengths[] = {0, 1, 4, 64, 100, 0x1000};
        s.a = draw_block(d) * kBlock + draw_offset_in_block(d);
        s.b = d.chance(70) ? d.pick(lengths) : d.below(0x4000);
        // Offsets at or past the end, and one 0x10 bytes before it, whose 0x20 bytes run over the
        // end.
        const uint32_t bad_offsets[] = {kFlashSize, kFlashSize - 0x10, 0x80000000u};
        if (d.chance(8)) {
            s.a = d.pick(bad_offsets);
            s.b = 0x20;
        }
        break;
    }
    case Op::CompareRegion: {
        s.a = draw_block(d) * kBlock + draw_offset_in_block(d);
        const uint32_t len = d.chance(50) ? kBlock : 1 + d.below(0x2000);
        // The last address is inclusive: from 0x450080, a length of 0x10000 ends at 0x46007F, in
        // the next block. One case in twelve or so is then replaced by an end before the start or
        // just past the flash.
        s.b = s.a + len - 1;
        if (d.chance(8))
            s.b = d.chance(50) ? s.a - 1 : kFlashSize;
        s.file = static_cast<uint8_t>(d.below(kCompareFileCount));
        break;
    }
    case Op::EraseSector: {
        // Sectors are numbered from 1, hence draw_block + 1, giving 1 to 128; these three lie
        // outside that range.
        const uint32_t bad[] = {0, kFlashSize / kBlock + 1, 65537};
        s.a = d.chance(92) ? draw_block(d) + 1 : d.pick(bad);
        break;
    }
    case Op::WriteValue: {
        const uint32_t values[] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0x12345678};
        s.a = draw_block(d) * kBlock + draw_offset_in_block(d);
        // Setting bit 1 of a multiple of 4 leaves an address that is not word-aligned.
        if (d.chance(8))
            s.a = d.chance(50) ? s.a | 2 : kFlashSize;
        s.b = d.chance(60) ? d.pick(values) : static_cast<uint32_t>(d.below(0xFFFFFFFFu));
        break;
    }
    default: break;
    }
}

// A fault for about a third of the steps: mostly at or from one of the
// first few occurrences, where every operation meets it.
void draw_fault(Draw &d, Step &s) {
    if (!d.chance(35))
        return;
    // 0 is kept for no fault, so the draw starts at 1.
    s.fault = static_cast<uint8_t>(1 + d.below(static_cast<uint32_t>(kFaultRules.size())));
    const unsigned m = d.below(10);
    // Two in ten act every time, five in ten at one occurrence, three in ten from one onwards. The
    // n drawn next has no effect for Every, and the text leaves it out.
    s.mode = m < 2 ? FaultMode::Every : m < 7 ? FaultMode::At : FaultMode::From;
    s.n = d.chance(80) ? 1 + d.below(6) : 1 + d.below(300);
}

// Now and then a step that changes a flash is cut: by the power at one of
// its write cycles, or, while it sends progress reports, by SIGKILL after
// one of them.
void draw_cut(Draw &d, Step &s) {
    if (!changes_flash(s.op) || !d.chance(8))
        return;
    // The single plain write is left out here, so it can only be cut by power.
    if (s.op != Op::WriteFlash && programs_image(s.op) && d.chance(40)) {
        s.cut = Cut::Kill;
        s.cut_at = 1 + d.below(129);
        return;
    }
    // The bound follows the amount of work: a whole image, a full erase with as many cycles as
    // blocks, or a single sector or value. Cycles count from 1.
    const uint32_t cycles = programs_image(s.op) ? 131200 : s.op == Op::Erase ? 128 : 1030;
    s.cut = Cut::Power;
    s.cut_at = 1 + d.below(cycles);
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#" PRIx32, v);
    // The # flag adds no 0x prefix to a zero, so zero is written out by hand.
    return v == 0 ? "0x0" : buf;
}

// The same number means a different file for a compare; the remainder keeps it inside the chosen
// table.
const char *file_name(const Step &s) {
    if (s.op == Op::CompareRegion)
        return kCompareFileNames[s.file % kCompareFileCount];
    return kImageFileNames[s.file % kImageFileCount];
}

template <size_t N>
std::optional<uint8_t> index_of(const char *const (&names)[N], const std::string &name) {
    for (size_t i = 0; i < N; ++i)
        if (name == names[i])
            return static_cast<uint8_t>(i);
    return std::nullopt;
}

std::string trim(const std::string &s) {
    const size_t first = s.find_first_not_of(' ');
    const size_t last = s.find_last_not_of(' ');
    // A string with no character but spaces has no first position to cut from, so it becomes
    // empty.
    return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

bool parse_fault(const std::string &rule, Step &s) {
    if (rule == "-")
        return true;
    for (size_t i = 0; i < kFaultRules.size(); ++i) {
        const std::string &r = kFaultRules[i];
        // The name must end at the end of the rule or at a space: "read error at 3" matches "read
        // error", but "read errors" does not.
        if (rule.compare(0, r.size(), r) != 0 || (rule.size() > r.size() && rule[r.size()] != ' '))
            continue;
        s.fault = static_cast<uint8_t>(i + 1);
        std::istringstream rest(rule.substr(r.size()));
        std::string mode;
        // A bare name means every occurrence, which is the mode a new Step already has.
        if (!(rest >> mode))
            return true;
        s.mode = mode == "at" ? FaultMode::At : FaultMode::From;
        // Any other mode word was stored as From above, but is refused here, as is an occurrence
        // of 0.
        return (mode == "at" || mode == "from") && (rest >> s.n) && s.n >= 1;
    }
    return false;
}

bool parse_cut(const std::string &cut, Step &s) {
    if (cut == "-")
        return true;
    unsigned long n = 0;
    char tail = 0;
    // The extra %c catches trailing text: "power cut at 12" converts one item and is accepted,
    // "power cut at 12x" converts two and is refused.
    if (std::sscanf(cut.c_str(), "power cut at %lu%c", &n, &tail) == 1)
        s.cut = Cut::Power;
    else if (std::sscanf(cut.c_str(), "kill after report %lu%c", &n, &tail) == 1)
        s.cut = Cut::Kill;
    else
        return false;
    s.cut_at = static_cast<uint32_t>(n);
    return true;
}

} // namespace

const char *op_name(Op op) { return kOpNames[static_cast<size_t>(op)]; }

// Must stay readable by parse_fault, for example "erase noop at 1", or just "erase noop" when it
// acts every time.
std::string fault_rule(const Step &s) {
    if (s.fault == 0)
        return "";
    std::string rule = kFaultRules[s.fault - 1];
    if (s.mode == FaultMode::At)
        rule += " at " + std::to_string(s.n);
    else if (s.mode == FaultMode::From)
        rule += " from " + std::to_string(s.n);
    return rule;
}

bool fpga_fault(const Step &s) {
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    return s.fault != 0 && kFaultRules[s.fault - 1].rfind("fpga_", 0) == 0;
}

bool status_write_fault(const Step &s) {
    return s.fault != 0 && kFaultRules[s.fault - 1].rfind("write_status ", 0) == 0;
}

// All steps share one Draw, so a shorter sequence is the beginning of a longer one from the same
// seed, and adding or removing a single draw anywhere changes everything drawn after it.
std::vector<Step> generate(uint64_t seed, size_t count) {
    Draw d(seed);
    std::vector<Step> steps(count);
    for (Step &s : steps) {
        s.op = draw_op(d);
        s.which = draw_which(d);
        draw_arguments(d, s);
        draw_fault(d, s);
        draw_cut(d, s);
    }
    return steps;
}

// All five words of the call are written even when the operation ignores some, because parse()
// requires each of them.
std::string text(const Step &s) {
    std::string line = std::string(op_name(s.op)) + " " + std::to_string(s.which) + " " + hex(s.a) +
                       " " + hex(s.b) + " " + file_name(s) + " | ";
    const std::string rule = fault_rule(s);
    line += rule.empty() ? "-" : rule;
    line += " | ";
    if (s.cut == Cut::Power)
        line += "power cut at " + std::to_string(s.cut_at);
    else if (s.cut == Cut::Kill)
        line += "kill after report " + std::to_string(s.cut_at);
    else
        line += "-";
    return line;
}

std::optional<Step> parse(const std::string &line) {
    const size_t bar1 = line.find(" | ");
    // The separator is three characters long, so the search for the second, and the cuts below, go
    // on 3 past each one.
    const size_t bar2 = bar1 == std::string::npos ? bar1 : line.find(" | ", bar1 + 3);
    if (bar2 == std::string::npos)
        return std::nullopt;
    std::istringstream call(line.substr(0, bar1));
    std::string op, which, a, b, file;
    if (!(call >> op >> which >> a >> b >> file))
        return std::nullopt;
    Step s;
    const std::optional<uint8_t> op_index = index_of(kOpNames, op);
    if (!op_index)
        return std::nullopt;
    s.op = static_cast<Op>(*op_index);
    // Base 0 takes the number's own prefix, so the decimal flash number and the 0x arguments are
    // read the same way.
    s.which = static_cast<uint32_t>(std::stoul(which, nullptr, 0));
    s.a = static_cast<uint32_t>(std::stoul(a, nullptr, 0));
    s.b = static_cast<uint32_t>(std::stoul(b, nullptr, 0));
    // The operation has to be known first: "missing" is in both tables, as 3 for a compare and 6
    // for an image.
    const std::optional<uint8_t> file_index = s.op == Op::CompareRegion
                                                  ? index_of(kCompareFileNames, file)
                                                  : index_of(kImageFileNames, file);
    if (!file_index)
        return std::nullopt;
    s.file = *file_index;
    if (!parse_fault(trim(line.substr(bar1 + 3, bar2 - bar1 - 3)), s) ||
        !parse_cut(trim(line.substr(bar2 + 3)), s))
        return std::nullopt;
    return s;
}

} // namespace campaign::model
