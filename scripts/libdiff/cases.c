/* One valid library call per case on the simulated card of $BIOS_SIM_DIR;
 * prints the call's result after the library's own lines. */
#include <stdio.h>
#include <string.h>

#include "bios_sim.h"
#include "lib_bios.h"

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const char *c = argv[1];
    if (strcmp(c, "fresh") == 0)
        return bios_sim_reset() == 0 ? 0 : 1;
    const char *img = argc > 2 ? argv[2] : "";
    uint16_t card = lib_bios_get_sw_card_id();
    uint32_t rc = 0xFFFFFFFFu;
    if (strcmp(c, "write") == 0)
        rc = lib_bios_pfm_write_flash(0, card, 0, img);
    else if (strcmp(c, "erase") == 0)
        rc = lib_bios_pfm_erase_flash(0, card);
    else if (strcmp(c, "sector") == 0)
        rc = lib_bios_pfm_erase_flash_sector(0, card, 5);
    else if (strcmp(c, "value") == 0)
        rc = lib_bios_pfm_write_flash_value(1, card, 0x1230, 0x12345678u);
    else if (strcmp(c, "unprotect-protect") == 0) {
        rc = lib_bios_pfm_unprotect_flash(1, card);
        printf("unprotect rc %#x\n", rc);
        rc = lib_bios_pfm_protect_flash(1, card);
    } else if (strcmp(c, "verify-flash") == 0)
        rc = lib_bios_pfm_verify_flash(1, card);
    else if (strcmp(c, "verify-file") == 0)
        rc = lib_bios_pfm_verify_file(card, img);
    printf("%s rc %#x\n", c, rc);
    return 0;
}
