#include "platform/crypto/gost.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "platform/crypto/openssl_owners.h"

namespace gost {
namespace {

struct EngineState {
    ENGINE* engine = nullptr;
    std::string error;
};

std::string openssl_errors() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

// OpenSSL's own engine folder, as compiled in ("ENGINESDIR: \"/usr/lib/...\"").
std::string engines_dir() {
    std::string_view text = OpenSSL_version(OPENSSL_ENGINES_DIR);
    size_t first = text.find('"');
    size_t last = text.rfind('"');
    if (first == std::string_view::npos || last <= first) return {};
    return std::string(text.substr(first + 1, last - first - 1));
}

// An engine with this id already in OpenSSL's list (another library of the process loaded it).
ENGINE* find_loaded(const char* id) {
    for (ENGINE* e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
        if (strcmp(ENGINE_get_id(e), id) == 0) return e;  // the reference is ours now
    }
    return nullptr;
}

EngineState load_engine() {
    EngineState s;
    // The process-wide configuration file must not decide what is loaded. OpenSSL's own exit
    // handler is left out, so that its state lives to the process's end: that handler would free
    // it during exit before the destructors of objects made before OpenSSL was first used (a
    // host's signing object in static storage), which would then free their keys on freed state
    // and hang or crash.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    ENGINE* e = find_loaded("gost");
    if (e == nullptr) {
        std::string path = engines_dir() + "/gost.so";
        e = ENGINE_by_id("dynamic");
        if (e == nullptr || ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) != 1 ||
            ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) != 1 ||
            ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) != 1 ||
            ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1) {
            s.error = "cannot load the GOST engine " + path + ": " + openssl_errors();
            if (e != nullptr) ENGINE_free(e);
            return s;
        }
    }
    if (ENGINE_init(e) != 1) {
        s.error = "cannot start the GOST engine: " + openssl_errors();
        ENGINE_free(e);
        return s;
    }
    ENGINE_free(e);  // the functional reference from ENGINE_init keeps it
    if (ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) {
        s.error = "cannot register the GOST engine: " + openssl_errors();
        ENGINE_finish(e);
        return s;
    }
    s.engine = e;
    return s;
}

const EngineState& state() {
    static const EngineState s = load_engine();
    return s;
}

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

ENGINE* engine() {
    return state().engine;
}

const std::string& engine_error() {
    return state().error;
}

const EVP_MD* md_gost94() {
    ENGINE* e = engine();
    return e != nullptr ? ENGINE_get_digest(e, NID_id_GostR3411_94) : nullptr;
}

bool random_bytes(void* buf, size_t len) {
    return len == 0 || RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1;
}

PKey generate_key() {
    ENGINE* e = engine();
    if (e == nullptr) return nullptr;
    PKeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, e));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return PKey(key);
}

PKey read_private_pem(std::string_view pem) {
    if (engine() == nullptr) return nullptr;
    Bio bio = bio_over(pem.data(), pem.size());
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) ERR_clear_error();
    return PKey(key);
}

std::string write_private_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bio_text(bio.get());
}

std::string write_public_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
    return bio_text(bio.get());
}

PKey read_public_der(std::span<const uint8_t> der) {
    if (engine() == nullptr) return nullptr;
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) ERR_clear_error();
    return PKey(key);
}

Bytes public_der(EVP_PKEY* key) {
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

Hash94::Hash94() : ctx_(EVP_MD_CTX_new()), ok_(false) {
    const EVP_MD* md = md_gost94();
    ok_ = ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex(ctx_, md, engine()) == 1;
}

Hash94::Hash94(const Hash94& other) : ctx_(EVP_MD_CTX_new()), ok_(other.ok_) {
    ok_ = ok_ && ctx_ != nullptr && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1;
}

Hash94::~Hash94() {
    EVP_MD_CTX_free(ctx_);
}

void Hash94::add(const void* data, size_t len) {
    if (ok_ && len > 0) ok_ = EVP_DigestUpdate(ctx_, data, len) == 1;
}

bool Hash94::finish(Digest& out) const {
    if (!ok_) return false;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 &&
              EVP_DigestFinal_ex(copy, out.data(), &n) == 1 && n == kDigestSize;
    EVP_MD_CTX_free(copy);
    return ok;
}

bool hash94(std::span<const uint8_t> data, Digest& out) {
    Hash94 h;
    h.add(data.data(), data.size());
    return h.finish(out);
}

bool sign_digest(EVP_PKEY* key, const Digest& digest, std::array<uint8_t, kSignatureSize>& sig) {
    if (key == nullptr || engine() == nullptr) return false;
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, engine()));
    size_t n = sig.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) == 1 &&
              n == kSignatureSize;
    if (!ok) ERR_clear_error();
    return ok;
}

bool verify_digest(EVP_PKEY* key, const Digest& digest, std::span<const uint8_t> sig) {
    if (key == nullptr || engine() == nullptr || sig.size() != kSignatureSize) return false;
    PKeyCtx ctx(EVP_PKEY_CTX_new(key, engine()));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

void cleanse(void* p, size_t len) {
    OPENSSL_cleanse(p, len);
}

}  // namespace gost
