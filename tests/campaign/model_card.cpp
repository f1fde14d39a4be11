/*
 * Runs a sequence of steps against a simulated flash card and hands each result to the judge.
 * Setup builds the image files and asks a fresh card for its flash identification. For each step a
 * child process makes one library call and sends its outcome back as bytes, then the card is
 * looked at again and judge_step compares the card before, the card after and the outcome. The
 * card as found then becomes the starting point of the next step. The card must be chosen with
 * use_card before it is looked at or a step runs, since the children inherit that choice.
 */
#include "model_card.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "bios_sim.h"
#include "lib_bios.h"
#include "model_judge.h"
#include "process.h"
#include "runs.h"

namespace campaign::model {

namespace {

constexpr uint32_t kProgressOpcode = 0x12BB;
// Bound of one step's process; a whole programming run is the longest.
constexpr int kStepBoundS = kRunBoundS;

// Gives an empty string for a file that cannot be opened, so a caller that must tell a missing
// file from an empty one has to check for it first.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the whole file `path` into `bytes`, which keeps its size.
void read_into(const std::string &path, bios_image::Bytes &bytes) {
    // A file shorter than `bytes` throws; of a longer one only the first bytes.size() bytes are
    // read.
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char *>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot read " + path);
}

// Looks at the card in `dir`: the flash contents in the files the simulated
// card keeps them in, the registers from a process of its own. This process
// never opens the card: a process that opens it finds the work the last one
// left the chips doing over, as a real card has finished it by then, and
// each step's process is to open it so.
void look(const std::string &dir, CardView &v) {
    struct Registers {
        uint8_t status[2];
        uint32_t fpga;
    };
    // The child is given no directory: it reads the registers of the card this process chose, so
    // `dir` must name that same card or registers and flash contents would not belong together.
    ChildRun run = run_child(
        [] {
            return as_bytes(
                Registers{{bios_sim_chip_status(0), bios_sim_chip_status(1)}, bios_sim_fpga_reg()});
        },
        kStepBoundS);
    const std::optional<Registers> r = from_bytes<Registers>(run.bytes);
    if (!r)
        throw std::runtime_error("cannot look at the card in " + dir);
    v.status[0] = r->status[0];
    v.status[1] = r->status[1];
    v.fpga = r->fpga;
    const char *const files[2] = {"/primary.bin", "/golden.bin"};
    for (unsigned c = 0; c < 2; ++c) {
        // Allocates on the first look only. Later looks find the size already right and refill the
        // same memory, which the address ranges held by KeptFromChildren depend on.
        v.flash[c].resize(kFlashSize);
        read_into(dir + files[c], v.flash[c]);
    }
    const std::string cache = dir + "/bios_ver";
    v.cache = std::filesystem::exists(cache);
    v.cache_text = v.cache ? read_text(cache) : "";
}

// Makes the one library call the step names and returns its result code, 0 for success. Versions,
// identifications, status words and block counts go into `o`; data read from a flash goes to the
// files in `paths`, where the judge picks it up.
uint32_t call(const Step &s, const Setup &setup, const StepPaths &paths, Outcome &o) {
    const char *image = setup.files[s.file % kImageFileCount].c_str();
    const uint32_t which = selector(s);
    // Loses nothing for the operations that use it, as selector() has already cut their value to
    // its low byte: 0x101 becomes 1 there, and the judge sees the same 1.
    const auto byte = static_cast<uint8_t>(which);
    lib_bios_progress_t progress{0, 100, 0};
    const lib_bios_ipc_addr_t requester{0, 0xB10F};
    switch (s.op) {
    case Op::WriteFlash: return lib_bios_write_flash(which, s.a, image);
    case Op::WriteFlashPr:
        return lib_bios_write_flash_pr(which, image, 7, requester, 1, 0, &progress);
    case Op::WriteFlashChanged:
        return lib_bios_write_flash_changed_pr(which, image, 7, requester, 1, 0, &progress,
                                               &o.programmed);
    case Op::ProgramBiosFlash:
        return program_bios_flash(7, requester, 1, image, 0, &progress, byte);
    case Op::ReadFlash: return lib_bios_read_flash(which, s.a, paths.read_out.c_str());
    case Op::ReadFlashOffset: {
        // At least one byte is allocated so that a zero-length read still passes a real pointer.
        // The call gets the true length, and the buffer is cut back to it before it is saved.
        bios_image::Bytes buf(std::max<uint32_t>(s.b, 1));
        const uint32_t rc = lib_bios_read_flash_offset(which, s.a, buf.data(), s.b);
        buf.resize(s.b);
        if (rc == 0)
            bios_image::save_file(buf, paths.buffer_out);
        return rc;
    }
    case Op::CompareRegion:
        return lib_bios_compare_region(which, s.a, s.b, paths.compare_file.c_str());
    case Op::VerifyFile: return lib_bios_verify_file(image);
    case Op::VerifyFlash: return lib_bios_verify_flash(which);
    case Op::Checksum: return lib_bios_checksum(which);
    case Op::DaemonChecksum: return bios_verify_checksum(byte);
    case Op::VersionFlash: return lib_bios_get_version_flash(which, o.version);
    case Op::DaemonVersion: return get_bios_flash_version(o.version, byte);
    case Op::VersionImage: return lib_bios_get_version_img(image, o.version);
    case Op::FlashId: return lib_bios_get_flash_id(which, o.id);
    case Op::Erase: return lib_bios_erase_flash(which);
    case Op::EraseSector: return lib_bios_erase_flash_sector(which, s.a);
    case Op::WriteValue: return lib_bios_write_flash_value(which, s.a, s.b);
    case Op::Protect: return lib_bios_protect_flash(which);
    case Op::Unprotect: return lib_bios_unprotect_flash(which);
    case Op::CheckProtection: return lib_bios_check_protection(which, &o.status_word);
    case Op::DaemonCheckImage: return static_cast<uint32_t>(bios_check_flash_image(byte));
    case Op::DaemonCheckProtection:
        return static_cast<uint32_t>(bios_check_protection(byte, &o.status_word));
    case Op::WriteDigsig: return lib_bios_write_digsig(which);
    case Op::SignatureImage: return lib_bios_digital_signature_img(which, s.a);
    }
    return 0;
}

// How many progress reports the process may live through; it sits on the child's stack while the
// listener points to it.
struct KillAfterReports {
    uint32_t reports;
    uint32_t seen = 0;
};

// Kills its own process from inside the library's call, with no chance to clean up. With `reports`
// at 3, the third progress message is the last; other opcodes do not count, and 0 kills on none,
// as `seen` is already 1 at the first comparison.
void count_report(const bios_sim_ipcx_msg_t *msg, void *ctx) {
    auto *kill = static_cast<KillAfterReports *>(ctx);
    if (msg->opcode == kProgressOpcode && ++kill->seen == kill->reports)
        raise(SIGKILL);
}

// Runs the step in a process of its own, with its fault and cut set there
// and the library's trace kept off the campaign's output.
ChildRun run_step(const Step &s, const Setup &setup, const StepPaths &paths) {
    return run_child(
        [&] {
            // The copy dup2 makes does not inherit close-on-exec, so standard output stays on
            // /dev/null even across an exec.
            Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            ::dup2(null.get(), STDOUT_FILENO);
            null.reset();
            // Must come before the rules are set, as it would wipe them too.
            bios_sim_faults_clear();
            const std::string rule = fault_rule(s);
            if (!rule.empty() && bios_sim_fault_set(rule.c_str()) != 0)
                throw std::invalid_argument("fault rule does not parse: " + rule);
            // Added beside the step's own fault rule, so both can be in force in one call. A
            // cut_at of 12 gives the rule "power cut at 12".
            if (s.cut == Cut::Power &&
                bios_sim_fault_set(("power cut at " + std::to_string(s.cut_at)).c_str()) != 0)
                throw std::invalid_argument("power cut does not parse");
            KillAfterReports kill{s.cut_at};
            if (s.cut == Cut::Kill)
                bios_sim_ipcx_listen(count_report, &kill);
            Outcome o;
            // The two counts enclose the library call alone. The listener is set before the first
            // and taken away after the second, so it cannot show up as a leak.
            o.before = resources();
            o.result = call(s, setup, paths, o);
            std::fflush(stdout);
            o.after = resources();
            bios_sim_ipcx_listen(nullptr, nullptr);
            bios_sim_faults_clear();
            // A process that was cut never gets here, so its caller finds no Outcome in the bytes
            // and the judge goes by how the process ended.
            return as_bytes(o);
        },
        kStepBoundS);
}

// The compare file of a step, made from the flash range as the model has it.
void make_compare_file(const Step &s, const CardView &card, const std::string &path) {
    // Removed first, so that the missing variant does not find the file of an earlier step.
    std::filesystem::remove(path);
    const auto variant = static_cast<CompareFile>(s.file % kCompareFileCount);
    // A selector that names no flash still gets a file, cut from the primary flash, which keeps
    // the index within the two flashes.
    const uint32_t which = selector(s) <= 1 ? selector(s) : 0;
    if (variant == CompareFile::Missing)
        return;
    const uint32_t first = std::min(s.a, kFlashSize - 1);
    // Both ends are inclusive and at least one byte is always taken: 0x10 to 0x1F gives 16 bytes,
    // while 0x20 to 0x10 gives just the byte at 0x20. The upper bound never falls below `first`,
    // as std::clamp requires.
    const uint32_t last = std::clamp(s.b, first, std::min(kFlashSize - 1, first + 0x20000));
    bios_image::Bytes bytes(card.flash[which].begin() + first,
                            card.flash[which].begin() + last + 1);
    if (variant == CompareFile::OneByteChanged)
        bytes[bytes.size() / 2] ^= 0x40;
    if (variant == CompareFile::OneByteShort)
        bytes.pop_back();
    bios_image::save_file(bytes, path);
}

// Keeps the pages of a large buffer out of the processes this one starts,
// none of which reads it: a fork then copies no page table of it, and this
// process copies none of its pages when it writes them after the fork.
class KeptFromChildren {
public:
    // Marks only pages that lie wholly inside the buffer, as a marked page is absent in a child
    // and its neighbours' data would go with it. With 4096-byte pages, a buffer from 0x1010 to
    // 0x4010 gives 0x2000 to 0x4000. A buffer that covers no whole page, or a refused madvise,
    // leaves len_ at 0 and costs only speed.
    explicit KeptFromChildren(const bios_image::Bytes &bytes) {
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto first = reinterpret_cast<uintptr_t>(bytes.data());
        const uintptr_t start = (first + page - 1) / page * page;
        const uintptr_t end = (first + bytes.size()) / page * page;
        if (end > start &&
            ::madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTFORK) == 0) {
            start_ = reinterpret_cast<void *>(start);
            len_ = end - start;
        }
    }
    // The buffers of the setup outlive a sequence, and the child that prepares the next card reads
    // the images again, so the pages must be inherited once more.
    ~KeptFromChildren() {
        if (len_ != 0)
            ::madvise(start_, len_, MADV_DOFORK);
    }
    KeptFromChildren(const KeptFromChildren &) = delete;
    KeptFromChildren &operator=(const KeptFromChildren &) = delete;

private:
    void *start_ = nullptr;
    size_t len_ = 0;
};

} // namespace

