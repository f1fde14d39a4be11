// Hardware seam of the card: physical pages come from /dev/mem, registers
// are plain volatile loads and stores, delays are real, the machine files
// are at their own paths.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios.h"

namespace hw {

uint32_t page_size() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

uint32_t map_phys_page(uint32_t phys, void **addr, int *fd) {
    return lib_bios_mmap("/dev/mem", page_size(), O_RDWR, phys, addr, fd);
}

void unmap_phys_page(void *addr, int fd) { lib_bios_unmap(addr, page_size(), fd); }

uint8_t read8(const volatile uint8_t *reg) { return *reg; }
void write8(volatile uint8_t *reg, uint8_t value) { *reg = value; }
uint32_t read32(const volatile uint32_t *reg) { return *reg; }
void write32(volatile uint32_t *reg, uint32_t value) { *reg = value; }

uint8_t poll8_while(const volatile uint8_t *reg, uint8_t mask, uint32_t limit, uint32_t *polls) {
    return poll_each([reg] { return *reg; }, mask, limit, *polls);
}

void delay_us(uint32_t us) { usleep(us); }

// Sleeps until a deadline on the monotonic clock, so that a signal that
// wakes the thread early only makes it sleep again for what is left.
void sleep_ns(uint64_t ns) {
    constexpr uint64_t kNsPerS = 1'000'000'000;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const uint64_t ns_then = static_cast<uint64_t>(deadline.tv_nsec) + ns;
    deadline.tv_sec += static_cast<time_t>(ns_then / kNsPerS);
    deadline.tv_nsec = static_cast<long>(ns_then % kNsPerS);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
        ;
}

std::string machine_path(MachineFile file) { return card_machine_path(file); }

uid_t machine_owner() { return 0; }

} // namespace hw
