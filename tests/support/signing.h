// Keys, certificates and detached CMS signatures made at run time with
// libcrypto, and the trust directory and signing policy of the simulated
// card in $BIOS_SIM_DIR.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace signing {

using Bytes = std::vector<uint8_t>;

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A new P-256 key.
Key new_key();

// What a certificate says beside its name and key.
struct CertProfile {
    std::string cn;
    long from_s = -3600;             // start of validity, seconds from now
    long until_s = 30L * 24 * 3600;  // end of validity, seconds from now
    bool ca = false;                 // a CA (basicConstraints CA:TRUE, keyCertSign)
    std::string key_usage = "critical,digitalSignature"; // "" for none
};

// A certificate of `key` by `profile`, issued by `issuer` with `issuer_key`
// (self-signed when `issuer` is null).
Cert make_cert(const CertProfile &profile, const Key &key, const Cert &issuer = nullptr,
               const Key &issuer_key = nullptr);
std::string pem_of(const Cert &cert);

// A signer: its key, its certificate and the intermediates the signature carries.
struct Signer {
    Key key;
    Cert cert;
    std::vector<Cert> chain;
};

// A detached CMS signature of `data` by `signer`, DER or PEM.
Bytes sign(const Bytes &data, const Signer &signer, bool pem = false);

// A root CA and a signer whose certificate it issued.
struct Pki {
    Key root_key;
    Cert root;
    Signer signer;
};
Pki make_pki(const std::string &name = "Site Firmware Root");

// The simulated card's trust directory and policy file, made with modes
// only their owner may write.
std::string trust_dir();
std::string policy_path();
// Puts `certs` into the trust directory as the file `name` (made when missing).
void trust(const std::vector<Cert> &certs, const std::string &name = "site-root.pem");
// Writes the policy file.
void set_policy(const std::string &text);
inline void require_signatures() { set_policy("require_signature = yes\nallow_downgrade = no\n"); }

} // namespace signing
