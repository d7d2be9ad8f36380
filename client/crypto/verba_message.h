// The kit binding's message operations: sign a file, check a file's signature, encrypt and
// decrypt a memory block for one or more recipients, find an encryption key, hash a memory block.
// The kit must be loaded and started (verba.h); same threading rule as the kit state. Open keys
// are the kit's (at least 240 bytes, platform/crypto/kit_format.h); encrypted blocks are the
// kit's own (the stand-in's: platform/crypto/kit_envelope.h). Kit errors come back as
// KIT_ERROR_BASE plus the kit's number (kit::kBadBlock for a block cut short or altered,
// kit::kNotRecipient for one not addressed to a loaded key).
#pragma once

#include <cstdint>
#include <vector>

#include "client/crypto/codes.h"

// SignFileSeparate: the 98-byte signature of a file by the loaded key with this id (null: the
// kit's first). KIT_NO_FILE when the file cannot be read, KIT_NOT_AVAILABLE without the signing
// context.
[[nodiscard]] crypto_result verba_sign_file(const char* file, const char* key_id,
                                            uint8_t* signature98);

// Checks a file against the signature in `signature_file` with the signer's open key: kits of
// major version 5 and above hash the file through the kit's hash stream in 4096-byte pieces,
// older ones call CheckFileSeparate. KIT_NO_FILE when either file cannot be read,
// PROVIDER_BAD_SIGNATURE when the signature does not verify.
[[nodiscard]] crypto_result verba_check_file(const char* file, const char* signature_file,
                                             const void* open_key);

// Encrypts a block from the sender (the open key of a loaded key) for the recipients' open keys
// into *out (replaced only on success). Kits of major version 5 and above take any number of
// recipients (EnCryptMemEx); older kits one (EnCryptMem, 133 bytes longer than the data).
[[nodiscard]] crypto_result verba_encrypt(const void* data, uint32_t length, const void* sender_key,
                                          const void* const* recipients, uint16_t count,
                                          std::vector<uint8_t>* out);

// Decrypts a block from the sender (its open key) with a loaded recipient key into *out
// (replaced only on success).
[[nodiscard]] crypto_result verba_decrypt(const void* data, uint32_t length, const void* sender_key,
                                          std::vector<uint8_t>* out);

// 0 when GetCryptKeysM(key_path, open_key_dir) lists the key number that starts key_id ("%.4u"),
// KIT_KEY_NOT_LOADED when none does; KIT_NOT_AVAILABLE without the encryption context.
[[nodiscard]] crypto_result verba_find_crypt_key(const char* key_path, const char* open_key_dir,
                                                 const char* key_id);

// HashMem: the kit's 32-byte digest of a memory block.
[[nodiscard]] crypto_result verba_hash_mem(const void* data, uint32_t length, uint8_t* digest32);
