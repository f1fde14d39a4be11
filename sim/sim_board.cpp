#include "sim_board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bios_image.h"
#include "lib_bios_resources.h"
#include "fpga_regs.h"
#include "sim_file_io.h"
#include "spi_regs.h"

namespace sim {

namespace {

constexpr uint32_t kFreshFpgaReg = fpga::FPGA_BIOS_WP_ALT | fpga::FPGA_BIOS_WP_PRIMARY |
                                   fpga::FPGA_BIOS_SEL_EN;
// The status register a protect operation leaves: block protection level 7.
constexpr uint8_t kProtectedStatus = 0x3C;

using files::kFreshPart;
using files::kFreshWhole;

// The state directory's own lock, held while it lives: the processes that
// open one card look for, make and move in a fresh card one at a time.
class DirLock {
public:
    explicit DirLock(const std::string &dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int rc = -1;
        while (fd_.valid() && (rc = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR)
            ;
        if (rc != 0)
            fd_.close();
    }
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

// The images a card in service holds: the golden flash an older BIOS.
const bios_image::Recipe kServiceImage[2] = {{.version = "05.02", .date = "08/14/2015"},
                                             {.version = "04.01", .date = "03/02/2015"}};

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

// Maps `size` bytes of the existing file `path` shared, read-write, with
// every block allocated (a store to a hole of a full filesystem would end
// the process); nullptr, with `why`, when it cannot be.
void *map_existing(const std::string &path, size_t size, std::string &why) {
    StateFile file = open_state_file(path, O_RDWR);
    if (file.fd.valid())
        file.why = allocate_blocks(file.fd.get(), size);
    if (!file.why.empty()) {
        why = file.why;
        return nullptr;
    }
    void *addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd.get(), 0);
    if (addr == MAP_FAILED) {
        why = std::strerror(errno);
        return nullptr;
    }
    return addr;
}

// Creates `path` anew holding the `size` bytes at `bytes`; "" or why not.
std::string create_file(const std::string &path, size_t size, const void *bytes) {
    return create_allocated(path, size, bytes).why;
}

// The longest a chip or a cycle can stay busy past the card's clock: the
// longest command of any part at its worst, after the longest cycle's bytes
// on the bus (prefix, opcode, address, data, closing status read).
uint64_t longest_work_ns(const Config &c) {
    constexpr uint64_t kLongestCycleBytes = 1 + 1 + 3 + spi::SPI_FDATA_LEN + 2;
    return parts::longest_busy_ns() + kLongestCycleBytes * 8 * 1'000'000 / c.spi_khz;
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

void Card::try_open(Making making) {
    const Opened opened = open(making);
    if (opened != Opened::Yes)
        close();
    // A card not made yet is looked for again by the next call.
    tried_ = opened != Opened::NotMade;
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

// The state directory is never reached through a link another user could
// point elsewhere, whether the card is there yet or not.
bool Card::check_way_to_dir() {
    if (const std::optional<ForeignLink> link = foreign_link_on_the_way(dir_))
        return refuse("the state directory is reached through " + link->path +
                      ", a symbolic link of user " + std::to_string(link->owner));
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
    Config c = config_;
    if (!set_config_value(c, key, value))
        return false;
    bool parts_changed = c.part[0] != config_.part[0] || c.part[1] != config_.part[1];
    config_ = c;
    if (!ready())
        return true;
    if (!save_config(path(files::kConfig)))
        return false;
    if (!parts_changed)
        return true;
    // A different part is a different chip on the board: it comes erased.
    for (unsigned i = 0; i < 2; ++i) {
        const Part *part = find_part(config_.part[i]);
        if (&chips_[i].part() == part)
            continue;
        chips_[i].detach();
        flash_[i].unmap();
        std::string file = path(files::kFlash[i]);
        ::unlink(file.c_str());
        if (!create_file(file, part->size, std::vector<uint8_t>(part->size, 0xFF).data()).empty() ||
            !map_flash(i)) {
            close();
            return false;
        }
    }
    return true;
}

bool Card::load_config() {
    config_ = Config{};
    std::string why;
    const std::optional<std::string> text = read_state_file(path(files::kConfig), why);
    if (!text)
        return refuse(std::string(files::kConfig) + " cannot be read: " + why);
    std::istringstream in(*text);
    Config c;
    if (std::optional<std::string> wrong = read_config(in, c))
        return refuse(std::string(files::kConfig) + " " + *wrong);
    config_ = c;
    return true;
}

bool Card::save_config(const std::string &file) const {
    return write_state_file(file, config_text(config_));
}

// A fresh card: in service (both flashes holding a BIOS, both chips at block
// protection level 7) unless the configuration asks for a blank one, with a
// card.conf of its own when `with_config` is set. Its files are made whole in
// a directory of their own and only then moved into place, so that a process
// killed meanwhile leaves no card or a whole one.
bool Card::make_fresh(bool with_config) {
    const std::string part = path(kFreshPart);
    std::error_code ec;
    std::filesystem::remove_all(part, ec); // left by a process killed while making one
    if (::mkdir(part.c_str(), 0700) != 0)
        return refuse(std::string(kFreshPart) + " cannot be made: " + std::strerror(errno));
    if (!make_fresh_files(part, with_config)) {
        std::filesystem::remove_all(part, ec); // nothing of a card that could not be made stays
        return false;
    }
    if (::rename(part.c_str(), path(kFreshWhole).c_str()) != 0)
        return refuse(std::string(kFreshPart) + " cannot be renamed: " + std::strerror(errno));
    return move_in_fresh_card();
}

bool Card::make_fresh_files(const std::string &part, bool with_config) {
    if (with_config && !save_config(part + "/" + files::kConfig))
        return refuse(std::string(files::kConfig) + " cannot be written");
    const HwState hw = fresh_hw_state(kFreshFpgaReg, config_.blank ? 0 : kProtectedStatus);
    if (std::string why = create_file(part + "/" + files::kHwState, sizeof hw, &hw); !why.empty())
        return refuse(std::string(files::kHwState) + " cannot be created: " + why);
    for (unsigned i = 0; i < 2; ++i) {
        const Part *chip = find_part(config_.part[i]);
        std::vector<uint8_t> contents;
        try {
            contents = fresh_contents(config_, i, chip->size);
        } catch (const std::exception &e) {
            return refuse(std::string("the fresh contents cannot be made: ") + e.what());
        }
        if (std::string why = create_file(part + "/" + files::kFlash[i], chip->size, contents.data());
            !why.empty())
            return refuse(std::string(files::kFlash[i]) + " cannot be created: " + why);
    }
    return true;
}

// Moves the files of a fresh card made whole into place, when there is one:
// the next process finishes what one killed while moving them left.
bool Card::move_in_fresh_card() {
    const std::string whole = path(kFreshWhole);
    if (size_of(whole) < 0)
        return true;
    for (const char *name : files::kCardState) {
        const std::string from = whole + "/" + name;
        if (size_of(from) >= 0 && ::rename(from.c_str(), path(name).c_str()) != 0)
            return refuse(std::string(name) +
                          " cannot be moved into place: " + std::strerror(errno));
    }
    if (::rmdir(whole.c_str()) != 0)
        return refuse(std::string(kFreshWhole) + " cannot be removed: " + std::strerror(errno));
    return true;
}

// A card made by an earlier build keeps its hardware state in the form
// without the time asleep: it is rewritten in this card's form through a
// new file moved into place, so that a process killed meanwhile leaves the
// one form or the other, and the card keeps its clock and registers.
bool Card::upgrade_hw_state() {
    const std::string state = path(files::kHwState);
    if (size_of(state) != static_cast<off_t>(sizeof(HwStateWithoutSleep)))
        return true;
    const StateFile file = open_state_file(state, O_RDONLY);
    HwStateWithoutSleep old{};
    if (!file.why.empty() || ::pread(file.fd.get(), &old, sizeof old, 0) != sizeof old)
        return true; // the checks that follow say what is wrong with it
    const std::optional<HwState> hw = hw_state_from(old);
    if (!hw)
        return true;
    const std::string next = state + ".upgrade." + std::to_string(::getpid());
    if (std::string why = create_file(next, sizeof *hw, &*hw); !why.empty())
        return refuse(std::string(files::kHwState) + " cannot be rewritten: " + why);
    if (::rename(next.c_str(), state.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(next.c_str());
        return refuse(std::string(files::kHwState) + " cannot be rewritten: " + why);
    }
    return true;
}

bool Card::map_hw_state() {
    if (!upgrade_hw_state() || !has_size(files::kHwState, sizeof(HwState)))
        return false;
    std::string why;
    auto *hw = static_cast<HwState *>(map_existing(path(files::kHwState), sizeof(HwState), why));
    if (hw == nullptr)
        return refuse(std::string(files::kHwState) + " cannot be mapped: " + why);
    if (std::optional<std::string> wrong = hw_state_wrong(*hw, longest_work_ns(config_))) {
        ::munmap(hw, sizeof *hw);
        return refuse(*wrong);
    }
    hw_ = hw;
    clock_.attach(&hw_->clock_ns, &hw_->asleep_ns);
    records_.attach(dir_);
    controller_.attach(port(), &hw_->ctrl, [this]() -> Chip & { return selected_chip(); });
    return true;
}

bool Card::map_flash(unsigned index) {
    const Part *part = find_part(config_.part[index]);
    const char *name = files::kFlash[index];
    if (!has_size(name, part->size, std::string(" (the size of a ") + part->name + " chip)"))
        return false;
    std::string why;
    auto *contents = static_cast<uint8_t *>(map_existing(path(name), part->size, why));
    if (contents == nullptr)
        return refuse(std::string(name) + " cannot be mapped: " + why);
    const uint32_t wp_bit = index == 0 ? fpga::FPGA_BIOS_WP_PRIMARY : fpga::FPGA_BIOS_WP_ALT;
    flash_[index].adopt(contents, part->size);
    chips_[index].attach(port(), index, part, contents, &hw_->chip[index],
                         {&hw_->fpga_reg, wp_bit}, &flash_[index]);
    return true;
}

// Time passes on a card between two commands: work a chip or the controller
// was doing when the last process went away (or stopped polling) is over by
// the time the next one looks, so the clock moves to its end.
void Card::finish_work_left_behind() {
    uint64_t end = std::max(hw_->chip[0].busy_until_ns, hw_->chip[1].busy_until_ns);
    if ((hw_->ctrl.ssfsts & spi::SSFSTS_SCIP) && !hw_->ctrl.hung)
        end = std::max(end, hw_->ctrl.cycle_end_ns);
    clock_.move_to(end);
}

Card::Opened Card::open(Making making) {
    dir_ = state_dir_from_env();
    error_.clear();
    config_ = Config{};
    if (!check_way_to_dir())
        return Opened::Refused;
    if (making == Making::Refused && size_of(dir_) < 0)
        return Opened::NotMade;
    if (!check_dir())
        return Opened::Refused;
    const DirLock lock(dir_);
    if (!lock.held()) {
        refuse(std::string("the state directory cannot be locked: ") + std::strerror(errno));
        return Opened::Refused;
    }
    if (!move_in_fresh_card())
        return Opened::Refused;
    bool fresh = true;
    for (const char *name : {files::kHwState, files::kFlash[0], files::kFlash[1]})
        fresh = fresh && size_of(path(name)) < 0;
    bool has_config = size_of(path(files::kConfig)) >= 0;
    if (has_config && !load_config())
        return Opened::Refused;
    if (!has_config && !fresh) {
        refuse(std::string(files::kConfig) + " is missing");
        return Opened::Refused;
    }
    if (fresh && !make_fresh(!has_config))
        return Opened::Refused;
    if (!map_hw_state() || !map_flash(0) || !map_flash(1))
        return Opened::Refused;
    finish_work_left_behind();
    faults_.clear();
    std::string why;
    const std::optional<std::string> rules = read_state_file(path(files::kFaults), why);
    if (!rules) {
        refuse(std::string(files::kFaults) + " cannot be read: " + why);
        return Opened::Refused;
    }
    std::istringstream in(*rules);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = trim(line);
        if (!line.empty() && line[0] != '#' && !faults_.add(line)) {
            refuse(std::string(files::kFaults) + " line " + std::to_string(number) +
                   ": not a fault rule: " + line);
            return Opened::Refused;
        }
    }
    return Opened::Yes;
}

void Card::close() {
    clock_.publish();
    clock_.detach();
    records_.detach();
    controller_.detach();
    for (unsigned i = 0; i < 2; ++i) {
        chips_[i].detach();
        flash_[i].unmap();
    }
    if (hw_ != nullptr)
        ::munmap(hw_, sizeof *hw_);
    hw_ = nullptr;
}

bool Card::reset() {
    close();
    tried_ = true;
    dir_ = state_dir_from_env();
    error_.clear();
    if (!check_way_to_dir() || !check_dir())
        return false;
    // The default configuration, of the same kind of card (blank or in
    // service) as the card.conf it replaces when that parses.
    bool blank = size_of(path(files::kConfig)) >= 0 && load_config() && config_.blank;
    error_.clear();
    std::error_code ec;
    std::filesystem::remove(path(files::kDevmem), ec);
    for (const char *name : files::kRecords)
        std::filesystem::remove(path(name), ec);
    controller_.trace_stop();
    config_ = Config{};
    config_.blank = blank;
    {
        // The fresh card's files replace the old card's only once all are made.
        const DirLock lock(dir_);
        if (!lock.held())
            return refuse(std::string("the state directory cannot be locked: ") +
                          std::strerror(errno));
        if (!move_in_fresh_card() || !make_fresh(true))
            return false;
    }
    if (open(Making::Allowed) == Opened::Yes)
        return true;
    close();
    return false;
}

Chip &Card::selected_chip() {
    uint32_t reg = hw_->fpga_reg;
    bool alt = (reg & fpga::FPGA_BIOS_SEL_EN) && (reg & fpga::FPGA_BIOS_SEL_ALT);
    return chips_[alt ? 1 : 0];
}

} // namespace sim
