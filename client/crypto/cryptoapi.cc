/*
 * Makes and checks detached CMS signatures through CryptoAPI over data given as a list of blocks,
 * and signs certificate records with them. Signing goes from the encoded certificate to its equal
 * in a "MY" store, which leads to the private key; checking goes from the message back to its
 * signer, who must be the expected certificate and chain to a trusted authority. CCryptoAPI passes
 * a single buffer to the block functions as one block, and certificate_issue calls it twice to
 * sign and once to check. No state is kept between calls.
 */
#include "client/crypto/cryptoapi.h"

#include "client/crypto/cert_records.h"

namespace {

// The store's certificate equal to the given one, or null.
PCCERT_CONTEXT find_in_store(HCERTSTORE store, PCCERT_CONTEXT wanted) {
    // The enumeration frees the context passed in as the previous one, so nothing leaks while the
    // loop runs, and a match returned early belongs to the caller.
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        if (CertCompareCertificate(X509_ASN_ENCODING, c, wanted)) return c;
    return nullptr;
}

}  // namespace

// Pass an empty holder: a context already in it would count as found when a store cannot be
// opened. The current user's store comes first, so its copy wins when both stores have the
// certificate.
crypto_result capi_find_signer(const uint8_t* der, uint32_t length, CertContextHolder* found) {
    if (der == nullptr) return PROVIDER_CANNOT_SIGN;
    CertContextHolder cert;
    if (!cert.create(der, length)) return PROVIDER_CANNOT_SIGN;
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        CertStoreHolder store;
        if (store.open(location, "MY")) found->reset(find_in_store(store.get(), cert.get()));
        if (found->get() != nullptr) break;
    }
    return found->get() != nullptr ? CRYPTO_OK : PROVIDER_CANNOT_SIGN;
}

crypto_result capi_sign_blocks(const uint8_t* der, uint32_t der_length, DWORD count,
                               const uint8_t* const* blocks, const DWORD* sizes,
                               uint8_t* signature, uint32_t* signature_length,
                               const char* hash_oid) {
    if (signature_length == nullptr) return PROVIDER_CANNOT_SIGN;
    CertContextHolder found;
    if (capi_find_signer(der, der_length, &found) != CRYPTO_OK || !found.valid_now())
        return PROVIDER_CANNOT_SIGN;
    // The signer's certificate travels inside the message, where capi_verify_blocks gets it from.
    PCCERT_CONTEXT msg_certs[] = {found.get()};
    CRYPT_SIGN_MESSAGE_PARA para{sizeof(CRYPT_SIGN_MESSAGE_PARA),
                                 X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, found.get(),
                                 {hash_oid != nullptr ? hash_oid : szOID_CP_GOST_R3411}, 1,
                                 msg_certs};
    // Works on a copy, so *signature_length keeps the caller's value when signing fails.
    DWORD out_length = *signature_length;
    if (!CryptSignMessage(&para, 1, count, blocks, sizes, signature, &out_length)) {
        capi_report_failure("::CryptSignMessage");
        return PROVIDER_CANNOT_SIGN;
    }
    *signature_length = out_length;
    return CRYPTO_OK;
}

crypto_result capi_verify_blocks(const uint8_t* der, uint32_t der_length, DWORD count,
                                 const uint8_t* const* blocks, const DWORD* sizes,
                                 const uint8_t* signature, uint32_t signature_length,
                                 uint32_t provider_type, bool check_validity) {
    if (der == nullptr || signature == nullptr) return PROVIDER_BAD_SIGNATURE;
    CryptProvHolder prov;
    // Checking needs only public keys, so the provider is opened without a key container.
    if (!prov.acquire(nullptr, nullptr, provider_type, CRYPT_VERIFYCONTEXT))
        return PROVIDER_BAD_SIGNATURE;
    CertContextHolder cert;
    if (!cert.create(der, der_length)) return PROVIDER_BAD_SIGNATURE;
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof(CRYPT_VERIFY_MESSAGE_PARA),
                                   X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, prov.get()};
    PCCERT_CONTEXT signer_ctx = nullptr;
    if (!CryptVerifyDetachedMessageSignature(&para, 0, signature, signature_length, count, blocks,
                                             sizes, &signer_ctx))
        return PROVIDER_BAD_SIGNATURE;
    CertContextHolder signer;
    signer.reset(signer_ctx);
    // The message brings its own signer, so a good signature proves little until that signer is
    // matched with the expected certificate.
    if (!cert.same_as(signer.get())) return PROVIDER_BAD_SIGNATURE;
    if (check_validity && !cert.valid_now()) return PROVIDER_BAD_SIGNATURE;
    // The certificate must also chain to a trusted authority and not be revoked, whatever the
    // caller asked: a signature by a revoked or foreign certificate is no signature.
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, nullptr, nullptr,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr, &chain))
        return PROVIDER_BAD_SIGNATURE;
    // Any error bit refuses the signature, including a revocation status that could not be learnt.
    // The status is read before the chain is freed.
    bool trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
    CertFreeCertificateChain(chain);
    return trusted ? CRYPTO_OK : PROVIDER_BAD_SIGNATURE;
}

