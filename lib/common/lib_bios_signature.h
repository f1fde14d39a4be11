// Signed images: the signing policy, the trust anchors and the check of a
// detached CMS signature over an image's bytes. Every parse and every check
// of a certificate or a signature is OpenSSL's; this code only finds the
// files, refuses unsafe ones, and names what OpenSSL found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/x509_vfy.h>

#include "lib_bios.h"
#include "lib_bios_log.h"
#include "lib_bios_resources.h"

// The policy file, as read: all false when there is none.
struct SigningPolicy {
    bool present = false;
    bool require_signature = false;
    bool allow_downgrade = false;
};

// Reads the policy file of the machine into `policy`: 0 (also when there is
// none), or 0x4071003a after the line that says why it is refused: not the
// machine owner's, writable by others, a link or no regular file, too long,
// or a line that is not a known `key = value`.
uint32_t lib_bios_read_signing_policy(SigningPolicy *policy, const char *op = BIOS_CALLER);

struct TrustStoreFree {
    void operator()(X509_STORE *store) const noexcept { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreFree>;

// Loads the certificates of every file of the trust directory into a new
// store, `*anchors` their number (0, and an empty store, when there is no
// directory). 0, or 0x4071003a after its line when the directory or one of
// its entries is refused (ownership and mode as for the policy; links and
// entries that are no regular file) or a file holds no certificate or a
// damaged one; 0x40710028 when no store can be made.
uint32_t lib_bios_load_trust(TrustStore *store, uint32_t *anchors, const char *op = BIOS_CALLER);

// The largest signature file taken; a larger one is refused unread.
constexpr size_t kMaxSignatureBytes = 1u << 20;

// Checks the detached CMS signature `sig` (DER or PEM, `sig_len` bytes)
// over `content` against `store`. 0, 0x40710038 (not a detached CMS
// signature, or not of these bytes) or 0x40710039 (a signer whose chain
// does not verify, or whose certificate lacks the digitalSignature key
// usage). `info` gets the signer, digest and end of validity where known,
// and the reason of a failure, which is also logged.
uint32_t lib_bios_verify_signature(const uint8_t *content, size_t len, const uint8_t *sig,
                                   size_t sig_len, X509_STORE *store,
                                   lib_bios_signature_info_t *info, const char *op = BIOS_CALLER);
// The same over the bytes `content` gives until it ends (a file read as it
// is digested).
uint32_t lib_bios_verify_signature(BIO *content, const uint8_t *sig, size_t sig_len,
                                   X509_STORE *store, lib_bios_signature_info_t *info,
                                   const char *op = BIOS_CALLER);

// Checks the signature file `signature` over `content`, against the
// trust directory: loads the anchors (none is 0x4071003a), reads the file
// (no regular file, empty or over kMaxSignatureBytes is 0x40710038) and
// verifies it as lib_bios_verify_signature does.
uint32_t lib_bios_check_signature_file(BIO *content, const char *signature,
                                       lib_bios_signature_info_t *info,
                                       const char *op = BIOS_CALLER);

// What a programming run is asked to check: its signature file (nullptr:
// none given) and the LIB_BIOS_SIGNED_* options.
struct RunSignature {
    const char *path = nullptr;
    uint32_t options = 0;
};

// The check of a programming run on the snapshot `image` of the file
// `image_path`, made before the run touches the card: under no policy a run
// without a signature goes on as ever; one the policy requires a signature
// of is refused without one (0x40710037); a signature given is checked as
// lib_bios_check_signature_file checks it, what it found going into `info`
// (the signer, and the reason of any refusal, the policy's included). 0
// with `*check_downgrade` set when the run must then refuse an image older
// than the flash's.
uint32_t lib_bios_check_run_signature(const uint8_t *image, const char *image_path,
                                      const RunSignature &signature,
                                      lib_bios_signature_info_t *info, bool *check_downgrade,
                                      const char *op = BIOS_CALLER);
