// The check of a detached CMS signature over an image's bytes: OpenSSL
// verifies the signature against the bytes and the signer's chain against
// the trust anchors; this code reads the signature file, refuses what is no
// file to read, and tells which of the two failed and why.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
// pem.h before cms.h, which declares the PEM reader of a signature only then.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_bios_signature.h"

namespace {

// Decides whether a signature file vouches for a stream of bytes, in stages that each end the
// check on failure. A programming run enters with the policy, which says whether a signature is
// needed; then the anchors are loaded, the signature file is read and parsed, the signature is
// verified over the bytes, and last the chain of each signer is verified. The stages share the
// caller's `info`, which collects the signer's details and the reason of a refusal. Most refusals
// go through one helper that fills in the reason, logs it and empties OpenSSL's error queue, on
// which a later stage relies to find its own error.
struct BioFree {
    void operator()(BIO *bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
// For the two linked BIOs of memory_stream: BIO_free would release the head alone and leak the one
// behind it.
struct BioChainFree {
    void operator()(BIO *bio) const noexcept { BIO_free_all(bio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo *cms) const noexcept { CMS_ContentInfo_free(cms); }
};
// CMS_get1_certs hands out a reference to each certificate along with the stack, so both have to
// be released.
struct CertsFree {
    void operator()(STACK_OF(X509) * certs) const noexcept { sk_X509_pop_free(certs, X509_free); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX *ctx) const noexcept { X509_STORE_CTX_free(ctx); }
};

// `len` bytes at `content` as a stream for CMS_verify: through a buffer,
// not as a memory BIO, for which it makes a second one of its own that some
// of its failures leave unfreed. Null when no memory.
std::unique_ptr<BIO, BioChainFree> memory_stream(const uint8_t *content, size_t len) {
    // The BIO reads the caller's bytes in place, so `content` must outlive the stream. Its length
    // is an int, and a negative one means a zero-terminated string to OpenSSL, so `len` must not
    // exceed INT_MAX.
    BIO *bytes = BIO_new_mem_buf(content, static_cast<int>(len));
    BIO *buffer = BIO_new(BIO_f_buffer());
    // One of the two may exist without the other; BIO_free accepts null, so both can be given to
    // it.
    if (bytes == nullptr || buffer == nullptr) {
        BIO_free(bytes);
        BIO_free(buffer);
        return nullptr;
    }
    // BIO_push returns the head, `buffer`, which now draws its data from `bytes`; freeing that
    // chain frees both.
    return std::unique_ptr<BIO, BioChainFree>(BIO_push(buffer, bytes));
}

// Sets the reason of `info`, logs it as a line of `op` and gives back `code`.
__attribute__((format(printf, 4, 5))) uint32_t refuse(uint32_t code,
                                                      lib_bios_signature_info_t *info,
                                                      const char *op, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // A reason longer than the field is cut to fit and stays terminated; the log line below shows
    // the same cut text.
    std::vsnprintf(info->reason, sizeof info->reason, format, args);
    va_end(args);
    BIOS_LOG_AS(op, ERROR, "ERROR: %s\n", info->reason);
    // Errors left in this thread's queue would be taken by a later ERR_peek_error for its own.
    ERR_clear_error();
    return code;
}

// The size comes from the array type, so a plain pointer as `dest` does not compile; longer text
// is cut and terminated.
template <size_t N> void copy_text(char (&dest)[N], const char *text) {
    std::snprintf(dest, N, "%s", text);
}

// The signer's subject, digest and end of validity into `info`.
void describe_signer(CMS_SignerInfo *si, X509 *cert, lib_bios_signature_info_t *info) {
    // Without a certificate the signer and the end of validity stay as the caller left them; the
    // digest comes from the signer info and is still filled in.
    if (cert != nullptr) {
        Bio out(BIO_new(BIO_s_mem()));
        // Dropping ASN1_STRFLGS_ESC_MSB keeps UTF-8 names readable, "ü" instead of "\C3\BC".
        // Control characters are still escaped, so a subject cannot break the log line.
        if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0,
                                      XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
            char *text = nullptr;
            // The BIO's data has no terminating zero, hence the explicit length in the format; the
            // pointer is valid only while `out` lives.
            const long len = BIO_get_mem_data(out.get(), &text);
            std::snprintf(info->signer, sizeof info->signer, "%.*s", static_cast<int>(len), text);
        }
        struct tm until {};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until) == 1)
            std::strftime(info->not_after, sizeof info->not_after, "%Y-%m-%d %H:%M:%S UTC", &until);
    }
    X509_ALGOR *digest = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
    if (digest != nullptr) {
        const ASN1_OBJECT *object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, digest);
        // An algorithm OpenSSL does not know becomes NID_undef, whose short name is "UNDEF";
        // SHA-256 gives "SHA256".
        const char *name = OBJ_nid2sn(OBJ_obj2nid(object));
        copy_text(info->digest, name != nullptr ? name : "unknown");
    }
}

