// The flash context: choosing a flash through the FPGA, mapping the SPI
// controller found through the chipset's LPC bridge, programming the
// controller and reading the flash identification; and its release.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "hw_seam.h"
#include "lib_bios_args.h"
#include "lib_bios_card_lock.h"
#include "lib_bios_log.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"
#include "spi_regs.h"

extern "C" {
lib_bios_state_t lib_bios_state{};
}

namespace {

constexpr std::array<uint16_t, 12> kSupportedCardIds = {
    385, 386, 387, 388, 395, 405, 407, 410, 427, 440, 441, 442,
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
void clear_pending_error(SpiContext ctx, const char *op = BIOS_CALLER) {
    const lib_bios_state_t &s = *ctx.state();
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

// Reads the identification; when that fails the block protection may be
// in the way, so it is lifted and the read tried once more.
uint32_t identify_flash(SpiContext ctx, uint32_t id[3], const char *op = BIOS_CALLER) {
    uint32_t result = lib_bios_spi_id_read(ctx, id);
    if (result == LIB_BIOS_OK)
        return result;
    BIOS_LOG_AS(op, ERROR, "ERROR:Flash ID read Failed. Trying to unprotect flash \n");
    result = lib_bios_spi_unprotect_flash(ctx);
    if (result == LIB_BIOS_OK)
        result = lib_bios_spi_id_read(ctx, id);
    // A retry that fails too sets the block protection again before the
    // open gives up: a failed open leaves no flash unprotected.
    if (result != LIB_BIOS_OK)
        lib_bios_spi_protect_flash(ctx, BIOS_PROTECT_LEVEL);
    return result;
}

// The controller's reset has written the status register without block
// protection; an open ends by setting it at level 7. When that write fails
// it is made once more, and an open that cannot protect the flash fails:
// no operation that reports success leaves its flash unprotected.
uint32_t protect_after_reset(SpiContext ctx) {
    if (lib_bios_spi_protect_flash(ctx, BIOS_PROTECT_LEVEL) == LIB_BIOS_OK)
        return LIB_BIOS_OK;
    return lib_bios_spi_protect_flash(ctx, BIOS_PROTECT_LEVEL);
}

// The open's steps, the controller mapped into `regs` and the record
// written; on failure nothing is left open or mapped. `id` is the
// identification read.
uint32_t lib_bios_pfm_init(Flash flash, uint16_t card, PhysPage &regs, uint32_t (&id)[3]) {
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
    result = regs.map(spi_base & ~(hw::page_size() - 1));
    if (result != LIB_BIOS_OK)
        return result;
    fill_state(which, regs);
    BIOS_LOG(DUMP, "SPI PHYS = %#x MAPPED %p REG %p\n", spi_base, lib_bios_state.map_addr,
             shown(lib_bios_state.spi_regs));
    const SpiContext ctx(&lib_bios_state);
    clear_pending_error(ctx);

    uint32_t found_choice = 0;
    result = lib_bios_pfm_choose_flash(flash, &found_choice);
    if (result == LIB_BIOS_OK) {
        lib_bios_spi_init_reset_flash(ctx);
        result = identify_flash(ctx, id);
        if (result == LIB_BIOS_OK) {
            lib_bios_spi_know_part(id);
            result = protect_after_reset(ctx);
        }
        if (result == LIB_BIOS_OK) {
            lib_bios_state.block_size = BIOS_BLOCK_SIZE;
            lib_bios_state.flash_id = id[1];
            lib_bios_state.flash_size = BIOS_FLASH_SIZE;
            return LIB_BIOS_OK;
        }
        lib_bios_pfm_put_back_flash_choice(found_choice);
    }
    // A failed open leaves nothing behind.
    lib_bios_spi_forget_part();
    lib_bios_state = lib_bios_state_t{};
    regs.unmap();
    return result;
}

// The close's steps: back to the primary flash, whichever one the context
// had, then the mapping `regs` released and the record zeroed. 0 when the
// primary flash is chosen afterwards.
uint32_t lib_bios_pfm_cleanup(PhysPage &regs) {
    uint32_t replaced = 0;
    uint32_t result = lib_bios_pfm_choose_flash(Flash::Primary, &replaced);
    if (result != LIB_BIOS_OK)
        result = lib_bios_pfm_keep_primary_chosen();
    regs.unmap();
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
    const char *const kOpen = BIOS_NAME_OF(lib_bios_pfm_init);
    BIOS_LOG_AS(kOpen, DUMP, "which flash = %d cardid %d\n", which, card);
    if (!named)
        BIOS_LOG_AS(kOpen, ERROR, "ERROR: Invalid flash type\n");
    return LIB_BIOS_E_INVALID_ARG;
}

uint32_t lib_bios_pfm_init_failed(uint32_t result, LogSite op) {
    BIOS_LOG_AT(op, ERROR, "ERROR: lib bios init failed.\n");
    return result;
}

uint32_t PhysPage::map(uint32_t phys) {
    void *addr = nullptr;
    int fd = -1;
    const uint32_t result = hw::map_phys_page(phys, &addr, &fd);
    if (result == LIB_BIOS_OK) {
        addr_ = addr;
        fd_ = fd;
    }
    return result;
}

void PhysPage::unmap() {
    if (addr_ != nullptr)
        hw::unmap_phys_page(addr_, fd_);
    addr_ = nullptr;
    fd_ = -1;
}

uint32_t FlashSession::open(Flash flash, uint16_t card) {
    uint32_t id[3] = {};
    const uint32_t result = lib_bios_pfm_init(flash, card, mapping_, id);
    open_ = result == LIB_BIOS_OK;
    if (open_) {
        flash_ = flash;
        flash_size_ = lib_bios_state.flash_size;
        block_size_ = lib_bios_state.block_size;
        flash_id_ = lib_bios_state.flash_id;
    }
    return result;
}

uint32_t FlashSession::close() {
    if (!open_)
        return LIB_BIOS_OK;
    open_ = false;
    return lib_bios_pfm_cleanup(mapping_);
}

namespace {

uint32_t lib_bios_pfm_read_flash_id(const CardLock &hold, Flash flash, uint16_t card,
                                    uint32_t id[3]) {
    FlashSession session(hold);
    uint32_t result = session.open(flash, card);
    if (result != LIB_BIOS_OK)
        return lib_bios_pfm_init_failed(result);
    result = lib_bios_spi_id_read(session.context(), id);
    if (result != LIB_BIOS_OK)
        BIOS_LOG(ERROR, "ERROR: SPI read flash failed.\n");
    return session.close_with(result);
}

} // namespace

extern "C" uint32_t lib_bios_pfm_read_flash_id(uint32_t which, uint16_t card,
                                               uint32_t id[3]) noexcept {
    RETURN_IF_NULL_ARG(id);
    return lib_bios_pfm_with_flash(which, card, [&](const CardLock &hold, Flash flash) {
        return lib_bios_pfm_read_flash_id(hold, flash, card, id);
    });
}

// The card reaches its devices without a port to open or close.
extern "C" void lib_bios_pfm_dev_port_open(void) noexcept {}
extern "C" void lib_bios_pfm_dev_port_close(void) noexcept {}
