// The steps of the model-based campaign: one call of an exported operation
// with its arguments, the fault of the simulated card set for it, and a cut
// (the card's power cut at a write cycle, or the process killed after a
// progress report). Steps are drawn from a seed, and written as one line of
// text that reads back, so a sequence found by one run replays in another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace campaign::model {

inline constexpr uint32_t kFlashSize = 0x800000; // bytes in a flash
inline constexpr uint32_t kBlock = 0x10000;      // bytes in a block, or sector

// Every exported operation that a program or the daemon calls.
enum class Op : uint8_t {
    WriteFlash,            // lib_bios_write_flash
    WriteFlashPr,          // lib_bios_write_flash_pr
    WriteFlashChanged,     // lib_bios_write_flash_changed_pr
    ProgramBiosFlash,      // program_bios_flash
    ReadFlash,             // lib_bios_read_flash
    ReadFlashOffset,       // lib_bios_read_flash_offset
    CompareRegion,         // lib_bios_compare_region
    VerifyFile,            // lib_bios_verify_file
    VerifyFlash,           // lib_bios_verify_flash
    Checksum,              // lib_bios_checksum
    DaemonChecksum,        // bios_verify_checksum
    VersionFlash,          // lib_bios_get_version_flash
    DaemonVersion,         // get_bios_flash_version
    VersionImage,          // lib_bios_get_version_img
    FlashId,               // lib_bios_get_flash_id
    Erase,                 // lib_bios_erase_flash
    EraseSector,           // lib_bios_erase_flash_sector
    WriteValue,            // lib_bios_write_flash_value
    Protect,               // lib_bios_protect_flash
    Unprotect,             // lib_bios_unprotect_flash
    CheckProtection,       // lib_bios_check_protection
    DaemonCheckImage,      // bios_check_flash_image
    DaemonCheckProtection, // bios_check_protection
    WriteDigsig,           // lib_bios_write_digsig
    SignatureImage,        // lib_bios_digital_signature_img
};
inline constexpr size_t kOpCount = static_cast<size_t>(Op::SignatureImage) + 1;

// The files a step names: the campaign's image files (two images, one with
// its magic block and checksum at the fallback places, and broken ones),
// and for a compare the file made from the flash range as it stands.
enum class ImageFile : uint8_t { A, B, Fallback, BadChecksum, NoMagic, Short, Missing };
inline constexpr size_t kImageFileCount = static_cast<size_t>(ImageFile::Missing) + 1;
enum class CompareFile : uint8_t { Exact, OneByteChanged, OneByteShort, Missing };
inline constexpr size_t kCompareFileCount = static_cast<size_t>(CompareFile::Missing) + 1;

enum class FaultMode : uint8_t { Every, At, From };
enum class Cut : uint8_t { None, Power, Kill };

struct Step {
    Op op = Op::FlashId;
    uint32_t which = 0;
    uint32_t a = 0;   // flash offset, start, first address or sector
    uint32_t b = 0;   // length, last address or value
    uint8_t file = 0; // an ImageFile, or for a compare a CompareFile
    // The fault rule set for the step: 0 none, else 1 + its index in
    // kFaultRules, with its mode and occurrence.
    uint8_t fault = 0;
    FaultMode mode = FaultMode::Every;
    uint32_t n = 1;
    // The power cut at write cycle `cut_at`, or the kill after progress
    // report `cut_at`.
    Cut cut = Cut::None;
    uint32_t cut_at = 0;
};

// "kind effect" of every fault rule of the simulated card but the power cut.
extern const std::vector<std::string> kFaultRules;

// The fault rule of `step` as the simulated card reads it; empty for none.
std::string fault_rule(const Step &step);
// Whether the step's fault rule acts on the FPGA register.
bool fpga_fault(const Step &step);
// Whether the step's fault rule makes status-register writes fail.
bool status_write_fault(const Step &step);

// `count` steps drawn from `seed`.
std::vector<Step> generate(uint64_t seed, size_t count);

// "erase-sector 1 0x3 0x0 image-a | erase noop at 1 | -": the operation,
// which, a, b and the file; the fault rule or "-"; the cut or "-".
std::string text(const Step &step);
std::optional<Step> parse(const std::string &line);

const char *op_name(Op op);

} // namespace campaign::model
