// Benchmarks of whole-flash operations on a simulated card: the real time
// the library's code takes per run, and the card time (the simulated card's
// virtual clock) the same run would take on the card, as a counter.
#include <benchmark/benchmark.h>

#include "bios_sim.h"
#include "fresh_card.h"
#include "lib_bios.h"

namespace {

constexpr uint16_t kCard = 386;

void report_card_time(benchmark::State &state, uint64_t start_ns) {
    double runs = static_cast<double>(state.iterations());
    state.counters["card_s"] = static_cast<double>(bios_sim_clock_ns() - start_ns) / 1e9 / runs;
}

void BM_ReadWholeFlash(benchmark::State &state) {
    bench::FreshCard card(1);
    uint64_t start = bios_sim_clock_ns();
    for (auto _ : state)
        if (lib_bios_pfm_read_flash(0, kCard, 0, card.path("copy.bin").c_str()) != 0)
            state.SkipWithError("read failed");
    report_card_time(state, start);
    state.SetBytesProcessed(state.iterations() * LIB_BIOS_FLASH_SIZE);
}

void BM_VerifyImageFile(benchmark::State &state) {
    bench::FreshCard card(1);
    for (auto _ : state)
        if (lib_bios_pfm_verify_file(kCard, card.image().c_str()) != 0)
            state.SkipWithError("verify failed");
    state.SetBytesProcessed(state.iterations() * LIB_BIOS_FLASH_SIZE);
}

void BM_ProgramWithProgress(benchmark::State &state) {
    bench::FreshCard card(1);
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
