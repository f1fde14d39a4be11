// Signed images through the library: each bad input gets its own code and a
// reason, and a refused run leaves the card untouched; a good signature
// lets the snapshot it was checked on reach the flash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "bios_image.h"
#include "signing.h"
#include "sim_card.h"

namespace {

using bios_image::Bytes;
using namespace signing;

// One fixed requester address for every call here that takes one; no test checks what the library
// does with it.
constexpr lib_bios_ipc_addr_t kRequester = {0x01020304, 1016};

void save(const Bytes &bytes, const std::string &path) { bios_image::save_file(bytes, path); }

// The version and the payload seed are the two ways test images differ. Images with one seed and
// different versions differ in a single flash block, which the changed-block tests rely on; a
// different seed gives other content under the same version.
Bytes image_of(const std::string &version, uint32_t seed = 21) {
    bios_image::Recipe recipe;
    recipe.version = version;
    return bios_image::build(bios_image::pattern_payload(seed), recipe);
}

// The accessors are public because the table lambdas reach the fixture through a plain
// SignedImageTest reference. A test body is a member of a derived class, and C++ does not let it
// use protected members through a reference to the base.
class SignedImageTest : public SimCardTest {
public:
    const Bytes &image() const { return image_; }
    const Pki &pki() const { return pki_; }
    std::string path(const std::string &name) const { return test_path(name); }

protected:
    // The base fixture comes first, since the paths below come from its test_path. The key
    // material must exist before the image can be signed, and its root becomes the one trust
    // anchor. No signature policy is set here; each test that needs one turns it on itself.
    void SetUp() override {
        SimCardTest::SetUp();
        pki_ = make_pki();
        image_ = image_of("05.02");
        image_path_ = test_path("bios.img");
        sig_path_ = image_path_ + ".p7s";
        save(image_, image_path_);
        save(sign(image_, pki_.signer), sig_path_);
        trust({pki_.root});
    }

    // A progress run of the image with `signature` (nullptr: none).
    uint32_t run(const char *signature, uint32_t options = 0) {
        // A fresh progress block for each run. Neither it nor the count of programmed blocks is
        // handed back, so a test that needs them makes the library call itself.
        lib_bios_progress_t progress{0, 100, 0};
        return quietly([&] {
            return lib_bios_write_flash_signed_pr(LIB_BIOS_FLASH_PRIMARY, image_path_.c_str(),
                                                  signature, options, 1, kRequester, 7, 0,
                                                  &progress, nullptr);
        });
    }

