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

// Another seed gives another payload under the same version, e.g. image_of("05.02", 99) against
// the fixture's image_of("05.02"), so a signature over one does not fit the other.
Bytes image_of(const std::string &version, uint32_t seed = 31) {
    bios_image::Recipe recipe;
    recipe.version = version;
    return bios_image::build(bios_image::pattern_payload(seed), recipe);
}

// The tests start from a state in which a write passes: a v05.02 image, its signature under the
// same name plus .p7s, the signer's root as the one trust anchor, and a policy that requires
// signatures. A refusal then comes from what the test itself changes.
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

    // json::parse throws on text that is not JSON, so a run that printed nothing on standard
    // output ends the test here.
    json json_of(const CliResult &r) { return json::parse(r.out); }

    Pki pki_;
    Bytes image_;
    std::string image_path_;
};

TEST_F(BiosflashSigned, ARefusedWriteGivesItsCodeReasonAndSignerAndLeavesTheCardUntouched) {
    // This chain's signer carries the same common name as the trusted one, but under a root the
    // fixture does not trust. The untrusted case therefore shows that the chain decides, not the
    // name.
    const Pki other = make_pki("Someone Else's Root");
    const std::string sig = image_path_ + ".p7s";
    // make() prepares the files, extra is appended to the command, and a null reason or signer
    // means that field is not looked at.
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
             // Valid from 30 days ago to one day ago, given in seconds relative to now (-2592000
             // to -86400), and issued by the trusted root, so the expiry is the only thing wrong
             // with it.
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
        {"a garbage --signature with --backup, refused before the flash is read",
         [&] { write_file(test_path("garbage.p7s"), std::string(200, 'x')); },
         {"--signature", test_path("garbage.p7s"), "--backup", test_path("never.bin")},
         LIB_BIOS_E_SIGNATURE, "no CMS signature", nullptr},
        {"no signature with --all-blocks, refused before the flash is compared",
         [&] { std::filesystem::remove(sig); }, {"--all-blocks"}, LIB_BIOS_E_UNSIGNED, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The signature and the directory's mode are put back before each case, so that no refusal
        // can come from a leftover, such as the signature the first case removes or the 0777 mode
        // of the trust case.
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
        // doc is const, and operator[] on a const json requires the key to exist, so a field is
        // read only in the cases that expect it.
        if (c.reason != nullptr) {
            EXPECT_TRUE(has(doc["signature"]["reason"].get<std::string>(), c.reason)) << r.out;
        }
        if (c.signer != nullptr) {
            EXPECT_TRUE(has(doc["error"]["what"].get<std::string>(), c.signer)) << r.out;
        }
        EXPECT_TRUE(recorded_fpga_writes().empty()) << "the card is not touched";
        // Only the --backup case names this file. Its absence there shows that the signature is
        // judged before the backup is made.
        EXPECT_FALSE(std::filesystem::exists(test_path("never.bin")));
        // Without --json the same refusal names the code on standard error.
        std::vector<std::string> plain = args;
        std::erase(plain, "--json");
        const CliResult text = run(plain);
        EXPECT_EQ(text.status, 1);
        // kRefused is the tool's own code for a file it would not read, and its message says which
        // file that was; the library's codes appear as "failed: " and the hexadecimal number.
        EXPECT_TRUE(has(text.err, c.code == kRefused ? "cannot read the signature file "
                                                     : "failed: " + hex_of(c.code)))
            << text.err;
    }
    // Nothing in this test loads the flash, so it must still be blank after the refusals.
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
    // The expiry date depends on when the certificate was made, so only the length of its text is
    // compared.
    EXPECT_EQ(doc["signature"]["not_after"].get<std::string>().size(), 23u);

    const CliResult dry = run({"write", "primary", image_path_, "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(has(dry.out, "signature " + image_path_ + ".p7s: good, signed by")) << dry.out;
    // /dev/zero is refused in a dry run as in a real write, and the error document still carries
    // dry_run, so a reader of the JSON can tell the two apart.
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
    // One anchor, the root SetUp trusts; the text form below uses the singular for it.
    EXPECT_EQ(signing["anchors"], 1);
    EXPECT_TRUE(has(run({"info"}).out,
                    "signing: signatures required, downgrades refused, 1 trust anchor\n"));
}

TEST_F(BiosflashSigned, ADowngradeIsRefusedNamingBothVersionsUnlessAllowed) {
    const Bytes newer = image_of("05.03");
    // The primary flash holds v05.03 and the image is v05.02. Its signature is good, so the
    // version alone causes the refusal, and --changed-only does not exempt the write from the
    // rule.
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

// The dry run says whether the write would pass the downgrade rule, naming
// both versions as the refusal does; the flash is only read.
TEST_F(BiosflashSigned, TheDryRunTellsWhetherTheWritePassesTheDowngradeRule) {
    const Bytes newer = image_of("05.03");
    const Bytes older = image_of("05.01");
    const Bytes blank(LIB_BIOS_FLASH_SIZE, 0xFF);
    const struct {
        const char *what;
        // A reference avoids copying 8 MiB per row; the three images above outlive the table.
        const Bytes &flash;
        const char *policy;
        std::vector<std::string> extra;
        // status is the expected exit status, checked tells whether the versions were compared,
        // and words is the text expected on the stream that status selects.
        int status;
        bool checked;
        const char *words;
    } cases[] = {
        {"an older image", newer, nullptr, {}, 1, true,
         "dry run: programming the primary flash with IMG: the image is BIOS "
         "v05.02(08/14/2015), older than BIOS v05.03(08/14/2015) on the primary flash "
         "(--allow-downgrade writes it) failed: 0x4071003b"},
        {"an older image with --allow-downgrade", newer, nullptr, {"--allow-downgrade"}, 0,
         false,
         "downgrade check: not made (--allow-downgrade); the image is BIOS v05.02(08/14/2015), "
         "the primary flash holds BIOS v05.03(08/14/2015)\n"},
        {"an older image the policy allows", newer,
         "require_signature = yes\nallow_downgrade = yes\n", {}, 0, false,
         "downgrade check: not made (the signing policy allows downgrades); the image is BIOS "
         "v05.02(08/14/2015), the primary flash holds BIOS v05.03(08/14/2015)\n"},
        {"a newer image", older, nullptr, {}, 0, true,
         "downgrade check: passes: the image is BIOS v05.02(08/14/2015), the primary flash "
         "holds BIOS v05.01(08/14/2015)\n"},
        {"a flash without an image", blank, nullptr, {}, 0, true,
         "downgrade check: passes: the image is BIOS v05.02(08/14/2015), the primary flash "
         "holds no valid image\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The policy is set in each round, not only when a case has its own, or the permissive one
        // of the third case would remain for the two after it.
        if (c.policy != nullptr)
            set_policy(c.policy);
        else
            require_signatures();
        ASSERT_EQ(bios_sim_flash_load(0, 0, c.flash.data(), c.flash.size()), 0);
        std::vector<std::string> args = {"write", "primary", image_path_, "--dry-run"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliResult text = run(args);
        EXPECT_EQ(text.status, c.status) << text.err;
        std::string words = c.words;
        // IMG stands for the image's path, which is known only at run time and cannot be in the
        // table's literals. Only the refusal contains it; in the other rows find returns npos and
        // the text stays as it is.
        if (const size_t at = words.find("IMG"); at != std::string::npos)
            words.replace(at, 3, image_path_);
        EXPECT_TRUE(has(c.status == 0 ? text.out : text.err, words)) << text.out << text.err;
        args.push_back("--json");
        const json doc = json_of(run(args));
        EXPECT_EQ(doc["downgrade"]["checked"], c.checked) << doc.dump();
        // A check that was not made counts as passed: with --allow-downgrade, checked is false,
        // passes is true and the status is 0. Only the first row has passes false.
        EXPECT_EQ(doc["downgrade"]["passes"], c.status == 0);
        EXPECT_EQ(doc["downgrade"]["image_version"], "v05.02(08/14/2015)");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 8 MiB.
        EXPECT_TRUE(flash(0, 0, LIB_BIOS_FLASH_SIZE) ==
                    std::string(c.flash.begin(), c.flash.end()));
    }
}

// Programming the primary flash from the golden flash is no file write: the
// policy asks no signature of it, in restore and in the fallback of a
// write. The golden flash is only read, and one that holds no image is
// refused with the primary flash left as it is.
TEST_F(BiosflashSigned, RestoreAndTheFallbackNeedNoSignature) {
    const Bytes golden = image_of("04.01", 5);
    const std::string golden_text(golden.begin(), golden.end());
    const Bytes primary = image_of("05.01", 4);
    const std::string primary_text(primary.begin(), primary.end());
    // ASSERT_EQ returns from the lambda only, so a failed load is recorded but the test goes on.
    auto load = [](unsigned chip, const Bytes &bytes) {
        ASSERT_EQ(bios_sim_flash_load(chip, 0, bytes.data(), bytes.size()), 0);
    };
    auto golden_never_lifted = [] {
        for (const uint32_t value : recorded_fpga_writes()) {
            EXPECT_EQ(value & kFpgaWpGolden, kFpgaWpGolden) << std::hex << value;
        }
    };
    load(0, primary);
    load(1, golden);
    // The golden image has no signature file and the policy still requires signatures, so success
    // shows that restore is not held to it.
    const CliResult restored = run({"restore", "primary", "--from", "golden"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(has(restored.out, "the primary flash is programmed, read back and valid: BIOS "
                                  "v04.01(08/14/2015)\n"))
        << restored.out;
    EXPECT_TRUE(flash(0, 0, LIB_BIOS_FLASH_SIZE) == golden_text);
    EXPECT_TRUE(flash(1, 0, LIB_BIOS_FLASH_SIZE) == golden_text);
    golden_never_lifted();

    // A golden flash that is no image: refused before the primary flash is
    // lifted or changed.
    ASSERT_EQ(bios_sim_reset(), 0);
    load(0, primary);
    Bytes broken = golden;
    broken[0x1000] ^= 0x10;
    load(1, broken);
    const uint32_t fpga = bios_sim_fpga_reg();
    const CliResult refused = run({"restore", "primary", "--from", "golden", "--json"});
    EXPECT_EQ(refused.status, 1);
    const json doc = json_of(refused);
    EXPECT_EQ(doc["error"]["code"], LIB_BIOS_E_CHECKSUM) << refused.out;
    EXPECT_EQ(doc["error"]["what"],
              "validating the golden flash as an image (the primary flash is left as it is)");
    EXPECT_TRUE(flash(0, 0, LIB_BIOS_FLASH_SIZE) == primary_text);
    EXPECT_EQ(bios_sim_fpga_reg(), fpga);
    // Both bits must be set in each recorded value: here the primary flash may not be lifted
    // either, unlike in the successful restore above.
    for (const uint32_t value : recorded_fpga_writes()) {
        EXPECT_EQ(value & (kFpgaWpPrimary | kFpgaWpGolden), kFpgaWpPrimary | kFpgaWpGolden)
            << std::hex << value;
    }

    // A signed write that fails once it has erased: the fallback programs
    // the golden flash's image, unsigned, into the primary flash.
    ASSERT_EQ(bios_sim_reset(), 0);
    load(0, primary);
    load(1, golden);
    write_file(card_file("faults"), "program error at 300\n");
    const CliResult failed = run({"write", "primary", image_path_, "--fallback", "--json"});
    // A completed fallback does not turn the failure into success: the status stays 1 and error
    // keeps the write's own code, while fallback reports the rescue. The valid signature shows
    // that the policy was not what stopped the write.
    EXPECT_EQ(failed.status, 1);
    const json after = json_of(failed);
    EXPECT_EQ(after["error"]["code"], LIB_BIOS_E_SPI_CYCLE) << failed.out;
    EXPECT_EQ(after["signature"]["valid"], true);
    EXPECT_EQ(after["fallback"]["done"], true) << failed.out;
    EXPECT_EQ(after["fallback"]["version"], "v04.01(08/14/2015)");
    // The primary flash now holds v04.01, neither its old v05.01 nor the v05.02 of the command,
    // and that can come only from the golden flash.
    EXPECT_TRUE(flash(0, 0, LIB_BIOS_FLASH_SIZE) == golden_text);
    EXPECT_TRUE(flash(1, 0, LIB_BIOS_FLASH_SIZE) == golden_text);
    golden_never_lifted();
}

} // namespace
