/*
 * Appends lines to a card's record files and reads them back, opening the file anew on each call.
 */
#include "sim_port.h"

#include <fstream>
#include <sstream>

namespace sim {

void RecordFiles::record(const char *name, const std::string &line) const {
    if (!kept())
        return;
    std::ofstream out(dir_ + "/" + name, std::ios::app);
    out << line << '\n';
}

std::string RecordFiles::read(const char *name) const {
    if (!kept())
        return "";
    // A record not yet written fails to open and reads as empty text.
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace sim