Setup make_setup(const std::string &work_dir) {
    Setup setup;
    setup.images = make_images(work_dir);
    bios_image::Recipe b;
    b.version = "06.01";
    b.date = "12/25/2026";
    bios_image::Recipe fallback;
    fallback.version = "05.09";
    fallback.magic_at = fallback.checksum_at = bios_image::Place::fallback;
    bios_image::Recipe bad_checksum;
    bad_checksum.defect = bios_image::Defect::bad_checksum;
    bios_image::Recipe no_magic;
    no_magic.defect = bios_image::Defect::no_magic;
    bios_image::Recipe short_image;
    short_image.size = kFlashSize - 1;
    const bios_image::Bytes payload = bios_image::pattern_payload(21);
    setup.file_bytes[0] = setup.images.fresh;
    setup.file_bytes[1] = bios_image::build(bios_image::pattern_payload(22), b);
    setup.file_bytes[2] = bios_image::build(payload, fallback);
    setup.file_bytes[3] = bios_image::build(payload, bad_checksum);
    setup.file_bytes[4] = bios_image::build(payload, no_magic);
    setup.file_bytes[5] = bios_image::build(payload, short_image);
    // Every index gets a path, but an index without bytes gets no file, which is how the missing
    // image comes about.
    for (size_t i = 0; i < kImageFileCount; ++i) {
        setup.files[i] = work_dir + "/model-" + std::to_string(i) + ".img";
        if (!setup.file_bytes[i].empty())
            bios_image::save_file(setup.file_bytes[i], setup.files[i]);
    }
    const std::string dir = work_dir + "/model-reference";
    std::filesystem::create_directories(dir);
    ChildRun id = run_child(
        [&] {
            prepare_card(dir, setup.images);
            Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            ::dup2(null.get(), STDOUT_FILENO);
            uint32_t flash_id[2][3] = {};
            for (uint32_t which : {0u, 1u})
                if (lib_bios_get_flash_id(which, flash_id[which]) != 0)
                    throw std::runtime_error("no identification");
            return std::string(reinterpret_cast<const char *>(flash_id), sizeof flash_id);
        },
        kStepBoundS);
    std::filesystem::remove_all(dir);
    // The child sends two flashes of three 32-bit words, 24 bytes in all; any other length means
    // it failed before it had both.
    if (id.bytes.size() != sizeof setup.flash_id)
        throw std::runtime_error(
            "a fresh card gave no flash identification; no step can be judged");
    std::memcpy(setup.flash_id, id.bytes.data(), sizeof setup.flash_id);
    return setup;
}

