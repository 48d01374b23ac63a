/*
 * Creates the throwaway certificates of the fake server's TLS mode with OpenSSL. make_authority
 * builds a self-signed authority, has it sign a server certificate, and writes three PEM files
 * into a folder the caller owns; CaFolder supplies such a folder and removes it at the end.
 * OpenSSL objects are held in owning pointers, so a check that throws midway still frees them.
 */
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/fake_platform_impl.h"

namespace corvane::support::fake {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Turns an OpenSSL failure into an exception; `what` completes the sentence, as in "fake platform:
// cannot generate a key".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string{"fake platform: cannot "} + what);
}

KeyPtr new_key() {
    KeyPtr key{EVP_EC_gen("P-256")};
    check(key != nullptr, "generate a key");
    return key;
}

struct Extension {
    int nid;
    const char* value;
};

// `issuer` empty: self-signed.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                 std::initializer_list<Extension> extensions) {
    CertPtr cert{X509_new()};
    check(cert != nullptr, "create a certificate");
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid", until
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // The subject must be filled in by now, since a self-signed certificate copies its own as the
    // issuer.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The "hash" and "keyid" extension values are computed from these two certificates, so the
    // public key has to be set before this point.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& extension : extensions) {
        X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
        check(made != nullptr, "make a certificate extension");
        X509_add_ext(cert.get(), made, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(made);
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign a certificate");
    return cert;
}

void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
    BioPtr bio{BIO_new_file(file.c_str(), "w")};
    check(bio != nullptr, "write a PEM file");
    if (cert != nullptr) check(PEM_write_bio_X509(bio.get(), cert) == 1, "write a certificate");
    // No cipher is given, so the key is written unencrypted and the server loads it without a
    // passphrase.
    if (key != nullptr) check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write a key");
}

}  // namespace

CaFolder::CaFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fake-platform-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, which is why it gets the string's own writable
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

CaFolder::~CaFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, as a destructor must
    // not.
    std::filesystem::remove_all(path_, ignored);
}

Authority make_authority(const std::filesystem::path& folder) {
    const KeyPtr ca_key = new_key();
    const CertPtr ca = new_cert(ca_key.get(), "Corvane Test Authority", nullptr, ca_key.get(), 1,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
    const KeyPtr server_key = new_key();
    const CertPtr server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2,
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"}});
    Authority authority{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    // The authority's private key is not written; it is gone when this function returns.
    write_pem(authority.ca_file, ca.get(), nullptr);
    write_pem(authority.cert_file, server.get(), nullptr);
    write_pem(authority.key_file, nullptr, server_key.get());
    return authority;
}

}  // namespace corvane::support::fake
