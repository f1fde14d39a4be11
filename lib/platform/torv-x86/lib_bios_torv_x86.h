// Card platform layer, internal interface shared by its source files.
//
// Every exported operation of this layer checks its arguments, then goes
// to the card through lib_bios_pfm_with_flash: the flash selector parsed
// once into a Flash, the card taken (the card lock), and the operation's
// internal overload called, which takes the held CardLock as its first
// parameter and never calls an exported function, so nothing takes the card
// twice. A flash context is opened and closed through one FlashSession, the
// context itself: code that runs inside it takes the session (or the
// driver's SpiContext it gives) as its first parameter. The lifting and
// setting again of a flash's protections is one ProtectionWindow, each
// operation giving its order.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "lib_bios.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_flash.h"
#include "lib_bios_log.h"
#include "lib_bios_pfm_extensions.h"
#include "lib_bios_resources.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86_fpga.h"

extern "C" {
// The flash context record of the exported driver functions, written by the
// open FlashSession and zeroed when it closes.
extern lib_bios_state_t lib_bios_state;
}

// Bits of ver_valid_mask: which in-process version copies are valid.
extern uint32_t ver_valid_mask;
constexpr uint32_t VER_VALID_PRIMARY = 1u << 0;
constexpr uint32_t VER_VALID_GOLDEN = 1u << 1;

// The version cache file (a machine file of the hardware seam) is shared by
// every process on the card: written once a process has read both flashes'
// versions, removed after programming.
// Removes the version cache file; a missing file is fine.
void lib_bios_pfm_remove_version_cache();
// Called before a flash's contents change other than by programming an
// image: its remembered version no longer holds, in this process or in the
// cache file, and is read from the flash again when next asked for.
void lib_bios_pfm_forget_version(Flash flash);

constexpr uint32_t BIOS_FLASH_SIZE = 0x800000u;
constexpr uint32_t BIOS_BLOCK_SIZE = 0x10000u;
constexpr uint32_t BIOS_MAX_DATA = 64u;
constexpr uint32_t BIOS_POLL_LIMIT = 0xFFFFFFu;
constexpr uint8_t BIOS_PROTECT_LEVEL = 7;

bool lib_bios_card_supported(uint16_t card);

// The edge of every operation that touches the card: `which` and `card` are
// checked before the FPGA, a flash or the card lock is reached. 0 with
// `*flash` set when `which` names a flash and the card id is supported;
// else 0x40710005 after the lines the flash context's open logs for them
// (its "which flash" line, and "ERROR: Invalid flash type" for a bad
// selector). The caller then logs what its step logs when the open fails.
uint32_t lib_bios_pfm_select(uint32_t which, uint16_t card, Flash *flash);

// Logs "ERROR: lib bios init failed.", the line of a step whose flash
// context could not be opened, as a line of `op`, and gives back `result`.
uint32_t lib_bios_pfm_init_failed(uint32_t result, LogSite op = BIOS_CALLER_SITE);

// The way of an exported platform operation `who` to the card, after its
// argument checks: the flash chosen from `which`, the card taken, then
// `op(hold, flash)` run with the card held, `hold` its CardLock. A refused
// selector gives `refused(code)`, which logs the refused step's lines.
template <typename Op, typename Refused>
uint32_t lib_bios_pfm_with_flash(uint32_t which, uint16_t card, Op &&op, Refused &&refused,
                                 const char *who = BIOS_CALLER) {
    Flash flash{};
    const uint32_t selected = lib_bios_pfm_select(which, card, &flash);
    if (selected != LIB_BIOS_OK)
        return refused(selected);
    return lib_bios_with_card([&](const CardLock &hold) { return op(hold, flash); }, who);
}

