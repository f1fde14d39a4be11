// The card platform layer's operations behind this library's own
// extensions of the public operations (lib_bios.h). They are not exported:
// the public layer calls them, the platform layer defines them.
#pragma once

#include <cstdint>

#include "lib_bios.h"

// Programming an image as lib_bios_pfm_write_flash_pr does (validation,
// protections, read-back, validation of the flash, version refresh), with
// only the blocks that differ from the flash programmed, found by one
// compare before anything is lifted; a flash that holds the image already
// is left alone. Their number goes to `programmed` when the run succeeds.
uint32_t lib_bios_pfm_write_flash_changed_pr(uint32_t which, uint16_t card, const char *path,
                                             uint32_t queue, lib_bios_ipc_addr_t addr,
                                             uint32_t tag, lib_bios_progress_t *progress,
                                             uint32_t *programmed);
