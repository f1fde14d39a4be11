// Configuration of the simulated card: any key and value (the input split at
// its first '=') are taken or refused without harm, and the card answers a
// flash identification read afterwards whatever was set, once the default
// configuration is back.
#include "bios_sim.h"
#include "fuzz_support.h"
#include "lib_bios.h"

namespace {

// The default value of every key, to put back after an input that set one.
const char *const kDefaults[][2] = {
    {"card_id", "386"},          {"sprom_pid", "73-1701-05"},  {"sprom_fail_tries", "0"},
    {"wbox", "0"},               {"wbox_wedge", "0"},          {"primary_part", "SIM25Q64A"},
    {"golden_part", "SIM25Q64B"}, {"spi_base", "0xfed01000"}, {"reg_read_ns", "1000"},
    {"timing", "typical"},       {"evlog_history", "1"},       {"evlog_debug", "1"},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input = fuzz::text(data, size);
    size_t eq = input.find('=');
    std::string key = input.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : input.substr(eq + 1);
    int taken = bios_sim_config_set(key.c_str(), value.c_str());
    fuzz::require(taken == 0 || taken == -1, "a setting is neither taken nor refused");
    uint32_t id[3] = {0, 0, 0};
    lib_bios_pfm_read_flash_id(0, 386, id);
    // Only a setting that was taken changed the card: then every key goes
    // back to its default (the card may spell a key as the input did not),
    // so that a refused one costs no rewrite of the configuration.
    for (const auto &kv : kDefaults)
        if (taken == 0)
            fuzz::require(bios_sim_config_set(kv[0], kv[1]) == 0, "a default value is refused");
    fuzz::require(lib_bios_pfm_read_flash_id(0, 386, id) == 0,
                  "the card does not answer with its default configuration");
    return 0;
}