// The same, a refusal logging "ERROR: lib bios init failed." as a line of
// `refused`.
template <typename Op>
uint32_t lib_bios_pfm_with_flash(uint32_t which, uint16_t card, Op &&op,
                                 LogSite refused = BIOS_CALLER_SITE,
                                 const char *who = BIOS_CALLER) {
    return lib_bios_pfm_with_flash(
        which, card, op, [&](uint32_t code) { return lib_bios_pfm_init_failed(code, refused); },
        who);
}

// Which failure an operation returns when a step that guards the card
// after its own work (the close, a protection set again) fails too: the
// operation's own failure, the guard's only when its own steps succeeded.
constexpr uint32_t lib_bios_pfm_result_of(uint32_t own, uint32_t guard) {
    return own != LIB_BIOS_OK ? own : guard;
}

// One physical page mapped through the hardware seam, unmapped by unmap()
// or when its owner goes.
class PhysPage {
public:
    PhysPage() = default;
    ~PhysPage() { unmap(); }
    PhysPage(const PhysPage &) = delete;
    PhysPage &operator=(const PhysPage &) = delete;

    // Maps the page at `phys` (page-aligned); 0 or the mapping's code.
    uint32_t map(uint32_t phys);
    void unmap();
    volatile uint8_t *bytes() const { return static_cast<volatile uint8_t *>(addr_); }
    void *addr() const { return addr_; }
    int fd() const { return fd_; }

private:
    void *addr_ = nullptr;
    int fd_ = -1;
};

// The flash context of one operation. open() chooses the flash through the
// FPGA, maps the controller, programs it, reads the identification and
// protects the flash; the context is closed by close() or, on every other
// path, when the session goes. Closing puts the FPGA choice back to the
// primary flash. The open session holds the controller's mapping, the flash,
// its size and identification, and writes the record lib_bios_state the
// exported driver functions take; its registers are reached through
// context(). A session is made only by code that holds the card: its
// operation's CardLock (`hold`) is the proof it is made with.
class FlashSession {
public:
    explicit FlashSession(const CardLock & /*hold*/) {}
    ~FlashSession() { close(); }
    FlashSession(const FlashSession &) = delete;
    FlashSession &operator=(const FlashSession &) = delete;

    // 0, or the code of the failing step; nothing is left open then.
    uint32_t open(Flash flash, uint16_t card);
    // Closes the context when it is open. The card must not be left
    // choosing the golden flash (it boots from the flash chosen): when the
    // close cannot put the choice back, it reads and writes it once more,
    // and gives 0x40710035 when the golden flash stays chosen; else 0.
    uint32_t close();
    // Closes, and gives `result` over the close's (lib_bios_pfm_result_of):
    // an operation that ends with the golden flash chosen fails.
    uint32_t close_with(uint32_t result) { return lib_bios_pfm_result_of(result, close()); }
    bool is_open() const { return open_; }

    // The open context's registers, for the driver's operations.
    SpiContext context() const { return SpiContext(&lib_bios_state); }
    Flash flash() const { return flash_; }
    uint32_t flash_size() const { return flash_size_; }
    uint32_t block_size() const { return block_size_; }
    // The memory type byte of the identification.
    uint32_t flash_id() const { return flash_id_; }

private:
    bool open_ = false;
    PhysPage mapping_;
    Flash flash_ = Flash::Primary;
    uint32_t flash_size_ = 0;
    uint32_t block_size_ = 0;
    uint32_t flash_id_ = 0;
};

// The flash size a capacity byte of the identification stands for.
constexpr uint32_t lib_bios_capacity_size(uint32_t capacity) { return 1u << (capacity % 32); }

// ---- The protection window ----
//
// Writing, erasing and the protection operations lift and set again two
// protections of one flash, the FPGA write protect and the flash's block
// protection, around their change, each in the order its operation gives:
// the steps below, run in that order by lib_bios_pfm_run_window.
enum class Step : uint8_t {
    LiftFpga,  // clear the FPGA write protect of the flash
    Open,      // open the flash context
    LiftBlock, // lift the flash's block protection
    Change,    // the operation's own change of the flash
    SetBlock,  // set the block protection at level 7
    Close,     // close the flash context
    SetFpga,   // set the FPGA write protect of the flash
};

