// The version cache text: any contents of the version cache file give both
// flashes' versions as NUL-terminated text taken from the file (or empty),
// without reading a flash.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bios_sim.h"
#include "fuzz_support.h"
#include "hw_seam.h"
#include "lib_bios.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text = fuzz::text(data, size);
    // The simulated card keeps the cache file in its state directory.
    static const std::string path = hw::machine_path(hw::MachineFile::VersionCache);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    uint64_t reads_before = bios_sim_fault_seen("read");
    for (uint32_t which : {0u, 1u}) {
        char version[LIB_BIOS_VERSION_LEN];
        std::memset(version, 0x55, sizeof version);
        fuzz::require(lib_bios_pfm_get_version_flash(which, 386, version) == 0,
                      "a version query answered from the cache file failed");
        fuzz::require(std::memchr(version, '\0', sizeof version) != nullptr,
                      "the version is not NUL-terminated in its buffer");
        fuzz::require(text.find(version) != std::string::npos,
                      "the version is not text of the cache file");
    }
    fuzz::require(bios_sim_fault_seen("read") == reads_before,
                  "a flash was read although the cache file answers");
    std::remove(path.c_str());
    return 0;
}