void run_sequence(const Setup &setup, const std::string &dir, const std::vector<Step> &steps,
                  const std::function<void(size_t, const Finding &)> &found) {
    const std::string card = dir + "/card";
    std::filesystem::create_directories(card);
    run_child(
        [&] {
            // Reads the setup's images in the child, so it has to run before their pages are kept
            // from children below.
            prepare_card(card, setup.images);
            return std::string();
        },
        kStepBoundS);
    use_card(card);
    const StepPaths paths{dir + "/read.bin", dir + "/buffer.bin", dir + "/compare.bin"};
    CardView model, after;
    look(card, model);
    // Gives `after` buffers of full size now, so that their addresses are settled before the pages
    // are marked.
    after = model;
    // Declared after both views, so it is destroyed first and unmarks memory that still exists.
    // From here on, a child that touches one of these buffers would crash; steps use the image
    // files' paths instead.
    std::vector<std::unique_ptr<KeptFromChildren>> kept;
    for (const CardView *view : {&model, &after})
        for (const bios_image::Bytes &flash : view->flash)
            kept.push_back(std::make_unique<KeptFromChildren>(flash));
    for (const bios_image::Bytes &bytes : setup.file_bytes)
        kept.push_back(std::make_unique<KeptFromChildren>(bytes));
    for (const bios_image::Bytes *bytes :
         {&setup.images.old_primary, &setup.images.golden, &setup.images.fresh})
        kept.push_back(std::make_unique<KeptFromChildren>(*bytes));
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        if (s.op == Op::CompareRegion)
            make_compare_file(s, model, paths.compare_file);
        ChildRun run = run_step(s, setup, paths);
        std::ofstream(card + "/faults", std::ios::trunc); // a cut process leaves its rules behind
        // Comes after the fault rules are emptied, so that they do not act on the process that
        // reads the registers.
        look(card, after);
        judge_step(s, setup, model, after, run.ended, from_bytes<Outcome>(run.bytes), paths, card,
                   [&](const Finding &f) { found(i, f); });
        // The judge has read both files by now; left in place, they could pass for the output of a
        // later step that wrote none.
        std::filesystem::remove(paths.read_out);
        std::filesystem::remove(paths.buffer_out);
        // The card as found becomes the model even after a finding, so one broken step is not
        // reported again at each later one. The swap only trades buffers, and the marked addresses
        // stay valid.
        std::swap(model, after);
    }
}

} // namespace campaign::model
