// Platform edition: an OE box carries "-OE" in the product id (PID) that a
// SPROM of the platform holds. The check is offered to the programs that
// load the library, together with a flag in which they keep its answer.
#include <cstdio>
#include <cstring>

#include "lib_bios_log.h"
#include "platform_services.h"

namespace {

constexpr uint32_t kSpromSize = 499;
constexpr uint32_t kPidOffset = 34; // the PID text starts here in the SPROM block

int read_sprom(uint32_t sprom_arg, int try_no, uint8_t *buf) {
    return inv_get_sprom(sprom_arg, 0, 2, try_no, buf, kSpromSize);
}

} // namespace

extern "C" {

uint8_t zt5_is_oe_pid = 0;

uint32_t zt5_is_oe_platform(uint32_t sprom_arg) noexcept {
    uint8_t sprom[kSpromSize] = {};
    char pid[128] = {};

    int rc = read_sprom(sprom_arg, 0, sprom);
    if (rc != 0)
        rc = read_sprom(sprom_arg, 1, sprom);
    if (rc != 0) {
        BIOS_LOG(TRACE, "get PID failed, rc = %d, non-oe\n", rc);
        return 0;
    }

    // The PID ends at its first NUL or at the end of the block.
    const char *text = reinterpret_cast<const char *>(sprom + kPidOffset);
    int text_len = static_cast<int>(strnlen(text, kSpromSize - kPidOffset));
    std::snprintf(pid, sizeof pid, "%.*s\n", text_len, text);

    if (std::strstr(pid, "-OE") != nullptr) {
        BIOS_LOG(TRACE, "OE Box, pid = %s\n", pid);
        return 1;
    }
    BIOS_LOG(TRACE, "Non-OE Box, pid = %s\n", pid);
    return 0;
}

void zt5_set_is_oe(uint8_t is_oe) noexcept { zt5_is_oe_pid = is_oe; }

} // extern "C"
