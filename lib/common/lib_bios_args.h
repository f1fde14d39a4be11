// Checks of an exported operation's pointer arguments, made before the
// operation touches the FPGA, a flash or a file: a missing one ends the
// operation with LIB_BIOS_E_INVALID_ARG and nothing changed.
#pragma once

#include "lib_bios_log.h"

// Ends the calling operation when the pointer argument `arg` is null; the
// message names the argument and, through its prefix, the operation.
#define RETURN_IF_NULL_ARG(arg)                                                     \
    do {                                                                            \
        if ((arg) == nullptr) {                                                     \
            BIOS_LOG(ERROR, "ERROR: Invalid argument: %s is a null pointer\n", #arg); \
            return LIB_BIOS_E_INVALID_ARG;                                          \
        }                                                                           \
    } while (0)

// A file name as a log line shows it, also when it is missing.
inline const char *shown_path(const char *path) { return path != nullptr ? path : "(null)"; }
