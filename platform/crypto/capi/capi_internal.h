// Internals shared by the provider's source files; not for callers.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/crypto/capi/capi.h"
#include "platform/crypto/gost.h"

struct CertContextImpl {
    X509* x509 = nullptr;
    std::vector<uint8_t> der;
    std::string key_file;  // the private key beside the certificate in its store, or empty
    std::atomic<int> refs{1};
};

namespace capi_detail {

// A new context owning the certificate (its reference is taken over).
PCCERT_CONTEXT make_context(X509* x509, std::string key_file);
// Reads a certificate in DER or PEM form; null when it is neither.
X509* read_cert(const std::string& bytes);
std::string store_folder(DWORD location, const std::string& name);
// The private key of the certificate from its own store or from a "MY" store; null when none.
gost::PKey private_key_of(PCCERT_CONTEXT context);
bool read_file(const std::string& path, std::string* out);
// A store file's certificate, revocation list or private key (new references; null when the file
// is missing or malformed). Parsed objects are kept while the file stays unchanged.
X509* load_cert_file(const std::string& path);
X509_CRL* load_crl_file(const std::string& path);
gost::PKey load_key_file(const std::string& path);
// Every file of the folder with the suffix, sorted by name.
std::vector<std::string> folder_files(const std::string& folder, const char* suffix);

}  // namespace capi_detail
