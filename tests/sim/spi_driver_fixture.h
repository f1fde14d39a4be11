// Fixture of the SPI driver's write-path tests: a flash context open on the
// primary flash of a fresh simulated card, with the FPGA write protection
// and the flash's block protection lifted, as the platform layer leaves them
// before it programs or erases. Helpers read what a user can see.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"
#include "sim_card.h"
#include "spi_regs.h"

namespace spi_test {

constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kFlash = 0x800000;

// What one call returned and the messages it logged, with the trace log's
// "file:function:line: " prefixes taken out.
using Logged = Captured<uint32_t>;

template <typename Call>
Logged logged(Call call) {
    static const std::regex prefix("[A-Za-z0-9_.]+\\.cpp:[A-Za-z0-9_]+:[0-9]+: ");
    const Captured<uint32_t> run = captured(call);
    return {run.result, std::regex_replace(run.out, prefix, "")};
}

inline bool has(const Logged &run, const std::string &text) {
    return run.out.find(text) != std::string::npos;
}

// One progress report: its three words in host order.
struct Report {
    uint32_t tag;
    uint32_t value;
    uint32_t code;
};

// The progress reports sent so far, each checked for its envelope: queue,
// requester address, opcode 0x12BB and 12 bytes.
inline std::vector<Report> progress_reports(uint32_t queue, lib_bios_ipc_addr_t addr) {
    std::vector<Report> out;
    for (size_t i = 0; i < bios_sim_ipcx_count(); ++i) {
        bios_sim_ipcx_msg_t msg{};
        EXPECT_EQ(bios_sim_ipcx_get(i, &msg), 0);
        EXPECT_EQ(msg.handle, queue);
        EXPECT_EQ(msg.node, addr.node);
        EXPECT_EQ(msg.service, addr.service);
        EXPECT_EQ(msg.opcode, 0x12BBu);
        EXPECT_EQ(msg.len, 12u);
        if (msg.len != 12)
            continue;
        uint32_t words[3];
        std::memcpy(words, msg.data, sizeof words);
        out.push_back({ntohl(words[0]), ntohl(words[1]), ntohl(words[2])});
    }
    return out;
}

class SpiDriverTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        hold_.emplace();
        session_.emplace(*hold_);
        const Logged open = logged([this] {
            uint32_t result = lib_bios_pfm_set_flash_write_enable(Flash::Primary, kSimCardId, 1);
            if (result == LIB_BIOS_OK)
                result = session_->open(Flash::Primary, kSimCardId);
            if (result == LIB_BIOS_OK)
                result = lib_bios_spi_unprotect_flash(&lib_bios_state);
            return result;
        });
        ASSERT_EQ(open.result, LIB_BIOS_OK) << open.out;
    }
    void TearDown() override {
        logged([this] { return session_->close(); });
        session_.reset();
        hold_.reset();
        SimCardTest::TearDown();
    }
    lib_bios_state_t *state() { return &lib_bios_state; }
    // The card held in the test's own card directory, and the context open.
    std::optional<CardLock> hold_;
    std::optional<FlashSession> session_;
};

// Bytes that are neither all ones nor repeating, so a misplaced chunk shows.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 12345;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345;
        b = static_cast<uint8_t>(x >> 16);
        if (b == 0xFF)
            b = 0x5A;
    }
    return bytes;
}

inline std::vector<uint8_t> flash_bytes(uint32_t off, uint32_t len, unsigned chip = 0) {
    std::vector<uint8_t> bytes(len);
    EXPECT_EQ(bios_sim_flash_read(chip, off, bytes.data(), len), 0);
    return bytes;
}

inline void load_flash(uint32_t off, const std::vector<uint8_t> &bytes, unsigned chip = 0) {
    ASSERT_EQ(bios_sim_flash_load(chip, off, bytes.data(), static_cast<uint32_t>(bytes.size())),
              0);
}

inline std::vector<uint8_t> filled(size_t size, uint8_t value) {
    return std::vector<uint8_t>(size, value);
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, size_t off, size_t len) {
    return std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + len);
}

inline std::string as_string(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Open descriptors of this process.
inline size_t open_fds() {
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n - 1; // the directory's own descriptor
}

// Control words the driver wrote to start cycles, in order, while tracing.
inline std::vector<uint32_t> traced_control_words() {
    std::vector<bios_sim_reg_access_t> trace(1u << 20);
    trace.resize(bios_sim_reg_trace(trace.data(), trace.size()));
    std::vector<uint32_t> words;
    for (const bios_sim_reg_access_t &a : trace)
        if (a.op == 'w' && a.width == 32 && a.offset == spi::SPI_REG_SSFCTLSTS &&
            (a.value & spi::SSFC_SCGO) != 0)
            words.push_back(a.value);
    return words;
}

// How many of `words` start a cycle of `kind` (a control word without its data count).
inline size_t count_kind(const std::vector<uint32_t> &words, uint32_t kind) {
    size_t n = 0;
    for (uint32_t w : words)
        n += (w & ~(spi::SSFC_DBC_MASK << spi::SSFC_DBC_SHIFT)) == kind;
    return n;
}

} // namespace spi_test