// The signature as OpenSSL reads it, DER first, else PEM.
std::unique_ptr<CMS_ContentInfo, CmsFree> parse_cms(const uint8_t *sig, size_t len) {
    Bio der(BIO_new_mem_buf(sig, static_cast<int>(len)));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(der ? d2i_CMS_bio(der.get(), nullptr) : nullptr);
    if (cms)
        return cms;
    // The DER attempt has consumed bytes of the first BIO, so PEM needs a fresh one at the start.
    // The errors of a failed attempt stay queued for the caller to clear.
    Bio pem(BIO_new_mem_buf(sig, static_cast<int>(len)));
    if (pem)
        cms.reset(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
    return cms;
}

// Verifies the chain of the signer `cert` up to an anchor of `store`, with
// the signature's other certificates as intermediates, and the signer's key
// usage. 0 or 0x40710039.
uint32_t check_signer(X509 *cert, STACK_OF(X509) * untrusted, X509_STORE *store,
                      lib_bios_signature_info_t *info, const char *op) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    // Certificates in `untrusted` can only help to build the path; they do not become anchors. The
    // "smime_sign" defaults add a purpose check: a signer whose extended key usage lists only code
    // signing fails in X509_verify_cert.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1 ||
        X509_STORE_CTX_set_default(ctx.get(), "smime_sign") != 1)
        return refuse(LIB_BIOS_E_NO_MEMORY, info, op, "no memory to verify the signer");
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        return refuse(LIB_BIOS_E_SIGNER, info, op, "signer %s is not trusted: %s", info->signer,
                      X509_verify_cert_error_string(error));
    }
    // X509_get_key_usage returns all bits set when the extension is absent, so the flag is tested
    // first; otherwise a certificate without key usage would pass. The smime_sign purpose alone
    // would also accept nonRepudiation without digitalSignature.
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0 ||
        (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0)
        return refuse(LIB_BIOS_E_SIGNER, info, op,
                      "signer %s is not trusted: its certificate lacks the digitalSignature key "
                      "usage",
                      info->signer);
    return LIB_BIOS_OK;
}

