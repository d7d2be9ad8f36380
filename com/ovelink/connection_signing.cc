/*
 * Passes each call on to the CryptoSystem while holding one mutex, so calls from different
 * apartments run one after another. The mutex is not recursive: no member here may call another
 * one while it holds the lock.
 */
#include "com/ovelink/connection_signing.h"

#include "client/crypto/cryptosystem.h"

// Made here and held in a const pointer, so the members need no null check.
ConnectionSigning::ConnectionSigning() : crypto_(std::make_unique<CryptoSystem>()) {}

// Destroying the CryptoSystem closes it.
ConnectionSigning::~ConnectionSigning() = default;

int32_t ConnectionSigning::Open(const char* key_source, const char* cert_id, const char* key_id,
                                const char* from_address) {
    std::lock_guard guard(lock_);
    return crypto_->Open(key_source, cert_id, key_id, from_address);
}

int32_t ConnectionSigning::Close() {
    std::lock_guard guard(lock_);
    return crypto_->Close();
}

int32_t ConnectionSigning::SetSignParam(const char* cert_id, const char* key_id,
                                        const char* from_address) {
    std::lock_guard guard(lock_);
    return crypto_->SetSignParam(cert_id, key_id, from_address);
}

// The answer may be out of date once the lock is released, so callers must still check the code
// Sign returns.
bool ConnectionSigning::IsOpen() {
    std::lock_guard guard(lock_);
    return crypto_->IsOpen();
}

int32_t ConnectionSigning::Sign(int32_t type_id, const char* recipient, const void* body,
                                int32_t body_length, void* output, int32_t* output_length,
                                char* uid_output, const char* time_text) {
    std::lock_guard guard(lock_);
    return crypto_->Sign(type_id, recipient, body, body_length, output, output_length, uid_output,
                        time_text);
}
