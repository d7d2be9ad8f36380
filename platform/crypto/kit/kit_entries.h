// The crypto kit's exported entries: the kit library defines them, the binding resolves them by
// name. Every entry returns the kit's 16-bit error number, 0 for success. On the wire between
// separately built libraries: do not change names, arguments or numbers.
//
// The kit's version resource is the exported data symbol `kit_file_version`: two 32-bit words, the
// most significant (major << 16 | minor) first. Which entries a kit exports depends on its version
// and on whether it is the full kit (which also offers the encryption entries). Kits of major
// version 6 add a group of entries (below); from file version 6.1 on they also generate keys.
//
// Each loaded key serves both as signature key ('S') and as encryption key ('E'). Encrypted
// blocks are those of platform/crypto/kit_envelope.h.
#pragma once

#include <cstdint>

namespace kit {

// Kit error numbers.
inline constexpr uint16_t kOk = 0;
inline constexpr uint16_t kBadArgument = 1;
inline constexpr uint16_t kNotStarted = 2;    // SignInit has not succeeded
inline constexpr uint16_t kKeyNotLoaded = 3;  // no loaded key has the asked key id
inline constexpr uint16_t kKeyMedium = 4;     // key medium unreadable or holding no valid key
inline constexpr uint16_t kCryptoFailure = 5;
inline constexpr uint16_t kNotSupported = 6;     // this kit does not offer the operation
inline constexpr uint16_t kFile = 7;             // a file cannot be read
inline constexpr uint16_t kBadBlock = 0x20;      // an encrypted block cut short or altered
inline constexpr uint16_t kNotRecipient = 0x21;  // no loaded key is a recipient of the block

inline constexpr const char kVersionSymbol[] = "kit_file_version";
inline constexpr const char kHashOid[] = "1.3.6.1.4.1.3670.1.9";

// Result list of the checking entries: `count` entries of this layout, given back with
// FreeMemory. A non-zero status means the signature does not verify with that open key.
struct CheckResult {
    char key_id[12];
    uint8_t reserved[123];
    uint8_t status;  // offset 135
    uint8_t tail[24];
};
static_assert(sizeof(CheckResult) == 160);
static_assert(__builtin_offsetof(CheckResult, status) == 135);

// One slot of GetDrvInfo per loaded key: the key id's first 10 characters (its encryption key's
// name) at 0, the 12-character key id (its signature key's name) at offset 11.
inline constexpr unsigned kDrvSlotSize = 32;
inline constexpr unsigned kDrvSlotKeyIdOffset = 11;

// Sizes of GenKeys' key buffers and of the key files on a medium: 304 bytes with the hash OID,
// else 240. The secret key's buffer holds the text of a secret key file (kit_format.h), padded
// with zero bytes.
inline constexpr uint32_t kKeyBufferSizeHashOid = 304;
inline constexpr uint32_t kKeyBufferSize = 240;
// The key kinds GenKeys takes; each makes a new key pair, replacing a loaded key of the same id.
inline constexpr uint16_t kGenKindSignature = 42;
inline constexpr uint16_t kGenKindExchange = 22;
inline constexpr uint16_t kGenKindSecond = 20;
// How much longer EnCryptMem's block is than its data (one recipient).
inline constexpr uint32_t kOldEncryptGrowth = 133;

using HashHandle = void*;

extern "C" {
// Always present.
using SignInit_t = uint16_t(const char* key_path, const char* open_key_dir);
using SignDone_t = uint16_t();
using CryptoInit_t = uint16_t(const char* key_path, const char* open_key_dir);
using CryptoDone_t = uint16_t();
using SignMemSeparate_t = uint16_t(const void* data, uint32_t length, uint32_t flags,
                                   const char* key_id13, uint8_t* signature98);
using SignFileSeparate_t = uint16_t(const char* file, const char* key_id13, uint8_t* signature98);
using GetMemSenderID_t = uint16_t(const void* data, uint32_t length, char* sender_id);
// Lists the 16-bit numbers (the first 4 digits of the key id) of the loaded encryption keys; the
// list is given back with FreeMemory. The key path and directory are not read; nor is `extra`.
using GetCryptKeysM_t = uint16_t(const char* key_path, const char* open_key_dir, uint16_t* count,
                                 uint16_t** list, void* extra);
using FreeMemory_t = uint16_t(void* memory);
using GetCurrID_t = uint16_t(char* key_id13, char kind);
using GetDrvInfo_t = uint16_t(uint8_t* slots, uint16_t* count);
using ResetKeyEx_t = uint16_t(const char* key_id13, int flag);
using InitKey_t = uint16_t(const char* drive, const char* second);
using SignLogIn_t = uint16_t(const char* key_path);
using SignLogOut_t = uint16_t();
using HashMem_t = uint16_t(const void* data, uint32_t length, uint8_t* digest32);
using HashFile_t = uint16_t(const char* file, uint8_t* digest32);
// Major version 5 and above.
using CheckMemSeparateEx_t = uint16_t(const void* data, uint32_t length, const uint8_t* signature,
                                      uint32_t signature_length, const uint8_t* const* open_keys,
                                      uint16_t key_count, uint16_t* result_count,
                                      CheckResult** results);
// Encrypts from the loaded key of the sender's open key for the recipients' open keys; *length is
// the data's length in and the block's out. With a null `out` only *length is set.
using EnCryptMemEx_t = uint16_t(const void* data, uint32_t* length, void* out,
                                const uint8_t* sender_key, const uint8_t* const* recipients,
                                uint16_t recipient_count, uint32_t flags);
// Decrypts a block from the sender's open key with a loaded recipient key into `out` (as long as
// the block); *length is the block's length in and the data's out.
using DeCryptMemEx_t = uint16_t(const void* data, uint32_t* length, void* out,
                                const uint8_t* sender_key);
using Rndm_t = uint16_t(void* buffer, uint32_t length);
using VerifySignature_t = uint16_t(HashHandle hash, const uint8_t* signature, uint32_t length,
                                   const uint8_t* const* open_keys, uint16_t key_count,
                                   uint16_t* result_count, CheckResult** results, uint32_t flags);
using SignHash_t = uint16_t(HashHandle hash, const char* key_id13, uint8_t* signature,
                            uint32_t* length, uint32_t flags);
using CreateHash_t = uint16_t(HashHandle* hash, const char* oid, uint32_t flags);
using DestroyHash_t = uint16_t(HashHandle hash);
using HashData_t = uint16_t(HashHandle hash, const void* data, uint32_t length, uint32_t flags);
// Major version below 5.
using CheckMemSeparate_t = uint16_t(const void* data, uint32_t length, uint32_t signature_length,
                                    uint16_t* result_count, CheckResult** results,
                                    const uint8_t* signature);
using CheckFileSeparate_t = uint16_t(const char* file, const char* signature_file,
                                     uint16_t* result_count, CheckResult** results);
using AddOpenKey_t = uint16_t(const char* open_key_dir, const uint8_t* open_key,
                              const char* key_id13, char kind);
// Encrypts from the loaded key numbered `sender` for the open keys added for encryption whose
// numbers `recipients` lists (ended by 0) into `out`, which holds length + 77 + 56 per recipient
// (133 for one) bytes. `sender_key` (the sender's open key after its number) is not read.
using EnCryptMem_t = uint16_t(const void* data, uint32_t length, void* out, uint16_t sender,
                              const uint16_t* recipients, const uint8_t* sender_key);
// Decrypts a block from the open key added for encryption numbered `sender` into `out` (as long
// as the block); *out_length is the data's length.
using DeCryptMem_t = uint16_t(const void* data, uint32_t length, void* out, uint16_t sender,
                              uint32_t* out_length);
// Major version 6 and above (the binding calls only verba_key_set; the others are bound).
// Installs a secret key given in GenKeys' buffer form, replacing a loaded key of the same id.
using verba_key_set_t = uint16_t(const uint8_t* secret_key, uint32_t size);
// File version 6.1 and above. Makes a key pair of the kind for the 12-character key id on the
// medium (a folder): its open key into the medium's "DB1" folder and an empty working folder
// named by the id's 6 middle characters; the secret and the open key into the two buffers of
// `size` bytes (kKeyBufferSizeHashOid with the hash OID kHashOid, kKeyBufferSize with none).
using GenKeys_t = uint16_t(const char* medium, uint16_t kind, const char* key_id13,
                           uint8_t* secret_key, uint8_t* open_key, uint32_t size,
                           const char* hash_oid);
}

}  // namespace kit