// Reads the signature file `path` into `out`, `*len` bytes: only a regular
// file of 1 to kMaxSignatureBytes bytes, opened without blocking on a FIFO.
uint32_t read_signature(const char *path, MallocBuffer *out, size_t *len,
                        lib_bios_signature_info_t *info, const char *op) {
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The checks use the open descriptor rather than the path, so they apply to the very file that
    // is read below.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return refuse(LIB_BIOS_E_SIGNATURE, info, op, "signature %s cannot be opened; errno:%d",
                      path, errno);
    if (!S_ISREG(st.st_mode))
        return refuse(LIB_BIOS_E_SIGNATURE, info, op, "signature %s is not a regular file", path);
    if (st.st_size == 0)
        return refuse(LIB_BIOS_E_SIGNATURE, info, op, "signature %s is empty", path);
    // 1048576 bytes pass and 1048577 do not. The limit also keeps the length within the int that
    // parse_cms casts it to.
    if (st.st_size > static_cast<off_t>(kMaxSignatureBytes))
        return refuse(LIB_BIOS_E_SIGNATURE, info, op,
                      "signature %s is %lld bytes; a signature is at most %zu", path,
                      static_cast<long long>(st.st_size), kMaxSignatureBytes);
    const auto size = static_cast<size_t>(st.st_size);
    out->reset(static_cast<uint8_t *>(std::malloc(size)));
    if (!*out)
        return refuse(LIB_BIOS_E_NO_MEMORY, info, op, "no memory for signature %s", path);
    size_t done = 0;
    // pread may return less than asked, so reading resumes at offset `done`; an interrupted call
    // is repeated. If the file shrank after fstat, the loop ends early and `*len` counts only the
    // bytes read, not the unfilled rest of the buffer.
    while (done < size) {
        const ssize_t n =
            ::pread(fd.get(), out->get() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done == 0)
        return refuse(LIB_BIOS_E_SIGNATURE, info, op, "signature %s cannot be read; errno:%d",
                      path, errno);
    *len = done;
    return LIB_BIOS_OK;
}

} // namespace

uint32_t lib_bios_verify_signature(const uint8_t *content, size_t len, const uint8_t *sig,
                                   size_t sig_len, X509_STORE *store,
                                   lib_bios_signature_info_t *info, const char *op) {
    const std::unique_ptr<BIO, BioChainFree> chain = memory_stream(content, len);
    if (!chain)
        return refuse(LIB_BIOS_E_NO_MEMORY, info, op, "no memory to verify the signature");
    return lib_bios_verify_signature(chain.get(), sig, sig_len, store, info, op);
}

// Reads `content` from its current position to its end, so a stream serves for one verification.
// The signature is verified before the chains: if both are bad, the result is 0x40710038, not
// 0x40710039.
uint32_t lib_bios_verify_signature(BIO *content, const uint8_t *sig, size_t sig_len,
                                   X509_STORE *store, lib_bios_signature_info_t *info,
                                   const char *op) {
    ERR_clear_error();
    const std::unique_ptr<CMS_ContentInfo, CmsFree> cms = parse_cms(sig, sig_len);
    if (!cms)
        return refuse(LIB_BIOS_E_SIGNATURE, info, op, "the signature is no CMS signature");
    // A signature that embeds its own content is refused, so what gets verified is `content` and
    // not bytes carried along in the signature.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1)
        return refuse(LIB_BIOS_E_SIGNATURE, info, op,
                      "the signature is no detached CMS signed-data signature");
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0)
        return refuse(LIB_BIOS_E_SIGNATURE, info, op, "the signature has no signer");
    // The signer's certificate travels in the signature; name it before the
    // checks, so that a failure still says who signed.
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    // A PEM signature leaves the error of its DER attempt in the queue, and ERR_peek_error below
    // returns the oldest entry; without this it could report that one.
    ERR_clear_error();
    CMS_SignerInfo *first_signer = sk_CMS_SignerInfo_value(signers, 0);
    X509 *first = nullptr;
    // `first` is borrowed from the CMS structure and stays null when the signature does not carry
    // the certificate. `info` has room for one signer, so the first is described even if there are
    // more.
    CMS_SignerInfo_get0_algs(first_signer, nullptr, &first, nullptr, nullptr);
    describe_signer(first_signer, first, info);

    // The signature over the bytes; the chains are verified below, each with
    // its own reason.
    if (CMS_verify(cms.get(), nullptr, store, content, nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        const unsigned long error = ERR_peek_error();
        if (ERR_GET_REASON(error) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)
            return refuse(LIB_BIOS_E_SIGNATURE, info, op,
                          "the signature does not carry its signer's certificate");
        return refuse(LIB_BIOS_E_SIGNATURE, info, op,
                      "the signature does not match the image: it is of other bytes");
    }
    const std::unique_ptr<STACK_OF(X509), CertsFree> carried(CMS_get1_certs(cms.get()));
    // All signers must pass; with two, one expired certificate is enough for 0x40710039. `cert` is
    // not null here, since CMS_verify fails when a signer's certificate is not found.
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        X509 *cert = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, &cert, nullptr,
                                 nullptr);
        const uint32_t result = check_signer(cert, carried.get(), store, info, op);
        if (result != LIB_BIOS_OK)
            return result;
    }
    return LIB_BIOS_OK;
}

