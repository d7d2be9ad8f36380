// The two provider interfaces of the crypto library. The kit (verba.h) and CryptoAPI
// (cryptoapi.h) fill them; the meaning of each argument depends on the provider, as its header
// says. The base operations do nothing and return 0. Providers hold no state of their own.
#pragma once

#include <cstdint>

#include "client/crypto/codes.h"

class asym_sign {
public:
    virtual ~asym_sign() = default;
    virtual crypto_result sign(const void* /*key*/, const void* /*data*/, uint32_t /*length*/,
                               uint8_t* /*signature*/, uint32_t /*key_length*/,
                               uint32_t* /*signature_length*/, const char* /*hash_oid*/) {
        return 0;
    }
    virtual crypto_result verify(const void* /*key*/, const void* /*data*/, uint32_t /*length*/,
                                 const uint8_t* /*signature*/, uint32_t /*key_length*/,
                                 uint32_t /*signature_length*/, uint32_t /*provider_type*/,
                                 bool /*check_validity*/) {
        return 0;
    }
};

class stream_hash {
public:
    virtual ~stream_hash() = default;
    virtual crypto_result add(const void* /*data*/, uint32_t /*length*/) { return 0; }
    virtual crypto_result sign_hash(const char* /*key_id*/, uint8_t* /*signature*/,
                                    uint32_t* /*length*/) {
        return 0;
    }
    virtual crypto_result verify_hash(const void* /*open_key*/, const uint8_t* /*signature*/,
                                      uint32_t /*length*/) {
        return 0;
    }
};
