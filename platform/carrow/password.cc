/*
 * Turns a login's two passwords into one network password, and makes and checks the bcrypt hash
 * kept of it. Input, digest and crypt state are wiped after use.
 */
#include "platform/carrow/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace carrow {

std::string password_derive(const char* password, const char* extra) {
    std::string input = password != nullptr ? password : "";
    // The 0 byte keeps the parts apart: "ab" with "c" and "a" with "bc" give different digests.
    input.push_back('\0');
    input += extra != nullptr ? extra : "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool ok = EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(input.data(), input.size());
    if (!ok) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return text;
}

std::string password_hash(const std::string& network_password, int cost) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed, the library draws the salt itself; a cost it refuses ends here.
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
        nullptr) {
        return {};
    }
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(network_password.c_str(), salt, data.get());
    // crypt_r can report failure by a string starting with "*" instead of null, so only a "$"
    // result counts.
    std::string result = hash != nullptr && hash[0] == '$' ? hash : "";
    OPENSSL_cleanse(data.get(), sizeof *data);
    return result;
}

bool password_verify(const std::string& network_password, const std::string& hash) {
    if (hash.rfind("$2", 0) != 0) return false;
    auto data = std::make_unique<crypt_data>();
    const char* again = crypt_r(network_password.c_str(), hash.c_str(), data.get());
    // The stored hash supplies salt and cost; the comparison takes the same time wherever the
    // bytes differ.
    bool match = again != nullptr && std::strlen(again) == hash.size() &&
                 CRYPTO_memcmp(again, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return match;
}

}  // namespace carrow
