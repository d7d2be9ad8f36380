// The CryptoAPI-like provider: certificate contexts, system certificate stores kept as folders,
// a GOST provider (type 75) and detached CMS signatures with GOST R 34.11-94 / 34.10-2001, over
// OpenSSL and its GOST engine. Names, constants and error numbers are those of CryptoAPI; the
// argument lists keep only what callers use.
//
// A store location (current user, local machine) is a root folder set by capi_set_store_root;
// the store "MY" of a location is the folder <root>/MY. In a store folder:
//   <name>.crt  a certificate (DER or PEM)
//   <name>.key  the private key of <name>.crt, PEM (only in stores holding own certificates)
//   <name>.crl  a certificate revocation list (DER or PEM)
// Trusted authorities are the certificates of the "ROOT" stores, intermediate ones those of the
// "CA" stores; revocation lists are read from both.
//
// Failing calls return FALSE or null and set the thread's last error (GetLastError). Safe from any
// thread; a context or store is used by one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

using DWORD = uint32_t;
using BOOL = int;
using LONG = int32_t;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD PROV_GOST_2001_DH = 75;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline const char* const CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<const char*>(9);
inline const char* const CERT_STORE_PROV_MEMORY = reinterpret_cast<const char*>(2);
inline constexpr const char szOID_CP_GOST_R3411[] = "1.2.643.2.2.9";
inline constexpr const char szOID_CP_GOST_28147[] = "1.2.643.2.2.21";

// Last-error values.
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD E_INVALIDARG = 0x80070057;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD CRYPT_E_UNKNOWN_ALGO = 0x80091002;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_NO_DECRYPT_CERT = 0x8009200C;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

// Chain trust errors (CERT_TRUST_STATUS::dwErrorStatus bits).
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;

struct CertContextImpl;
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    const uint8_t* pbCertEncoded;
    DWORD cbCertEncoded;
    CertContextImpl* impl;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CertStoreImpl;
using HCERTSTORE = CertStoreImpl*;
using HCRYPTPROV = uintptr_t;

struct CRYPT_ALGORITHM_IDENTIFIER {
    const char* pszObjId;
};
struct CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
};
struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV hCryptProv;
};
struct CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
};
struct CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE* rghCertStore;
};
struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// Where the system stores of a location (CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE) are
// kept. Defaults: $HOME/.config/meridel/certstores and /etc/meridel/certstores.
void capi_set_store_root(DWORD location, const std::string& folder);

DWORD GetLastError();
void SetLastError(DWORD code);
// The system's text for an error number; empty when it has none.
std::string capi_error_text(DWORD code);

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const uint8_t* encoded, DWORD length);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertCompareCertificate(DWORD encoding, PCCERT_CONTEXT a, PCCERT_CONTEXT b);
// -1 when `when` (now when null) is before the validity, 1 after it, 0 within.
LONG CertVerifyTimeValidity(const time_t* when, PCCERT_CONTEXT context);

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV provider, const char* name);
// The system-store provider (CERT_STORE_PROV_SYSTEM_A; para is the store's name) and the memory
// provider (CERT_STORE_PROV_MEMORY: an empty store that keeps the contexts added to it, with
// their private keys, until it is closed).
HCERTSTORE CertOpenStore(const char* store_provider, DWORD encoding, HCRYPTPROV provider,
                         DWORD flags, const void* para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// The store's next certificate after `previous` (which it frees), or null at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added);

BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* provider_name,
                          DWORD type, DWORD flags);
// The private key of a certificate found in a "MY" store (current user, then local machine).
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* reserved,
                                       HCRYPTPROV* provider, DWORD* key_spec, BOOL* caller_free);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// Detached (`detached` TRUE) CMS signature over the concatenated blocks (which may be none or
// empty); a null output returns only the length. Its signed attributes are the content type
// ("data"), the message digest and the signing time. The signing certificate's private key is
// found through its store. Blocks of more than 2 GiB - 1 bytes in all fail with E_INVALIDARG.
BOOL CryptSignMessage(const CRYPT_SIGN_MESSAGE_PARA* para, BOOL detached, DWORD count,
                      const uint8_t* const* blocks, const DWORD* sizes, uint8_t* signed_blob,
                      DWORD* signed_length);
// Checks a detached CMS signature; on success *signer (when asked) receives the signer's
// certificate carried in the message, which the caller frees. NTE_BAD_SIGNATURE for a signature
// that does not verify and for one altered outside what its value signs (capi_msg.cc says what
// form the rest must have: DER throughout but for the signer's certificate as its issuer encoded
// it, the signer named exactly, a value of the key's length, a content-type attribute naming the
// content's type). Further signed attributes, as other signers add, verify: the value signs them.
BOOL CryptVerifyDetachedMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, DWORD signer_index,
                                         const uint8_t* signature, DWORD signature_length,
                                         DWORD count, const uint8_t* const* blocks,
                                         const DWORD* sizes, PCCERT_CONTEXT* signer);

// Envelopes the data for the recipients' certificates (platform/crypto/gost_envelope.h says how;
// the content algorithm must be GOST 28147-89, szOID_CP_GOST_28147). A null output returns the
// length; a short one fails with ERROR_MORE_DATA and the length. Data of more than 2 GiB - 1
// bytes fails with NTE_FAIL.
BOOL CryptEncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipient_count,
                         const PCCERT_CONTEXT* recipients, const uint8_t* data, DWORD length,
                         uint8_t* encrypted, DWORD* encrypted_length);
// Opens an envelope with the first certificate of the stores that it names and whose private key
// is there; *recipient (when asked) receives that certificate, which the caller frees. A null
// output returns the length; a short one fails with ERROR_MORE_DATA. CRYPT_E_NO_DECRYPT_CERT
// when no such certificate is in the stores, CRYPT_E_UNKNOWN_ALGO for an envelope under a
// GOST 28147-89 parameter set that is not taken (the engine's Test set among them), NTE_BAD_DATA
// for one that is malformed, cut short or altered.
BOOL CryptDecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA* para, const uint8_t* encrypted,
                         DWORD encrypted_length, uint8_t* decrypted, DWORD* decrypted_length,
                         PCCERT_CONTEXT* recipient);

// Builds the certificate's chain to a trusted authority at `when` (now when null) and reports
// what is wrong in TrustStatus.dwErrorStatus (CERT_TRUST_*). With
// CERT_CHAIN_REVOCATION_CHECK_CHAIN every certificate of the chain is checked against the
// revocation lists of the stores; a missing list gives CERT_TRUST_REVOCATION_STATUS_UNKNOWN.
BOOL CertGetCertificateChain(void* engine, PCCERT_CONTEXT context, const time_t* when,
                             HCERTSTORE additional, const void* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
