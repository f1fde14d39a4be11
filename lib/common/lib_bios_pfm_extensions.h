// The card platform layer's operations behind this library's own
// extensions of the public operations (lib_bios.h). They are not exported:
// the public layer calls them, the platform layer defines them.
#pragma once

#include <cstdint>

#include "lib_bios.h"
#include "lib_bios_signature.h"

// Programming an image as lib_bios_pfm_write_flash_pr does (validation,
// protections, read-back, validation of the flash, version refresh), with
// only the blocks that differ from the flash programmed, found by one
// compare before anything is lifted; a flash that holds the image already
// is left alone. Their number goes to `programmed` when the run succeeds.
uint32_t lib_bios_pfm_write_flash_changed_pr(uint32_t which, uint16_t card, const char *path,
                                             uint32_t queue, lib_bios_ipc_addr_t addr,
                                             uint32_t tag, lib_bios_progress_t *progress,
                                             uint32_t *programmed);

// Programming runs of a signed image (lib_bios.h): lib_bios_pfm_write_flash
// from address 0, and lib_bios_pfm_write_flash_pr or, with
// LIB_BIOS_SIGNED_CHANGED_ONLY, lib_bios_pfm_write_flash_changed_pr, each
// checking `signature` on its snapshot (lib_bios_signature.h).
uint32_t lib_bios_pfm_write_flash_signed(uint32_t which, uint16_t card, const char *path,
                                         const RunSignature &signature);
uint32_t lib_bios_pfm_write_flash_signed_pr(uint32_t which, uint16_t card, const char *path,
                                            const RunSignature &signature, uint32_t queue,
                                            lib_bios_ipc_addr_t addr, uint32_t tag, uint8_t flag,
                                            lib_bios_progress_t *progress, uint32_t *programmed);

// Programming flash `which` from the other flash `from` (lib_bios.h): the
// source read whole into the snapshot and validated as an image, then the
// progress-reporting run of lib_bios_pfm_write_flash_pr or, with
// LIB_BIOS_SIGNED_CHANGED_ONLY in `options`, of
// lib_bios_pfm_write_flash_changed_pr on it, in one hold of the card; no
// signature is checked.
uint32_t lib_bios_pfm_copy_flash_pr(uint32_t which, uint32_t from, uint16_t card,
                                    uint32_t options, uint32_t queue, lib_bios_ipc_addr_t addr,
                                    uint32_t tag, uint8_t flag, lib_bios_progress_t *progress,
                                    uint32_t *programmed);

// A loaded image (lib_bios.h): lib_bios_pfm_write_flash_signed_pr's
// loading of the image file, validation and signature check, kept in
// `*image`; its run of that snapshot once the card is held; its downgrade
// rule checked without the run; the snapshot's bytes; and its release.
uint32_t lib_bios_pfm_load_image(uint16_t card, const char *path, const char *signature,
                                 lib_bios_image_t **image, lib_bios_signature_info_t *info);
uint32_t lib_bios_pfm_write_image_pr(uint32_t which, uint16_t card, lib_bios_image_t *image,
                                     uint32_t options, uint32_t queue, lib_bios_ipc_addr_t addr,
                                     uint32_t tag, uint8_t flag, lib_bios_progress_t *progress,
                                     uint32_t *programmed);
uint32_t lib_bios_pfm_image_check_downgrade(uint32_t which, uint16_t card,
                                            const lib_bios_image_t *image, uint32_t options,
                                            char *image_ver, char *flash_ver);
const uint8_t *lib_bios_pfm_image_bytes(const lib_bios_image_t *image);
void lib_bios_pfm_free_image(lib_bios_image_t *image);
