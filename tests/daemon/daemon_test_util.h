// Helpers of the daemon entry point tests.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace daemon_test {

// Trace-log prefixes "<file>:<function>:<line>: " as "<file>:<function>: ",
// so expectations do not depend on line numbers.
inline std::string without_line_numbers(const std::string &out) {
    static const std::regex prefix("([A-Za-z0-9_.]+\\.cpp:[A-Za-z0-9_]+):[0-9]+: ");
    return std::regex_replace(out, prefix, "$1: ");
}

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline std::vector<bios_sim_ipcx_msg_t> sent_messages() {
    std::vector<bios_sim_ipcx_msg_t> msgs(bios_sim_ipcx_count());
    for (size_t i = 0; i < msgs.size(); ++i)
        EXPECT_EQ(bios_sim_ipcx_get(i, &msgs[i]), 0);
    return msgs;
}

// A transport listener that notes the value of ipcx_q_biosd at every send;
// `ctx` is a std::vector<uint32_t>.
inline void note_published_queue(const bios_sim_ipcx_msg_t * /*msg*/, void *ctx) {
    static_cast<std::vector<uint32_t> *>(ctx)->push_back(ipcx_q_biosd);
}

inline bios_image::Bytes image_of(const std::string &version, const std::string &date,
                                  uint32_t seed) {
    bios_image::Recipe recipe;
    recipe.version = version;
    recipe.date = date;
    return bios_image::build(bios_image::pattern_payload(seed), recipe);
}

// Saves `image` at `path` and returns the path.
inline std::string save_image(const std::string &path, const bios_image::Bytes &image) {
    bios_image::save_file(image, path);
    return path;
}

} // namespace daemon_test
