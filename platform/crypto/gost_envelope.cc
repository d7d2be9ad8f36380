#include "platform/crypto/gost_envelope.h"

#include <openssl/asn1.h>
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

// One DER element: its tag and class, its contents and the whole encoding.
struct Element {
    int tag = 0;
    int cls = 0;
    bool constructed = false;
    std::span<const uint8_t> contents;
    std::span<const uint8_t> whole;
};

// Takes the next element off `in`; false when none is there or it has no definite length.
bool take(std::span<const uint8_t>& in, Element* e) {
    const unsigned char* p = in.data();
    long length = 0;
    int flags = ASN1_get_object(&p, &length, &e->tag, &e->cls, static_cast<long>(in.size()));
    if ((flags & 0x80) != 0 || (flags & 0x01) != 0 || length < 0) return false;
    const size_t header = static_cast<size_t>(p - in.data());
    if (static_cast<size_t>(length) > in.size() - header) return false;
    e->constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
    e->contents = in.subspan(header, static_cast<size_t>(length));
    e->whole = in.first(header + static_cast<size_t>(length));
    in = in.subspan(e->whole.size());
    return true;
}

bool take(std::span<const uint8_t>& in, int tag, int cls, bool constructed, Element* e) {
    return take(in, e) && e->tag == tag && e->cls == cls && e->constructed == constructed;
}

bool take_universal(std::span<const uint8_t>& in, int tag, Element* e) {
    bool constructed = tag == V_ASN1_SEQUENCE || tag == V_ASN1_SET;
    return take(in, tag, V_ASN1_UNIVERSAL, constructed, e);
}

int nid_of(const Element& oid) {
    const unsigned char* p = oid.whole.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.whole.size()));
    int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    return nid;
}

// True for the GOST 28147-89 parameter sets an envelope may use: the CryptoPro sets A to D and
// the TC26 set Z. The engine also knows the Test set (id-Gost28147-89-TestParamSet), which openssl
// opens; it is meant for tests only, so refusing it is the safe choice. A set outside the list
// marks the envelope's refusal as OpenRefusal::parameter_set.
bool param_set_taken(const Element& oid, OpenRefusal* why) {
    switch (nid_of(oid)) {
        case NID_id_Gost28147_89_CryptoPro_A_ParamSet:
        case NID_id_Gost28147_89_CryptoPro_B_ParamSet:
        case NID_id_Gost28147_89_CryptoPro_C_ParamSet:
        case NID_id_Gost28147_89_CryptoPro_D_ParamSet:
        case NID_id_tc26_gost_28147_param_Z:
            return true;
        default:
            *why = OpenRefusal::parameter_set;
            return false;
    }
}

// The recipient infos (a SET) and the encrypted content info of an EnvelopedData's DER; false
// when the structure is not there.
bool enveloped_parts(std::span<const uint8_t> der, Element* recipients, Element* content) {
    Element info, type, explicit0, enveloped, version;
    std::span<const uint8_t> in = der;
    if (!take_universal(in, V_ASN1_SEQUENCE, &info)) return false;
    in = info.contents;
    if (!take_universal(in, V_ASN1_OBJECT, &type) ||
        !take(in, 0, V_ASN1_CONTEXT_SPECIFIC, true, &explicit0))
        return false;
    in = explicit0.contents;
    if (!take_universal(in, V_ASN1_SEQUENCE, &enveloped)) return false;
    in = enveloped.contents;
    if (!take_universal(in, V_ASN1_INTEGER, &version) || !take(in, recipients)) return false;
    if (recipients->cls == V_ASN1_CONTEXT_SPECIFIC && recipients->tag == 0 &&
        !take(in, recipients))
        return false;  // the originator's certificates come before the recipients
    return recipients->tag == V_ASN1_SET && recipients->cls == V_ASN1_UNIVERSAL &&
           recipients->constructed && take_universal(in, V_ASN1_SEQUENCE, content);
}

// True when the content is encrypted with GOST 28147-89 under parameters the engine takes as
// they are: an 8-byte IV and one of the parameter sets taken. The engine reads these parameters
// unchecked, so an envelope from another party is looked at here first.
bool content_cipher_known(const Element& content, OpenRefusal* why) {
    Element type, alg, oid, params, iv, set;
    std::span<const uint8_t> in = content.contents;
    if (!take_universal(in, V_ASN1_OBJECT, &type) || !take_universal(in, V_ASN1_SEQUENCE, &alg))
        return false;
    in = alg.contents;
    if (!take_universal(in, V_ASN1_OBJECT, &oid) || nid_of(oid) != NID_id_Gost28147_89 ||
        !take_universal(in, V_ASN1_SEQUENCE, &params) || !in.empty())
        return false;
    in = params.contents;
    return take_universal(in, V_ASN1_OCTET_STRING, &iv) && iv.contents.size() == 8 &&
           take_universal(in, V_ASN1_OBJECT, &set) && in.empty() && param_set_taken(set, why);
}