// What a failed step does, after its line. Stop: the window ends with the
// step's code and leaves lifted what is lifted (an open context is closed;
// the next open sets the block protection again). GoOn: the next steps run,
// the failure is reported by its line only. GoOnCounted: a guard's failure:
// the next steps run, and the first such failure is the window's result
// when no Stop step fails (lib_bios_pfm_result_of).
enum class OnFailure : uint8_t { Stop, GoOn, GoOnCounted };

struct WindowStep {
    Step step;
    OnFailure on_failure = OnFailure::Stop;
};

// The window of a change of the whole flash (programming an image, the
// whole erase): the FPGA write protect lifted first, the context opened
// and closed inside; a failed close is counted, so the FPGA write protect
// is still set again.
inline constexpr std::initializer_list<WindowStep> kWholeFlashSteps = {
    {Step::LiftFpga}, {Step::Open},     {Step::LiftBlock},
    {Step::Change},   {Step::SetBlock}, {Step::Close, OnFailure::GoOnCounted},
    {Step::SetFpga},
};

// One operation's window: its steps in order and the lines it logs when
// the FPGA steps or its change fail (the other steps' lines are the same
// for every operation).
struct ProtectionWindow {
    std::initializer_list<WindowStep> steps;
    const char *fpga_lift_failed;
    const char *fpga_set_failed;
    const char *change_failed;
};

// The change a window makes: the flash's contents change from its start,
// so the flash's remembered version is forgotten first. On failure
// `recover` runs, with the protections still lifted.
struct WindowChange {
    uint32_t (*run)(void *arg);
    void *arg;
    void (*recover)(void *arg);
};

// Runs `window` on `flash` in `session`, which the Open step opens and the
// Close step closes (a window without them runs in a session its caller
// has opened). Every line is a line of `op`. 0, or the failure the window's
// policy makes its result.
uint32_t lib_bios_pfm_run_window(FlashSession &session, const ProtectionWindow &window,
                                 Flash flash, uint16_t card, const WindowChange &change,
                                 LogSite op = BIOS_CALLER_SITE);

// Runs the callable `change` as a window's change, `recover` after a failure.
template <typename Change, typename Recover>
uint32_t lib_bios_pfm_run_window(FlashSession &session, const ProtectionWindow &window,
                                 Flash flash, uint16_t card, Change &change, Recover &recover,
                                 LogSite op = BIOS_CALLER_SITE) {
    struct Both {
        Change &change;
        Recover &recover;
    } both{change, recover};
    const WindowChange run{
        [](void *arg) -> uint32_t { return static_cast<Both *>(arg)->change(); }, &both,
        [](void *arg) { static_cast<Both *>(arg)->recover(); }};
    return lib_bios_pfm_run_window(session, window, flash, card, run, op);
}

// A window without a change of its own (the protection operations).
inline uint32_t lib_bios_pfm_run_window(FlashSession &session, const ProtectionWindow &window,
                                        Flash flash, uint16_t card,
                                        LogSite op = BIOS_CALLER_SITE) {
    return lib_bios_pfm_run_window(session, window, flash, card, WindowChange{}, op);
}

// ---- Image format ----
constexpr uint32_t MAGIC_BLOCK_LEN = 56;
uint32_t lib_bios_pfm_file_size_check(const char *path, uint16_t card);
uint32_t lib_bios_pfm_magic_string_verify(const char *block, uint16_t card);
void lib_bios_pfm_get_ver_from_magic_string(const char *block, char *dest);
// The magic block of an image file: the size check, then a read of the
// block (read, not mapped: a file shortened meanwhile gives 0x4071001f).
uint32_t lib_bios_pfm_get_magic_string(uint16_t card, const char *path, char *dest);