crypto_result CCryptoAPI::sign(const void* key, const void* data, uint32_t length,
                               uint8_t* signature, uint32_t key_length,
                               uint32_t* signature_length, const char* hash_oid) {
    // Null data is allowed only with length 0, and then goes on as one block of no bytes.
    if (data == nullptr && length > 0) return PROVIDER_CANNOT_SIGN;
    const uint8_t* blocks[] = {static_cast<const uint8_t*>(data)};
    DWORD sizes[] = {length};
    return capi_sign_blocks(static_cast<const uint8_t*>(key), key_length, 1, blocks, sizes,
                            signature, signature_length, hash_oid);
}

crypto_result CCryptoAPI::verify(const void* key, const void* data, uint32_t length,
                                 const uint8_t* signature, uint32_t key_length,
                                 uint32_t signature_length, uint32_t provider_type,
                                 bool check_validity) {
    if (data == nullptr && length > 0) return PROVIDER_BAD_SIGNATURE;
    const uint8_t* blocks[] = {static_cast<const uint8_t*>(data)};
    DWORD sizes[] = {length};
    return capi_verify_blocks(static_cast<const uint8_t*>(key), key_length, 1, blocks, sizes,
                              signature, signature_length, provider_type, check_validity);
}

crypto_result certificate_issue(CertificateBufX* record, const uint8_t* issuer_der,
                                uint32_t issuer_length) {
    constexpr crypto_result kEmpty = 5002;
    constexpr crypto_result kCannotSign = 300;
    if (record == nullptr || record->bytes.size() < CertificateBufX::kFixedSize) return kEmpty;
    std::vector<uint8_t>& b = record->bytes;
    // Little-endian length of the part after the fixed fields: bytes 10 02 00 00 in hex give 0x210
    // = 528.
    size_t n = b[113] | size_t{b[114]} << 8 | size_t{b[115]} << 16 | size_t{b[116]} << 24;
    if (CertificateBufX::kFixedSize + n > b.size()) return kEmpty;
    // Drops whatever follows that part, such as an earlier signature, and leaves four bytes for
    // field 14.
    b.resize(CertificateBufX::kFixedSize + n + 4);
    CCryptoAPI capi;
    // The signature covers fields 2 and 14, so its length is learnt first.
    uint32_t length = 0;
    if (capi.sign(issuer_der, b.data(), static_cast<uint32_t>(b.size()), nullptr, issuer_length,
                  &length, nullptr) != CRYPTO_OK)
        return kCannotSign;
    size_t signed_size = b.size();
    // Field 14 is the last four signed bytes, and field 2, at offset 4, is the whole size: 1000
    // signed bytes with a 600-byte signature give 600 and 1600. Both must be in place before the
    // second signing.
    cert_put_u32(b, signed_size - 4, length);
    cert_put_u32(b, 4, static_cast<uint32_t>(signed_size + length));
    std::vector<uint8_t> sig(length);
    // The length is itself under the signature, so a second signature of another size would
    // contradict field 14 and is refused.
    uint32_t got = length;
    if (capi.sign(issuer_der, b.data(), static_cast<uint32_t>(signed_size), sig.data(),
                  issuer_length, &got, nullptr) != CRYPTO_OK ||
        got != length)
        return kCannotSign;
    b.insert(b.end(), sig.begin(), sig.end());
    if (capi.verify(issuer_der, b.data(), static_cast<uint32_t>(signed_size), sig.data(),
                    issuer_length, length, PROV_GOST_2001_DH, true) != CRYPTO_OK)
        return kCannotSign;
    return CRYPTO_OK;
}

crypto_result CCryptoAPIHashStream::add(const void*, uint32_t) {
    return KIT_NOT_AVAILABLE;
}

crypto_result CCryptoAPIHashStream::sign_hash(const char*, uint8_t*, uint32_t*) {
    return KIT_NOT_AVAILABLE;
}

crypto_result CCryptoAPIHashStream::verify_hash(const void*, const uint8_t*, uint32_t) {
    return KIT_NOT_AVAILABLE;
}
