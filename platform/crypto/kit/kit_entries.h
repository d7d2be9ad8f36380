// The crypto kit's exported entries: the kit library defines them, the binding resolves them by
// name. Every entry returns the kit's 16-bit error number, 0 for success. On the wire between
// separately built libraries: do not change names, arguments or numbers.
//
// The kit's version resource is the exported data symbol `kit_file_version`: two 32-bit words, the
// most significant (major << 16 | minor) first. Which entries a kit exports depends on its version
// and on whether it is the full kit (which also offers the encryption entries).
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
inline constexpr uint16_t kNotSupported = 6;  // this kit does not offer the operation
inline constexpr uint16_t kFile = 7;          // a file cannot be read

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

// One slot of GetDrvInfo: the key kind at 0, the 12-character key id at offset 11.
inline constexpr unsigned kDrvSlotSize = 32;
inline constexpr unsigned kDrvSlotKeyIdOffset = 11;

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
using GetCryptKeysM_t = uint16_t(const char* a, const char* b, uint16_t* count, uint16_t** list,
                                 void* extra);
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
using EnCryptMemEx_t = uint16_t(const void* data, uint32_t* length, void* out,
                                const uint8_t* sender_key, const uint8_t* const* recipients,
                                uint16_t recipient_count, uint32_t flags);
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
}

}  // namespace kit
