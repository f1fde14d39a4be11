// Result codes in words, for people reading a tool's output.
#include "lib_bios.h"

// Turns a result code into a fixed English phrase with a single switch, so it needs no buffer, no
// lock and no earlier call. What it returns is a string literal: the caller may keep the pointer
// as long as it likes and must not free it or write to it. It is never null, because codes without
// a case fall to the default.
extern "C" const char *lib_bios_strerror(uint32_t code) noexcept {
    switch (code) {
    case LIB_BIOS_OK: return "success";
    case LIB_BIOS_E_STAT: return "the status of the image file cannot be taken";
    case LIB_BIOS_E_INVALID_ARG: return "invalid argument";
    case LIB_BIOS_E_SPI_CYCLE: return "an SPI cycle timed out or ended with an error";
    case LIB_BIOS_E_ERASE: return "a block erase failed or left the block not blank";
    case LIB_BIOS_E_READ: return "a flash read failed, or the range lies outside the flash";
    case LIB_BIOS_E_MMAP: return "a file cannot be mapped";
    case LIB_BIOS_E_WRITE_ENABLE_PRE: return "the write-enable step before a block failed";
    case LIB_BIOS_E_WRITE_ENABLE_POST: return "the write-enable step after a block failed";
    case LIB_BIOS_E_OPEN: return "a file cannot be opened";
    case LIB_BIOS_E_FILE_SIZE: return "the image file is not exactly 8 MiB";
    case LIB_BIOS_E_CHECKSUM: return "the image checksum does not match its MD5 digest";
    case LIB_BIOS_E_FILE_WRITE: return "writing a file with flash contents failed";
    case LIB_BIOS_E_FLASH_ID: return "the identification read of the flash failed";
    case LIB_BIOS_E_VERIFY: return "the flash differs from the image after programming";
    case LIB_BIOS_E_NO_MEMORY: return "no memory for a transfer buffer";
    case LIB_BIOS_E_NO_CARD_ID: return "no card id was found";
    case LIB_BIOS_E_LIB_STATE: return "a flash context is already open, or none is open";
    case LIB_BIOS_E_MAGIC: return "the image does not carry the magic string";
    case LIB_BIOS_E_FPGA: return "the FPGA register cannot be read or written";
    case LIB_BIOS_E_BUSY: return "the card is busy with another operation";
    case LIB_BIOS_E_UNSIGNED: return "the image is not signed and the policy requires a signature";
    case LIB_BIOS_E_SIGNATURE: return "the signature is unreadable or is not of this image";
    // Several causes share this code; which one applied is in the `reason` that check_signer
    // leaves in the signature info.
    case LIB_BIOS_E_SIGNER:
        return "the signer is not trusted, has expired or is not yet valid, or may not sign";
    // Also the result when a signature is given but the trust directory is missing or holds no
    // certificate.
    case LIB_BIOS_E_TRUST: return "the trust directory or the signing policy is unsafe or damaged";
    case LIB_BIOS_E_DOWNGRADE:
        return "the image is older than the one the flash holds, and downgrades are not allowed";
    // The switch is over a plain uint32_t, so the compiler does not warn of a new code without a
    // case; it would come out as this phrase.
    default: return "unknown result code";
    }
}
