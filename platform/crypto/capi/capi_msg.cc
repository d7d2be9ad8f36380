// The GOST provider, detached CMS signatures and the thread's last error.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/crypto/capi/capi_internal.h"
#include "platform/crypto/openssl_owners.h"

using namespace capi_detail;

namespace {

thread_local DWORD t_last_error = 0;

struct ProviderImpl {
    DWORD type = 0;
    std::string container;
    gost::PKey key;  // null for a verification context
};

using gost::Bio;
using gost::Cms;

// The data as a memory BIO that reads as ended once it is read: CMS_verify reads an empty BIO
// itself, where it reads a copy of any other, and a memory BIO's default end ("retry") is a
// failed read to it, so that no empty data ever verified.
Bio data_bio(DWORD count, const uint8_t* const* blocks, const DWORD* sizes) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) return nullptr;
    BIO_set_mem_eof_return(bio.get(), 0);
    for (DWORD i = 0; i < count; ++i) {
        if (sizes[i] > 0 && BIO_write(bio.get(), blocks[i], static_cast<int>(sizes[i])) !=
                                static_cast<int>(sizes[i]))
            return nullptr;
    }
    return bio;
}

const EVP_MD* digest_of_oid(const char* oid) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid != nullptr ? oid : szOID_CP_GOST_R3411, 1);
    int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    if (nid == NID_id_GostR3411_94) return gost::md_gost94();
    return nid != NID_undef ? EVP_get_digestbynid(nid) : nullptr;
}

// What a detached signature covers: its value signs the signed attributes (among them the content
// type and the digest of the data) and nothing else. The rest of the SignedData is held to
// one form instead: the whole message in DER (der_form and canonical) but for the signer's
// certificate as its issuer encoded it (signer_as_issued), version 1, a digest algorithm set of
// exactly the signer's digest algorithm (whose parameters may be NULL or absent), detached data of
// type "data", and one signer (signer_exact) of version 1, named by its certificate's issuer and
// serial number as that certificate encodes them, with the signature algorithm of its key without
// parameters, a signature value exactly as long as that key's signatures, no unsigned attributes
// and a content-type attribute of "data". The certificate and revocation-list sets are not
// covered: beyond their DER form they are taken as they come, as any CMS verifier takes them, so
// a certificate included twice still verifies.
bool unsigned_parts_plain(const uint8_t* der, long length, CMS_ContentInfo* cms) {
    const unsigned char* q = der;
    const unsigned char* end = der + length;
    long len = 0;
    int tag = 0, cls = 0;
    auto enter = [&](int want_tag, int want_cls) {
        int r = ASN1_get_object(&q, &len, &tag, &cls, end - q);
        return (r & 0x80) == 0 && tag == want_tag && cls == want_cls;
    };
    if (!enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) || !enter(V_ASN1_OBJECT, V_ASN1_UNIVERSAL))
        return false;
    q += len;
    if (!enter(0, V_ASN1_CONTEXT_SPECIFIC) || !enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL))
        return false;
    ASN1_INTEGER* version = d2i_ASN1_INTEGER(nullptr, &q, end - q);
    bool ok = version != nullptr && ASN1_INTEGER_get(version) == 1;
    ASN1_INTEGER_free(version);
    if (!ok || !enter(V_ASN1_SET, V_ASN1_UNIVERSAL)) return false;
    std::string_view digest_set(reinterpret_cast<const char*>(q), static_cast<size_t>(len));
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) return false;
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, nullptr, &digest,
                             nullptr);
    unsigned char* own = nullptr;
    int n = digest != nullptr ? i2d_X509_ALGOR(digest, &own) : -1;
    ok = n > 0 && digest_set == std::string_view(reinterpret_cast<const char*>(own),
                                                 static_cast<size_t>(n));
    OPENSSL_free(own);
    if (!ok) return false;
    // The one signer's version (1) and signature algorithm (its key's, without parameters).
    q += len;
    if (!enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) return false;
    q += len;
    // Skip the certificates [0] and revocation lists [1].
    while (true) {
        const unsigned char* at = q;
        if ((ASN1_get_object(&q, &len, &tag, &cls, end - q) & 0x80) != 0) return false;
        if (cls != V_ASN1_CONTEXT_SPECIFIC) {
            q = at;
            break;
        }
        q += len;
    }
    if (!enter(V_ASN1_SET, V_ASN1_UNIVERSAL) || !enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL))
        return false;
    version = d2i_ASN1_INTEGER(nullptr, &q, end - q);
    ok = version != nullptr && ASN1_INTEGER_get(version) == 1;
    ASN1_INTEGER_free(version);
    X509_ALGOR* signature = nullptr;
    EVP_PKEY* key = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), &key, nullptr, nullptr,
                             &signature);
    const ASN1_OBJECT* sig_oid = nullptr;
    int param_type = V_ASN1_UNDEF;
    if (signature != nullptr) X509_ALGOR_get0(&sig_oid, &param_type, nullptr, signature);
    ok = ok && sig_oid != nullptr && param_type == V_ASN1_NULL &&
         (key == nullptr || OBJ_obj2nid(sig_oid) == EVP_PKEY_get_base_id(key));
    const ASN1_OBJECT* type = CMS_get0_eContentType(cms);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    return ok && type != nullptr && OBJ_obj2nid(type) == NID_pkcs7_data &&
           (content == nullptr || *content == nullptr);
}

