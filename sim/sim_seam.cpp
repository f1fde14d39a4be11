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
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios.h"
#include "sim_board.h"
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

std::string devmem_path(sim::Card &card) {
    std::string path = card.path(sim::files::kDevmem);
    if (access(path.c_str(), F_OK) != 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, 2 * page_size()) != 0)
                std::perror("simulated card: devmem");
            close(fd);
        }
    }
    return path;
}

[[noreturn]] void bad_access(const volatile void *addr) {
    std::fprintf(stderr, "simulated card: access to %p outside any mapped register page\n",
                 const_cast<const void *>(addr));
    std::abort();
}

// The page an access falls in: the controller's page, which takes nearly
// every access, is tried first.
const MappedPage *g_last = &g_pages[0];

const MappedPage &other_page_of(const volatile uint8_t *p, uint32_t &offset) {
    for (const MappedPage &page : g_pages) {
        if (page.base != nullptr && p >= page.base && p < page.base + g_page_size) {
            offset = static_cast<uint32_t>(p - page.base);
            g_last = &page;
            return page;
        }
    }
    bad_access(p);
}

inline const MappedPage &page_of(const volatile void *addr, uint32_t &offset) {
    auto *p = static_cast<const volatile uint8_t *>(addr);
    uintptr_t from_last = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(g_last->base);
    if (__builtin_expect(g_last->base != nullptr && from_last < g_page_size, 1)) {
        offset = static_cast<uint32_t>(from_last);
        return *g_last;
    }
    return other_page_of(p, offset);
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
    uint32_t rc = lib_bios_mmap(path.c_str(), page_size(), O_RDWR, page_index(kind) * page_size(),
                                addr, fd);
    if (rc != 0)
        return rc;
    for (MappedPage &page : g_pages) {
        if (page.base == nullptr) {
            page = {static_cast<const volatile uint8_t *>(*addr), kind};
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
    g_last = &g_pages[0];
    lib_bios_unmap(addr, page_size(), fd);
}

uint8_t read8(const volatile uint8_t *reg) {
    uint32_t offset = 0;
    const MappedPage &page = page_of(reg, offset);
    if (page.kind == PageKind::Config)
        return static_cast<uint8_t>(config_word(offset) >> (8 * (offset & 3)));
    return sim::Card::mapped().controller().read8(offset);
}

void write8(volatile uint8_t *reg, uint8_t value) {
    uint32_t offset = 0;
    if (page_of(reg, offset).kind == PageKind::Spi)
        sim::Card::mapped().controller().write8(offset, value);
}

uint32_t read32(const volatile uint32_t *reg) {
    uint32_t offset = 0;
    const MappedPage &page = page_of(reg, offset);
    if (page.kind == PageKind::Config)
        return config_word(offset);
    return sim::Card::mapped().controller().read32(offset);
}

void write32(volatile uint32_t *reg, uint32_t value) {
    uint32_t offset = 0;
    if (page_of(reg, offset).kind == PageKind::Spi)
        sim::Card::mapped().controller().write32(offset, value);
}

uint8_t poll8_while(const volatile uint8_t *reg, uint8_t mask, uint32_t limit, uint32_t *polls) {
    uint32_t offset = 0;
    const MappedPage &page = page_of(reg, offset);
    if (page.kind == PageKind::Spi && offset == spi::SPI_REG_SSFCTLSTS)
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
