// Daemon interface: programming a flash on behalf of a requester, and the
// checks of an image, a flash and its protection.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "lib_bios_args.h"
#include "lib_bios_intf.h"
#include "lib_bios_log.h"

namespace {

// The platform's log service and how the daemon addresses it.
constexpr uint16_t kLogFieldA = 129;
constexpr uint16_t kLogFieldB = 115;
constexpr uint16_t kLogFieldC = 1024;
constexpr uint8_t kLogFlagD = 0;
constexpr uint32_t kLogTag = 0;
constexpr uint8_t kLogFieldF = 8;
constexpr uint32_t kLogNode = 0xFE000000u;
constexpr uint8_t kLogFlagG = 0;
constexpr uint32_t kLogMsgCode = 1151;

constexpr size_t kStatTextMax = 200;

// Tells the platform's log service that the image file's status could not
// be taken; `func` and `line` name the statement that found it. The result
// of the send is not looked at: the caller fails either way.
void send_stat_failure(uint32_t queue, const char *func, int line, const char *path, int err) {
    char detail[256];
    std::snprintf(detail, kStatTextMax, " stat failed for %s; errno:%d", path, err);
    char text[300];
    std::snprintf(text, sizeof text, "BIOSD:%s:%d %s", func, line, detail);
    const auto text_len = static_cast<uint16_t>(std::strlen(text) + 1);
    lib_bios_send_log_msg(queue, kLogFieldA, kLogFieldB, kLogFieldC, kLogFlagD, kLogTag, text_len,
                          kLogFieldF, text, kLogNode, nullptr, kLogFlagG, kLogMsgCode);
}

} // namespace

extern "C" {

uint32_t ipcx_q_biosd = 0;

// Programming takes long and a half-written flash does not boot: the
// operator is warned, standard output is unbuffered so that no line is left
// in a buffer when the signal guard ends the process, and the first signals
// are caught rather than ending the write. All three stay in force after
// the call.
uint32_t program_bios_flash(uint32_t queue, lib_bios_ipc_addr_t addr, uint32_t tag,
                            const char *path, uint8_t flag, lib_bios_progress_t *progress,
                            uint8_t which) noexcept {
    BIOS_LOG(TRACE, "program_bios_flash \n");
    // Refused before the banner and the signal guard: nothing has begun. The
    // selector is checked where the write first touches the card, after the
    // image file's checks.
    RETURN_IF_NULL_ARG(path);
    RETURN_IF_NULL_ARG(progress);
    struct stat st {};
    if (stat(path, &st) != 0) {
        const int err = errno;
        BIOS_LOG(ERROR, " stat failed for %s; errno:%d", path, err);
        BIOS_LOG(ERROR, " stat failed for %s; errno:%d", path, err);
        if (queue != 0)
            send_stat_failure(queue, __func__, __LINE__, path, err);
        return LIB_BIOS_E_STAT;
    }

    lib_bios_print_banner(path, static_cast<int>(st.st_size));
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    lib_bios_install_signals();

    ipcx_q_biosd = queue;
    const uint32_t result = lib_bios_write_flash_pr(which, path, queue, addr, tag, flag, progress);
    ipcx_q_biosd = 0;
    return result;
}

uint32_t bios_verify_checksum(uint8_t which) noexcept {
    return lib_bios_checksum(which);
}

int32_t bios_verify_digital_signature_img(uint32_t arg1, uint32_t arg2) noexcept {
    return static_cast<int32_t>(lib_bios_digital_signature_img(arg1, arg2));
}

int32_t bios_check_flash_image(uint8_t which) noexcept {
    BIOS_LOG(TRACE, "called\n");
    return static_cast<int32_t>(lib_bios_verify_flash(which));
}

int32_t bios_check_protection(uint8_t which, uint32_t *status) noexcept {
    return static_cast<int32_t>(lib_bios_check_protection(which, status));
}

} // extern "C"
