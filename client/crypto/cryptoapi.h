// The CryptoAPI side of the crypto library: owning holders of CryptoAPI handles, the provider
// CCryptoAPI (detached CMS signatures with the GOST hash) and its hash stream. Failing CryptoAPI
// calls are reported on standard output as "System LastError: " lines. Holders and providers are
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "client/crypto/codes.h"
#include "client/crypto/provider.h"
#include "platform/crypto/capi/capi.h"

// "Function '<name>' failed with error 0x<code>, '<system text or -no description->'".
std::string capi_failure_text(const char* function, DWORD code);
// Prints "System LastError: " and capi_failure_text with the thread's last error.
void capi_report_failure(const char* function);

// True when a length fits the provider's 32-bit lengths: a longer one is refused, never cut.
inline bool capi_length_fits(size_t length) {
    return length <= std::numeric_limits<DWORD>::max();
}

class CertContextHolder {
public:
    CertContextHolder() = default;
    ~CertContextHolder() { reset(); }
    CertContextHolder(const CertContextHolder&) = delete;
    CertContextHolder& operator=(const CertContextHolder&) = delete;

    // Creates a context from encoded bytes; false (and a report) on failure, and when they are
    // more than capi_length_fits allows.
    bool create(const uint8_t* encoded, size_t length);
    void reset(PCCERT_CONTEXT context = nullptr);
    PCCERT_CONTEXT get() const { return ctx_; }
    bool same_as(PCCERT_CONTEXT other) const;
    bool valid_now() const;
    bool add_to(HCERTSTORE store);

private:
    PCCERT_CONTEXT ctx_ = nullptr;
};

class CryptProvHolder {
public:
    CryptProvHolder() = default;
    ~CryptProvHolder() { release(); }
    CryptProvHolder(const CryptProvHolder&) = delete;
    CryptProvHolder& operator=(const CryptProvHolder&) = delete;

    bool acquire(const char* container, const char* provider_name, DWORD type, DWORD flags);
    bool acquire_for(PCCERT_CONTEXT context);
    void release();
    HCRYPTPROV get() const { return prov_; }

private:
    HCRYPTPROV prov_ = 0;
    std::string container_;
    std::string provider_name_;
    DWORD type_ = 0;
    DWORD flags_ = 0;
};

class CertStoreHolder {
public:
    CertStoreHolder() = default;
    ~CertStoreHolder() { close(); }
    CertStoreHolder(const CertStoreHolder&) = delete;
    CertStoreHolder& operator=(const CertStoreHolder&) = delete;

    bool open_system(const char* name);
    bool open(DWORD location, const char* name);
    // A new, empty memory store.
    bool open_memory();
    void close();
    HCERTSTORE get() const { return store_; }

private:
    HCERTSTORE store_ = nullptr;
    std::string name_;
};

// sign: key = encoded certificate, key_length its length; signature null asks only for the
// length; *signature_length is in/out; hash_oid null means GOST R 34.11-94 ("1.2.643.2.2.9").
// The certificate must be in a "MY" store (current user, then local machine) with its private
// key, and valid now; otherwise PROVIDER_CANNOT_SIGN.
// verify: key = the expected signer's encoded certificate; PROVIDER_BAD_SIGNATURE unless the
// signature verifies, was made by that certificate (which the message carries as it is encoded),
// and the certificate is valid now, chains to a trusted authority and is not revoked.
class CCryptoAPI : public asym_sign {
public:
    crypto_result sign(const void* key, const void* data, uint32_t length, uint8_t* signature,
                       uint32_t key_length, uint32_t* signature_length,
                       const char* hash_oid) override;
    crypto_result verify(const void* key, const void* data, uint32_t length,
                         const uint8_t* signature, uint32_t key_length, uint32_t signature_length,
                         uint32_t provider_type, bool check_validity) override;
};

// The provider's steps for data in several blocks (the file and message operations use them;
// not in the placeholder build). capi_find_signer: the certificate's context in a "MY" store
// (current user, then local machine), or PROVIDER_CANNOT_SIGN. capi_sign_blocks and
// capi_verify_blocks: CCryptoAPI's sign and verify over the blocks in order.
crypto_result capi_find_signer(const uint8_t* der, uint32_t length, CertContextHolder* found);
crypto_result capi_sign_blocks(const uint8_t* der, uint32_t der_length, DWORD count,
                               const uint8_t* const* blocks, const DWORD* sizes,
                               uint8_t* signature, uint32_t* signature_length,
                               const char* hash_oid);
crypto_result capi_verify_blocks(const uint8_t* der, uint32_t der_length, DWORD count,
                                 const uint8_t* const* blocks, const DWORD* sizes,
                                 const uint8_t* signature, uint32_t signature_length,
                                 uint32_t provider_type, bool check_validity);

struct CertificateBufX;
// Issues a record: field 15 becomes the detached signature, by the issuer's certificate (whose
// private key is in a "MY" store), of the bytes before it, with fields 14 and 2 set to match;
// the signature is checked at once. 5002 for an empty record, 300 when it cannot be signed.
[[nodiscard]] crypto_result certificate_issue(CertificateBufX* record, const uint8_t* issuer_der,
                                              uint32_t issuer_length);

// CryptoAPI offers no hash stream here: every operation returns KIT_NOT_AVAILABLE (0 in the
// placeholder build).
class CCryptoAPIHashStream : public stream_hash {
public:
    crypto_result add(const void*, uint32_t) override;
    crypto_result sign_hash(const char*, uint8_t*, uint32_t*) override;
    crypto_result verify_hash(const void*, const uint8_t*, uint32_t) override;
};
