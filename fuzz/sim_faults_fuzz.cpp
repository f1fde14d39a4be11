// Fault rules of the simulated card: any text given as a rule is taken or
// refused without harm, a refused one leaves the rules as they were, and a
// rule that was taken then strikes a flash identification read, which
// returns a result code either way.
#include <cstring>

#include "bios_sim.h"
#include "fuzz_support.h"
#include "lib_bios.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string rule = fuzz::text(data, size);
    bios_sim_faults_clear();
    int taken = bios_sim_fault_set(rule.c_str());
    fuzz::require(taken == 0 || taken == -1, "a rule is neither taken nor refused");
    // A rule that cuts the power would end the fuzzer; every other one is
    // run against a read that touches the FPGA, the page mapping and the
    // SPI controller.
    if (taken == 0 && rule.find("power") == std::string::npos) {
        uint32_t id[3] = {0, 0, 0};
        lib_bios_pfm_read_flash_id(0, 386, id);
    }
    bios_sim_faults_clear();
    uint32_t id[3] = {0, 0, 0};
    fuzz::require(lib_bios_pfm_read_flash_id(0, 386, id) == 0,
                  "the card does not answer once the rules are cleared");
    return 0;
}
