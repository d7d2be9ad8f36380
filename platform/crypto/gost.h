// GOST R 34.11-94 hashing and GOST R 34.10-2001 keys and signatures over OpenSSL 3 and its GOST
// engine. The engine is loaded once per process from OpenSSL's engine folder through the ENGINE
// interface (never through a configuration file), and OpenSSL is set up without its exit handler,
// so that objects freed at exit find its state whole. Every function is safe from any thread.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gost {

inline constexpr size_t kDigestSize = 32;     // GOST R 34.11-94
inline constexpr size_t kSignatureSize = 64;  // GOST R 34.10-2001
using Digest = std::array<uint8_t, kDigestSize>;
using Bytes = std::vector<uint8_t>;

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The GOST engine, loaded and made the default for its algorithms on first use; null when it
// cannot be loaded (engine_error() then says why). The engine lives as long as the process.
ENGINE* engine();
const std::string& engine_error();

// The GOST R 34.11-94 digest (with the CryptoPro parameters), or null without the engine.
const EVP_MD* md_gost94();

// Fills buf with len bytes of OpenSSL's random generator; false on failure.
bool random_bytes(void* buf, size_t len);

// A new GOST R 34.10-2001 key (parameter set A); null on failure.
PKey generate_key();

// Keys in PEM (private) and DER SubjectPublicKeyInfo (public) form; null or empty on failure.
PKey read_private_pem(std::string_view pem);
std::string write_private_pem(EVP_PKEY* key);
PKey read_public_der(std::span<const uint8_t> der);
Bytes public_der(EVP_PKEY* key);
std::string write_public_pem(EVP_PKEY* key);

// Incremental GOST R 34.11-94 hash. A failed step makes finish() return false.
class Hash94 {
public:
    Hash94();
    ~Hash94();
    Hash94(const Hash94& other);
    Hash94& operator=(const Hash94&) = delete;
    void add(const void* data, size_t len);
    bool finish(Digest& out) const;  // leaves the running hash as it was

private:
    EVP_MD_CTX* ctx_;
    bool ok_;
};

bool hash94(std::span<const uint8_t> data, Digest& out);

// Signs or checks a digest with a GOST R 34.10-2001 key (the signature form of the engine and of
// `openssl dgst -md_gost94`).
bool sign_digest(EVP_PKEY* key, const Digest& digest, std::array<uint8_t, kSignatureSize>& sig);
bool verify_digest(EVP_PKEY* key, const Digest& digest, std::span<const uint8_t> sig);

// Wipes secret bytes.
void cleanse(void* p, size_t len);

}  // namespace gost
