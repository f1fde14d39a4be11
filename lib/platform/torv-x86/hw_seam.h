// The hardware seam: the few operations through which the driver reaches
// physical memory and time. The card build maps /dev/mem and uses plain
// volatile loads and stores; the simulated card defines them over its model.
#pragma once

#include <cstdint>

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

void delay_us(uint32_t us);

} // namespace hw
