/*
 * A program outside the source tree, built against the installed library:
 * it makes a fresh simulated card, reads the primary flash's identification
 * and a few bytes through the library, and checks them.
 */
#include <stdio.h>
#include <string.h>

#include <bios_sim.h>
#include <lib_bios.h>

int main(void) {
    if (bios_sim_reset() != 0 || bios_sim_flash_fill(LIB_BIOS_FLASH_PRIMARY, 0xA5) != 0) {
        fprintf(stderr, "no simulated card\n");
        return 1;
    }
    uint32_t id[3] = {0, 0, 0};
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t rc = lib_bios_get_flash_id(LIB_BIOS_FLASH_PRIMARY, id);
    if (rc == LIB_BIOS_OK)
        rc = lib_bios_read_flash_offset(LIB_BIOS_FLASH_PRIMARY, 0x1000, bytes, sizeof bytes);
    if (rc != LIB_BIOS_OK) {
        fprintf(stderr, "failed: 0x%08x (%s)\n", rc, lib_bios_strerror(rc));
        return 1;
    }
    const uint8_t want[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    printf("card check: flash id %02x %02x %02x\n", id[0], id[1], id[2]);
    return memcmp(bytes, want, sizeof want) == 0 && id[2] == 0x17 ? 0 : 1;
}
