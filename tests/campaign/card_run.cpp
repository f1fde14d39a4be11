/*
 * Prepares a simulated card, programs one of its flashes through the library and compares the
 * outcome with known images. A caller builds the images once, then for each run prepares a card,
 * programs it and reads its state; the new image reaches the library as a file, while the checks
 * read the flashes through the simulator. The card in use is chosen by the BIOS_SIM_DIR
 * environment variable, which is shared by the whole process, so a process works on one card at a
 * time.
 */
#include "card_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bios_sim.h"
#include "lib_bios.h"
#include "process.h"

namespace campaign {

namespace {

// Names the library gives its scratch files, followed by a process id.
const char *const kScratchPrefixes[] = {"bios_chksum.", "bioscmp.", "bioswrval."};

// Whether `name` is a scratch file name.
bool scratch_name(const std::string &name) {
    // rfind with position 0 matches only at the start: "bioscmp.123" counts, "old.bioscmp.123"
    // does not.
    for (const char *prefix : kScratchPrefixes)
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

void load(unsigned chip, const bios_image::Bytes &bytes) {
    if (bios_sim_flash_load(chip, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0)
        throw std::runtime_error("cannot load flash " + std::to_string(chip));
}

// Compares as many bytes as the image has, from offset 0. A failed read counts as a difference.
bool flash_equals(unsigned chip, const bios_image::Bytes &bytes) {
    bios_image::Bytes now(bytes.size());
    return bios_sim_flash_read(chip, 0, now.data(), static_cast<uint32_t>(now.size())) == 0 &&
           now == bytes;
}

// Standard output goes to /dev/null while it lives.
class QuietStdout {
public:
    QuietStdout() {
        // Text already buffered belongs to the real output, so it is flushed before the descriptor
        // is redirected.
        std::fflush(stdout);
        saved_ = Fd(dup(STDOUT_FILENO));
        Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        dup2(null.get(), STDOUT_FILENO);
    }
    ~QuietStdout() {
        // Flushed while the descriptor still points at /dev/null; otherwise buffered library
        // output would appear once it is restored.
        std::fflush(stdout);
        dup2(saved_.get(), STDOUT_FILENO);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    Fd saved_;
};

} // namespace

Images make_images(const std::string &work_dir) {
    Images images;
    bios_image::Recipe old_recipe;
    old_recipe.version = "04.01";
    old_recipe.date = "03/02/2015";
    images.old_primary = bios_image::build(bios_image::pattern_payload(11), old_recipe);
    bios_image::Recipe golden_recipe;
    golden_recipe.version = "03.07";
    golden_recipe.date = "11/20/2014";
    images.golden = bios_image::build(bios_image::pattern_payload(12), golden_recipe);
    images.fresh = bios_image::build(bios_image::pattern_payload(13));
    images.fresh_path = work_dir + "/new.img";
    bios_image::save_file(images.fresh, images.fresh_path);
    return images;
}

const bios_image::Bytes &before(const Images &images, uint32_t which) {
    return which == 0 ? images.old_primary : images.golden;
}

void use_card(const std::string &dir) { setenv("BIOS_SIM_DIR", dir.c_str(), 1); }

void prepare_card(const std::string &dir, const Images &images) {
    // Must precede the reset, which would otherwise act on the card the environment named before.
    use_card(dir);
    unsetenv("SYSMGR_SERVICE_NAME");
    if (bios_sim_reset() != 0)
        throw std::runtime_error("cannot make a fresh card in " + dir);
    load(0, images.old_primary);
    load(1, images.golden);
}

CardState card_state(const Images &images, uint32_t which) {
    CardState state;
    state.fpga = bios_sim_fpga_reg();
    state.status[0] = bios_sim_chip_status(0);
    state.status[1] = bios_sim_chip_status(1);
    state.holds_image = flash_equals(which, images.fresh);
    // This and holds_image can both be false, which means the flash is torn or only partly
    // written.
    state.untouched = flash_equals(which, before(images, which));
    // 1 - which swaps 0 and 1, so `which` must be one of these.
    state.other_intact = flash_equals(1 - which, before(images, 1 - which));
    return state;
}

unsigned scratch_files(const std::string &card_dir) {
    unsigned n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(card_dir))
        n += scratch_name(entry.path().filename().string()) ? 1 : 0;
    return n;
}

Resources resources() {
    Resources r;
    // The count includes the descriptor that reads the directory, in every
    // count alike.
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++r.fds;
    std::ifstream maps("/proc/self/maps");
    // A mapped file's line ends in an absolute path, so " /" finds it, while anonymous memory and
    // entries such as [heap] are left out.
    for (std::string line; std::getline(maps, line);)
        if (line.find(" /") != std::string::npos)
            ++r.mappings;
    return r;
}

uint32_t program(const Images &images, uint32_t which) {
    // Lives until the result has been computed, so the whole library call is silenced.
    QuietStdout quiet;
    lib_bios_progress_t progress{0, 100, 0};
    return lib_bios_write_flash_pr(which, images.fresh_path.c_str(), 7, {0, 0xB10F}, 1, 0,
                                   &progress);
}

uint32_t verify(uint32_t which) {
    QuietStdout quiet;
    return lib_bios_verify_flash(which);
}

} // namespace campaign
