// Signed images through the tool: a write the signing policy refuses ends
// with exit status 1, the library's code, the reason and the signer where
// known, and the card untouched; verify-signature, --dry-run and info tell
// what a write would find.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "bios_image.h"
#include "cli_runner.h"
#include "signing.h"

namespace {

using bios_image::Bytes;
using nlohmann::json;
using namespace signing;

// The tool's own refusal (BIOSFLASH_E_REFUSED): a signature file that is
// not a plain file, as any file the tool reads.
constexpr uint32_t kRefused = 0x42460002;

// A code as the tool's messages show it: 0x40710038.
std::string hex_of(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", code);
    return text;
}

Bytes image_of(const std::string &version, uint32_t seed = 31) {
    bios_image::Recipe recipe;
    recipe.version = version;
    return bios_image::build(bios_image::pattern_payload(seed), recipe);
}

class BiosflashSigned : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        pki_ = make_pki();
        image_ = image_of("05.02");
        image_path_ = test_path("bios.img");
        bios_image::save_file(image_, image_path_);
        bios_image::save_file(sign(image_, pki_.signer), image_path_ + ".p7s");
        trust({pki_.root});
        require_signatures();
    }

    json json_of(const CliResult &r) { return json::parse(r.out); }

    Pki pki_;
    Bytes image_;
    std::string image_path_;
};

TEST_F(BiosflashSigned, ARefusedWriteGivesItsCodeReasonAndSignerAndLeavesTheCardUntouched) {
    const Pki other = make_pki("Someone Else's Root");
    const std::string sig = image_path_ + ".p7s";
    const struct {
        const char *what;
        std::function<void()> make;
        std::vector<std::string> extra;
        uint32_t code;
        const char *reason;
        const char *signer;
    } cases[] = {
        {"no signature beside the image", [&] { std::filesystem::remove(sig); }, {},
         LIB_BIOS_E_UNSIGNED, nullptr, nullptr},
        {"a signature of another image",
         [&] { bios_image::save_file(sign(image_of("05.02", 99), pki_.signer), sig); }, {},
         LIB_BIOS_E_SIGNATURE, "does not match the image", "CN = BIOS Release Signing"},
        {"an untrusted signer", [&] { bios_image::save_file(sign(image_, other.signer), sig); },
         {}, LIB_BIOS_E_SIGNER, "unable to get local issuer certificate",
         "CN = BIOS Release Signing"},
        {"an expired signer",
         [&] {
             Signer s{new_key(), nullptr, {}};
             s.cert = make_cert({"Old Signing", -30L * 86400, -86400}, s.key, pki_.root,
                                pki_.root_key);
             bios_image::save_file(sign(image_, s), sig);
         },
         {}, LIB_BIOS_E_SIGNER, "certificate has expired", "CN = Old Signing"},
        {"a garbage --signature",
         [&] { write_file(test_path("garbage.p7s"), std::string(200, 'x')); },
         {"--signature", test_path("garbage.p7s")}, LIB_BIOS_E_SIGNATURE, "no CMS signature",
         nullptr},
        // Not a plain file: the tool refuses it as any file it reads.
        {"a directory as --signature", [&] { std::filesystem::create_directory(test_path("d")); },
         {"--signature", test_path("d")}, kRefused, nullptr, nullptr},
        {"/dev/zero as --signature", [] {}, {"--signature", "/dev/zero"}, kRefused, nullptr,
         nullptr},
        {"a trust directory others can write", [&] { chmod(trust_dir().c_str(), 0777); }, {},
         LIB_BIOS_E_TRUST, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bios_image::save_file(sign(image_, pki_.signer), sig);
        chmod(trust_dir().c_str(), 0755);
        c.make();
        ASSERT_EQ(bios_sim_reset(), 0);
        std::vector<std::string> args = {"write", "primary", image_path_, "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const json doc = json_of(r);
        EXPECT_EQ(doc["error"]["code"], c.code) << r.out;
        if (c.reason != nullptr) {
            EXPECT_TRUE(has(doc["signature"]["reason"].get<std::string>(), c.reason)) << r.out;
        }
        if (c.signer != nullptr) {
            EXPECT_TRUE(has(doc["error"]["what"].get<std::string>(), c.signer)) << r.out;
        }
        EXPECT_TRUE(recorded_fpga_writes().empty()) << "the card is not touched";
        // Without --json the same refusal names the code on standard error.
        std::vector<std::string> plain = args;
        std::erase(plain, "--json");
        const CliResult text = run(plain);
        EXPECT_EQ(text.status, 1);
        EXPECT_TRUE(has(text.err, c.code == kRefused ? "cannot read the signature file "
                                                     : "failed: " + hex_of(c.code)))
            << text.err;
    }
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
}

TEST_F(BiosflashSigned, VerifySignatureDryRunAndInfoTellWhatAWriteWouldFind) {
    const CliResult verify = run({"image", "verify-signature", image_path_});
    ASSERT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(has(verify.out, "the signature " + image_path_ + ".p7s passes")) << verify.out;
    EXPECT_TRUE(has(verify.out, "signer         O = Example Site, CN = BIOS Release Signing"));
    EXPECT_TRUE(has(verify.out, "digest         SHA256"));
    const json doc = json_of(run({"image", "verify-signature", image_path_, "--json"}));
    EXPECT_EQ(doc["signature"]["valid"], true);
    EXPECT_EQ(doc["signature"]["digest"], "SHA256");
    EXPECT_EQ(doc["signature"]["not_after"].get<std::string>().size(), 23u);

    const CliResult dry = run({"write", "primary", image_path_, "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(has(dry.out, "signature " + image_path_ + ".p7s: good, signed by")) << dry.out;
    const CliResult dry_unsigned =
        run({"write", "primary", image_path_, "--dry-run", "--signature", "/dev/zero", "--json"});
    EXPECT_EQ(dry_unsigned.status, 1);
    EXPECT_EQ(json_of(dry_unsigned)["error"]["code"], kRefused);
    EXPECT_EQ(json_of(dry_unsigned)["dry_run"], true);

    const CliResult info = run({"info", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    const json signing = json_of(info)["signing"];
    EXPECT_EQ(signing["policy"], true);
    EXPECT_EQ(signing["require_signature"], true);
    EXPECT_EQ(signing["allow_downgrade"], false);
    EXPECT_EQ(signing["anchors"], 1);
    EXPECT_TRUE(has(run({"info"}).out,
                    "signing: signatures required, downgrades refused, 1 trust anchor\n"));
}

TEST_F(BiosflashSigned, ADowngradeIsRefusedNamingBothVersionsUnlessAllowed) {
    const Bytes newer = image_of("05.03");
    ASSERT_EQ(bios_sim_flash_load(0, 0, newer.data(), newer.size()), 0);
    const CliResult refused = run({"write", "primary", image_path_, "--changed-only"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.err, "the image is BIOS v05.02(08/14/2015), older than BIOS "
                                 "v05.03(08/14/2015) on the primary flash"))
        << refused.err;
    EXPECT_TRUE(has(refused.err, hex_of(LIB_BIOS_E_DOWNGRADE)));
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), std::string(newer.begin(), newer.end()));

    const CliResult allowed =
        run({"write", "primary", image_path_, "--changed-only", "--allow-downgrade"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), std::string(image_.begin(), image_.end()));
}

} // namespace
