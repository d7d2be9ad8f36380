// The CryptoAPI signer of the placeholder build: a signature is 98 bytes of "X", written only
// when both the output and its length are given, and its length is never reported; every
// check succeeds; the hash stream does nothing and succeeds.
#include <cstring>

#include "client/crypto/cryptoapi.h"

crypto_result CCryptoAPI::sign(const void*, const void*, uint32_t, uint8_t* signature, uint32_t,
                               uint32_t* signature_length, const char*) {
    if (signature != nullptr && signature_length != nullptr) memset(signature, 'X', 98);
    return CRYPTO_OK;
}

crypto_result CCryptoAPI::verify(const void*, const void*, uint32_t, const uint8_t*, uint32_t,
                                 uint32_t, uint32_t, bool) {
    return CRYPTO_OK;
}

crypto_result CCryptoAPIHashStream::add(const void*, uint32_t) {
    return CRYPTO_OK;
}

crypto_result CCryptoAPIHashStream::sign_hash(const char*, uint8_t*, uint32_t*) {
    return CRYPTO_OK;
}

crypto_result CCryptoAPIHashStream::verify_hash(const void*, const uint8_t*, uint32_t) {
    return CRYPTO_OK;
}
