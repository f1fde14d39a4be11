// Hardware seam of the simulated card: physical pages come from a stand-in
// for /dev/mem in the state directory, and every access to a mapped page is
// handed to the model behind it (the controller, or the chipset's
// configuration page). Delays and sleeps run on the card's virtual clock,
// a sleep ending as late as the card's configuration says. The machine
// files live in the state directory, so each simulated card is a machine of
// its own.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios.h"
#include "sim_board.h"
#include "sim_file_io.h"
#include "spi_regs.h"

namespace hw {

namespace {

enum class PageKind { Config, Spi };

struct MappedPage {
    const volatile uint8_t *base = nullptr;
    PageKind kind = PageKind::Config;
};

MappedPage g_pages[4];
const auto g_page_size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

// The stand-in file holds one page per kind, at these page indexes.
uint32_t page_index(PageKind kind) { return kind == PageKind::Config ? 0 : 1; }

// The stand-in for /dev/mem, made the first time a page is mapped.
std::string devmem_path(sim::Card &card) {
    std::string path = card.path(sim::files::kDevmem);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const sim::StateFile file =
            sim::create_allocated(path, 2 * page_size(), nullptr, sim::kPrivateFileMode);
        if (!file.fd.valid())
            std::fprintf(stderr, "simulated card: %s cannot be created: %s\n",
                         sim::files::kDevmem, file.why.c_str());
    }
    return path;
}

[[noreturn]] void bad_access(const volatile void *addr) {
    std::fprintf(stderr, "simulated card: access to %p outside any mapped register page\n",
                 const_cast<const void *>(addr));
    std::abort();
}

// The page an access falls in, and its offset there.
struct Target {
    const MappedPage *page;
    uint32_t offset;
    bool controller() const { return page->kind == PageKind::Spi; }
};

Target target_of(const volatile void *addr) {
    auto *p = static_cast<const volatile uint8_t *>(addr);
    for (const MappedPage &page : g_pages)
        if (page.base != nullptr && p >= page.base && p < page.base + g_page_size)
            return {&page, static_cast<uint32_t>(p - page.base)};
    bad_access(p);
}

// The controller's data window where the mapping of the controller's page
// shows it. Nearly every access falls in it and goes to the controller
// straight away, without a look for its page.
struct DataWindow {
    uintptr_t start = 0;
    sim::Controller *controller = nullptr; // none while no controller page is mapped

    // The index in the window of the byte at `addr`: below the window's
    // length when the byte is in it.
    uintptr_t index(const volatile void *addr) const {
        return reinterpret_cast<uintptr_t>(addr) - start;
    }
    bool holds(uintptr_t index) const {
        return index < spi::SPI_FDATA_LEN && controller != nullptr;
    }
};

DataWindow g_window;

// The window of the first controller page mapped, when there is one.
void find_window() {
    g_window = {};
    for (const MappedPage &page : g_pages) {
        if (page.base != nullptr && page.kind == PageKind::Spi) {
            g_window = {reinterpret_cast<uintptr_t>(page.base) + spi::SPI_REG_FDATA0,
                        &sim::Card::mapped().controller()};
            return;
        }
    }
}

uint32_t config_word(uint32_t offset) {
    if ((offset & ~3u) == spi::PCI_CFG_SPI_BASE)
        return sim::Card::get().config().spi_base | 0x2u;
    return 0;
}

} // namespace

uint32_t page_size() { return g_page_size; }

