// Both libraries export exactly the documented interface: the library's
// functions and data, and for the simulated-card library also the platform
// services it provides and its control API.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> kLibrary = {
    // public flash operations
    "lib_bios_get_sw_card_id", "lib_bios_get_flash_id", "lib_bios_read_flash",
    "lib_bios_write_flash", "lib_bios_write_digsig", "lib_bios_read_flash_offset",
    "lib_bios_write_flash_pr", "lib_bios_erase_flash", "lib_bios_verify_file",
    "lib_bios_verify_flash", "lib_bios_protect_flash", "lib_bios_unprotect_flash",
    "lib_bios_check_protection", "lib_bios_get_version_img", "lib_bios_get_version_flash",
    "lib_bios_checksum", "lib_bios_digital_signature_img", "lib_bios_erase_flash_sector",
    "lib_bios_write_flash_value", "lib_bios_compare_region",
    // daemon entry points
    "program_bios_flash", "bios_verify_checksum", "bios_verify_digital_signature_img",
    "bios_check_flash_image", "bios_check_protection", "get_bios_flash_version",
    "get_bios_src_version", "mod_get_wbox_bios_version",
    // platform operations
    "lib_bios_pfm_read_flash_id", "lib_bios_pfm_dev_port_open", "lib_bios_pfm_dev_port_close",
    "lib_bios_pfm_verify_file", "lib_bios_pfm_verify_flash", "lib_bios_pfm_verify_checksum_img",
    "lib_bios_pfm_verify_checksum_flash", "lib_bios_pfm_get_version_img",
    "lib_bios_pfm_get_version_flash", "lib_bios_pfm_read_flash", "lib_bios_pfm_read_flash_off",
    "lib_bios_pfm_compare_region", "lib_bios_pfm_write_flash", "lib_bios_pfm_write_flash_pr",
    "lib_bios_pfm_erase_flash", "lib_bios_pfm_erase_flash_sector",
    "lib_bios_pfm_write_flash_value", "lib_bios_pfm_protect_flash",
    "lib_bios_pfm_unprotect_flash", "lib_bios_pfm_check_protection",
    // driver operations
    "lib_bios_spi_data_read", "lib_bios_spi_id_read", "lib_bios_spi_init_reset_flash",
    "lib_bios_spi_protect_flash", "lib_bios_spi_unprotect_flash",
    "lib_bios_spi_check_protection", "lib_bios_spi_read_flash", "lib_bios_spi_verify_flash",
    "lib_bios_spi_erase_flash", "lib_bios_spi_flash_erase_sector", "lib_bios_spi_write_flash",
    "lib_bios_spi_write_flash_pr",
    // common services
    "zt5_is_oe_platform", "zt5_set_is_oe", "lib_bios_install_signals", "lib_bios_print_banner",
    "lib_bios_banner_erase", "lib_bios_mmap", "lib_bios_unmap",
    // data
    "primary_ver", "golden_ver", "bbf_sig_handler", "zt5_is_oe_pid", "ipcx_q_biosd",
    // documented extensions
    "lib_bios_strerror", "lib_bios_set_lock_wait_ms", "lib_bios_write_flash_changed_pr",
    "lib_bios_library_version", "lib_bios_set_wait_mode", "lib_bios_signature_policy",
    "lib_bios_check_signature", "lib_bios_write_flash_signed", "lib_bios_write_flash_signed_pr",
    "lib_bios_copy_flash_pr", "lib_bios_load_image", "lib_bios_image_bytes",
    "lib_bios_image_check_downgrade", "lib_bios_write_image_pr", "lib_bios_free_image",
};

// Counts in two directions: a name here has to be undefined in the card library and defined in the
// simulated one. Adding a service that the card library does not refer to therefore fails the
// undefined-symbols test.
const std::set<std::string> kPlatformServices = {
    "hwsvc_call", "evlog_hist_event_subtype_check", "evlog_hist_event", "evlog_chk_int", "dbgout",
    "evlog_dbg_modname", "ipcx_send", "ipcx_rr_token_get", "ipcx_recv", "ipcx_payload_get",
    "ipcx_drop", "inv_read_card_record", "inv_get_sprom", "cardutil_is_card_wbox",
    "cardutil_is_card_wbox_wedge",
};

const std::set<std::string> kSimControl = {
    "bios_sim_dir", "bios_sim_state_error", "bios_sim_reset", "bios_sim_config_set", "bios_sim_flash_read",
    "bios_sim_flash_load", "bios_sim_flash_fill", "bios_sim_fpga_reg", "bios_sim_set_fpga_reg",
    "bios_sim_chip_status", "bios_sim_set_chip_status", "bios_sim_ctrl_reg", "bios_sim_clock_ns",
    "bios_sim_asleep_ns", "bios_sim_fault_set", "bios_sim_faults_clear", "bios_sim_fault_seen",
    "bios_sim_reg_trace_start", "bios_sim_reg_trace", "bios_sim_reg_trace_stop",
    "bios_sim_fpga_writes",
    "bios_sim_ipcx_count", "bios_sim_ipcx_get", "bios_sim_ipcx_listen", "bios_sim_ipcx_reply",
    "bios_sim_record", "bios_sim_ignored_count",
};

// Without BIOS_TEST_BINARY_DIR the library is looked for in the current directory, for example
// ./libbiosflash.so.
std::string library(const char *name) {
    const char *dir = std::getenv("BIOS_TEST_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// Dynamic symbols of a shared library: defined ones, or undefined ones.
std::set<std::string> symbols(const std::string &path, bool defined) {
    // nm's error text is dropped, so a library that cannot be read gives an empty set, and the
    // tests then show the expected names as missing.
    std::string cmd = "nm -D " + std::string(defined ? "--defined-only " : "--undefined-only ") +
                      path + " 2>/dev/null";
    // The deleter closes the pipe when the function returns; unique_ptr does not call it for a
    // null pointer, and the loop below checks for null too.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::set<std::string> names;
    char line[512];
    while (pipe && fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text(line);
        // The name is the last field whether or not an address precedes it: "0000000000001139 T
        // lib_bios_checksum" and "U hwsvc_call" both give what follows the last space.
        std::string name = text.substr(text.find_last_of(' ') + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        if (size_t at = name.find('@'); at != std::string::npos)
            name.erase(at);
        names.insert(name);
    }
    return names;
}

// Takes pointers because an initializer list cannot hold references, and sets passed by value
// would be copied. A name found in two tables appears once in the result.
std::set<std::string> unite(std::initializer_list<const std::set<std::string> *> sets) {
    std::set<std::string> all;
    for (const auto *s : sets)
        all.insert(s->begin(), s->end());
    return all;
}

TEST(Exports, CardLibraryExportsExactlyTheInterface) {
    EXPECT_EQ(symbols(library("libbiosflash.so"), true), kLibrary);
}

TEST(Exports, CardLibraryLeavesThePlatformServicesToTheCard) {
    // The undefined names also include those the library takes from the C and C++ runtimes, so
    // this test checks membership where the others check equality.
    std::set<std::string> undefined = symbols(library("libbiosflash.so"), false);
    for (const std::string &name : kPlatformServices)
        EXPECT_EQ(undefined.count(name), 1u) << name;
}

TEST(Exports, SimulatedCardLibraryExportsTheInterfaceServicesAndControl) {
    EXPECT_EQ(symbols(library("libbiosflash-sim.so"), true),
              unite({&kLibrary, &kPlatformServices, &kSimControl}));
}

} // namespace
