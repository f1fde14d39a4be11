// The flash context: choosing a flash through the FPGA, mapping the SPI
// controller found through the chipset's LPC bridge, programming the
// controller and reading the flash identification; and its release.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "fpga_regs.h"
#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"
#include "platform_services.h"
#include "spi_regs.h"

extern "C" {
lib_bios_state_t lib_bios_state{};
}

namespace {

constexpr std::array<uint16_t, 12> kSupportedCardIds = {
    385, 386, 387, 388, 395, 405, 407, 410, 427, 440, 441, 442,
};

// One physical page mapped through the hardware seam, unmapped when its
// owner goes unless release() handed it on.
class PhysPage {
public:
    PhysPage() = default;
    ~PhysPage() {
        if (addr_ != nullptr)
            hw::unmap_phys_page(addr_, fd_);
    }
    PhysPage(const PhysPage &) = delete;
    PhysPage &operator=(const PhysPage &) = delete;

    // Maps the page at `phys` (page-aligned); 0 or the mapping's code.
    uint32_t map(uint32_t phys) {
        void *addr = nullptr;
        int fd = -1;
        const uint32_t result = hw::map_phys_page(phys, &addr, &fd);
        if (result == LIB_BIOS_OK) {
            addr_ = addr;
            fd_ = fd;
        }
        return result;
    }
    volatile uint8_t *bytes() const { return static_cast<volatile uint8_t *>(addr_); }
    void *addr() const { return addr_; }
    int fd() const { return fd_; }
    void release() {
        addr_ = nullptr;
        fd_ = -1;
    }

private:
    void *addr_ = nullptr;
    int fd_ = -1;
};

template <typename T>
volatile T *reg_at(volatile uint8_t *base, uint32_t offset) {
    return reinterpret_cast<volatile T *>(base + offset);
}

// A register address as the %p of a log line takes it.
const void *shown(const volatile void *reg) { return const_cast<const void *>(reg); }

// The SPI controller base from the configuration page of device 0:31.0.
uint32_t read_spi_base(uint32_t *spi_base) {
    PhysPage cfg;
    const uint32_t result = cfg.map(spi::PCI_CFG_BASE);
    if (result != LIB_BIOS_OK)
        return result;
    *spi_base = hw::read32(reg_at<uint32_t>(cfg.bytes(), spi::PCI_CFG_SPI_BASE)) &
                spi::PCI_CFG_SPI_BASE_MASK;
    return LIB_BIOS_OK;
}

// Marks the context open over the mapped register page: limits and the
// register pointers the driver uses.
void fill_state(uint32_t which, const PhysPage &regs) {
    lib_bios_state_t &s = lib_bios_state;
    s.lib_state = 1;
    s.mem_fd = regs.fd();
    s.map_addr = regs.addr();
    s.which = which;
    s.poll_limit = BIOS_POLL_LIMIT;
    s.max_data = BIOS_MAX_DATA;
    s.spi_regs = regs.bytes();
    s.reg_faddr = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_FADDR);
    s.reg_fdata = reg_at<uint8_t>(s.spi_regs, spi::SPI_REG_FDATA0);
    s.reg_fdata0 = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_FDATA0);
    s.reg_ssfsts = reg_at<uint8_t>(s.spi_regs, spi::SPI_REG_SSFCTLSTS);
    s.reg_ssfctlsts = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_SSFCTLSTS);
    s.reg_preop_optype = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_PREOP_OPTYPE);
    s.reg_opmenu_hi = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_OPMENU1);
    s.reg_opmenu_lo = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_OPMENU0);
    s.reg_bcr = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_BCR);
}

// An access error left over from an earlier cycle is cleared in the
// hardware-sequencing status, so it does not fail the cycles to come.
void clear_pending_error(const lib_bios_state_t &s, const char *op = BIOS_CALLER) {
    const uint32_t ctlsts = hw::read32(s.reg_ssfctlsts);
    BIOS_LOG_AS(op, DUMP, "Read SPI_REG_SSFCTLSTS <%p> 0x%x\n", shown(s.reg_ssfctlsts), ctlsts);
    if ((ctlsts & spi::SSFSTS_AEL) == 0)
        return;
    BIOS_LOG_AS(op, DUMP, "Detected HW-sequencing-error\n");
    volatile uint32_t *hsfsts = reg_at<uint32_t>(s.spi_regs, spi::SPI_REG_HSFSTS);
    const uint32_t value = hw::read32(hsfsts);
    BIOS_LOG_AS(op, DUMP, "Read SPI_REG_HSFSTS <%p> 0x%x\n", shown(hsfsts), value);
    if ((value & spi::HSFSTS_AEL) == 0)
        return;
    hw::write32(hsfsts, value);
    BIOS_LOG_AS(op, DUMP, "Cleared SPI_REG_HSFSTS <%p> 0x%x\n", shown(hsfsts), hw::read32(hsfsts));
}

