/*
 * Appends lines to named files in an attached directory and reads them back; with none attached,
 * nothing is written or read.
 */
#include "sim_port.h"

#include "sim_file_io.h"

namespace sim {

void RecordFiles::record(const char *name, const std::string &line) const {
    if (kept())
        append_state_file(dir_ + "/" + name, line + '\n');
}

std::string RecordFiles::read(const char *name) const {
    std::string why;
    return kept() ? read_state_file(dir_ + "/" + name, why).value_or("") : "";
}

} // namespace sim
