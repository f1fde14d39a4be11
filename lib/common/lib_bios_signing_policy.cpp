// The signing policy file and the trust directory of the machine. Both decide
// what may be written to the card, so both are taken only as the card lock's
// directory is: they belong to the machine's owner (root on the card) and no
// one else may write them; no entry is a link, and every file is a regular
// file, read through a descriptor opened without following links.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hw_seam.h"
#include "lib_bios_signature.h"

namespace {

// A policy or certificate file longer than this is refused unread.
constexpr off_t kMaxFileBytes = 1 << 20;

// Whether `st` (of `what` `path`) may be trusted: the machine owner's, and
// no one else may write it. Logs why not.
bool safe_owner_and_mode(const struct stat &st, const char *what, const std::string &path,
                         const char *op) {
    const uid_t owner = hw::machine_owner();
    if (st.st_uid != owner) {
        BIOS_LOG_AS(op, ERROR, "ERROR: %s %s belongs to user %u, not to %u\n", what, path.c_str(),
                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        BIOS_LOG_AS(op, ERROR, "ERROR: %s %s has mode %04o; only its owner may write it\n", what,
                    path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// Opens `name` in the directory `dir` (AT_FDCWD for a full path) and reads
// it whole into `text`, once it is found a safe regular file. `*missing`
// tells a file that does not exist, which is no failure. 0 or 0x4071003a.
uint32_t read_safe_file(int dir, const std::string &name, const std::string &path,
                        const char *what, std::string *text, bool *missing, const char *op) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT && missing != nullptr) {
            *missing = true;
            return LIB_BIOS_OK;
        }
        if (error == ELOOP)
            BIOS_LOG_AS(op, ERROR, "ERROR: %s %s is a symbolic link\n", what, path.c_str());
        else
            BIOS_LOG_AS(op, ERROR, "ERROR: %s %s cannot be opened; errno:%d\n", what,
                        path.c_str(), error);
        return LIB_BIOS_E_TRUST;
    }
    if (!S_ISREG(st.st_mode)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: %s %s is not a regular file\n", what, path.c_str());
        return LIB_BIOS_E_TRUST;
    }
    if (!safe_owner_and_mode(st, what, path, op))
        return LIB_BIOS_E_TRUST;
    if (st.st_size > kMaxFileBytes) {
        BIOS_LOG_AS(op, ERROR, "ERROR: %s %s is longer than %ld bytes\n", what, path.c_str(),
                    static_cast<long>(kMaxFileBytes));
        return LIB_BIOS_E_TRUST;
    }
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text->size()) {
        const ssize_t n = ::pread(fd.get(), text->data() + done, text->size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            BIOS_LOG_AS(op, ERROR, "ERROR: %s %s cannot be read; errno:%d\n", what, path.c_str(),
                        n < 0 ? errno : EIO);
            return LIB_BIOS_E_TRUST;
        }
        done += static_cast<size_t>(n);
    }
    return LIB_BIOS_OK;
}

std::string trim(const std::string &s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool parse_yes_no(const std::string &text, bool *out) {
    if (text == "yes" || text == "true" || text == "1")
        *out = true;
    else if (text == "no" || text == "false" || text == "0")
        *out = false;
    else
        return false;
    return true;
}

// The `key = value` lines of `text` into `policy`; false, after the line
// that says which, for a line that is not a known key with yes or no.
bool parse_policy(const std::string &text, const std::string &path, SigningPolicy *policy,
                  const char *op) {
    size_t start = 0;
    for (unsigned number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        const std::string key = trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        bool *field = key == "require_signature" ? &policy->require_signature
                      : key == "allow_downgrade" ? &policy->allow_downgrade
                                                 : nullptr;
        if (eq == std::string::npos || field == nullptr || !parse_yes_no(value, field)) {
            BIOS_LOG_AS(op, ERROR,
                        "ERROR: signing policy %s line %u is not require_signature or "
                        "allow_downgrade = yes or no\n",
                        path.c_str(), number);
            return false;
        }
    }
    return true;
}

struct DirClose {
    void operator()(DIR *dir) const noexcept { ::closedir(dir); }
};

// The names in the open directory `fd`, but "." entries, in order.
bool list_dir(int fd, std::vector<std::string> *names) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return false;
    }
    while (const dirent *entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.')
            names->emplace_back(entry->d_name);
    std::sort(names->begin(), names->end());
    return true;
}

struct BioFree {
    void operator()(BIO *bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509 *cert) const noexcept { X509_free(cert); }
};

// Adds the PEM certificates of `text` (the file `path`) to `store`: 0 and
// their number added to `*anchors`, or 0x4071003a when the file holds none
// or a damaged one.
uint32_t add_certificates(const std::string &text, const std::string &path, X509_STORE *store,
                          uint32_t *anchors, const char *op) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
        return LIB_BIOS_E_NO_MEMORY;
    uint32_t found = 0;
    ERR_clear_error();
    for (;;) {
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        if (X509_STORE_add_cert(store, cert.get()) != 1)
            return LIB_BIOS_E_NO_MEMORY;
        ++found;
    }
    // The reads end at the text after the last certificate.
    const unsigned long error = ERR_peek_last_error();
    const bool at_end = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (found == 0 || !at_end) {
        BIOS_LOG_AS(op, ERROR, "ERROR: trust anchor file %s %s\n", path.c_str(),
                    found == 0 && at_end ? "holds no PEM certificate"
                                         : "holds a damaged certificate");
        return LIB_BIOS_E_TRUST;
    }
    *anchors += found;
    return LIB_BIOS_OK;
}

} // namespace