// The FPGA's flash-choice bits for `flash`.
uint32_t choice_bits(Flash flash) {
    return flash == Flash::Golden ? fpga::FPGA_BIOS_SEL_EN | fpga::FPGA_BIOS_SEL_ALT
                                  : fpga::FPGA_BIOS_SEL_EN;
}

// Reads the FPGA BIOS register into `req`.
uint32_t read_bios_reg(fpga_reg_req_t *req, const char *op) {
    *req = fpga_reg_req_t{fpga::FPGA_BIOS_REG, 0, 0};
    if (hwsvc_call(FPGA_REG_READ, req) != 0) {
        BIOS_LOG_AS(op, ERROR, "IOFPGA read failed with %#x \n", LIB_BIOS_E_FPGA);
        return LIB_BIOS_E_FPGA;
    }
    return LIB_BIOS_OK;
}

// Writes `choice` into the flash-choice bits of the register value `req`
// holds as read, its other bits kept.
uint32_t write_choice_into(fpga_reg_req_t req, uint32_t choice) {
    req.value = (req.value & ~fpga::FPGA_BIOS_SEL_MASK) | choice;
    return hwsvc_call(FPGA_REG_WRITE, &req) != 0 ? LIB_BIOS_E_FPGA : LIB_BIOS_OK;
}

// Chooses `flash` through the FPGA, the register's other bits as read, and
// gives through `found` the choice bits it replaced.
uint32_t lib_bios_pfm_choose_flash(Flash flash, uint32_t *found) {
    fpga_reg_req_t req{};
    const uint32_t result = read_bios_reg(&req, __func__);
    if (result != LIB_BIOS_OK)
        return result;
    *found = req.value & fpga::FPGA_BIOS_SEL_MASK;
    return write_choice_into(req, choice_bits(flash));
}

// A failed open gives the card back the flash choice it found, so the
// card boots from the flash it would have booted from before.
void put_back_flash_choice(uint32_t choice, const char *op = BIOS_CALLER) {
    fpga_reg_req_t req{};
    if (read_bios_reg(&req, op) != LIB_BIOS_OK || write_choice_into(req, choice) != LIB_BIOS_OK)
        BIOS_LOG_AS(op, ERROR, "ERROR: FPGA flash choice %#x could not be put back\n", choice);
}

// Reads the identification; when that fails the block protection may be
// in the way, so it is lifted and the read tried once more.
uint32_t identify_flash(uint32_t id[3], const char *op = BIOS_CALLER) {
    uint32_t result = held::lib_bios_spi_id_read(&lib_bios_state, id);
    if (result == LIB_BIOS_OK)
        return result;
    BIOS_LOG_AS(op, ERROR, "ERROR:Flash ID read Failed. Trying to unprotect flash \n");
    result = held::lib_bios_spi_unprotect_flash(&lib_bios_state);
    if (result == LIB_BIOS_OK)
        result = held::lib_bios_spi_id_read(&lib_bios_state, id);
    // A retry that fails too sets the block protection again before the
    // open gives up: a failed open leaves no flash unprotected.
    if (result != LIB_BIOS_OK)
        held::lib_bios_spi_protect_flash(&lib_bios_state, BIOS_PROTECT_LEVEL);
    return result;
}

// The controller's reset has written the status register without block
// protection; an open ends by setting it at level 7. When that write fails
// it is made once more, and an open that cannot protect the flash fails:
// no operation that reports success leaves its flash unprotected.
uint32_t protect_after_reset() {
    if (held::lib_bios_spi_protect_flash(&lib_bios_state, BIOS_PROTECT_LEVEL) == LIB_BIOS_OK)
        return LIB_BIOS_OK;
    return held::lib_bios_spi_protect_flash(&lib_bios_state, BIOS_PROTECT_LEVEL);
}

// The open's steps; on failure nothing is left open.
uint32_t lib_bios_pfm_init(Flash flash, uint16_t card) {
    const uint32_t which = selector_of(flash);
    BIOS_LOG(DUMP, "which flash = %d cardid %d\n", which, card);
    if (lib_bios_state.lib_state == 1) {
        BIOS_LOG(ERROR, "ERROR: Invalid lib state\n");
        return LIB_BIOS_E_LIB_STATE;
    }
    if (!lib_bios_card_supported(card))
        return LIB_BIOS_E_INVALID_ARG;

    uint32_t spi_base = 0;
    uint32_t result = read_spi_base(&spi_base);
    if (result != LIB_BIOS_OK)
        return result;
    BIOS_LOG(DUMP, "Mapping PCI_CFG_BASE: %#x SPI_BASE: %#x \n", spi::PCI_CFG_BASE, spi_base);
    // The base goes to standard output bare, without the log prefix and
    // without the event history and debug trace: deliberate, and callers
    // see the line so.
    std::printf("SPI %#x \n", spi_base);

    // The register block is the start of the page holding the SPI base.
    PhysPage regs;
    result = regs.map(spi_base & ~(hw::page_size() - 1));
    if (result != LIB_BIOS_OK)
        return result;
    fill_state(which, regs);
    BIOS_LOG(DUMP, "SPI PHYS = %#x MAPPED %p REG %p\n", spi_base, lib_bios_state.map_addr,
             shown(lib_bios_state.spi_regs));
    clear_pending_error(lib_bios_state);

    uint32_t found_choice = 0;
    result = lib_bios_pfm_choose_flash(flash, &found_choice);
    if (result == LIB_BIOS_OK) {
        held::lib_bios_spi_init_reset_flash(&lib_bios_state);
        uint32_t id[3] = {};
        result = identify_flash(id);
        if (result == LIB_BIOS_OK) {
            lib_bios_spi_know_part(id);
            result = protect_after_reset();
        }
        if (result == LIB_BIOS_OK) {
            lib_bios_state.block_size = BIOS_BLOCK_SIZE;
            lib_bios_state.flash_id = id[1];
            lib_bios_state.flash_size = BIOS_FLASH_SIZE;
            regs.release(); // the open context owns the mapping now
            return LIB_BIOS_OK;
        }
        put_back_flash_choice(found_choice);
    }
    // A failed open leaves nothing behind: the page goes with `regs`.
    lib_bios_spi_forget_part();
    lib_bios_state = lib_bios_state_t{};
    return result;
}