// True when the encrypted key of a key transport recipient info is a GOST R 34.10 key transport
// as the engine reads it without checking: the wrapped content key of 32 bytes and its MAC of 4,
// then the transport parameters with a parameter set taken, the sender's ephemeral key and a UKM
// of 8 bytes. The engine asserts on these lengths, ending the process.
bool key_transport_sound(std::span<const uint8_t> transport, OpenRefusal* why) {
    Element whole, key, wrapped, mac, params, set, ephemeral, ukm;
    std::span<const uint8_t> in = transport;
    if (!take_universal(in, V_ASN1_SEQUENCE, &whole)) return false;
    in = whole.contents;
    if (!take_universal(in, V_ASN1_SEQUENCE, &key) ||
        !take(in, 0, V_ASN1_CONTEXT_SPECIFIC, true, &params) || !in.empty())
        return false;
    in = key.contents;
    if (!take_universal(in, V_ASN1_OCTET_STRING, &wrapped) || wrapped.contents.size() != 32 ||
        !take_universal(in, V_ASN1_OCTET_STRING, &mac) || mac.contents.size() != 4 || !in.empty())
        return false;
    in = params.contents;
    return take_universal(in, V_ASN1_OBJECT, &set) && param_set_taken(set, why) &&
           take(in, 0, V_ASN1_CONTEXT_SPECIFIC, true, &ephemeral) &&
           take_universal(in, V_ASN1_OCTET_STRING, &ukm) && ukm.contents.size() == 8 &&
           in.empty();
}

// True when every recipient info that CMS_decrypt would hand to the engine with the holder's key
// is one the engine can take: a key transport naming the certificate must be sound, and a key
// agreement naming it (which the engine cannot open and crashes on) refuses the envelope. `cms`
// was read from `recipients`' encoding, so its recipient infos come in the same order.
bool recipients_sound(CMS_ContentInfo* cms, const Element& recipients, X509* cert,
                      OpenRefusal* why) {
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    std::span<const uint8_t> in = recipients.contents;
    for (int i = 0; infos != nullptr && i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        Element info, version, rid, alg, encrypted;
        if (!take(in, &info)) return false;
        switch (CMS_RecipientInfo_type(ri)) {
            case CMS_RECIPINFO_TRANS: {
                if (CMS_RecipientInfo_ktri_cert_cmp(ri, cert) != 0) break;
                std::span<const uint8_t> fields = info.contents;
                if (!take_universal(fields, V_ASN1_INTEGER, &version) || !take(fields, &rid) ||
                    !take_universal(fields, V_ASN1_SEQUENCE, &alg) ||
                    !take_universal(fields, V_ASN1_OCTET_STRING, &encrypted) ||
                    !key_transport_sound(encrypted.contents, why))
                    return false;
                break;
            }
            case CMS_RECIPINFO_AGREE: {
                STACK_OF(CMS_RecipientEncryptedKey)* keys = CMS_RecipientInfo_kari_get0_reks(ri);
                for (int k = 0; keys != nullptr && k < sk_CMS_RecipientEncryptedKey_num(keys); ++k)
                    if (CMS_RecipientEncryptedKey_cert_cmp(
                            sk_CMS_RecipientEncryptedKey_value(keys, k), cert) == 0)
                        return false;
                break;
            }
            default:
                break;
        }
    }
    return in.empty();
}

Bytes seal(std::span<const uint8_t> data, const std::vector<X509*>& recipients) {
    ENGINE* e = engine();
    const EVP_CIPHER* cipher = e != nullptr ? ENGINE_get_cipher(e, NID_id_Gost28147_89) : nullptr;
    if (cipher == nullptr || recipients.empty()) return {};
    Bio content = bio_over(data.data(), data.size());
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
    if (CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY) != 1) return {};
    return der_of(cms.get());
}

std::optional<Bytes> open(std::span<const uint8_t> envelope, X509* cert, EVP_PKEY* key,
                          OpenRefusal* why) {
    if (engine() == nullptr || cert == nullptr || key == nullptr) return std::nullopt;
    // The envelope is read again from OpenSSL's own encoding of it, where every length is
    // definite and the recipient infos stand in the order OpenSSL holds them.
    Cms given = read_cms(envelope, NID_pkcs7_enveloped);
    const Bytes der = given ? der_of(given.get()) : Bytes();
    Cms cms = read_cms(der, NID_pkcs7_enveloped);
    Element recipients, content;
    Bio inner = memory_bio();
    // CMS_DEBUG_DECRYPT: a content key that does not unwrap (its MAC does not match) refuses the
    // envelope, where OpenSSL would otherwise go on with a random key and give garbage. The GOST
    // key transport has no padding whose failure could teach an attacker anything.
    if (!cms || !inner || !enveloped_parts(der, &recipients, &content) ||
        !content_cipher_known(content, why) ||
        !recipients_sound(cms.get(), recipients, cert, why) ||
        CMS_decrypt(cms.get(), key, cert, nullptr, inner.get(),
                    CMS_BINARY | CMS_DEBUG_DECRYPT) != 1)
        return std::nullopt;
    Bytes opened = bio_bytes(inner.get());
    if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_digest) return opened;
    // An envelope of earlier releases holds a DigestedData of the message: the message is given
    // when its digest matches, never the wrapper.
    Cms digested = read_cms(opened, NID_pkcs7_digest);
    Bio message = memory_bio();
    bool sound = digested && message &&
                 CMS_digest_verify(digested.get(), nullptr, message.get(), CMS_BINARY) == 1;
    cleanse(opened.data(), opened.size());
    if (!sound) return std::nullopt;
    return bio_bytes(message.get());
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

std::optional<Bytes> envelope_open(std::span<const uint8_t> envelope, X509* cert, EVP_PKEY* key,
                                   OpenRefusal* why) {
    OpenRefusal refusal = OpenRefusal::malformed;
    std::optional<Bytes> out = open(envelope, cert, key, &refusal);
    ERR_clear_error();
    if (why != nullptr) *why = out ? OpenRefusal::none : refusal;
    return out;
}

}  // namespace gost