// A card whose state is damaged has no pages to map: the mapping fails as
// a failed open of /dev/mem would, after the card's message on stderr.
uint32_t map_phys_page(uint32_t phys, void **addr, int *fd) {
    sim::Card &card = sim::Card::get();
    if (!card.ready()) {
        std::fprintf(stderr, "%s\n", card.error().c_str());
        errno = EIO;
        *fd = -1;
        return LIB_BIOS_E_OPEN;
    }
    std::string path = devmem_path(card);
    std::optional<sim::FaultEffect> fault = card.faults().fire(sim::FaultKind::Devmem);
    uint32_t spi_page = card.config().spi_base & ~(page_size() - 1);
    bool known = phys == spi::PCI_CFG_BASE || phys == spi_page;
    if (fault == sim::FaultEffect::Open)
        return lib_bios_mmap(path.c_str(), page_size(), O_RDWR | O_DIRECTORY, 0, addr, fd);
    if (fault == sim::FaultEffect::Map || !known)
        return lib_bios_mmap(path.c_str(), 0, O_RDWR, 0, addr, fd);

    PageKind kind = phys == spi::PCI_CFG_BASE ? PageKind::Config : PageKind::Spi;
    uint32_t rc = lib_bios_mmap(path.c_str(), page_size(), O_RDWR | O_NOFOLLOW,
                                page_index(kind) * page_size(), addr, fd);
    if (rc != 0)
        return rc;
    for (MappedPage &page : g_pages) {
        if (page.base == nullptr) {
            page = {static_cast<const volatile uint8_t *>(*addr), kind};
            find_window();
            return 0;
        }
    }
    std::fprintf(stderr, "simulated card: too many register pages mapped at once\n");
    std::abort();
}

void unmap_phys_page(void *addr, int fd) {
    for (MappedPage &page : g_pages)
        if (page.base == addr)
            page = {};
    find_window();
    lib_bios_unmap(addr, page_size(), fd);
}

// Accesses to the controller's page go to the controller; the chipset's
// page answers reads only.
namespace {

[[gnu::noinline]] uint8_t read8_outside_window(const volatile uint8_t *reg) {
    const Target t = target_of(reg);
    if (!t.controller())
        return static_cast<uint8_t>(config_word(t.offset) >> (8 * (t.offset & 3)));
    return sim::Card::mapped().controller().read8(t.offset);
}

[[gnu::noinline]] void write8_outside_window(volatile uint8_t *reg, uint8_t value) {
    if (const Target t = target_of(reg); t.controller())
        sim::Card::mapped().controller().write8(t.offset, value);
}

} // namespace

uint8_t read8(const volatile uint8_t *reg) {
    const uintptr_t index = g_window.index(reg);
    if (__builtin_expect(g_window.holds(index), 1))
        return g_window.controller->read_window(static_cast<uint32_t>(index));
    return read8_outside_window(reg);
}

void write8(volatile uint8_t *reg, uint8_t value) {
    const uintptr_t index = g_window.index(reg);
    if (__builtin_expect(g_window.holds(index), 1))
        return g_window.controller->write_window(static_cast<uint32_t>(index), value);
    write8_outside_window(reg, value);
}

uint32_t read32(const volatile uint32_t *reg) {
    const Target t = target_of(reg);
    if (!t.controller())
        return config_word(t.offset);
    return sim::Card::mapped().controller().read32(t.offset);
}

void write32(volatile uint32_t *reg, uint32_t value) {
    if (const Target t = target_of(reg); t.controller())
        sim::Card::mapped().controller().write32(t.offset, value);
}

uint8_t poll8_while(const volatile uint8_t *reg, uint8_t mask, uint32_t limit, uint32_t *polls) {
    if (const Target t = target_of(reg); t.controller() && t.offset == spi::SPI_REG_SSFCTLSTS)
        return sim::Card::mapped().controller().poll_status(mask, limit, *polls);
    return poll_each([reg] { return read8(reg); }, mask, limit, *polls);
}

void delay_us(uint32_t us) { sim::Card::get().pause(static_cast<uint64_t>(us) * 1000); }

void sleep_ns(uint64_t ns) { sim::Card::get().sleep(ns); }

std::string machine_path(MachineFile file) {
    const std::string card_path = card_machine_path(file);
    return sim::Card::get().path(card_path.substr(card_path.rfind('/') + 1).c_str());
}

uid_t machine_owner() { return ::geteuid(); }

} // namespace hw
