/*
 * A C11 program built against the public header alone that calls every
 * exported function on a fresh simulated card ($BIOS_SIM_DIR) and checks
 * what each returns. It exits 0 when all checks pass.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "lib_bios.h"

/* Raised by both check macros and turned into the exit status by main(). A failed check does not
   stop the run, so one run reports them all. */
static int failures;

/* The do/while wrapper makes the macro a single statement, usable in an if without braces. The
   expression is evaluated once, and its source text goes into the message. */
#define CHECK(expr)                                                                   \
    do {                                                                              \
        if (!(expr)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #expr); \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

/* The call is evaluated once and kept in rc_, which matters because many of these calls change the
   flash. Both sides are cast to uint32_t, so a signed -1 compares equal to 0xFFFFFFFF. */
#define CHECK_RC(call, want)                                                          \
    do {                                                                              \
        uint32_t rc_ = (uint32_t)(call);                                              \
        if (rc_ != (uint32_t)(want)) {                                                \
            fprintf(stderr, "%s:%d: %s returned 0x%08x, want 0x%08x\n", __FILE__,     \
                    __LINE__, #call, rc_, (uint32_t)(want));                          \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

/* The checksum field starts 0x80 bytes after the magic block, which leaves room for the block's 56
   bytes. */
enum { IMAGE_SIZE = 0x800000, MAGIC_AT = 0x460000, CHECKSUM_AT = 0x460080 };

/* A valid image: a pattern, the magic block and its MD5 checksum. */
static int make_image(const char *path) {
    /* 8 MiB is too much for a usual stack, so the image is built on the heap and freed on the
       single way out below. */
    unsigned char *image = malloc(IMAGE_SIZE);
    if (image == NULL)
        return -1;
    /* The low byte of i * 7 repeats every 256 bytes; i >> 16 adds one per 64 KiB, so no two such
       blocks are alike. Offset 0 holds 0 and offset 0x10000 holds 1, so data put in the wrong
       block would show. */
    for (uint32_t i = 0; i < IMAGE_SIZE; ++i)
        image[i] = (unsigned char)(i * 7 + (i >> 16));
    /* version at 23 and 26, date at 35, 38 and 41 */
    const char magic[] = "VANTERO TORV-X86 BIOS  05.02 build 08/14/2015           ";
    /* Exactly 56 bytes are copied, without the terminating NUL. The text has no 'V' and says
       "build": only the first 21 bytes and the places of the version and date fields matter. */
    memcpy(image + MAGIC_AT, magic, 56);
    /* The digest cannot cover itself, so the field counts as sixteen 0xFF bytes while it is
       computed and is overwritten afterwards. With the pattern left in the field the digest would
       differ and the library would refuse the image. */
    memset(image + CHECKSUM_AT, 0xFF, 16);
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(image, IMAGE_SIZE, digest, &len, EVP_md5(), NULL);
    memcpy(image + CHECKSUM_AT, digest, 16);
    FILE *f = fopen(path, "wb");
    int ok = f != NULL && fwrite(image, 1, IMAGE_SIZE, f) == IMAGE_SIZE;
    /* fclose() writes out what is still buffered, so its failure counts as a failed write. It
       stands first in the condition so that the file is closed even after a short write. */
    if (f != NULL)
        ok = fclose(f) == 0 && ok;
    free(image);
    return ok ? 0 : -1;
}

static void common_services(void) {
    zt5_set_is_oe(1);
    CHECK(zt5_is_oe_pid == 1);
    CHECK(zt5_is_oe_platform(0) == 0); /* the default card is not an OE box */
    lib_bios_print_banner("image.bin", IMAGE_SIZE);
    lib_bios_banner_erase();
    lib_bios_install_signals();
    CHECK(bbf_sig_handler[0].sig == 1 && bbf_sig_handler[0].handler != NULL);
    void *map = NULL;
    int fd = -1;
    CHECK_RC(lib_bios_mmap("image.bin", 4096, 0, 0, &map, &fd), LIB_BIOS_OK);
    CHECK_RC(lib_bios_unmap(map, 4096, fd), LIB_BIOS_OK);
    CHECK(strcmp(lib_bios_strerror(LIB_BIOS_E_CHECKSUM), "unknown result code") != 0);
    CHECK(strcmp(lib_bios_strerror(LIB_BIOS_E_BUSY), "unknown result code") != 0);
    lib_bios_set_lock_wait_ms(10000);
    /* The flash operations below run with the sleeping wait. */
    CHECK_RC(lib_bios_set_wait_mode(2), LIB_BIOS_E_INVALID_ARG);
    CHECK_RC(lib_bios_set_wait_mode(LIB_BIOS_WAIT_SLEEP), LIB_BIOS_OK);
    CHECK(strcmp(lib_bios_library_version(), BIOS_PROJECT_VERSION) == 0);
}

static void driver_without_context(void) {
    /* The driver operations need an open flash context; without one they refuse. */
    lib_bios_state_t none;
    /* Zeroing makes the context plainly unopened; left as it was, the stack memory could look like
       an open one. */
    memset(&none, 0, sizeof none);
    uint8_t byte = 0;
    uint32_t id[3];
    CHECK_RC(lib_bios_spi_data_read(&none, 0, &byte, 1), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_id_read(&none, id), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_init_reset_flash(&none), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_protect_flash(&none, 7), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_unprotect_flash(&none), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_check_protection(&none, &byte), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_read_flash(&none, 0, "none.bin", 64), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_verify_flash(&none, &byte, 0, 1), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_erase_flash(&none), LIB_BIOS_E_LIB_STATE);
    CHECK_RC(lib_bios_spi_flash_erase_sector(&none, 0), LIB_BIOS_E_LIB_STATE);
    /* image.bin exists and has the full size, so the refusal is due to the context and not to the
       file. */
    CHECK_RC(lib_bios_spi_write_flash(&none, 0, "image.bin", IMAGE_SIZE), LIB_BIOS_E_LIB_STATE);
    lib_bios_progress_t progress = {0, 100, 0};
    lib_bios_ipc_addr_t addr = {7, 9};
    CHECK_RC(lib_bios_spi_write_flash_pr(&none, "image.bin", IMAGE_SIZE, 1, addr, 0, 0, &progress),
             LIB_BIOS_E_LIB_STATE);
    /* The refused read further up must not have created its output file. */
    CHECK(access("none.bin", F_OK) != 0);
}

static void platform_operations(uint16_t card) {
    uint32_t id[3] = {0, 0, 0};
    /* No protection status is 99, so the checks below pass only if the call really stores a value. */
    uint32_t status = 99;
    char ver[LIB_BIOS_VERSION_LEN];
    uint8_t buf[16];
    lib_bios_pfm_dev_port_open();
    lib_bios_pfm_dev_port_close();
    CHECK_RC(lib_bios_pfm_read_flash_id(0, card, id), LIB_BIOS_OK);
    CHECK(id[2] == 0x17);
    CHECK_RC(lib_bios_pfm_verify_file(card, "image.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_verify_checksum_img(card, "image.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_get_version_img(card, "image.bin", ver), LIB_BIOS_OK);
    CHECK(strcmp(ver, "v05.02(08/14/2015)") == 0);
    /* The steps that follow read and compare what this write puts in flash 1, so it has to come
       before them. */
    CHECK_RC(lib_bios_pfm_write_flash(1, card, 0, "image.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_verify_flash(1, card), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_verify_checksum_flash(1, card), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_get_version_flash(1, card, ver), LIB_BIOS_OK);
    CHECK(strcmp(ver, "v05.02(08/14/2015)") == 0);
    CHECK_RC(lib_bios_pfm_read_flash(1, card, 0, "golden.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_read_flash_off(1, card, MAGIC_AT, buf, 7), LIB_BIOS_OK);
    CHECK(memcmp(buf, "VANTERO", 7) == 0);
    /* The range is given by its last address, 0x7FFFFF, not by a length. This has to run before
       the value write below, after which flash and file differ. */
    CHECK_RC(lib_bios_pfm_compare_region(1, card, 0, IMAGE_SIZE - 1, "image.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_write_flash_value(1, card, 0x10004, 0x12345678), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_read_flash_off(1, card, 0x10004, buf, 4), LIB_BIOS_OK);
    /* The value is stored with its low byte first: 0x78 at 0x10004 up to 0x12 at 0x10007. */
    CHECK(buf[0] == 0x78 && buf[1] == 0x56 && buf[2] == 0x34 && buf[3] == 0x12);
    CHECK_RC(lib_bios_pfm_erase_flash_sector(1, card, 2), LIB_BIOS_OK);
    /* Protection is lifted first so that the status is seen both ways, 0 here and 1 after the
       protect call. */
    CHECK_RC(lib_bios_pfm_unprotect_flash(1, card), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_check_protection(1, card, &status), LIB_BIOS_OK);
    CHECK(status == 0);
    CHECK_RC(lib_bios_pfm_protect_flash(1, card), LIB_BIOS_OK);
    CHECK_RC(lib_bios_pfm_check_protection(1, card, &status), LIB_BIOS_OK);
    CHECK(status == 1);
    lib_bios_progress_t progress = {0, 100, 0};
    lib_bios_ipc_addr_t addr = {7, 9};
    /* The flash is still protected from the step before, so this write has to cope with that by
       itself. */
    CHECK_RC(lib_bios_pfm_write_flash_pr(1, card, "image.bin", 1, addr, 5, 0, &progress),
             LIB_BIOS_OK);
    /* The base moves on by the middle value of the structure: 0 + 100 = 100. */
    CHECK(progress.code == 1024 && progress.base == 100);
    CHECK_RC(lib_bios_pfm_erase_flash(1, card), LIB_BIOS_OK);
}

static void public_operations(void) {
    uint32_t id[3] = {0, 0, 0};
    uint32_t status = 99;
    char ver[LIB_BIOS_VERSION_LEN];
    uint8_t buf[8];
    CHECK_RC(lib_bios_get_flash_id(0, id), LIB_BIOS_OK);
    CHECK(id[0] != 0);
    CHECK_RC(lib_bios_verify_file("image.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_write_flash(0, 0, "image.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_verify_flash(0), LIB_BIOS_OK);
    CHECK_RC(lib_bios_checksum(0), LIB_BIOS_OK);
    CHECK_RC(lib_bios_get_version_flash(0, ver), LIB_BIOS_OK);
    CHECK(strcmp(ver, "v05.02(08/14/2015)") == 0);
    CHECK_RC(lib_bios_get_version_img("image.bin", ver), LIB_BIOS_OK);
    CHECK_RC(lib_bios_read_flash(0, 0, "primary.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_read_flash_offset(0, MAGIC_AT, buf, 7), LIB_BIOS_OK);
    CHECK(memcmp(buf, "VANTERO", 7) == 0);
    CHECK_RC(lib_bios_compare_region(0, 0, IMAGE_SIZE - 1, "primary.bin"), LIB_BIOS_OK);
    CHECK_RC(lib_bios_write_flash_value(0, 0x7FFFFC, 0xA5A5A5A5), LIB_BIOS_OK);
    CHECK_RC(lib_bios_erase_flash_sector(0, 128), LIB_BIOS_OK);
    CHECK_RC(lib_bios_unprotect_flash(0), LIB_BIOS_OK);
    CHECK_RC(lib_bios_protect_flash(0), LIB_BIOS_OK);
    CHECK_RC(lib_bios_check_protection(0, &status), LIB_BIOS_OK);
    CHECK(status == 1);
    CHECK_RC(lib_bios_write_digsig(0), LIB_BIOS_E_NO_CARD_ID);
    CHECK_RC(lib_bios_digital_signature_img(1, 2), 0xFFFFFFFFu);
    lib_bios_progress_t progress = {0, 50, 0};
    lib_bios_ipc_addr_t addr = {7, 9};
    CHECK_RC(lib_bios_write_flash_pr(0, "image.bin", 1, addr, 5, 0, &progress), LIB_BIOS_OK);
    CHECK(progress.base == 50);
    uint32_t programmed = 99;
    CHECK_RC(lib_bios_write_flash_changed_pr(0, "image.bin", 1, addr, 5, 0, &progress,
                                             &programmed),
             LIB_BIOS_OK);
    CHECK(programmed == 0 && progress.base == 100);
    /* No signing policy: unsigned runs go on; a signature needs an anchor. */
    lib_bios_signature_policy_t policy = {9, 9, 9, 9};
    CHECK_RC(lib_bios_signature_policy(&policy), LIB_BIOS_OK);
    CHECK(policy.present == 0 && policy.require_signature == 0 && policy.anchors == 0);
    lib_bios_signature_info_t info;
    CHECK_RC(lib_bios_check_signature("image.bin", "image.bin.p7s", &info), LIB_BIOS_E_TRUST);
    CHECK(info.reason[0] != '\0');
    CHECK_RC(lib_bios_write_flash_signed(0, "image.bin", "image.bin.p7s", 0), LIB_BIOS_E_TRUST);
    programmed = 99;
    CHECK_RC(lib_bios_write_flash_signed_pr(0, "image.bin", NULL, LIB_BIOS_SIGNED_CHANGED_ONLY, 1,
                                            addr, 5, 0, &progress, &programmed),
             LIB_BIOS_OK);
    CHECK(programmed == 0);
    CHECK_RC(lib_bios_copy_flash_pr(0, 0, 0, 1, addr, 5, 0, &progress, NULL),
             LIB_BIOS_E_INVALID_ARG);
    CHECK(strcmp(lib_bios_strerror(LIB_BIOS_E_DOWNGRADE), "unknown result code") != 0);
    CHECK_RC(lib_bios_erase_flash(0), LIB_BIOS_OK);
}

static void daemon_entry_points(void) {
    char ver[LIB_BIOS_VERSION_LEN];
    uint32_t status = 99;
    lib_bios_progress_t progress = {0, 100, 0};
    lib_bios_ipc_addr_t addr = {7, 9};
    CHECK_RC(program_bios_flash(0, addr, 5, "missing.bin", 0, &progress, 0), LIB_BIOS_E_STAT);
    /* public_operations() left flash 0 erased, so the checksum, image, protection and version
       checks below depend on this write. The call before it fails on the missing file and puts
       nothing there. */
    CHECK_RC(program_bios_flash(3, addr, 5, "image.bin", 0, &progress, 0), LIB_BIOS_OK);
    CHECK(ipcx_q_biosd == 0);
    CHECK_RC(bios_verify_checksum(0), LIB_BIOS_OK);
    CHECK_RC(bios_check_flash_image(0), LIB_BIOS_OK);
    CHECK_RC(bios_check_protection(0, &status), LIB_BIOS_OK);
    CHECK(status == 1);
    CHECK(bios_verify_digital_signature_img(1, 2) == -1);
    CHECK_RC(get_bios_flash_version(ver, 0), LIB_BIOS_OK);
    CHECK(strcmp(ver, "v05.02(08/14/2015)") == 0);
    CHECK(strcmp(primary_ver, "v05.02(08/14/2015)") == 0);
    /* Both an empty string and a version are accepted, as platform_operations() ended by erasing
       flash 1. */
    CHECK(golden_ver[0] == '\0' || golden_ver[0] == 'v');
    CHECK(get_bios_src_version("image.bin", 0, ver) == 0);
    CHECK(mod_get_wbox_bios_version(ver) == 0 && ver[0] == 'v');
}

int main(void) {
    /* Later steps open image.bin by this relative name, so nothing can run without it. Exit status
       2 tells a failed setup from failed checks, which give 1. */
    if (make_image("image.bin") != 0) {
        fprintf(stderr, "cannot write image.bin\n");
        return 2;
    }
    uint16_t card = lib_bios_get_sw_card_id();
    CHECK(card == 386);
    common_services();
    driver_without_context();
    platform_operations(card);
    public_operations();
    daemon_entry_points();
    /* Flushed first so that the library's buffered output comes before the summary when both
       streams go to the same place. */
    fflush(stdout);
    fprintf(stderr, "%d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
