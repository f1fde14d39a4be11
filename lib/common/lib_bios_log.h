// Trace log: every message of the library goes through BIOS_LOG, which
// writes it to standard output and, when the process runs as a platform
// service (SYSMGR_SERVICE_NAME set), to the event history and debug trace.
#pragma once

#include "lib_bios.h"

#ifdef __cplusplus
extern "C" {
#endif

// Levels: each has a label written into the history and debug text and a
// level number given to the platform services.
typedef enum lib_bios_level {
    LIB_BIOS_LVL_ERROR, // "ERROR", 100
    LIB_BIOS_LVL_TRACE, // "TRACE", 102
    LIB_BIOS_LVL_DUMP,  // "DUMP", 102
    LIB_BIOS_LVL_INFO,  // "INFO", 102
    LIB_BIOS_LVL_NONE,  // "", 102: banners and signal notices
} lib_bios_level_t;

void lib_bios_log(lib_bios_level_t level, const char *file, const char *func, int line,
                  const char *fmt, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#define BIOS_LOG(level, ...) \
    lib_bios_log(LIB_BIOS_LVL_##level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// A helper that logs a step of the operation it serves carries that
// operation's name: it takes `const char *op = BIOS_CALLER` as its last
// parameter, which names the calling function, hands `op` on to helpers of
// its own, and logs with BIOS_LOG_AS(op, ...).
#define BIOS_CALLER __builtin_FUNCTION()
#define BIOS_LOG_AS(op, level, ...) \
    lib_bios_log(LIB_BIOS_LVL_##level, __FILE__, op, __LINE__, __VA_ARGS__)

// The name of the function `fn`, for a line that a helper logs as a line
// of `fn`; the compiler checks that `fn` is declared at namespace scope,
// so a renamed or mistyped function does not build (overloads of one name,
// such as an exported function and its internal form, are one name).
#define BIOS_NAME_OF(fn) (static_cast<void>([] { using ::fn; }), #fn)

#ifdef __cplusplus
// The source file and function a line is logged in. A sequence written once
// for several operations (the protection window) logs each step as a line of
// the operation that runs it, file and function: it takes
// `LogSite op = BIOS_CALLER_SITE` and logs with BIOS_LOG_AT(op, ...).
struct LogSite {
    // Without arguments: the site of the call whose default argument it is.
    constexpr LogSite(const char *file_name = __builtin_FILE(),
                      const char *function = __builtin_FUNCTION(), int at = __builtin_LINE())
        : file(file_name), func(function), line(at) {}
    const char *file;
    const char *func;
    int line;
};
#define BIOS_CALLER_SITE LogSite()
#define BIOS_LOG_AT(site, level, ...) \
    lib_bios_log(LIB_BIOS_LVL_##level, (site).file, (site).func, (site).line, __VA_ARGS__)
#endif
