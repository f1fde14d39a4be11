// Benchmarks of whole-flash operations on a simulated card: the real time
// the library's code takes per run, and the card time (the simulated card's
// virtual clock) the same run would take on the card, as a counter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bios_image.h"
#include "bios_sim.h"
#include "lib_bios.h"

namespace {

constexpr uint16_t kCard = 386;

// A fresh simulated card in a directory of its own, with the library's trace
// sent to /dev/null while a benchmark runs.
class Card {
public:
    Card() {
        char tmpl[] = "/tmp/bios-bench.XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("BIOS_SIM_DIR", dir_.c_str(), 1);
        bios_sim_reset();
        image_ = dir_ + "/bios.img";
        bios_image::save_file(bios_image::build(bios_image::pattern_payload(1)), image_);
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        std::freopen("/dev/null", "w", stdout);
    }
    ~Card() {
        std::fflush(stdout);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
    const std::string &image() const { return image_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::string image_;
    int saved_stdout_ = -1;
};

void report_card_time(benchmark::State &state, uint64_t start_ns) {
    double runs = static_cast<double>(state.iterations());
    state.counters["card_s"] = static_cast<double>(bios_sim_clock_ns() - start_ns) / 1e9 / runs;
}

void BM_ReadWholeFlash(benchmark::State &state) {
    Card card;
    uint64_t start = bios_sim_clock_ns();
    for (auto _ : state)
        if (lib_bios_pfm_read_flash(0, kCard, 0, card.path("copy.bin").c_str()) != 0)
            state.SkipWithError("read failed");
    report_card_time(state, start);
    state.SetBytesProcessed(state.iterations() * LIB_BIOS_FLASH_SIZE);
}

void BM_VerifyImageFile(benchmark::State &state) {
    Card card;
    for (auto _ : state)
        if (lib_bios_pfm_verify_file(kCard, card.image().c_str()) != 0)
            state.SkipWithError("verify failed");
    state.SetBytesProcessed(state.iterations() * LIB_BIOS_FLASH_SIZE);
}

void BM_ProgramWithProgress(benchmark::State &state) {
    Card card;
    uint64_t start = bios_sim_clock_ns();
    lib_bios_ipc_addr_t addr = {0, 0xB10F};
    for (auto _ : state) {
        lib_bios_progress_t progress = {0, 100, 0};
        if (lib_bios_pfm_write_flash_pr(1, kCard, card.image().c_str(), 1, addr, 0, 0,
                                        &progress) != 0)
            state.SkipWithError("programming failed");
    }
    report_card_time(state, start);
    state.SetBytesProcessed(state.iterations() * LIB_BIOS_FLASH_SIZE);
}

BENCHMARK(BM_ReadWholeFlash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyImageFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramWithProgress)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
