// The hardware seam: the few operations through which the driver reaches
// physical memory, time and the machine-wide files. Busy polls of a status
// register are one seam operation, so a model of the hardware can answer a
// whole poll at once instead of one read at a time. The card build maps
// /dev/mem, uses plain volatile loads and stores and the machine's own paths;
// the simulated card defines them over its model and its state directory.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace hw {

// Maps one page of physical memory at `phys` (page-aligned) read-write.
// Returns 0 or the result code of the mapping, after its messages.
uint32_t map_phys_page(uint32_t phys, void **addr, int *fd);
void unmap_phys_page(void *addr, int fd);
uint32_t page_size();

uint8_t read8(const volatile uint8_t *reg);
void write8(volatile uint8_t *reg, uint8_t value);
uint32_t read32(const volatile uint32_t *reg);
void write32(volatile uint32_t *reg, uint32_t value);

// Reads the 8-bit register at `reg` until no bit of `mask` is set in it, at
// most `limit` times. Returns the last value read (0 when `limit` is 0) and
// sets `*polls` to the number of reads that found a bit of `mask` set.
uint8_t poll8_while(const volatile uint8_t *reg, uint8_t mask, uint32_t limit, uint32_t *polls);

// The reads of poll8_while one at a time, each made by `read`: both builds
// poll this way, the simulated card whenever it cannot count the reads.
template <class Read> uint8_t poll_each(Read read, uint8_t mask, uint32_t limit, uint32_t &polls) {
    uint8_t value = 0;
    uint32_t n = 0;
    for (; n < limit; ++n) {
        value = read();
        if ((value & mask) == 0)
            break;
    }
    polls = n;
    return value;
}

void delay_us(uint32_t us);

// Gives the processor back for at least `ns` nanoseconds: the thread sleeps
// and wakes when the time has passed, a signal notwithstanding.
void sleep_ns(uint64_t ns);

// The fixed files the library keeps for every process of the machine.
enum class MachineFile {
    VersionCache,    // versions of both flashes, shared by every process
    ChecksumScratch, // flash copy of a checksum check (name + "." + pid)
    CompareScratch,  // flash copy of a region compare (name + "." + pid)
    ValueScratch,    // block copy of a single-value write (name + "." + pid)
    WboxVersion,     // output of the white-box BIOS version query
    WboxReleaseDate, // output of the white-box BIOS release date query
    CardLock,        // advisory lock file: one flash operation at a time
};

// The card build's path of `file`; the simulated card keeps the same names
// in its state directory.
constexpr const char *card_machine_path(MachineFile file) {
    switch (file) {
    case MachineFile::VersionCache:
        return "/dev/shm/bios_ver";
    case MachineFile::ChecksumScratch:
        return "/tmp/bios_chksum";
    case MachineFile::CompareScratch:
        return "/tmp/bioscmp";
    case MachineFile::ValueScratch:
        return "/tmp/bioswrval";
    case MachineFile::WboxVersion:
        return "/tmp/wbox-bios-version.txt";
    case MachineFile::WboxReleaseDate:
        return "/tmp/wbox-bios-release-date.txt";
    case MachineFile::CardLock:
        return "/run/biosflash/biosflash.lock";
    }
    return "";
}

// The path of `file` on this machine.
std::string machine_path(MachineFile file);

// The user that the card lock's directory and file belong to: root on the
// card; on the simulated card the user it runs as, whose state directory
// holds its machine files.
uid_t machine_owner();

} // namespace hw
