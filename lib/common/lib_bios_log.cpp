/*
 * Formats each library message for up to two outputs. lib_bios_log looks up the level's label and
 * number, passes the message to log_to_platform when the service variable is set in the
 * environment, then prints it to standard output in either case. The platform services decide by
 * level number whether history and debug trace take it.
 */
#include "lib_bios_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_services.h"

namespace {

struct LevelInfo {
    const char *label;
    int number;
};

// Indexed directly by lib_bios_level_t, so the rows must stay in the order of that enum.
constexpr LevelInfo kLevels[] = {
    {"ERROR", 100}, {"TRACE", 102}, {"DUMP", 102}, {"INFO", 102}, {"", 102},
};

constexpr uint32_t kEventId = 0x730000;

struct HistoryRecord {
    uint32_t level;
    char text[512];
};

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void log_to_platform(const LevelInfo &level, const char *func, int line, const char *fmt,
                     va_list ap) {
    // Platform text is cut to 255 characters; standard output gets the full message.
    char msg[256];
    std::vsnprintf(msg, sizeof msg, fmt, ap);

    if (evlog_hist_event_subtype_check(kEventId, level.number) == 0) {
        HistoryRecord record{};
        record.level = static_cast<uint32_t>(level.number);
        std::snprintf(record.text, sizeof record.text, "%s: (%s:%d) %s", level.label, func,
                      line, msg);
        // Only the used part of the record is sent: a 20-character text gives 4 + 20 + 1 = 25
        // bytes.
        uint32_t len = static_cast<uint32_t>(sizeof record.level + std::strlen(record.text) + 1);
        evlog_hist_event(kEventId, len, &record);
    }
    if (evlog_chk_int(level.number, 0, 0, 1) != 0)
        dbgout(1, evlog_dbg_modname, 0, "%s: (%s:%d) %s", level.label, func, line, msg);
}

} // namespace

extern "C" void lib_bios_log(lib_bios_level_t level, const char *file, const char *func, int line,
                             const char *fmt, ...) {
    const LevelInfo &info = kLevels[level];
    va_list ap;
    if (std::getenv("SYSMGR_SERVICE_NAME") != nullptr) {
        // Formatting uses up the argument list, so it is started afresh for standard output below.
        va_start(ap, fmt);
        log_to_platform(info, func, line, fmt, ap);
        va_end(ap);
    }
    std::fprintf(stdout, "%s:%s:%d: ", base_name(file), func, line);
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
}
