#include "platform/crypto/gost_envelope.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "platform/crypto/openssl_owners.h"

namespace gost {
namespace {

Bio memory_bio() {
    return Bio(BIO_new(BIO_s_mem()));
}

Bytes bio_bytes(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? Bytes(data, data + n) : Bytes();
}

Bytes der_of(CMS_ContentInfo* cms) {
    int n = i2d_CMS_ContentInfo(cms, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_CMS_ContentInfo(cms, &p);
    return out;
}

// A whole DER CMS structure of the given type; null when the bytes are anything else.
Cms read_cms(std::span<const uint8_t> der, int type) {
    const unsigned char* p = der.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms || p != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != type)
        return nullptr;
    return cms;
}

Bytes seal(std::span<const uint8_t> data, const std::vector<X509*>& recipients) {
    ENGINE* e = engine();
    const EVP_CIPHER* cipher = e != nullptr ? ENGINE_get_cipher(e, NID_id_Gost28147_89) : nullptr;
    if (cipher == nullptr || recipients.empty()) return {};
    static const uint8_t kNothing = 0;
    Bio in(BIO_new_mem_buf(data.empty() ? &kNothing : data.data(), static_cast<int>(data.size())));
    Cms digested(in ? CMS_digest_create(in.get(), md_gost94(), CMS_BINARY) : nullptr);
    Bytes inner = digested ? der_of(digested.get()) : Bytes();
    if (inner.empty()) return {};
    Bio content(BIO_new_mem_buf(inner.data(), static_cast<int>(inner.size())));
    Cms cms(content ? CMS_encrypt(nullptr, nullptr, cipher, CMS_BINARY | CMS_PARTIAL) : nullptr);
    if (!cms) return {};
    for (X509* x : recipients) {
        // The key transport must know the content cipher: its context is made at once
        // (CMS_KEY_PARAM) and told.
        CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms.get(), x, CMS_KEY_PARAM);
        EVP_PKEY_CTX* pctx = ri != nullptr ? CMS_RecipientInfo_get0_pkey_ctx(ri) : nullptr;
        if (pctx == nullptr || EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_CIPHER,
                                                 NID_id_Gost28147_89, nullptr) <= 0)
            return {};
    }
    if (CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_pkcs7_digest)) != 1 ||
        CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY) != 1)
        return {};
    return der_of(cms.get());
}

std::optional<Bytes> open(std::span<const uint8_t> envelope, X509* cert, EVP_PKEY* key) {
    if (engine() == nullptr || cert == nullptr || key == nullptr) return std::nullopt;
    Cms cms = read_cms(envelope, NID_pkcs7_enveloped);
    Bio inner = memory_bio();
    if (!cms || !inner || CMS_decrypt(cms.get(), key, cert, nullptr, inner.get(), CMS_BINARY) != 1)
        return std::nullopt;
    int type = OBJ_obj2nid(CMS_get0_eContentType(cms.get()));
    if (type != NID_pkcs7_digest && type != NID_pkcs7_data) return std::nullopt;
    Bytes inner_der = bio_bytes(inner.get());
    Cms digested = read_cms(inner_der, NID_pkcs7_digest);
    Bio out = memory_bio();
    if (!digested || !out ||
        CMS_digest_verify(digested.get(), nullptr, out.get(), CMS_BINARY) != 1)
        return std::nullopt;
    return bio_bytes(out.get());
}

}  // namespace

Bytes envelope_seal(std::span<const uint8_t> data, const std::vector<X509*>& recipients) {
    Bytes out = seal(data, recipients);
    ERR_clear_error();
    return out;
}

bool envelope_names(std::span<const uint8_t> envelope, X509* cert) {
    Cms cms = engine() != nullptr ? read_cms(envelope, NID_pkcs7_enveloped) : nullptr;
    STACK_OF(CMS_RecipientInfo)* infos = cms ? CMS_get0_RecipientInfos(cms.get()) : nullptr;
    bool named = false;
    for (int i = 0; !named && infos != nullptr && i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        named = CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_TRANS &&
                CMS_RecipientInfo_ktri_cert_cmp(ri, cert) == 0;
    }
    ERR_clear_error();
    return named;
}

std::optional<Bytes> envelope_open(std::span<const uint8_t> envelope, X509* cert, EVP_PKEY* key) {
    std::optional<Bytes> out = open(envelope, cert, key);
    ERR_clear_error();
    return out;
}

}  // namespace gost