uint32_t lib_bios_read_signing_policy(SigningPolicy *policy, const char *op) {
    *policy = SigningPolicy{};
    const std::string path = hw::machine_path(hw::MachineFile::SigningPolicy);
    std::string text;
    bool missing = false;
    const uint32_t result =
        read_safe_file(AT_FDCWD, path, path, "signing policy", &text, &missing, op);
    if (result != LIB_BIOS_OK || missing)
        return result;
    SigningPolicy read;
    read.present = true;
    if (!parse_policy(text, path, &read, op))
        return LIB_BIOS_E_TRUST;
    *policy = read;
    return LIB_BIOS_OK;
}

uint32_t lib_bios_load_trust(TrustStore *store, uint32_t *anchors, const char *op) {
    *anchors = 0;
    store->reset(X509_STORE_new());
    if (!*store) {
        BIOS_LOG_AS(op, ERROR, "ERROR: no memory for the trust anchors\n");
        return LIB_BIOS_E_NO_MEMORY;
    }
    const std::string path = hw::machine_path(hw::MachineFile::TrustDir);
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return LIB_BIOS_OK;
        if (error == ELOOP || error == ENOTDIR)
            BIOS_LOG_AS(op, ERROR, "ERROR: trust directory %s is a link or no directory\n",
                        path.c_str());
        else
            BIOS_LOG_AS(op, ERROR, "ERROR: trust directory %s cannot be opened; errno:%d\n",
                        path.c_str(), error);
        return LIB_BIOS_E_TRUST;
    }
    if (!safe_owner_and_mode(st, "trust directory", path, op))
        return LIB_BIOS_E_TRUST;
    std::vector<std::string> names;
    if (!list_dir(dir.get(), &names)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: trust directory %s cannot be read; errno:%d\n",
                    path.c_str(), errno);
        return LIB_BIOS_E_TRUST;
    }
    uint32_t found = 0;
    for (const std::string &name : names) {
        const std::string file = path + "/" + name;
        std::string text;
        uint32_t result =
            read_safe_file(dir.get(), name, file, "trust anchor file", &text, nullptr, op);
        if (result == LIB_BIOS_OK)
            result = add_certificates(text, file, store->get(), &found, op);
        if (result != LIB_BIOS_OK)
            return result;
    }
    *anchors = found;
    return LIB_BIOS_OK;
}
