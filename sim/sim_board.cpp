#include "sim_board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bios_image.h"
#include "lib_bios_resources.h"
#include "spi_regs.h"

namespace sim {

namespace {

constexpr uint32_t kHwMagic = 0x53494D43; // "SIMC"
constexpr uint32_t kHwVersion = 2;
constexpr uint32_t kFreshFpgaReg = fpga::FPGA_BIOS_WP_ALT | fpga::FPGA_BIOS_WP_PRIMARY |
                                   fpga::FPGA_BIOS_SEL_EN;
// The status register a protect operation leaves: block protection level 7.
constexpr uint8_t kProtectedStatus = 0x3C;

const char *const kFlashFiles[2] = {"primary.bin", "golden.bin"};

// The images a card in service holds: the golden flash an older BIOS.
const bios_image::Recipe kServiceImage[2] = {{.version = "05.02", .date = "08/14/2015"},
                                             {.version = "04.01", .date = "03/02/2015"}};

bool parse_u32(const std::string &text, uint32_t &out) {
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parse_nonzero(const std::string &text, uint32_t &out) { return parse_u32(text, out) && out; }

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

bool parse_text(const std::string &text, std::string &out) {
    out = text;
    return true;
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// One configuration key: how card.conf spells it, reads it and writes it.
struct ConfigKey {
    const char *key;
    bool (*parse)(const std::string &text, Config &c);
    std::string (*print)(const Config &c);
};

const ConfigKey kConfigKeys[] = {
    {"card_id", [](const std::string &t, Config &c) { return parse_card_id(t, c.card_id); },
     [](const Config &c) { return std::to_string(c.card_id); }},
    {"sprom_pid", [](const std::string &t, Config &c) { return parse_text(t, c.sprom_pid); },
     [](const Config &c) { return c.sprom_pid; }},
    {"sprom_fail_tries",
     [](const std::string &t, Config &c) { return parse_u32(t, c.sprom_fail_tries); },
     [](const Config &c) { return std::to_string(c.sprom_fail_tries); }},
    {"wbox", [](const std::string &t, Config &c) { return parse_bool(t, c.wbox); },
     [](const Config &c) { return yes_no(c.wbox); }},
    {"wbox_wedge", [](const std::string &t, Config &c) { return parse_bool(t, c.wbox_wedge); },
     [](const Config &c) { return yes_no(c.wbox_wedge); }},
    {"primary_part", [](const std::string &t, Config &c) { return parse_part(t, c.part[0]); },
     [](const Config &c) { return c.part[0]; }},
    {"golden_part", [](const std::string &t, Config &c) { return parse_part(t, c.part[1]); },
     [](const Config &c) { return c.part[1]; }},
    {"spi_base", [](const std::string &t, Config &c) { return parse_u32(t, c.spi_base); },
     [](const Config &c) { return hex(c.spi_base); }},
    {"spi_khz", [](const std::string &t, Config &c) { return parse_nonzero(t, c.spi_khz); },
     [](const Config &c) { return std::to_string(c.spi_khz); }},
    {"poll_ns", [](const std::string &t, Config &c) { return parse_u32(t, c.poll_ns); },
     [](const Config &c) { return std::to_string(c.poll_ns); }},
    {"reg_ns", [](const std::string &t, Config &c) { return parse_u32(t, c.reg_ns); },
     [](const Config &c) { return std::to_string(c.reg_ns); }},
    {"timing", [](const std::string &t, Config &c) { return parse_timing(t, c.worst_case_timing); },
     [](const Config &c) { return std::string(c.worst_case_timing ? "worst" : "typical"); }},
    {"evlog_history",
     [](const std::string &t, Config &c) { return parse_bool(t, c.evlog_history); },
     [](const Config &c) { return yes_no(c.evlog_history); }},
    {"evlog_debug", [](const std::string &t, Config &c) { return parse_bool(t, c.evlog_debug); },
     [](const Config &c) { return yes_no(c.evlog_debug); }},
    {"blank", [](const std::string &t, Config &c) { return parse_bool(t, c.blank); },
     [](const Config &c) { return yes_no(c.blank); }},
};

const ConfigKey *find_key(const std::string &key) {
    for (const ConfigKey &k : kConfigKeys)
        if (key == k.key)
            return &k;
    return nullptr;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Size of the file at `path`, or -1 when there is none.
off_t size_of(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Maps `size` bytes of the existing file `path` shared, read-write.
void *map_existing(const std::string &path, size_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return nullptr;
    void *addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    return addr == MAP_FAILED ? nullptr : addr;
}

// Creates `path` anew holding the `size` bytes at `bytes`.
bool create_file(const std::string &path, size_t size, const void *bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return false;
    void *addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED)
        return false;
    std::memcpy(addr, bytes, size);
    return ::munmap(addr, size) == 0;
}

std::vector<uint8_t> fresh_contents(const Config &c, unsigned chip, uint32_t size) {
    if (c.blank || size != bios_image::kImageSize)
        return std::vector<uint8_t>(size, 0xFF);
    return bios_image::build(bios_image::pattern_payload(chip + 1), kServiceImage[chip]);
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

Card Card::card_;

Card::~Card() {
    if (ready())
        publish_time();
}

void Card::try_open() {
    tried_ = true;
    if (!open())
        close();
}

void Card::publish_time() {
    if (pending_ns_ != 0)
        clock().fetch_add(pending_ns_, std::memory_order_relaxed);
    pending_ns_ = 0;
}

bool Card::refuse(const std::string &what) {
    error_ = "simulated card " + dir_ + ": " + what;
    return false;
}

bool Card::has_size(const char *name, size_t size, const std::string &what_size) {
    off_t found = size_of(path(name));
    if (found < 0)
        return refuse(std::string(name) + " is missing");
    if (found != static_cast<off_t>(size))
        return refuse(std::string(name) + " holds " + std::to_string(found) + " bytes, not " +
                      std::to_string(size) + what_size);
    return true;
}

bool Card::check_dir() {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) {
        // Made as the card lock's directory is: only its owner may write it.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(dir_).parent_path(), ec);
        if (::mkdir(dir_.c_str(), 0755) != 0)
            return refuse(std::string("cannot create the state directory: ") +
                          std::strerror(errno));
        return true;
    }
    if (!S_ISDIR(st.st_mode))
        return refuse("the state directory is not a directory");
    if (st.st_uid != ::geteuid())
        return refuse("the state directory belongs to user " + std::to_string(st.st_uid) +
                      ", not to this one (" + std::to_string(::geteuid()) + ")");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("the state directory can be written by users other than its owner");
    if (::access(dir_.c_str(), W_OK | X_OK) != 0)
        return refuse("the state directory is not writable");
    return true;
}

bool Card::set_config(const std::string &key, const std::string &value) {
    const ConfigKey *k = find_key(key);
    Config c = config_;
    if (k == nullptr || !k->parse(value, c))
        return false;
    bool parts_changed = c.part[0] != config_.part[0] || c.part[1] != config_.part[1];
    config_ = c;
    if (!ready())
        return true;
    if (!save_config())
        return false;
    if (!parts_changed)
        return true;
    // A different part is a different chip on the board: it comes erased.
    for (unsigned i = 0; i < 2; ++i) {
        const Part *part = find_part(config_.part[i]);
        if (&chips_[i].part() == part)
            continue;
        ::munmap(chips_[i].contents(), chips_[i].part().size);
        chips_[i].detach();
        std::string file = path(kFlashFiles[i]);
        ::unlink(file.c_str());
        if (!create_file(file, part->size, std::vector<uint8_t>(part->size, 0xFF).data()) ||
            !map_flash(i)) {
            close();
            return false;
        }
    }
    return true;
}

// card.conf: `key = value` lines, `#` comments. An unknown key or a value
// that does not parse is refused with its line number; nothing is changed.
bool Card::load_config() {
    config_ = Config{};
    std::ifstream in(path("card.conf"));
    if (!in)
        return refuse("card.conf cannot be read");
    Config c;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::string where = "card.conf line " + std::to_string(number) + ": ";
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return refuse(where + "not a `key = value` line");
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        const ConfigKey *k = find_key(key);
        if (k == nullptr)
            return refuse(where + "unknown key '" + key + "'");
        if (!k->parse(value, c))
            return refuse(where + "bad value '" + value + "' for " + key);
    }
    config_ = c;
    return true;
}

bool Card::save_config() const {
    std::ofstream out(path("card.conf"), std::ios::trunc);
    out << "# simulated torv-x86 card\n";
    for (const ConfigKey &k : kConfigKeys)
        out << k.key << " = " << k.print(config_) << "\n";
    return static_cast<bool>(out.flush());
}

// A fresh card: in service (both flashes holding a BIOS, both chips at block
// protection level 7) unless the configuration asks for a blank one.
bool Card::make_fresh() {
    if (size_of(path("card.conf")) < 0 && !save_config())
        return refuse("card.conf cannot be written");
    HwState hw{};
    hw.magic = kHwMagic;
    hw.version = kHwVersion;
    hw.size = sizeof hw;
    hw.fpga_reg = kFreshFpgaReg;
    for (ChipRegs &chip : hw.chip)
        chip.status = config_.blank ? 0 : kProtectedStatus;
    if (!create_file(path("hw.state"), sizeof hw, &hw))
        return refuse(std::string("hw.state cannot be created: ") + std::strerror(errno));
    for (unsigned i = 0; i < 2; ++i) {
        const Part *part = find_part(config_.part[i]);
        std::vector<uint8_t> contents;
        try {
            contents = fresh_contents(config_, i, part->size);
        } catch (const std::exception &e) {
            return refuse(std::string("the fresh contents cannot be made: ") + e.what());
        }
        if (!create_file(path(kFlashFiles[i]), part->size, contents.data()))
            return refuse(std::string(kFlashFiles[i]) +
                          " cannot be created: " + std::strerror(errno));
    }
    return true;
}

bool Card::map_hw_state() {
    if (!has_size("hw.state", sizeof(HwState)))
        return false;
    auto *hw = static_cast<HwState *>(map_existing(path("hw.state"), sizeof(HwState)));
    if (hw == nullptr)
        return refuse(std::string("hw.state cannot be mapped: ") + std::strerror(errno));
    const HwState header = *hw;
    if (header.magic != kHwMagic || header.size != sizeof(HwState) ||
        header.version != kHwVersion) {
        ::munmap(hw, sizeof *hw);
        return refuse(header.magic != kHwMagic
                          ? "hw.state is not a simulated card's hardware state"
                          : "hw.state has version " + std::to_string(header.version) +
                                ", this card reads version " + std::to_string(kHwVersion));
    }
    hw_ = hw;
    return true;
}

bool Card::map_flash(unsigned index) {
    const Part *part = find_part(config_.part[index]);
    const char *name = kFlashFiles[index];
    if (!has_size(name, part->size, std::string(" (the size of a ") + part->name + " chip)"))
        return false;
    auto *contents = static_cast<uint8_t *>(map_existing(path(name), part->size));
    if (contents == nullptr)
        return refuse(std::string(name) + " cannot be mapped: " + std::strerror(errno));
    chips_[index].attach(this, index, part, contents);
    return true;
}

// Time passes on a card between two commands: work a chip or the controller
// was doing when the last process went away (or stopped polling) is over by
// the time the next one looks, so the clock moves to its end.
void Card::finish_work_left_behind() {
    uint64_t end = std::max(hw_->chip[0].busy_until_ns, hw_->chip[1].busy_until_ns);
    if ((hw_->ctrl.ssfsts & spi::SSFSTS_SCIP) && !hw_->ctrl.hung)
        end = std::max(end, hw_->ctrl.cycle_end_ns);
    uint64_t now = clock().load();
    while (now < end && !clock().compare_exchange_weak(now, end))
        ;
}

bool Card::open() {
    dir_ = state_dir_from_env();
    error_.clear();
    if (!check_dir())
        return false;
    bool fresh = true;
    for (const char *name : {"hw.state", "primary.bin", "golden.bin"})
        fresh = fresh && size_of(path(name)) < 0;
    bool has_config = size_of(path("card.conf")) >= 0;
    if (has_config && !load_config())
        return false;
    if (!has_config && !fresh)
        return refuse("card.conf is missing");
    if (!has_config)
        config_ = Config{};
    if (fresh && !make_fresh())
        return false;
    if (!map_hw_state() || !map_flash(0) || !map_flash(1))
        return false;
    finish_work_left_behind();
    faults_.clear();
    std::ifstream in(path("faults"));
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = trim(line);
        if (!line.empty() && line[0] != '#' && !faults_.add(line))
            return refuse("faults line " + std::to_string(number) + ": not a fault rule: " + line);
    }
    return true;
}

void Card::close() {
    if (ready())
        publish_time();
    for (Chip &chip : chips_) {
        if (chip.contents() != nullptr)
            ::munmap(chip.contents(), chip.part().size);
        chip.detach();
    }
    if (hw_ != nullptr)
        ::munmap(hw_, sizeof *hw_);
    hw_ = nullptr;
    pending_ns_ = 0;
}

bool Card::reset() {
    close();
    tried_ = true;
    dir_ = state_dir_from_env();
    error_.clear();
    if (!check_dir())
        return false;
    // The default configuration, of the same kind of card (blank or in
    // service) as the card.conf it replaces when that parses.
    bool blank = size_of(path("card.conf")) >= 0 && load_config() && config_.blank;
    error_.clear();
    std::error_code ec;
    for (const char *name : {"card.conf", "hw.state", "primary.bin", "golden.bin", "devmem"})
        std::filesystem::remove(path(name), ec);
    for (const char *name : kRecordFiles)
        std::filesystem::remove(path(name), ec);
    controller_.trace_stop();
    config_ = Config{};
    config_.blank = blank;
    if (!save_config())
        return refuse("card.conf cannot be written");
    if (open())
        return true;
    close();
    return false;
}

Chip &Card::selected_chip() {
    uint32_t reg = hw_->fpga_reg;
    bool alt = (reg & fpga::FPGA_BIOS_SEL_EN) && (reg & fpga::FPGA_BIOS_SEL_ALT);
    return chips_[alt ? 1 : 0];
}

void Card::record(const char *name, const std::string &line) const {
    if (!ready())
        return;
    std::ofstream out(path(name), std::ios::app);
    out << line << '\n';
}

} // namespace sim