// An object's DER as OpenSSL writes it; empty when it cannot.
template <typename T>
std::vector<uint8_t> encoding(const T* object, int (*i2d)(const T*, unsigned char**)) {
    unsigned char* p = nullptr;
    const int n = i2d(object, &p);
    std::vector<uint8_t> out(p, p + std::max(n, 0));
    OPENSSL_free(p);
    return out;
}

// True when every element of the encoding has its DER form: a tag below 31, a definite length in
// the fewest bytes, SEQUENCE and SET constructed and every other universal type primitive.
// OpenSSL keeps the encodings of names and certificates as it read them and writes them back so,
// where canonical() cannot see a length written the long way. An element that is byte for byte
// one of `as_issued` is taken as it is.
bool der_form(std::span<const uint8_t> in, const std::vector<std::vector<uint8_t>>& as_issued,
              int depth = 0) {
    constexpr int kDeepest = 32;  // far deeper than any signature nests
    if (depth > kDeepest) return false;
    while (!in.empty()) {
        if (in.size() < 2 || (in[0] & 0x1F) == 0x1F) return false;
        const bool constructed = (in[0] & 0x20) != 0;
        const int tag = in[0] & 0x1F;
        size_t length = in[1], header = 2;
        bool fewest = true;
        if (length >= 0x80) {
            const size_t bytes = length & 0x7F;
            if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return false;
            length = 0;
            for (size_t i = 0; i < bytes; ++i) length = length << 8 | in[2 + i];
            fewest = in[2] != 0 && length >= 0x80;
            header += bytes;
        }
        if (length > in.size() - header) return false;
        const std::span<const uint8_t> element = in.first(header + length);
        in = in.subspan(header + length);
        if (std::ranges::any_of(as_issued, [&](const std::vector<uint8_t>& part) {
                return std::ranges::equal(part, element);
            }))
            continue;
        if (!fewest ||
            ((element[0] & 0xC0) == 0 &&
             constructed != (tag == V_ASN1_SEQUENCE || tag == V_ASN1_SET)) ||
            (constructed && !der_form(element.subspan(header), as_issued, depth + 1)))
            return false;
    }
    return true;
}

