/*
 * Shows a card's id and the identification of both flashes, through the
 * public functions alone. Built against the public header; runs on the card
 * library or the simulated-card library.
 */
#include <stdio.h>

#include "lib_bios.h"

static int show_flash(uint32_t which, const char *name) {
    uint32_t id[3] = {0, 0, 0};
    uint32_t rc = lib_bios_get_flash_id(which, id);
    if (rc != LIB_BIOS_OK) {
        printf("%s flash: identification failed: 0x%08x (%s)\n", name, rc, lib_bios_strerror(rc));
        return 1;
    }
    printf("%s flash: manufacturer 0x%02x, memory type 0x%02x, capacity 0x%02x (%u KiB)\n", name,
           id[0], id[1], id[2], (1u << (id[2] % 32)) / 1024);
    return 0;
}

int main(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    uint16_t card = lib_bios_get_sw_card_id();
    printf("card id: %u\n", card);
    int failures = show_flash(LIB_BIOS_FLASH_PRIMARY, "primary");
    failures += show_flash(LIB_BIOS_FLASH_GOLDEN, "golden");
    return failures == 0 ? 0 : 1;
}
