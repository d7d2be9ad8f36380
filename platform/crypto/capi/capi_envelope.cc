// Enveloped messages: CryptEncryptMessage and CryptDecryptMessage over gost_envelope.
#include <cstring>

#include "platform/crypto/capi/capi_internal.h"
#include "platform/crypto/gost_envelope.h"

using namespace capi_detail;

namespace {

// Copies the result out as CryptoAPI does: a null output asks for the length only.
BOOL give(const gost::Bytes& bytes, uint8_t* out, DWORD* out_length) {
    // The capacity is read before the needed length overwrites it, since one variable carries
    // both. With a 100-byte result and room for 40, the caller gets 100 back along with
    // ERROR_MORE_DATA.
    DWORD room = *out_length;
    *out_length = static_cast<DWORD>(bytes.size());
    if (out == nullptr) return 1;
    if (room < bytes.size()) {
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    if (!bytes.empty()) memcpy(out, bytes.data(), bytes.size());
    return 1;
}

BOOL refuse(DWORD code) {
    SetLastError(code);
    return 0;
}

}  // namespace

// Nothing is kept between calls, unlike in CryptSignMessage: a call for the length seals an
// envelope, and the call that follows seals another.
BOOL CryptEncryptMessage(const CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipient_count,
                         const PCCERT_CONTEXT* recipients, const uint8_t* data, DWORD length,
                         uint8_t* encrypted, DWORD* encrypted_length) {
    if (para == nullptr || encrypted_length == nullptr || recipient_count == 0 ||
        recipients == nullptr || (data == nullptr && length > 0))
        return refuse(E_INVALIDARG);
    const char* oid = para->ContentEncryptionAlgorithm.pszObjId;
    // A missing cipher identifier is refused like an unknown one, where signing falls back to a
    // default digest.
    if (oid == nullptr || strcmp(oid, szOID_CP_GOST_28147) != 0) return refuse(NTE_BAD_DATA);
    std::vector<X509*> certs;
    for (DWORD i = 0; i < recipient_count; ++i) {
        if (recipients[i] == nullptr) return refuse(E_INVALIDARG);
        // The pointers are borrowed without a new reference, so the recipients' contexts must
        // outlive the sealing.
        certs.push_back(recipients[i]->impl->x509);
    }
    gost::Bytes envelope = gost::envelope_seal({data, length}, certs);
    if (envelope.empty()) return refuse(NTE_FAIL);
    return give(envelope, encrypted, encrypted_length);
}

BOOL CryptDecryptMessage(const CRYPT_DECRYPT_MESSAGE_PARA* para, const uint8_t* encrypted,
                         DWORD encrypted_length, uint8_t* decrypted, DWORD* decrypted_length,
                         PCCERT_CONTEXT* recipient) {
    // Cleared before the checks, so that a refused call leaves null here and not a stale context.
    if (recipient != nullptr) *recipient = nullptr;
    if (para == nullptr || decrypted_length == nullptr || encrypted == nullptr ||
        (para->cCertStore > 0 && para->rghCertStore == nullptr))
        return refuse(E_INVALIDARG);
    std::span<const uint8_t> envelope(encrypted, encrypted_length);
    for (DWORD s = 0; s < para->cCertStore; ++s) {
        PCCERT_CONTEXT c = nullptr;
        // The enumeration takes back the context it is given, so a `continue` frees nothing, while
        // a return from inside the loop must free c or hand it on.
        while ((c = CertEnumCertificatesInStore(para->rghCertStore[s], c)) != nullptr) {
            if (!gost::envelope_names(envelope, c->impl->x509)) continue;
            gost::PKey key = private_key_of(c);
            // A named recipient without a key does not end the search, as a later store may hold
            // one that has its key.
            if (!key) continue;
            gost::OpenRefusal why = gost::OpenRefusal::none;
            std::optional<gost::Bytes> message = gost::envelope_open(envelope, c->impl->x509,
                                                                     key.get(), &why);
            // The first named certificate with a key decides the outcome: when it cannot open the
            // envelope, no other is tried.
            if (!message) {
                CertFreeCertificateContext(c);
                return refuse(why == gost::OpenRefusal::parameter_set ? CRYPT_E_UNKNOWN_ALGO
                                                                      : NTE_BAD_DATA);
            }
            BOOL ok = give(*message, decrypted, decrypted_length);
            gost::cleanse(message->data(), message->size());
            // A call for the length also succeeds in give(), so the caller then receives a context
            // to free as well.
            if (ok && recipient != nullptr) {
                *recipient = c;
            } else {
                CertFreeCertificateContext(c);
            }
            return ok;
        }
    }
    return refuse(CRYPT_E_NO_DECRYPT_CERT);
}