// The signer's certificate and its issuer's name, encoded as the certificate holds them. An issuer
// may write a length of a certificate the long way, and its signature covers the certificate's
// to-be-signed part (the issuer's name among it) as written, so such a certificate is taken as
// issued, as openssl takes it, and so is the signer identifier's copy of its issuer's name. A
// caller knows the certificate by its encoding (CertCompareCertificate) and chains that to its
// issuer; a copy written otherwise is another certificate, still held to DER.
std::vector<std::vector<uint8_t>> signer_as_issued(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    X509* cert = nullptr;
    if (infos != nullptr && sk_CMS_SignerInfo_num(infos) == 1)
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &cert, nullptr,
                                 nullptr);
    if (cert == nullptr) return {};
    return {encoding(cert, i2d_X509), encoding(X509_get_issuer_name(cert), i2d_X509_NAME)};
}

bool same_encoding(X509_NAME* a, X509_NAME* b) {
    const std::vector<uint8_t> ea = encoding(a, i2d_X509_NAME);
    return !ea.empty() && ea == encoding(b, i2d_X509_NAME);
}

// The one signer, once its signature is checked (its certificate and key are then known): named
// by the certificate's issuer and serial number as the certificate encodes them, with a signature
// value exactly as long as the key's signatures (the engine reads two halves of whatever length it
// is given, so a value with a byte added would verify), no unsigned attributes and, when it has
// signed attributes, one content-type attribute that names the content's type (OpenSSL requires
// the attribute but does not compare it).
bool signer_exact(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) return false;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    CMS_SignerInfo_get0_algs(si, &key, &cert, nullptr, nullptr);
    ASN1_OCTET_STRING* key_id = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (key == nullptr || cert == nullptr ||
        CMS_SignerInfo_get0_signer_id(si, &key_id, &issuer, &serial) != 1 || issuer == nullptr ||
        serial == nullptr || ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert)) != 0 ||
        !same_encoding(issuer, X509_get_issuer_name(cert)))
        return false;
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    if (value == nullptr || ASN1_STRING_length(value) != EVP_PKEY_get_size(key) ||
        CMS_unsigned_get_attr_count(si) > 0)
        return false;
    if (CMS_signed_get_attr_count(si) < 0) return true;  // the value signs the content itself
    const auto* said = static_cast<const ASN1_OBJECT*>(CMS_signed_get0_data_by_OBJ(
        si, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
    const ASN1_OBJECT* type = CMS_get0_eContentType(cms);
    return said != nullptr && type != nullptr && OBJ_cmp(said, type) == 0;
}

bool canonical(const uint8_t* der, long length, CMS_ContentInfo* cms) {
    unsigned char* again = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &again);
    bool same = n == length && memcmp(again, der, static_cast<size_t>(n)) == 0;
    OPENSSL_free(again);
    return same;
}

BOOL fail(DWORD code) {
    ERR_clear_error();
    SetLastError(code);
    return 0;
}

}  // namespace

DWORD GetLastError() {
    return t_last_error;
}

void SetLastError(DWORD code) {
    t_last_error = code;
}

std::string capi_error_text(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case E_INVALIDARG: return "The parameter is incorrect.";
    case NTE_BAD_SIGNATURE: return "Invalid signature.";
    case NTE_NO_KEY: return "Key does not exist.";
    case NTE_BAD_PROV_TYPE: return "Invalid provider type specified.";
    case NTE_BAD_KEYSET: return "Keyset does not exist";
    case NTE_FAIL: return "An internal error occurred.";
    case CRYPT_E_NOT_FOUND: return "Cannot find object or property.";
    case CRYPT_E_UNKNOWN_ALGO: return "Unknown cryptographic algorithm.";
    case CRYPT_E_ASN1_BADTAG: return "ASN1 bad tag value met.";
    case ERROR_MORE_DATA: return "More data is available.";
    case NTE_BAD_DATA: return "Bad Data.";
    case CRYPT_E_NO_DECRYPT_CERT:
        return "Cannot find the certificate and private key to use for decryption.";
    default: return {};
    }
}

BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char*, DWORD type,
                          DWORD flags) {
    if (provider == nullptr) return fail(E_INVALIDARG);
    if (type != PROV_GOST_2001_DH || gost::engine() == nullptr) return fail(NTE_BAD_PROV_TYPE);
    auto impl = std::make_unique<ProviderImpl>();
    impl->type = type;
    if ((flags & CRYPT_VERIFYCONTEXT) == 0) {
        // A container is a key of the current user's "MY" store, by its file name.
        std::string name = container != nullptr ? container : "";
        if (name.empty() || name.find('/') != std::string::npos || name == "..")
            return fail(NTE_BAD_KEYSET);
        impl->key = load_key_file(store_folder(CERT_SYSTEM_STORE_CURRENT_USER, "MY") + "/" + name +
                                  ".key");
        if (!impl->key) return fail(NTE_BAD_KEYSET);
        impl->container = name;
    }
    *provider = reinterpret_cast<HCRYPTPROV>(impl.release());
    return 1;
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD, void*, HCRYPTPROV* provider,
                                       DWORD* key_spec, BOOL* caller_free) {
    if (context == nullptr || provider == nullptr) return fail(E_INVALIDARG);
    gost::PKey key = private_key_of(context);
    if (!key) return fail(NTE_NO_KEY);
    auto impl = std::make_unique<ProviderImpl>();
    impl->type = PROV_GOST_2001_DH;
    impl->key = std::move(key);
    *provider = reinterpret_cast<HCRYPTPROV>(impl.release());
    if (key_spec != nullptr) *key_spec = AT_SIGNATURE;
    if (caller_free != nullptr) *caller_free = 1;
    return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD) {
    delete reinterpret_cast<ProviderImpl*>(provider);
    return 1;
}

namespace {

// The message made by a call that asked only for the length, kept for the call that follows with
// the same inputs (callers ask for the length first), so that one message is signed once.
struct LastMessage {
    std::vector<uint8_t> cert;
    std::string oid;
    BOOL detached = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> blob;
};
thread_local LastMessage t_last;

std::vector<uint8_t> joined(DWORD count, const uint8_t* const* blocks, const DWORD* sizes) {
    std::vector<uint8_t> out;
    for (DWORD i = 0; i < count; ++i) out.insert(out.end(), blocks[i], blocks[i] + sizes[i]);
    return out;
}

bool make_message(const CRYPT_SIGN_MESSAGE_PARA* para, BOOL detached,
                  const std::vector<uint8_t>& data, std::vector<uint8_t>* blob, DWORD* error) {
    *error = NTE_FAIL;
    const EVP_MD* md = digest_of_oid(para->HashAlgorithm.pszObjId);
    if (md == nullptr) return false;
    gost::PKey key = private_key_of(para->pSigningCert);
    if (!key) {
        *error = NTE_NO_KEY;
        return false;
    }
    Bio in = gost::bio_over(data.data(), data.size());
    unsigned flags = CMS_BINARY | CMS_PARTIAL | (detached ? CMS_DETACHED : 0);
    Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    // The signed attributes are the content type, the message digest and the signing time: no
    // S/MIME capabilities, an offer of ciphers that this provider never takes.
    if (!in || !cms ||
        CMS_add1_signer(cms.get(), para->pSigningCert->impl->x509, key.get(), md,
                        CMS_BINARY | CMS_NOSMIMECAP) == nullptr)
        return false;
    for (DWORD i = 0; i < para->cMsgCert; ++i)
        if (!CertCompareCertificate(X509_ASN_ENCODING, para->rgpMsgCert[i], para->pSigningCert))
            CMS_add1_cert(cms.get(), para->rgpMsgCert[i]->impl->x509);
    if (CMS_final(cms.get(), in.get(), nullptr, flags) != 1) return false;
    int n = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (n <= 0) return false;
    blob->resize(static_cast<size_t>(n));
    unsigned char* p = blob->data();
    i2d_CMS_ContentInfo(cms.get(), &p);
    return true;
}

}  // namespace