// The close's steps: back to the primary flash, whichever one the context
// had, then the mapping released and the record zeroed. 0 when the primary
// flash is chosen afterwards.
uint32_t lib_bios_pfm_cleanup() {
    uint32_t replaced = 0;
    uint32_t result = lib_bios_pfm_choose_flash(Flash::Primary, &replaced);
    if (result != LIB_BIOS_OK)
        result = lib_bios_pfm_keep_primary_chosen();
    hw::unmap_phys_page(lib_bios_state.map_addr, lib_bios_state.mem_fd);
    lib_bios_spi_forget_part();
    lib_bios_state = lib_bios_state_t{};
    return result;
}

} // namespace

bool lib_bios_card_supported(uint16_t card) {
    return std::find(kSupportedCardIds.begin(), kSupportedCardIds.end(), card) !=
           kSupportedCardIds.end();
}

uint32_t lib_bios_pfm_select(uint32_t which, uint16_t card, Flash *flash) {
    const std::optional<Flash> named = lib_bios_flash_named(which);
    if (named && lib_bios_card_supported(card)) {
        *flash = *named;
        return LIB_BIOS_OK;
    }
    // As the open logs them: it is where the selector and the card id are
    // first looked at.
    static constexpr const char *kOpen = "lib_bios_pfm_init";
    BIOS_LOG_AS(kOpen, DUMP, "which flash = %d cardid %d\n", which, card);
    if (!named)
        BIOS_LOG_AS(kOpen, ERROR, "ERROR: Invalid flash type\n");
    return LIB_BIOS_E_INVALID_ARG;
}

uint32_t lib_bios_pfm_init_failed(uint32_t result, LogSite op) {
    BIOS_LOG_AT(op, ERROR, "ERROR: lib bios init failed.\n");
    return result;
}

uint32_t FlashSession::open(Flash flash, uint16_t card) {
    const uint32_t result = lib_bios_pfm_init(flash, card);
    open_ = result == LIB_BIOS_OK;
    return result;
}

uint32_t FlashSession::close() {
    if (!open_)
        return LIB_BIOS_OK;
    open_ = false;
    return lib_bios_pfm_cleanup();
}

uint32_t lib_bios_pfm_keep_primary_chosen(const char *op) {
    fpga_reg_req_t req{};
    const uint32_t result = read_bios_reg(&req, op);
    if (result != LIB_BIOS_OK)
        return result;
    const uint32_t primary = choice_bits(Flash::Primary);
    if ((req.value & fpga::FPGA_BIOS_SEL_MASK) == primary)
        return LIB_BIOS_OK;
    if (write_choice_into(req, primary) != LIB_BIOS_OK) {
        BIOS_LOG_AS(op, ERROR, "ERROR: FPGA flash choice %#x could not be put back\n", primary);
        return LIB_BIOS_E_FPGA;
    }
    return LIB_BIOS_OK;
}

namespace held {

uint32_t lib_bios_pfm_read_flash_id(Flash flash, uint16_t card, uint32_t id[3]) {
    FlashSession session;
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    result = held::lib_bios_spi_id_read(session.state(), id);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI read flash failed.\n");
    return session.close_with(result);
}

} // namespace held

extern "C" uint32_t lib_bios_pfm_read_flash_id(uint32_t which, uint16_t card,
                                               uint32_t id[3]) noexcept {
    RETURN_IF_NULL_ARG(id);
    return lib_bios_pfm_with_flash(which, card, [&](Flash flash) {
        return held::lib_bios_pfm_read_flash_id(flash, card, id);
    });
}

// The card reaches its devices without a port to open or close.
extern "C" void lib_bios_pfm_dev_port_open(void) noexcept {}
extern "C" void lib_bios_pfm_dev_port_close(void) noexcept {}