// The anchors come first, so a refused trust directory is reported even if the signature path is
// wrong too. `content` is not read until both the store and the signature bytes are at hand.
uint32_t lib_bios_check_signature_file(BIO *content, const char *signature,
                                       lib_bios_signature_info_t *info, const char *op) {
    TrustStore store;
    uint32_t anchors = 0;
    uint32_t result = lib_bios_load_trust(&store, &anchors, op);
    if (result != LIB_BIOS_OK) {
        copy_text(info->reason, "the trust directory is refused");
        return result;
    }
    // A missing directory loads as success with 0 anchors. It ends here, as no chain could be
    // verified against an empty store.
    if (anchors == 0)
        return refuse(LIB_BIOS_E_TRUST, info, op, "the trust directory holds no certificate");
    MallocBuffer sig;
    size_t sig_len = 0;
    result = read_signature(signature, &sig, &sig_len, info, op);
    if (result != LIB_BIOS_OK)
        return result;
    return lib_bios_verify_signature(content, sig.get(), sig_len, store.get(), info, op);
}

// `*check_downgrade` is cleared first, so every early return leaves it false.
uint32_t lib_bios_check_run_signature(const uint8_t *image, const char *image_path,
                                      const RunSignature &signature,
                                      lib_bios_signature_info_t *info, bool *check_downgrade,
                                      const char *op) {
    *check_downgrade = false;
    SigningPolicy policy;
    // The reader logs why it refuses the policy, so only the reason is copied here; refuse would
    // add a second line.
    uint32_t result = lib_bios_read_signing_policy(&policy, op);
    if (result != LIB_BIOS_OK) {
        copy_text(info->reason, "the signing policy is refused");
        return result;
    }
    if (signature.path == nullptr) {
        if (!policy.require_signature)
            return LIB_BIOS_OK;
        BIOS_LOG_AS(op, ERROR, "ERROR: %s has no signature; the signing policy requires one\n",
                    image_path);
        copy_text(info->reason, "no signature; the signing policy requires one");
        return LIB_BIOS_E_UNSIGNED;
    }
    // Takes LIB_BIOS_FLASH_SIZE bytes from `image` without a length to check against, so the
    // snapshot must be that long.
    const std::unique_ptr<BIO, BioChainFree> chain = memory_stream(image, LIB_BIOS_FLASH_SIZE);
    if (!chain)
        return refuse(LIB_BIOS_E_NO_MEMORY, info, op, "no memory to verify the signature");
    // A signature that was given has to be good even where the policy does not require one.
    result = lib_bios_check_signature_file(chain.get(), signature.path, info, op);
    if (result != LIB_BIOS_OK)
        return result;
    // Past this point the signature is good. The downgrade check then takes require_signature on,
    // allow_downgrade off and the run's option unset; with no policy file require_signature is
    // false, so even a signed older image is not held back.
    BIOS_LOG_AS(op, INFO, "Signature %s of %s: good, signed by %s with %s\n", signature.path,
                image_path, info->signer, info->digest);
    *check_downgrade = policy.require_signature && !policy.allow_downgrade &&
                       (signature.options & LIB_BIOS_SIGNED_ALLOW_DOWNGRADE) == 0;
    return LIB_BIOS_OK;
}
