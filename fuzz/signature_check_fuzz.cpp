// The signature check: a detached CMS signature that differs from a sound
// one, made at start-up by a signer an anchor issued, in the bytes the input
// writes over it, in its length, or that is the input itself (as DER or as
// PEM text). The check must take it as OpenSSL judges it and say so with
// its own codes only: a pass names the one signer, and a signature never
// passes for content other than the bytes signed.
//
// Input: byte 0 chooses the form (bits 0-1: the input as the signature, the
// sound signature with the rest of the input written over it from the
// offset in bytes 1-2, the sound signature cut to the length in bytes 1-2,
// the input inside PEM armour; bit 2: the content checked has one byte
// changed).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h> // before cms.h, for its PEM functions
#include <openssl/cms.h>
#include <openssl/x509v3.h>

#include "fuzz_support.h"
#include "lib_bios_signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Fixture {
    TrustStore store;
    Bytes content;
    Bytes signature;
};

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    fuzz::require(ext != nullptr, "an extension cannot be made");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509 *make_cert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, bool ca) {
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509 *by = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(by));
    X509_set_pubkey(cert, key);
    add_ext(cert, by, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_ext(cert, by, NID_key_usage, ca ? "critical,keyCertSign" : "critical,digitalSignature");
    fuzz::require(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
                  "a certificate cannot be signed");
    return cert;
}

const Fixture &fixture() {
    static const Fixture f = [] {
        Fixture made;
        EVP_PKEY *root_key = EVP_EC_gen("P-256");
        EVP_PKEY *signer_key = EVP_EC_gen("P-256");
        X509 *root = make_cert("Fuzz Root", root_key, nullptr, nullptr, true);
        X509 *signer = make_cert("Fuzz Signer", signer_key, root, root_key, false);
        made.store.reset(X509_STORE_new());
        X509_STORE_add_cert(made.store.get(), root);
        for (size_t i = 0; i < 4096; ++i)
            made.content.push_back(static_cast<uint8_t>(i * 131 + 7));
        BIO *in = BIO_new_mem_buf(made.content.data(), static_cast<int>(made.content.size()));
        CMS_ContentInfo *cms =
            CMS_sign(signer, signer_key, nullptr, in, CMS_BINARY | CMS_DETACHED);
        fuzz::require(cms != nullptr, "the sound signature cannot be made");
        unsigned char *der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms, &der);
        made.signature.assign(der, der + len);
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        X509_free(signer);
        X509_free(root);
        EVP_PKEY_free(signer_key);
        EVP_PKEY_free(root_key);
        return made;
    }();
    return f;
}

Bytes signature_of(const uint8_t *data, size_t size) {
    const Bytes &sound = fixture().signature;
    const size_t at = size >= 3 ? (size_t{data[1]} << 8 | data[2]) : 0;
    switch (data[0] & 3) {
    case 1: {
        Bytes sig = sound;
        const size_t off = at % sig.size();
        for (size_t i = 3; i < size && off + i - 3 < sig.size(); ++i)
            sig[off + i - 3] = data[i];
        return sig;
    }
    case 2: return Bytes(sound.begin(), sound.begin() + std::min(at, sound.size()));
    case 3: {
        const std::string pem = "-----BEGIN CMS-----\n" + fuzz::text(data + 1, size - 1) +
                                "\n-----END CMS-----\n";
        return Bytes(pem.begin(), pem.end());
    }
    default: return Bytes(data + 1, data + size);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const Fixture &f = fixture();
    const Bytes sig = signature_of(data, size);
    Bytes content = f.content;
    const bool changed = (data[0] & 4) != 0;
    if (changed)
        content[size % content.size()] ^= 0x01;
    lib_bios_signature_info_t info{};
    const uint32_t rc = lib_bios_verify_signature(content.data(), content.size(), sig.data(),
                                                  sig.size(), f.store.get(), &info);
    fuzz::require(rc == LIB_BIOS_OK || rc == LIB_BIOS_E_SIGNATURE || rc == LIB_BIOS_E_SIGNER,
                  "the check gave a code not its own");
    fuzz::require(std::memchr(info.signer, 0, sizeof info.signer) != nullptr &&
                      std::memchr(info.reason, 0, sizeof info.reason) != nullptr,
                  "a text of the check is not terminated");
    if (rc == LIB_BIOS_OK) {
        fuzz::require(!changed, "a signature passed for other bytes");
        fuzz::require(std::strcmp(info.signer, "CN = Fuzz Signer") == 0 && info.reason[0] == 0,
                      "a pass that does not name the signer");
    } else {
        fuzz::require(info.reason[0] != 0, "a refusal without a reason");
    }
    return 0;
}
