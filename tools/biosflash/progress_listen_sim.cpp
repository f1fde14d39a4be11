// What the simulated card offers the tool beyond the library: the library's
// progress reports are messages of the simulated transport, every send
// handed to a listener in the sender's thread, so the tool sees each report
// as the library sends it; and the card's virtual clock, with its time
// asleep.
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "bios_sim.h"
#include "card_clock.h"
#include "progress.h"

namespace biosflash {

namespace {

constexpr uint32_t kReportLen = 12; // tag, progress value, code: big-endian words

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void on_send(const bios_sim_ipcx_msg_t *msg, void *ctx) {
    auto *listener = static_cast<ProgressListener *>(ctx);
    if (msg->node != kToolAddress.node || msg->service != kToolAddress.service ||
        msg->opcode != kProgressOpcode || msg->len != kReportLen ||
        be32(msg->data) != listener->tag)
        return;
    listener->display.report(be32(msg->data + 4));
}

} // namespace

ProgressListener::ProgressListener(uint32_t tag_, ProgressDisplay &display_)
    : tag(tag_), display(display_) {
    bios_sim_ipcx_listen(on_send, this);
}

ProgressListener::~ProgressListener() { bios_sim_ipcx_listen(nullptr, nullptr); }

bool ProgressListener::live() { return true; }

std::optional<uint64_t> card_clock_ns() { return bios_sim_clock_ns(); }

std::optional<uint64_t> card_asleep_ns() { return bios_sim_asleep_ns(); }

uint64_t run_clock_ns() { return bios_sim_clock_ns(); }

std::string sim_card_dir() {
    if (const char *dir = std::getenv("BIOS_SIM_DIR"); dir != nullptr)
        return dir;
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd *pw = ::getpwuid(::getuid());
        home = pw != nullptr ? pw->pw_dir : "/tmp";
    }
    return std::string(home) + "/.bios-sim";
}

std::string card_unreachable() {
    // An empty variable is a mistake (a script's unset name), not a wish
    // for the default card.
    if (const char *dir = std::getenv("BIOS_SIM_DIR"); dir != nullptr && *dir == '\0')
        return "BIOS_SIM_DIR is set but empty: set it to the state directory of the simulated "
               "card, or unset it for ~/.bios-sim";
    const char *error = bios_sim_state_error();
    return error != nullptr ? error : "";
}

LoadedLibrary loaded_library() { return {lib_bios_library_version(), ""}; }

} // namespace biosflash