BOOL CryptSignMessage(const CRYPT_SIGN_MESSAGE_PARA* para, BOOL detached, DWORD count,
                      const uint8_t* const* blocks, const DWORD* sizes, uint8_t* signed_blob,
                      DWORD* signed_length) {
    if (para == nullptr || para->pSigningCert == nullptr || signed_length == nullptr ||
        (count > 0 && (blocks == nullptr || sizes == nullptr)))
        return fail(E_INVALIDARG);
    uint64_t total = 0;
    for (DWORD i = 0; i < count; ++i) total += sizes[i];
    if (total > gost::kMostBytes) return fail(E_INVALIDARG);  // refused before it is copied
    std::vector<uint8_t> data = joined(count, blocks, sizes);
    const std::vector<uint8_t>& cert = para->pSigningCert->impl->der;
    std::string oid = para->HashAlgorithm.pszObjId != nullptr ? para->HashAlgorithm.pszObjId : "";
    std::vector<uint8_t> blob;
    LastMessage& last = t_last;
    if (signed_blob != nullptr && !last.blob.empty() && last.cert == cert && last.oid == oid &&
        last.detached == detached && last.data == data) {
        blob = std::move(last.blob);
    } else {
        DWORD error = 0;
        if (!make_message(para, detached, data, &blob, &error)) return fail(error);
    }
    last = LastMessage{};
    if (signed_blob == nullptr) {
        *signed_length = static_cast<DWORD>(blob.size());
        last = {cert, oid, detached, std::move(data), std::move(blob)};
        return 1;
    }
    if (*signed_length < blob.size()) {
        *signed_length = static_cast<DWORD>(blob.size());
        return fail(E_INVALIDARG);
    }
    memcpy(signed_blob, blob.data(), blob.size());
    *signed_length = static_cast<DWORD>(blob.size());
    return 1;
}

BOOL CryptVerifyDetachedMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, DWORD signer_index,
                                         const uint8_t* signature, DWORD signature_length,
                                         DWORD count, const uint8_t* const* blocks,
                                         const DWORD* sizes, PCCERT_CONTEXT* signer) {
    if (signer != nullptr) *signer = nullptr;
    if (para == nullptr || signature == nullptr || signature_length == 0 ||
        (count > 0 && (blocks == nullptr || sizes == nullptr)))
        return fail(E_INVALIDARG);
    if (gost::engine() == nullptr) return fail(NTE_BAD_PROV_TYPE);
    const unsigned char* p = signature;
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature_length)));
    if (!cms || p != signature + signature_length) return fail(CRYPT_E_ASN1_BADTAG);
    Bio data = data_bio(count, blocks, sizes);
    if (!data) return fail(NTE_FAIL);
    // The form is checked before and after the signature: the signature algorithm, the signer's
    // name, the signature value's length and the certificate as issued can only be matched with
    // the signer's certificate and key once the signer is known.
    long size = static_cast<long>(signature_length);
    if (!canonical(signature, size, cms.get()) ||
        !unsigned_parts_plain(signature, size, cms.get()) ||
        CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1 ||
        !unsigned_parts_plain(signature, size, cms.get()) || !signer_exact(cms.get()) ||
        !der_form({signature, signature_length}, signer_as_issued(cms.get())))
        return fail(NTE_BAD_SIGNATURE);
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    int n = signers != nullptr ? sk_X509_num(signers) : 0;
    if (static_cast<int>(signer_index) >= n) {
        sk_X509_free(signers);
        return fail(CRYPT_E_NOT_FOUND);
    }
    if (signer != nullptr) {
        X509* x = sk_X509_value(signers, static_cast<int>(signer_index));
        X509_up_ref(x);
        *signer = make_context(x, {});
    }
    sk_X509_free(signers);
    ERR_clear_error();
    return 1;
}
