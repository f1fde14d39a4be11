// The control API of the simulated card (bios_sim.h).
#include <algorithm>
#include <cstring>

#include "bios_sim.h"
#include "sim_board.h"
#include "sim_file_io.h"
#include "sim_services.h"

using sim::Card;

namespace {

// The card, when its state could be opened.
Card *open_card() {
    Card &card = Card::get();
    return card.ready() ? &card : nullptr;
}

bool in_flash(unsigned chip, uint32_t off, uint32_t len) {
    if (chip > 1 || open_card() == nullptr)
        return false;
    uint32_t size = Card::get().chip(chip).part().size;
    // Testing `off` first keeps size - off from wrapping, and no sum is formed that could: off
    // 0xFFFFFFF0 with len 0x20 would add up to 0x10 and look in range.
    return off <= size && len <= size - off;
}

} // namespace

extern "C" {

const char *bios_sim_dir(void) noexcept { return Card::get().dir().c_str(); }

const char *bios_sim_state_error(void) noexcept {
    const Card &card = Card::existing();
    return card.ready() ? nullptr : card.error().c_str();
}

// Goes to the card without open_card(), so a reset is attempted even when the card is not ready.
// The service records are cleared whether or not it then succeeds.
int bios_sim_reset(void) noexcept {
    sim::reset_service_records();
    return Card::get().reset() ? 0 : -1;
}

int bios_sim_config_set(const char *key, const char *value) noexcept {
    Card *card = open_card();
    return card != nullptr && key != nullptr && value != nullptr && card->set_config(key, value)
               ? 0
               : -1;
}

int bios_sim_flash_read(unsigned chip, uint32_t off, void *buf, uint32_t len) noexcept {
    if (!in_flash(chip, off, len))
        return -1;
    std::memcpy(buf, Card::get().chip(chip).contents() + off, len);
    return 0;
}

// Writes the contents directly instead of sending commands, so neither write enable nor block
// protection is consulted, and bits can go from 0 to 1 without an erase.
int bios_sim_flash_load(unsigned chip, uint32_t off, const void *buf, uint32_t len) noexcept {
    if (!in_flash(chip, off, len))
        return -1;
    std::memcpy(Card::get().chip(chip).contents() + off, buf, len);
    return 0;
}

int bios_sim_flash_fill(unsigned chip, uint8_t value) noexcept {
    if (chip > 1 || open_card() == nullptr)
        return -1;
    sim::Chip &c = Card::get().chip(chip);
    std::memset(c.contents(), value, c.part().size);
    return 0;
}

uint32_t bios_sim_fpga_reg(void) noexcept {
    Card *card = open_card();
    return card != nullptr ? card->hw().fpga_reg : 0;
}

void bios_sim_set_fpga_reg(uint32_t value) noexcept {
    if (Card *card = open_card())
        card->hw().fpga_reg = value;
}

uint8_t bios_sim_chip_status(unsigned chip) noexcept {
    Card *card = open_card();
    return chip > 1 || card == nullptr ? 0 : card->hw().chip[chip].status;
}

// Replaces the whole stored byte, WEL and WIP included, though SR_WRITABLE leaves those two out.
void bios_sim_set_chip_status(unsigned chip, uint8_t value) noexcept {
    if (Card *card = open_card(); card != nullptr && chip <= 1)
        card->hw().chip[chip].status = value;
}

// Looks at the stored registers without advancing the clock or ending a cycle, unlike
// Controller::read32. A cycle whose time is up therefore still shows as in progress until a status
// read through the controller ends it.
uint32_t bios_sim_ctrl_reg(uint32_t offset) noexcept {
    Card *card = open_card();
    if (card == nullptr)
        return 0;
    const sim::CtrlRegs &r = card->hw().ctrl;
    switch (offset) {
    case 0x04: return r.hsfsts;
    case 0x08: return r.faddr;
    case 0x90: return (r.control & ~0xFFu) | r.ssfsts;
    case 0x94: return r.preop_optype;
    case 0x98: return r.opmenu0;
    case 0x9C: return r.opmenu1;
    case 0xFC: return r.bcr;
    default:
        // The data window is 64 bytes: its last full word starts at 0x4C and comes from fdata +
        // 0x3C. Offsets need not be aligned, hence the memcpy.
        if (offset >= 0x10 && offset + 4 <= 0x50) {
            uint32_t word;
            std::memcpy(&word, r.fdata + (offset - 0x10), 4);
            return word;
        }
        return 0;
    }
}

uint64_t bios_sim_clock_ns(void) noexcept {
    Card *card = open_card();
    if (card == nullptr)
        return 0;
    card->publish_time();
    return card->now();
}

uint64_t bios_sim_asleep_ns(void) noexcept {
    Card *card = open_card();
    if (card == nullptr)
        return 0;
    card->publish_time();
    return card->asleep();
}

int bios_sim_fault_set(const char *rule) noexcept {
    Card *card = open_card();
    if (card == nullptr || rule == nullptr || !card->faults().add(rule))
        return -1;
    // Reached only for a rule that add() accepted, so refused text never enters the record.
    card->record(sim::files::kFaults, rule);
    return 0;
}

void bios_sim_faults_clear(void) noexcept {
    if (Card *card = open_card()) {
        card->faults().clear();
        sim::write_state_file(card->path(sim::files::kFaults), "");
    }
}

uint64_t bios_sim_fault_seen(const char *kind) noexcept {
    std::optional<sim::FaultKind> k;
    if (kind == nullptr || !(k = sim::fault_kind_named(kind)))
        return 0;
    return Card::get().faults().seen(*k);
}

void bios_sim_reg_trace_start(size_t capacity) noexcept {
    Card::get().controller().trace_start(capacity);
}

// Returns the full length of the trace, not the number copied: with 10 entries and a `max` of 4,
// four are written and 10 is returned. A `max` of 0 asks for the length alone.
size_t bios_sim_reg_trace(bios_sim_reg_access_t *out, size_t max) noexcept {
    const auto &trace = Card::get().controller().trace();
    size_t n = std::min(max, trace.size());
    for (size_t i = 0; i < n; ++i)
        out[i] = {trace[i].op, trace[i].width, trace[i].offset, trace[i].value};
    return trace.size();
}

void bios_sim_reg_trace_stop(void) noexcept { Card::get().controller().trace_stop(); }

size_t bios_sim_fpga_writes(uint32_t *out, size_t max) noexcept {
    const auto &writes = sim::fpga_writes();
    size_t n = std::min(max, writes.size());
    std::copy_n(writes.begin(), n, out);
    return writes.size();
}

size_t bios_sim_ipcx_count(void) noexcept { return sim::ipcx_count(); }

int bios_sim_ipcx_get(size_t index, bios_sim_ipcx_msg_t *out) noexcept {
    return sim::ipcx_get(index, *out) ? 0 : -1;
}

void bios_sim_ipcx_listen(bios_sim_ipcx_listener_t fn, void *ctx) noexcept {
    sim::ipcx_listen(fn, ctx);
}

void bios_sim_ipcx_reply(int mode, const void *payload, uint32_t len) noexcept {
    sim::ipcx_reply(mode, payload, len);
}

uint32_t bios_sim_ignored_count(unsigned chip, bios_sim_write_command_t command,
                                bios_sim_ignore_reason_t reason) noexcept {
    // The bounds rely on the first and last names of each enum, so a value added outside them
    // would count as 0 here.
    if (chip > 1 || command < BIOS_SIM_PROGRAM || command > BIOS_SIM_WRITE_STATUS ||
        reason < BIOS_SIM_NO_WRITE_ENABLE || reason > BIOS_SIM_BLOCK_PROTECTION)
        return 0;
    return sim::ignored_count(Card::get().records(), chip, command, reason);
}

// Returns the characters copied, without the terminator, not the record's full length: a 20-byte
// record in a buffer of 8 gives 7. A `size` of 0 leaves no room even for the terminator, so `out`
// is not touched.
size_t bios_sim_record(const char *name, char *out, size_t size) noexcept {
    if (size == 0)
        return 0;
    out[0] = '\0';
    if (name == nullptr || !sim::files::is_record(name))
        return 0;
    std::string why;
    // A record that cannot be read comes out as empty text, and the reason is dropped.
    const std::string s = sim::read_state_file(Card::get().path(name), why).value_or("");
    size_t n = std::min(s.size(), size - 1);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
    return n;
}

} // extern "C"