    Pki pki_;
    // The reference copy in memory. Tests overwrite the file at image_path_ but never this, so it
    // can restore the file and be compared with the flash afterwards.
    Bytes image_;
    std::string image_path_;
    std::string sig_path_;
};

// What a case does to the files before the check, and what it must give.
struct BadInput {
    // Goes into the failure trace, so a failing check names its case.
    const char *what;
    // Called once the loop has put back a good image, signature and trust directory, so it only
    // has to introduce its own fault.
    std::function<void(SignedImageTest &, const std::string &image, const std::string &sig)> make;
    // Expected twice for each case: from the signature check alone and from the programming run.
    uint32_t code;
};

// The certificate is issued by the given PKI's real root, so when it is refused the profile is the
// only thing at fault. The key is made first because the certificate is made for it; the empty
// last member means the signature carries no intermediates.
Signer signer_with(const Pki &pki, const CertProfile &profile) {
    Signer s{new_key(), nullptr, {}};
    s.cert = make_cert(profile, s.key, pki.root, pki.root_key);
    return s;
}

// A second, complete PKI whose root never goes into the trust directory. The function-local static
// is built on the first call and then shared, so the returned reference stays valid until the
// program ends.
const Pki &other_pki() {
    static const Pki pki = make_pki("Someone Else's Root");
    return pki;
}

TEST_F(SignedImageTest, EachBadInputHasItsCodeAndTheCardIsLeftUntouched) {
    const Pki &pki = pki_;
    // The first case is wrong in two ways: the signature covers another image, and its signer has
    // no anchor. It expects LIB_BIOS_E_SIGNATURE, so a signature that does not match must be
    // reported ahead of an unknown signer. The third case signs the right image with that same
    // signer and gets LIB_BIOS_E_SIGNER.
    const BadInput cases[] = {
        {"a signature of another image",
         [](auto &, auto &, auto &sig) { save(sign(image_of("05.02", 99), other_pki().signer), sig); },
         LIB_BIOS_E_SIGNATURE},
        {"this image with one byte changed after signing (and its checksum made again)",
         [](auto &, auto &image, auto &) {
             Bytes changed = bios_image::load_file(image);
             // XOR with 1 flips one bit, so the byte is sure to differ whatever it held.
             changed[0x1234] ^= 1;
             // Without a new checksum the image could be refused as damaged, with
             // LIB_BIOS_E_CHECKSUM, and the case would no longer show that the signature catches
             // the change.
             bios_image::seal(changed, bios_image::Place::first);
             save(changed, image);
         },
         LIB_BIOS_E_SIGNATURE},
        {"a signer no anchor issued",
         [](auto &t, auto &, auto &sig) { save(sign(t.image(), other_pki().signer), sig); },
         LIB_BIOS_E_SIGNER},
        {"an expired signer",
         [&](auto &t, auto &, auto &sig) {
             // The two numbers are seconds relative to now: valid from 30 days ago until one day
             // ago. Issuer and key usage are left good.
             CertProfile profile{"Expired Signing", -30L * 86400, -86400};
             save(sign(t.image(), signer_with(pki, profile)), sig);
         },
         LIB_BIOS_E_SIGNER},
        {"a signer not yet valid",
         [&](auto &t, auto &, auto &sig) {
             // The mirror case: validity starts one day from now and ends 30 days from now.
             CertProfile profile{"Future Signing", 86400, 30L * 86400};
             save(sign(t.image(), signer_with(pki, profile)), sig);
         },
         LIB_BIOS_E_SIGNER},
        {"a signer without the digitalSignature key usage",
         [&](auto &t, auto &, auto &sig) {
             CertProfile profile{"Encipher Only"};
             // Only the key usage departs from the default profile, so the refusal cannot come
             // from the dates or the issuer.
             profile.key_usage = "critical,keyEncipherment";
             save(sign(t.image(), signer_with(pki, profile)), sig);
         },
         LIB_BIOS_E_SIGNER},
        {"a chain through an intermediate the signature leaves out",
         [&](auto &t, auto &, auto &sig) {
             const Key mid_key = new_key();
             const Cert mid = make_cert({"Intermediate", -3600, 86400, true}, mid_key, pki.root,
                                        pki.root_key);
             // The empty last member leaves the intermediate out of the signature. The leaf does
             // lead to the trusted root, but the checker has no certificate to link the two. The
             // same kind of chain is accepted in the next test, where the signature carries it.
             Signer s{new_key(), nullptr, {}};
             s.cert = make_cert({"Leaf Signing"}, s.key, mid, mid_key);
             save(sign(t.image(), s), sig);
         },
         LIB_BIOS_E_SIGNER},
        {"a chain through an intermediate that ends at no anchor",
         [](auto &t, auto &, auto &sig) {
             const Pki &other = other_pki();
             const Key mid_key = new_key();
             const Cert mid = make_cert({"Intermediate", -3600, 86400, true}, mid_key, other.root,
                                        other.root_key);
             // Here the intermediate is carried, so the chain is complete; it fails because it
             // ends at the other PKI's root, which is not an anchor.
             Signer s{new_key(), nullptr, {mid}};
             s.cert = make_cert({"Leaf Signing"}, s.key, mid, mid_key);
             save(sign(t.image(), s), sig);
         },
         LIB_BIOS_E_SIGNER},
        {"a truncated signature",
         [](auto &t, auto &, auto &sig) {
             Bytes whole = sign(t.image(), t.pki().signer);
             // Half of a valid signature: the start is well formed and the end is missing, unlike
             // the empty and garbage cases around it.
             whole.resize(whole.size() / 2);
             save(whole, sig);
         },
         LIB_BIOS_E_SIGNATURE},
        {"an empty signature", [](auto &, auto &, auto &sig) { save({}, sig); },
         LIB_BIOS_E_SIGNATURE},
        {"a garbage signature",
         [](auto &, auto &, auto &sig) { save(Bytes(300, 0x5A), sig); }, LIB_BIOS_E_SIGNATURE},
        {"a huge signature",
         [](auto &, auto &, auto &sig) { save(Bytes((1u << 20) + 1, 0x30), sig); },
         LIB_BIOS_E_SIGNATURE},
        {"a FIFO as the signature",
         [](auto &, auto &, auto &sig) {
             // The path must be free first, as mkfifo fails on an existing name. No process opens
             // the FIFO for writing, so a plain blocking open for reading would hang the test
             // instead of giving an error code.
             unlink(sig.c_str());
             // A failed ASSERT leaves only this lambda, not the test: the failure is recorded and
             // the loop goes on with the case.
             ASSERT_EQ(mkfifo(sig.c_str(), 0600), 0);
         },
         LIB_BIOS_E_SIGNATURE},
        {"a directory as the signature",
         [](auto &, auto &, auto &sig) {
             unlink(sig.c_str());
             ASSERT_EQ(mkdir(sig.c_str(), 0700), 0);
         },
         LIB_BIOS_E_SIGNATURE},
        {"/dev/zero as the signature",
         [](auto &, auto &, auto &sig) {
             unlink(sig.c_str());
             // Reading this device never reaches an end of file, so the library has to refuse it
             // by its kind or by a size limit rather than read it whole.
             ASSERT_EQ(symlink("/dev/zero", sig.c_str()), 0);
         },
         LIB_BIOS_E_SIGNATURE},
        {"a trust directory others can write",
         [](auto &, auto &, auto &) { ASSERT_EQ(chmod(trust_dir().c_str(), 0777), 0); },
         LIB_BIOS_E_TRUST},
        {"a certificate file that is a link",
         [](auto &t, auto &, auto &) {
             const std::string target = t.path("root.pem");
             // The link points at a copy of the root that is already trusted, so its content
             // cannot be the reason for the refusal; being a link is.
             write_file(target, pem_of(t.pki().root));
             ASSERT_EQ(symlink(target.c_str(), (trust_dir() + "/linked.pem").c_str()), 0);
         },
         LIB_BIOS_E_TRUST},
        {"a certificate file others can write",
         [](auto &, auto &, auto &) {
             ASSERT_EQ(chmod((trust_dir() + "/site-root.pem").c_str(), 0666), 0);
         },
         LIB_BIOS_E_TRUST},
        {"a trust file that holds no certificate",
         [](auto &, auto &, auto &) {
             write_file(trust_dir() + "/notes.txt", "not a certificate\n");
             // The mode is set explicitly so that the umask cannot make the file writable by
             // others, which would be a different fault with the same code. The good root is still
             // beside it: one bad file spoils the whole directory.
             chmod((trust_dir() + "/notes.txt").c_str(), 0644);
         },
         LIB_BIOS_E_TRUST},
        {"an empty trust directory",
         [](auto &, auto &, auto &) { unlink((trust_dir() + "/site-root.pem").c_str()); },
         LIB_BIOS_E_TRUST},
    };
    for (const BadInput &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(bios_sim_reset(), 0);
        // Removing the whole directory also drops the 0777 mode, the link and the stray file that
        // earlier cases leave behind.
        std::filesystem::remove_all(trust_dir());
        // The last case may have left a FIFO, a directory or a link to a device here. remove_all
        // handles each and does not follow the link; saving straight over them could block, fail
        // or write to the device.
        std::filesystem::remove_all(sig_path_);
        trust({pki_.root});
        save(image_, image_path_);
        save(sign(image_, pki_.signer), sig_path_);
        require_signatures();
        // Must come last: the steps above would undo the fault.
        c.make(*this, image_path_, sig_path_);

        // Cleared for each case, so a reason found below was written by this call and not by the
        // case before.
        lib_bios_signature_info_t info{};
        const auto checked = captured(
            [&] { return lib_bios_check_signature(image_path_.c_str(), sig_path_.c_str(), &info); });
        EXPECT_EQ(checked.result, c.code) << checked.out;
        EXPECT_STRNE(info.reason, "");
        // The check reported the fault; the programming run must find it on its own and give the
        // same code.
        EXPECT_EQ(run(sig_path_.c_str()), c.code);
        EXPECT_TRUE(fpga_writes().empty());
        // A flash just reset reads as 0xFF throughout, so equality here means that nothing was
        // programmed.
        EXPECT_EQ(flash_contents(0), Bytes(LIB_BIOS_FLASH_SIZE, 0xFF));
    }
}

TEST_F(SignedImageTest, AGoodSignatureNamesItsSignerDigestAndValidity) {
    const Key mid_key = new_key();
    const Cert mid =
        make_cert({"Release Intermediate", -3600, 86400, true}, mid_key, pki_.root, pki_.root_key);
    // The intermediate in the last member travels inside the signature, which is what lets the
    // checker build the chain to the root.
    Signer through_mid{new_key(), nullptr, {mid}};
    through_mid.cert = make_cert({"Chained Signing"}, through_mid.key, mid, mid_key);
    const struct {
        const char *what;
        Bytes sig;
        const char *signer;
    } cases[] = {
        {"DER", sign(image_, pki_.signer), "O = Example Site, CN = BIOS Release Signing"},
        {"PEM", sign(image_, pki_.signer, true), "O = Example Site, CN = BIOS Release Signing"},
        {"through an intermediate it carries", sign(image_, through_mid),
         "O = Example Site, CN = Chained Signing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        save(c.sig, sig_path_);
        lib_bios_signature_info_t info{};
        EXPECT_EQ(quietly([&] {
                      return lib_bios_check_signature(image_path_.c_str(), sig_path_.c_str(),
                                                      &info);
                  }),
                  LIB_BIOS_OK);
        EXPECT_STREQ(info.signer, c.signer);
        EXPECT_STREQ(info.digest, "SHA256");
        // The end date depends on when the certificate was made, so only the length of its text is
        // checked.
        EXPECT_EQ(std::string(info.not_after).size(), 23u) << info.not_after;
        EXPECT_STREQ(info.reason, "");
    }
}

// With the policy on, every run that programs a file without a signature is
// refused before the card is touched; a policy that cannot be trusted
// refuses every run.
TEST_F(SignedImageTest, ThePolicyRefusesUnsignedImagesOnEveryProgrammingPath) {
    // The second entry's text would allow unsigned images, yet the run is refused because of the
    // file's mode. The third has a misspelt key: it must not be skipped, or a typing error would
    // silently turn the policy off.
    const struct {
        const char *what;
        const char *policy;
        mode_t mode;
        uint32_t code;
    } policies[] = {
        {"signatures required", "require_signature = yes\n", 0644, LIB_BIOS_E_UNSIGNED},
        {"a policy others can write", "require_signature = no\n", 0666, LIB_BIOS_E_TRUST},
        {"a policy with an unknown key", "require_signatures = yes\n", 0644, LIB_BIOS_E_TRUST},
        {"a policy with an unknown value", "require_signature = maybe\n", 0644,
         LIB_BIOS_E_TRUST},
    };
    lib_bios_progress_t progress{0, 100, 0};
    uint32_t programmed = 0;
    const struct {
        const char *what;
        // std::function gives four calls with different parameters one type. The lambdas hold
        // references to the progress and count above, so the table must not outlive them.
        std::function<uint32_t()> run;
    } paths[] = {
        {"write", [&] { return lib_bios_write_flash(0, 0, image_path_.c_str()); }},
        {"write with progress",
         [&] {
             return lib_bios_write_flash_pr(0, image_path_.c_str(), 1, kRequester, 7, 0,
                                            &progress);
         }},
        {"write of the changed blocks",
         [&] {
             return lib_bios_write_flash_changed_pr(0, image_path_.c_str(), 1, kRequester, 7, 0,
                                                    &progress, &programmed);
         }},
        {"signed write without a signature",
         [&] { return lib_bios_write_flash_signed(0, image_path_.c_str(), nullptr, 0); }},
    };
    for (const auto &p : policies) {
        set_policy(p.policy);
        // Set after the file is written, so the mode under test is the one the library meets
        // whatever the umask.
        ASSERT_EQ(chmod(policy_path().c_str(), p.mode), 0);
        for (const auto &path : paths) {
            SCOPED_TRACE(testing::Message() << p.what << ", " << path.what);
            // Reset for each of the 16 pairs of policy and path, so a write to the card can be
            // blamed on one pair.
            ASSERT_EQ(bios_sim_reset(), 0);
            const auto out = captured(path.run);
            EXPECT_EQ(out.result, p.code) << out.out;
            EXPECT_TRUE(fpga_writes().empty());
            EXPECT_EQ(flash_contents(0), Bytes(LIB_BIOS_FLASH_SIZE, 0xFF));
        }
    }
    // The signing policy as the library reports it.
    set_policy("require_signature = yes\nallow_downgrade = yes\n");
    lib_bios_signature_policy_t policy{};
    ASSERT_EQ(quietly([&] { return lib_bios_signature_policy(&policy); }), LIB_BIOS_OK);
    EXPECT_EQ(policy.present, 1u);
    EXPECT_EQ(policy.require_signature, 1u);
    EXPECT_EQ(policy.allow_downgrade, 1u);
    // The one anchor is the root that SetUp installed.
    EXPECT_EQ(policy.anchors, 1u);
}

// An image older than the flash's is refused with both versions named,
// unless the run allows it; the run allowed programs the older image.
TEST_F(SignedImageTest, ADowngradeIsRefusedUnlessAllowed) {
    const Bytes newer = image_of("05.03");
    // Loaded through the simulator, not the library, so the newer image gets there without a
    // signature or a downgrade check.
    ASSERT_EQ(bios_sim_flash_load(0, 0, newer.data(), newer.size()), 0);
    require_signatures();
    lib_bios_progress_t progress{0, 100, 0};
    // The call is written out because run() hands back only the code, and the message text matters
    // here. Both images carry the same date, so the version number alone decides which is older.
    const auto refused = captured([&] {
        return lib_bios_write_flash_signed_pr(0, image_path_.c_str(), sig_path_.c_str(), 0, 1,
                                              kRequester, 7, 0, &progress, nullptr);
    });
    EXPECT_EQ(refused.result, LIB_BIOS_E_DOWNGRADE);
    EXPECT_TRUE(has_message(refused.out,
                            "ERROR: downgrade refused: the image is BIOS v05.02(08/14/2015), "
                            "older than BIOS v05.03(08/14/2015) on the primary flash\n"))
        << refused.out;
    EXPECT_EQ(flash_contents(0), newer);

    EXPECT_EQ(run(sig_path_.c_str(),
                  LIB_BIOS_SIGNED_ALLOW_DOWNGRADE | LIB_BIOS_SIGNED_CHANGED_ONLY),
              LIB_BIOS_OK);
    EXPECT_EQ(flash_contents(0), image_);
}

// An image file replaced after its signature was checked, or while the run
// programs it: what reaches the flash is the snapshot the run checked.
TEST_F(SignedImageTest, AFileReplacedAfterTheCheckCannotReachTheFlash) {
    require_signatures();
    lib_bios_signature_info_t info{};
    ASSERT_EQ(quietly([&] {
                  return lib_bios_check_signature(image_path_.c_str(), sig_path_.c_str(), &info);
              }),
              LIB_BIOS_OK);
    // Same version, different payload: the downgrade rule has nothing to object to, so only the
    // signature can stop this file.
    const Bytes forged = image_of("05.02", 77);
    save(forged, image_path_);
    EXPECT_EQ(run(sig_path_.c_str()), LIB_BIOS_E_SIGNATURE);
    EXPECT_TRUE(fpga_writes().empty());

    // Replaced at the run's first progress report, once it has checked and
    // begun to program: one block differs from the flash, and the flash ends
    // holding the signed image.
    save(image_, image_path_);
    const Bytes older = image_of("05.01");
    ASSERT_EQ(bios_sim_flash_load(0, 0, older.data(), older.size()), 0);
    // The listener gets its state through a context pointer. The done flag makes the swap happen
    // once and later proves that it happened.
    struct Hook {
        std::string path;
        Bytes forged;
        bool done = false;
    } hook{image_path_, forged};
    bios_sim_ipcx_listen(
        [](const bios_sim_ipcx_msg_t *, void *ctx) {
            auto *h = static_cast<Hook *>(ctx);
            if (!h->done)
                save(h->forged, h->path);
            h->done = true;
        },
        &hook);
    EXPECT_EQ(run(sig_path_.c_str(), LIB_BIOS_SIGNED_CHANGED_ONLY), LIB_BIOS_OK);
    // The hook lives on this test's stack, so the listener must be removed before the test
    // returns.
    bios_sim_ipcx_listen(nullptr, nullptr);
    // Without a report there would have been no swap, and the flash comparison below would prove
    // nothing.
    EXPECT_TRUE(hook.done);
    EXPECT_EQ(flash_contents(0), image_);
}

// A loaded image is the snapshot its checks ran on: a file replaced after
// the load cannot reach the flash; the downgrade rule is told without a
// run; a refused load names the signing check's reason, and none for an
// image that is no image.
TEST_F(SignedImageTest, ALoadedImageIsTheSnapshotItsChecksRanOn) {
    require_signatures();
    struct Freed {
        void operator()(lib_bios_image_t *image) const { lib_bios_free_image(image); }
    };
    using Loaded = std::unique_ptr<lib_bios_image_t, Freed>;
    // Handing the result to the owner frees any image it held before. The local pointer starts as
    // null, so a refused load that sets nothing leaves the owner empty.
    auto load = [&](const char *signature, lib_bios_signature_info_t *info, Loaded *out) {
        lib_bios_image_t *image = nullptr;
        const uint32_t result = quietly(
            [&] { return lib_bios_load_image(image_path_.c_str(), signature, &image, info); });
        out->reset(image);
        return result;
    };
    lib_bios_signature_info_t info{};
    Loaded loaded;
    ASSERT_EQ(load(sig_path_.c_str(), &info, &loaded), LIB_BIOS_OK);
    EXPECT_STREQ(info.signer, "O = Example Site, CN = BIOS Release Signing");
    EXPECT_TRUE(fpga_writes().empty());
    EXPECT_EQ(Bytes(lib_bios_image_bytes(loaded.get()),
                    lib_bios_image_bytes(loaded.get()) + LIB_BIOS_FLASH_SIZE),
              image_);
    // From here on the file holds an image the signature does not cover, so a later successful
    // write can only have used the loaded bytes.
    save(image_of("05.02", 77), image_path_);

    // A newer image in the flash: refused, unless allowed; both named.
    const Bytes newer = image_of("05.03");
    ASSERT_EQ(bios_sim_flash_load(0, 0, newer.data(), newer.size()), 0);
    char image_ver[LIB_BIOS_VERSION_LEN] = {};
    char flash_ver[LIB_BIOS_VERSION_LEN] = {};
    for (const uint32_t options : {0u, LIB_BIOS_SIGNED_ALLOW_DOWNGRADE}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(quietly([&] {
                      return lib_bios_image_check_downgrade(0, loaded.get(), options, image_ver,
                                                            flash_ver);
                  }),
                  options == 0 ? LIB_BIOS_E_DOWNGRADE : LIB_BIOS_OK);
        EXPECT_STREQ(image_ver, "v05.02(08/14/2015)");
        EXPECT_STREQ(flash_ver, "v05.03(08/14/2015)");
    }
    lib_bios_progress_t progress{0, 100, 0};
    uint32_t programmed = 0;
    auto write = [&](uint32_t options) {
        return quietly([&] {
            return lib_bios_write_image_pr(0, loaded.get(), options, 1, kRequester, 7, 0,
                                           &progress, &programmed);
        });
    };
    // A refused write does not use up the loaded image: the next call passes the same one with the
    // downgrade allowed and succeeds.
    EXPECT_EQ(write(LIB_BIOS_SIGNED_CHANGED_ONLY), LIB_BIOS_E_DOWNGRADE);
    EXPECT_EQ(flash_contents(0), newer);
    EXPECT_EQ(write(LIB_BIOS_SIGNED_CHANGED_ONLY | LIB_BIOS_SIGNED_ALLOW_DOWNGRADE), LIB_BIOS_OK);
    EXPECT_EQ(flash_contents(0), image_);
    EXPECT_EQ(programmed, 1u);
    // The run has let the snapshot go: the loaded image is programmed once.
    EXPECT_EQ(lib_bios_image_bytes(loaded.get()), nullptr);
    // With its bytes gone the handle is refused as an argument; it still has to be freed, which
    // its owner does.
    EXPECT_EQ(write(0), LIB_BIOS_E_INVALID_ARG);

    // Refused loads: the reason of the signing check, none for the image.
    save(image_, image_path_);
    lib_bios_signature_info_t refused{};
    Loaded none;
    EXPECT_EQ(load(nullptr, &refused, &none), LIB_BIOS_E_UNSIGNED);
    EXPECT_EQ(none, nullptr);
    EXPECT_STRNE(refused.reason, "");
    Bytes broken = image_;
    // No new checksum is made this time, so the load fails on the image itself, although the
    // signature file is a good one.
    broken[0x1000] ^= 0x10;
    save(broken, image_path_);
    EXPECT_EQ(load(sig_path_.c_str(), &refused, &none), LIB_BIOS_E_CHECKSUM);
    EXPECT_EQ(none, nullptr);
    // The same struct held the reason of the unsigned refusal a moment ago, so this also shows
    // that a load clears old text.
    EXPECT_STREQ(refused.reason, "");
}

// Under a policy that requires signatures, one flash is programmed from the
// other without one: the bytes come from the card. The source is only
// read, and a source that is no image is refused before the target is
// lifted, erased or programmed.
TEST_F(SignedImageTest, AFlashIsProgrammedFromTheOtherWithoutASignature) {
    // Write protection bits in the FPGA register: set means protected, so lifting protection shows
    // up as a write with the bit clear.
    constexpr uint32_t kWpPrimary = 1u << 13;
    constexpr uint32_t kWpGolden = 1u << 14;
    require_signatures();
    const Bytes golden = image_of("04.01", 5);
    Bytes broken = golden;
    broken[0x1000] ^= 0x10;
    const Bytes blank(LIB_BIOS_FLASH_SIZE, 0xFF);
    lib_bios_progress_t progress{0, 100, 0};
    uint32_t programmed = 99;
    // Progress is reset on each call, so what is read afterwards belongs to that copy alone.
    auto copy = [&](uint32_t which, uint32_t from, uint32_t options) {
        progress = {0, 100, 0};
        return captured([&] {
            return lib_bios_copy_flash_pr(which, from, options, 1, kRequester, 7, 0, &progress,
                                          &programmed);
        });
    };
    const struct {
        const char *what;
        Bytes source;
        uint32_t options;
        const char *fault;
        uint32_t code;
        // 99 is a marker that is no real result here: a refused copy must leave the count as it
        // was. A full copy programs 128 blocks, and a copy of the changed ones just the block that
        // differs.
        uint32_t blocks;
    } cases[] = {
        {"a source that is no image", broken, 0, nullptr, LIB_BIOS_E_CHECKSUM, 99},
        {"a blank source", blank, LIB_BIOS_SIGNED_CHANGED_ONLY, nullptr, LIB_BIOS_E_MAGIC, 99},
        {"a source whose read fails", golden, 0, "read error at 1000", LIB_BIOS_E_READ, 99},
        {"every block", golden, 0, nullptr, LIB_BIOS_OK, 128},
        {"the changed blocks", golden, LIB_BIOS_SIGNED_CHANGED_ONLY, nullptr, LIB_BIOS_OK, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(bios_sim_reset(), 0);
        // Both flashes start out protected, so any lifting has to appear among the recorded
        // register writes.
        bios_sim_set_fpga_reg(kWpPrimary | kWpGolden);
        // The primary flash differs from the golden image in one block.
        Bytes primary = golden;
        primary[0x30000] ^= 1;
        ASSERT_EQ(bios_sim_flash_load(0, 0, primary.data(), primary.size()), 0);
        ASSERT_EQ(bios_sim_flash_load(1, 0, c.source.data(), c.source.size()), 0);
        programmed = 99;
        if (c.fault != nullptr) {
            ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        }
        const auto out = copy(LIB_BIOS_FLASH_PRIMARY, LIB_BIOS_FLASH_GOLDEN, c.options);
        // Cleared before the flashes are compared, so the injected read error cannot disturb the
        // checks or the next case.
        bios_sim_faults_clear();
        EXPECT_EQ(out.result, c.code) << out.out;
        EXPECT_EQ(programmed, c.blocks);
        // A refused copy must leave the primary with its own content, including the one changed
        // byte, and not partly erased.
        EXPECT_EQ(flash_contents(0), c.code == LIB_BIOS_OK ? golden : primary);
        EXPECT_EQ(flash_contents(1), c.source);
        // The golden flash's protection is never lifted; a refused copy lifts
        // none and has not begun programming.
        for (const uint32_t value : fpga_writes()) {
            EXPECT_EQ(value & kWpGolden, kWpGolden) << std::hex << value;
            if (c.code != LIB_BIOS_OK) {
                EXPECT_EQ(value & kWpPrimary, kWpPrimary) << std::hex << value;
            }
        }
        EXPECT_EQ(progress.code, c.code == LIB_BIOS_OK ? 1024u : 0u);
        // Holds after a successful copy too: the primary's protection must be back on once
        // programming is done.
        EXPECT_EQ(bios_sim_fpga_reg() & (kWpPrimary | kWpGolden), kWpPrimary | kWpGolden);
    }
    // A flash is not programmed from itself, nor with an option the copy
    // does not know; neither touches the card.
    ASSERT_EQ(bios_sim_reset(), 0);
    EXPECT_EQ(copy(LIB_BIOS_FLASH_GOLDEN, LIB_BIOS_FLASH_GOLDEN, 0).result, LIB_BIOS_E_INVALID_ARG);
    // Allowing a downgrade is an option for signed writes; a copy refuses it as unknown instead of
    // ignoring it.
    EXPECT_EQ(copy(LIB_BIOS_FLASH_PRIMARY, LIB_BIOS_FLASH_GOLDEN, LIB_BIOS_SIGNED_ALLOW_DOWNGRADE)
                  .result,
              LIB_BIOS_E_INVALID_ARG);
    // The flashes are numbered 0 and 1, so 2 is the first number out of range.
    EXPECT_EQ(copy(LIB_BIOS_FLASH_PRIMARY, 2, 0).result, LIB_BIOS_E_INVALID_ARG);
    EXPECT_TRUE(fpga_writes().empty());
}

} // namespace
