// A fresh simulated card for a benchmark, in a directory of its own that goes
// with it, beside an image file made from pattern `pattern`; the library's
// trace (stdout) goes to /dev/null while the card lives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bios_image.h"
#include "bios_sim.h"

namespace bench {

class FreshCard {
public:
    explicit FreshCard(uint32_t pattern) {
        char tmpl[] = "/tmp/bios-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        setenv("BIOS_SIM_DIR", dir_.c_str(), 1);
        if (bios_sim_reset() != 0)
            return;
        image_ = dir_ + "/bios.img";
        bios_image::save_file(bios_image::build(bios_image::pattern_payload(pattern)), image_);
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        ready_ = saved_stdout_ >= 0 && std::freopen("/dev/null", "w", stdout) != nullptr;
    }
    ~FreshCard() {
        if (saved_stdout_ >= 0) {
            std::fflush(stdout);
            dup2(saved_stdout_, STDOUT_FILENO);
            close(saved_stdout_);
        }
        std::error_code ec;
        if (!dir_.empty() && std::filesystem::remove_all(dir_, ec) == static_cast<uintmax_t>(-1))
            std::fprintf(stderr, "cannot remove %s: %s\n", dir_.c_str(), ec.message().c_str());
    }
    FreshCard(const FreshCard &) = delete;
    FreshCard &operator=(const FreshCard &) = delete;

    // Whether the card, its image and the quiet stdout are all in place.
    bool ready() const { return ready_; }
    const std::string &image() const { return image_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::string image_;
    int saved_stdout_ = -1;
    bool ready_ = false;
};

} // namespace bench
