#include "signing.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include <openssl/pem.h> // before cms.h, for its PEM functions
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include "sim_card.h"

namespace signing {

namespace {

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(std::string("libcrypto: ") + what);
}

void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Bytes bio_bytes(BIO *bio) {
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return Bytes(data, data + len);
}

} // namespace

Key new_key() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    return Key(key, KeyFree{});
}

Cert make_cert(const CertProfile &profile, const Key &key, const Cert &issuer, const Key &issuer_key) {
    Cert cert(X509_new(), CertFree{});
    static long serial = 1;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.until_s);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Example Site"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(profile.cn.c_str()), -1, -1, 0);
    X509 *by = issuer ? issuer.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(by));
    X509_set_pubkey(cert.get(), key.get());
    add_ext(cert.get(), by, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_ext(cert.get(), by, NID_subject_key_identifier, "hash");
    if (issuer)
        add_ext(cert.get(), by, NID_authority_key_identifier, "keyid");
    const std::string usage = profile.ca ? "critical,keyCertSign,cRLSign" : profile.key_usage;
    if (!usage.empty())
        add_ext(cert.get(), by, NID_key_usage, usage);
    check(X509_sign(cert.get(), issuer_key ? issuer_key.get() : key.get(), EVP_sha256()) > 0,
          "sign certificate");
    return cert;
}

std::string pem_of(const Cert &cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    const Bytes bytes = bio_bytes(bio.get());
    return std::string(bytes.begin(), bytes.end());
}

Bytes sign(const Bytes &data, const Signer &signer, bool pem) {
    Bio in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    STACK_OF(X509) *chain = sk_X509_new_null();
    for (const Cert &c : signer.chain)
        sk_X509_push(chain, c.get());
    CMS_ContentInfo *cms = CMS_sign(signer.cert.get(), signer.key.get(), chain, in.get(),
                                    CMS_BINARY | CMS_DETACHED);
    sk_X509_free(chain);
    check(cms != nullptr, "CMS_sign");
    Bio out(BIO_new(BIO_s_mem()));
    check((pem ? PEM_write_bio_CMS(out.get(), cms) : i2d_CMS_bio(out.get(), cms)) == 1,
          "write signature");
    CMS_ContentInfo_free(cms);
    return bio_bytes(out.get());
}

Pki make_pki(const std::string &name) {
    Pki pki;
    pki.root_key = new_key();
    pki.root = make_cert({name, -3600, 365L * 24 * 3600, true}, pki.root_key);
    pki.signer.key = new_key();
    pki.signer.cert = make_cert({"BIOS Release Signing"}, pki.signer.key, pki.root, pki.root_key);
    return pki;
}

std::string trust_dir() { return card_file("trust"); }
std::string policy_path() { return card_file("policy.conf"); }

void trust(const std::vector<Cert> &certs, const std::string &name) {
    ::mkdir(trust_dir().c_str(), 0755);
    ::chmod(trust_dir().c_str(), 0755);
    std::string text;
    for (const Cert &c : certs)
        text += pem_of(c);
    const std::string path = trust_dir() + "/" + name;
    write_file(path, text);
    ::chmod(path.c_str(), 0644);
}

void set_policy(const std::string &text) {
    write_file(policy_path(), text);
    ::chmod(policy_path().c_str(), 0644);
}

} // namespace signing
