// The crypto kit binding: finds the kit library in the configured folder (never along a search
// path), binds its entries by version, starts and ends it with a key path, and offers the kit's
// signer (CVerba) and hash stream (CVerbaHashStream) behind the provider interfaces. The kit state
// is process-wide and not locked: loading, starting, ending and unloading must not run at the same
// time as each other or as a signature. The module's placeholder build (placeholder/) puts
// placeholders behind the same functions and classes. The key-medium and message operations the
// kit offers are in verba_medium.h and verba_message.h.
#pragma once

#include <cstdint>
#include <string>

#include "client/crypto/codes.h"
#include "client/crypto/provider.h"
#include "platform/crypto/kit/kit_entries.h"

// Kit flags.
inline constexpr uint32_t VERBA_FULL_KIT = 0x01;     // "wbotho" loaded (also encrypts)
inline constexpr uint32_t VERBA_LOADED = 0x02;       // a kit is loaded: signatures available
inline constexpr uint32_t VERBA_NEW_ENTRIES = 0x04;  // major version 5 or above
inline constexpr uint32_t VERBA_CRYPT_OPEN = 0x08;   // CryptoInit succeeded
inline constexpr uint32_t VERBA_SIGN_OPEN = 0x10;    // SignInit succeeded
inline constexpr uint32_t VERBA_HAS_RANDOM = 0x20;   // Rndm found

// Entry table, in the order the kit's groups are resolved.
enum VerbaEntry : int {
    // always
    E_SignInit, E_SignDone, E_CryptoInit, E_CryptoDone, E_SignMemSeparate, E_SignFileSeparate,
    E_GetMemSenderID, E_GetCryptKeysM, E_FreeMemory, E_GetCurrID, E_GetDrvInfo, E_ResetKeyEx,
    E_InitKey, E_SignLogIn, E_SignLogOut, E_HashMem, E_HashFile,
    // major version 5 and above
    E_CheckMemSeparateEx, E_EnCryptMemEx, E_DeCryptMemEx, E_Rndm, E_VerifySignature, E_SignHash,
    E_CreateHash, E_DestroyHash, E_HashData,
    // major version below 5 (Rndm of this group shares the slot above)
    E_CheckMemSeparate, E_CheckFileSeparate, E_EnCryptMem, E_DeCryptMem, E_AddOpenKey,
    // major version 6 and above
    E_OpenKeyCompromise, E_CheckOpenKeyBuff, E_GetHash, E_DuplicateHash, E_SetHash, E_EnumAlg,
    E_ComputeCommonSecret, E_verba_key_gen, E_verba_key_set, E_verba_key_info, E_verba_key_clear,
    // file version 6.1 and above
    E_GenKeys,
    E_COUNT
};

struct VerbaKitState {
    void* module = nullptr;
    uint32_t version = 0;  // most significant version word: major << 16 | minor
    uint32_t flags = 0;
    std::string key_path;      // with "/" appended; at most 254 characters
    std::string open_key_dir;  // used with kits below major version 5
    void* entries[E_COUNT] = {};
    uint64_t counter = 0;      // fallback counter of packets' unique ids
    std::string error;         // why the last load failed, for the caller's error report
};

// The process-wide kit state (read-only for callers).
const VerbaKitState& verba_kit_state();
// The same for the kit back-end that fills it (verba.cc, or the placeholder build's).
VerbaKitState& verba_kit_state_writable();

// The folder holding the kit ("wbotho.so" or "wsigno.so"). Empty (the default) means no kit.
void verba_kit_set_folder(const std::string& folder);
const std::string& verba_kit_folder();

// Loads the kit from the configured folder and binds its entries; does nothing when the flags are
// already set. KIT_NOT_AVAILABLE when no kit could be loaded: none in the folder, no version
// resource, or a file lacking a required entry (verba_kit_state().error says which).
[[nodiscard]] crypto_result verba_kit_load();
// Starts the kit with the key path (ending the open contexts first). A key path that does not fit
// the kit's 255-byte buffer with the "/" appended and its terminator is refused with
// KIT_ERROR_BASE + kit::kBadArgument before anything changes.
[[nodiscard]] crypto_result verba_sign_init(const char* key_path, const char* open_key_dir);
crypto_result verba_sign_done();
crypto_result verba_kit_unload();
[[nodiscard]] crypto_result verba_random(void* buffer, uint32_t length);
// The next value of the fallback counter (process-wide; its start is random, so ids made after a
// restart do not repeat those made before).
uint64_t verba_next_counter();

// The kit's signer. sign: key = key id text or null, signature = 98-byte output; the other
// arguments are not read. verify: key = open key (at least 240 bytes), signature = 98 bytes; the
// other arguments are not read. PROVIDER_BAD_SIGNATURE when the signature does not verify.
class CVerba : public asym_sign {
public:
    crypto_result sign(const void* key, const void* data, uint32_t length, uint8_t* signature,
                       uint32_t, uint32_t*, const char*) override;
    crypto_result verify(const void* key, const void* data, uint32_t length,
                         const uint8_t* signature, uint32_t, uint32_t, uint32_t, bool) override;
};

// The kit's hash stream (kits of major version 5 and above with the signing context open).
class CVerbaHashStream : public stream_hash {
public:
    CVerbaHashStream();
    ~CVerbaHashStream() override;
    CVerbaHashStream(const CVerbaHashStream&) = delete;
    CVerbaHashStream& operator=(const CVerbaHashStream&) = delete;
    crypto_result add(const void* data, uint32_t length) override;
    crypto_result sign_hash(const char* key_id, uint8_t* signature, uint32_t* length) override;
    crypto_result verify_hash(const void* open_key, const uint8_t* signature,
                              uint32_t length) override;

private:
    uint16_t status_;
    kit::HashHandle hash_ = nullptr;
};
