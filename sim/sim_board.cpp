#include "sim_board.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spi_regs.h"

namespace sim {

namespace {

constexpr uint32_t kHwMagic = 0x53494D43; // "SIMC"
constexpr uint32_t kHwVersion = 1;
constexpr uint32_t kFreshFpgaReg = fpga::FPGA_BIOS_WP_ALT | fpga::FPGA_BIOS_WP_PRIMARY |
                                   fpga::FPGA_BIOS_SEL_EN;

const char *const kFlashFiles[2] = {"primary.bin", "golden.bin"};
const char *const kRecordFiles[] = {"evlog",    "evlog.checks", "dbgout", "ipcx.log",
                                    "fpga.log", "faults",       "ignored"};

void *map_file(const std::string &path, size_t size, bool fill_ff) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    bool fresh = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) != size;
    if (fresh && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED)
        return nullptr;
    if (fresh && fill_ff)
        std::memset(addr, 0xFF, size);
    return addr;
}

bool parse_u32(const std::string &text, uint32_t &out) {
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parse_bool(const std::string &text, bool &out) {
    if (text == "1" || text == "yes" || text == "true") {
        out = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false") {
        out = false;
        return true;
    }
    return false;
}

bool parse_card_id(const std::string &text, uint16_t &out) {
    uint32_t n = 0;
    if (!parse_u32(text, n) || n > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(n);
    return true;
}

bool parse_part(const std::string &text, std::string &out) {
    if (find_part(text) == nullptr)
        return false;
    out = text;
    return true;
}

bool parse_timing(const std::string &text, bool &worst) {
    if (text != "typical" && text != "worst")
        return false;
    worst = text == "worst";
    return true;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

} // namespace

std::string state_dir_from_env() {
    if (const char *dir = std::getenv("BIOS_SIM_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd *pw = getpwuid(getuid());
        home = pw != nullptr ? pw->pw_dir : "/tmp";
    }
    return std::string(home) + "/.bios-sim";
}

Card &Card::get() {
    static Card card;
    if (card.hw_ == nullptr && !card.open()) {
        std::fprintf(stderr, "simulated card: cannot open the state directory %s: %s\n",
                     card.dir_.c_str(), std::strerror(errno));
        std::abort();
    }
    return card;
}

bool Card::set_config(const std::string &key, const std::string &value) {
    Config c = config_;
    bool ok = true;
    if (key == "card_id")
        ok = parse_card_id(value, c.card_id);
    else if (key == "sprom_pid")
        c.sprom_pid = value;
    else if (key == "sprom_fail_tries")
        ok = parse_u32(value, c.sprom_fail_tries);
    else if (key == "wbox")
        ok = parse_bool(value, c.wbox);
    else if (key == "wbox_wedge")
        ok = parse_bool(value, c.wbox_wedge);
    else if (key == "primary_part")
        ok = parse_part(value, c.part[0]);
    else if (key == "golden_part")
        ok = parse_part(value, c.part[1]);
    else if (key == "spi_base")
        ok = parse_u32(value, c.spi_base);
    else if (key == "poll_ns")
        ok = parse_u32(value, c.poll_ns);
    else if (key == "timing")
        ok = parse_timing(value, c.worst_case_timing);
    else if (key == "evlog_history")
        ok = parse_bool(value, c.evlog_history);
    else if (key == "evlog_debug")
        ok = parse_bool(value, c.evlog_debug);
    else
        ok = false;
    if (!ok)
        return false;
    bool parts_changed = c.part[0] != config_.part[0] || c.part[1] != config_.part[1];
    config_ = c;
    if (hw_ != nullptr && parts_changed) {
        // A different part means a different chip on the board: map its contents anew.
        close();
        save_config();
        return open();
    }
    return hw_ == nullptr || save_config();
}

bool Card::load_config() {
    config_ = Config{};
    std::ifstream in(path("card.conf"));
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        set_config(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return true;
}

bool Card::save_config() const {
    std::ofstream out(path("card.conf"), std::ios::trunc);
    const Config &c = config_;
    out << "# simulated torv-x86 card\n"
        << "card_id = " << c.card_id << "\n"
        << "sprom_pid = " << c.sprom_pid << "\n"
        << "sprom_fail_tries = " << c.sprom_fail_tries << "\n"
        << "wbox = " << c.wbox << "\n"
        << "wbox_wedge = " << c.wbox_wedge << "\n"
        << "primary_part = " << c.part[0] << "\n"
        << "golden_part = " << c.part[1] << "\n"
        << "spi_base = 0x" << std::hex << c.spi_base << std::dec << "\n"
        << "poll_ns = " << c.poll_ns << "\n"
        << "timing = " << (c.worst_case_timing ? "worst" : "typical") << "\n"
        << "evlog_history = " << c.evlog_history << "\n"
        << "evlog_debug = " << c.evlog_debug << "\n";
    return static_cast<bool>(out);
}

bool Card::map_hw_state(bool fresh) {
    auto *hw = static_cast<HwState *>(map_file(path("hw.state"), sizeof(HwState), false));
    if (hw == nullptr)
        return false;
    if (fresh || hw->magic != kHwMagic || hw->version != kHwVersion) {
        std::memset(hw, 0, sizeof *hw);
        hw->magic = kHwMagic;
        hw->version = kHwVersion;
        hw->fpga_reg = kFreshFpgaReg;
    }
    hw_ = hw;
    return true;
}

bool Card::open() {
    dir_ = state_dir_from_env();
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    bool fresh = !load_config();
    if (fresh && !save_config())
        return false;
    if (!map_hw_state(fresh))
        return false;
    for (unsigned i = 0; i < 2; ++i) {
        const Part *part = find_part(config_.part[i]);
        auto *contents = static_cast<uint8_t *>(map_file(path(kFlashFiles[i]), part->size, true));
        if (contents == nullptr)
            return false;
        chips_[i].attach(this, i, part, contents);
    }
    faults_.clear();
    std::ifstream in(path("faults"));
    for (std::string line; std::getline(in, line);)
        if (!trim(line).empty() && trim(line)[0] != '#')
            faults_.add(trim(line));
    return true;
}

void Card::close() {
    for (Chip &chip : chips_) {
        if (chip.contents() != nullptr)
            munmap(chip.contents(), chip.part().size);
        chip.detach();
    }
    if (hw_ != nullptr)
        munmap(hw_, sizeof *hw_);
    hw_ = nullptr;
}

bool Card::reset() {
    close();
    dir_ = state_dir_from_env();
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    for (const char *name : {"card.conf", "hw.state", "primary.bin", "golden.bin", "devmem"})
        std::filesystem::remove(path(name), ec);
    for (const char *name : kRecordFiles)
        std::filesystem::remove(path(name), ec);
    controller_.trace_stop();
    return open();
}

Chip &Card::selected_chip() {
    uint32_t reg = hw_->fpga_reg;
    bool alt = (reg & fpga::FPGA_BIOS_SEL_EN) && (reg & fpga::FPGA_BIOS_SEL_ALT);
    return chips_[alt ? 1 : 0];
}

void Card::record(const char *name, const std::string &line) const {
    std::ofstream out(path(name), std::ios::app);
    out << line << '\n';
}

} // namespace sim