// One attempt of the checksum check: the bytes stored at the field tried
// and the digest of the image with that field taken as blank.
struct ChecksumAttempt {
    std::array<uint8_t, 16> stored{};
    std::array<uint8_t, 16> digest{};
};

// An image file as a programming run holds it: the one copy of its bytes,
// and the checksum check's attempts on them (one, or two when the first
// field did not match).
struct ImageSnapshot {
    MallocBuffer bytes;
    std::array<ChecksumAttempt, 2> attempts{};
    uint32_t attempt_count = 0;
};

// The validation of an image file (size, magic string, checksum) made on
// one snapshot of it, read whole where the file is first opened and left
// in `image`: what was validated is what the caller goes on to program.
uint32_t lib_bios_pfm_verify_image(uint16_t card, const char *path, ImageSnapshot *image);

// The validation of a flash (magic block, checksum) that has just read back
// as the snapshot, byte for byte: the flash holds the bytes the snapshot's
// checks ran on, so the checks are made on the snapshot's bytes, the
// checksum taken from the attempts already made; their lines are logged
// as the flash's checks log them. Nothing is read or digested again.
uint32_t lib_bios_pfm_verify_flash_read_back(const ImageSnapshot &image, uint16_t card);

// The validation of a snapshot read from a flash (magic block, checksum),
// made on its bytes, the lines a flash's checks log logged as lines of `op`;
// the checksum's attempts are kept in `image` for the read-back's check.
uint32_t lib_bios_pfm_verify_snapshot(uint16_t card, ImageSnapshot *image,
                                      const char *op = BIOS_CALLER);

// ---- Operations run with the card held ----
//
// The exported operations of the same names as they run once the card is
// held (`hold`); each opens the flash contexts it needs.
uint32_t lib_bios_pfm_get_magic_string_flash(const CardLock &hold, Flash flash, uint16_t card,
                                             char *dest);
uint32_t lib_bios_pfm_read_flash(const CardLock &hold, Flash flash, uint16_t card,
                                 uint32_t offset, const char *path);
uint32_t lib_bios_pfm_verify_checksum_flash(const CardLock &hold, Flash flash, uint16_t card);
uint32_t lib_bios_pfm_verify_flash(const CardLock &hold, Flash flash, uint16_t card);
uint32_t lib_bios_pfm_get_version_flash(const CardLock &hold, Flash flash, uint16_t card,
                                        char *out);
// Reads the whole of `flash` into `image`'s bytes, newly allocated: 0, or
// the code of reaching or reading the flash (0x4071000e for a flash smaller
// than an image), 0x40710028 without memory; lines of `op`.
uint32_t lib_bios_pfm_read_snapshot(const CardLock &hold, Flash flash, uint16_t card,
                                    ImageSnapshot *image, const char *op = BIOS_CALLER);
// Refuses the image snapshot `image` when its version is older than the one
// the flash holds: 0x4071003b after a line naming both. A flash without a
// sound magic block holds no version to keep, and anything may go on it.
uint32_t lib_bios_pfm_refuse_downgrade(const CardLock &hold, Flash flash, uint16_t card,
                                       const uint8_t *image, const char *op = BIOS_CALLER);
// The same check without its refusal: both versions into `image_ver` and
// `flash_ver` (LIB_BIOS_VERSION_LEN bytes each; "" for a flash that holds
// none), and 0x4071003b when the rule `applies` and the image is older.
uint32_t lib_bios_pfm_check_downgrade(const CardLock &hold, Flash flash, uint16_t card,
                                      const uint8_t *image, bool applies, char *image_ver,
                                      char *flash_ver);

// An image file loaded for programming (lib_bios.h): the one snapshot of
// its bytes, validated and its signature checked, the file's name for the
// lines of the run, and whether the signing policy's downgrade rule holds
// for it.
struct lib_bios_image {
    ImageSnapshot snapshot;
    std::unique_ptr<char[]> path;
    bool downgrade_rule = false;
};
