#include "client/crypto/verba.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace {

struct EntrySpec {
    VerbaEntry entry;
    const char* name;
    uint32_t needs;  // flag bits that must be set for the entry to be looked for (0: always)
};

// Within a group resolution stops at the first entry the library lacks.
constexpr EntrySpec kAlways[] = {
    {E_SignInit, "SignInit", VERBA_LOADED},
    {E_SignDone, "SignDone", VERBA_LOADED},
    {E_CryptoInit, "CryptoInit", VERBA_FULL_KIT},
    {E_CryptoDone, "CryptoDone", VERBA_FULL_KIT},
    {E_SignMemSeparate, "SignMemSeparate", VERBA_LOADED},
    {E_SignFileSeparate, "SignFileSeparate", VERBA_LOADED},
    {E_GetMemSenderID, "GetMemSenderID", VERBA_FULL_KIT},
    {E_GetCryptKeysM, "GetCryptKeysM", VERBA_FULL_KIT},
    {E_FreeMemory, "FreeMemory", 0},
    {E_GetCurrID, "GetCurrID", 0},
    {E_GetDrvInfo, "GetDrvInfo", 0},
    {E_ResetKeyEx, "ResetKeyEx", 0},
    {E_InitKey, "InitKey", 0},
    {E_SignLogIn, "SignLogIn", 0},
    {E_SignLogOut, "SignLogOut", 0},
    {E_HashMem, "HashMem", 0},
    {E_HashFile, "HashFile", 0},
};
constexpr EntrySpec kNew[] = {
    {E_CheckMemSeparateEx, "CheckMemSeparateEx", VERBA_LOADED},
    {E_EnCryptMemEx, "EnCryptMemEx", VERBA_FULL_KIT},
    {E_DeCryptMemEx, "DeCryptMemEx", VERBA_FULL_KIT},
    {E_Rndm, "Rndm", 0},
    {E_VerifySignature, "VerifySignature", 0},
    {E_SignHash, "SignHash", 0},
    {E_CreateHash, "CreateHash", 0},
    {E_DestroyHash, "DestroyHash", 0},
    {E_HashData, "HashData", 0},
};
constexpr EntrySpec kOld[] = {
    {E_CheckMemSeparate, "CheckMemSeparate", VERBA_LOADED},
    {E_CheckFileSeparate, "CheckFileSeparate", VERBA_LOADED},
    {E_EnCryptMem, "EnCryptMem", VERBA_FULL_KIT},
    {E_DeCryptMem, "DeCryptMem", VERBA_FULL_KIT},
    {E_Rndm, "Rndm", VERBA_FULL_KIT},
    {E_AddOpenKey, "AddOpenKey", 0},
};

VerbaKitState& st() {
    return verba_kit_state_writable();
}

template <typename F>
F* entry(VerbaEntry e) {
    return reinterpret_cast<F*>(st().entries[e]);
}

void resolve(void* module, const EntrySpec* group, size_t n, uint32_t flags) {
    for (size_t i = 0; i < n; ++i) {
        if ((group[i].needs & flags) != group[i].needs) continue;  // skipped, stays null
        void* p = dlsym(module, group[i].name);
        if (p == nullptr) return;
        st().entries[group[i].entry] = p;
    }
}

// The entries without which a kit cannot sign and check signatures.
const char* missing_required(const VerbaKitState& s) {
    struct Need {
        VerbaEntry e;
        const char* name;
    };
    static constexpr Need kAlwaysNeeded[] = {{E_SignInit, "SignInit"},
                                             {E_SignDone, "SignDone"},
                                             {E_SignMemSeparate, "SignMemSeparate"},
                                             {E_FreeMemory, "FreeMemory"}};
    for (const Need& n : kAlwaysNeeded)
        if (s.entries[n.e] == nullptr) return n.name;
    if ((s.flags & VERBA_NEW_ENTRIES) != 0) {
        if (s.entries[E_CheckMemSeparateEx] == nullptr) return "CheckMemSeparateEx";
    } else {
        if (s.entries[E_CheckMemSeparate] == nullptr) return "CheckMemSeparate";
        if (s.entries[E_GetCurrID] == nullptr) return "GetCurrID";
        if (s.entries[E_AddOpenKey] == nullptr) return "AddOpenKey";
    }
    return nullptr;
}

// The kit's 13-byte key id block: the first 13 bytes of the id, zero-filled.
void copy_key_id(char (&block)[13], const char* key_id) {
    memcpy(block, key_id, strnlen(key_id, sizeof block));
}

crypto_result kit_rc(uint16_t n) {
    return n == 0 ? CRYPTO_OK : KIT_ERROR_BASE + n;
}

// Gives back a kit result list; true when its first entry reports a good signature.
bool take_results(uint16_t count, kit::CheckResult* results) {
    bool ok = count > 0 && results != nullptr && results[0].status == 0;
    if (results != nullptr && entry<kit::FreeMemory_t>(E_FreeMemory) != nullptr)
        entry<kit::FreeMemory_t>(E_FreeMemory)(results);
    return ok;
}

}  // namespace

crypto_result verba_kit_load() {
    VerbaKitState& s = st();
    if (s.flags != 0) return CRYPTO_OK;
    const std::string& folder = verba_kit_folder();
    if (folder.empty()) {
        s.error = "no crypto kit folder is configured";
        return KIT_NOT_AVAILABLE;
    }
    std::string dir = folder.back() == '/' ? folder : folder + "/";
    std::string path;
    bool full = false;
    for (const char* name : {"wbotho.so", "wsigno.so"}) {
        if (access((dir + name).c_str(), F_OK) == 0) {
            path = dir + name;
            full = strcmp(name, "wbotho.so") == 0;
            break;
        }
    }
    if (path.empty()) {
        s.error = "no crypto kit (wbotho.so or wsigno.so) in " + dir;
        return KIT_NOT_AVAILABLE;
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        s.error = "cannot load the crypto kit " + path + ": " + (why != nullptr ? why : "");
        return KIT_NOT_AVAILABLE;
    }
    const auto* version = static_cast<const uint32_t*>(dlsym(module, kit::kVersionSymbol));
    if (version == nullptr) {
        dlclose(module);
        s.error = "the crypto kit " + path + " has no version resource";
        return KIT_NOT_AVAILABLE;
    }
    s.version = version[0];
    uint32_t major = s.version >> 16;
    uint32_t flags = VERBA_LOADED | (full ? VERBA_FULL_KIT : 0) | (major > 4 ? VERBA_NEW_ENTRIES : 0);
    s.flags = flags;
    std::fill(std::begin(s.entries), std::end(s.entries), nullptr);
    resolve(module, kAlways, std::size(kAlways), flags);
    if (major >= 5)
        resolve(module, kNew, std::size(kNew), flags);
    else
        resolve(module, kOld, std::size(kOld), flags);
    if (const char* missing = missing_required(s)) {
        dlclose(module);
        s.flags = 0;
        std::fill(std::begin(s.entries), std::end(s.entries), nullptr);
        s.error = std::string("the crypto kit ") + path + " lacks the required entry " + missing;
        return KIT_NOT_AVAILABLE;
    }
    s.module = module;
    if (s.entries[E_Rndm] != nullptr) s.flags |= VERBA_HAS_RANDOM;
    s.error.clear();
    return CRYPTO_OK;
}

crypto_result verba_sign_init(const char* key_path, const char* open_key_dir) {
    VerbaKitState& s = st();
    std::string path = key_path != nullptr ? key_path : "";
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    // The key path lives in a 255-byte buffer with its terminator.
    if (path.size() > 254) return KIT_ERROR_BASE + kit::kBadArgument;
    s.key_path = path;
    if ((s.flags & VERBA_NEW_ENTRIES) == 0) {
        if (open_key_dir != nullptr && *open_key_dir != '\0')
            s.open_key_dir = open_key_dir;
        else
            s.entries[E_AddOpenKey] = nullptr;  // verification is not available
    }
    verba_sign_done();
    if ((s.flags & VERBA_LOADED) != 0 && s.entries[E_SignInit] != nullptr) {
        uint16_t rc = entry<kit::SignInit_t>(E_SignInit)(s.key_path.c_str(), s.open_key_dir.c_str());
        if (rc != 0) return kit_rc(rc);
        s.flags |= VERBA_SIGN_OPEN;
    }
    if ((s.flags & VERBA_FULL_KIT) != 0 && s.entries[E_CryptoInit] != nullptr) {
        uint16_t rc =
            entry<kit::CryptoInit_t>(E_CryptoInit)(s.key_path.c_str(), s.open_key_dir.c_str());
        if (rc != 0) return kit_rc(rc);
        s.flags |= VERBA_CRYPT_OPEN;
    }
    return CRYPTO_OK;
}

crypto_result verba_sign_done() {
    VerbaKitState& s = st();
    if ((s.flags & VERBA_CRYPT_OPEN) != 0) {
        if (s.entries[E_CryptoDone] != nullptr) entry<kit::CryptoDone_t>(E_CryptoDone)();
        s.flags &= ~VERBA_CRYPT_OPEN;
    }
    if ((s.flags & VERBA_SIGN_OPEN) != 0) {
        if (s.entries[E_SignDone] != nullptr) entry<kit::SignDone_t>(E_SignDone)();
        s.flags &= ~VERBA_SIGN_OPEN;
    }
    return CRYPTO_OK;
}

crypto_result verba_kit_unload() {
    VerbaKitState& s = st();
    if (s.flags == 0) return CRYPTO_OK;
    verba_sign_done();
    if (s.module != nullptr) dlclose(s.module);
    s.module = nullptr;
    s.flags = 0;
    s.version = 0;
    std::fill(std::begin(s.entries), std::end(s.entries), nullptr);
    return CRYPTO_OK;
}

crypto_result verba_random(void* buffer, uint32_t length) {
    if (st().module == nullptr || st().entries[E_Rndm] == nullptr) return KIT_NOT_AVAILABLE;
    return kit_rc(entry<kit::Rndm_t>(E_Rndm)(buffer, length));
}

crypto_result CVerba::sign(const void* key, const void* data, uint32_t length, uint8_t* signature,
                           uint32_t, uint32_t*, const char*) {
    const VerbaKitState& s = st();
    if ((s.flags & VERBA_SIGN_OPEN) == 0 || s.entries[E_SignMemSeparate] == nullptr)
        return KIT_NOT_AVAILABLE;
    char key_id[13] = {};
    if (key != nullptr) copy_key_id(key_id, static_cast<const char*>(key));
    return kit_rc(entry<kit::SignMemSeparate_t>(E_SignMemSeparate)(data, length, 0, key_id,
                                                                   signature));
}

crypto_result CVerba::verify(const void* key, const void* data, uint32_t length,
                             const uint8_t* signature, uint32_t, uint32_t, uint32_t, bool) {
    const VerbaKitState& s = st();
    if (s.module == nullptr || key == nullptr || signature == nullptr) return KIT_NOT_AVAILABLE;
    uint16_t count = 0;
    kit::CheckResult* results = nullptr;
    uint16_t rc;
    if ((s.flags & VERBA_NEW_ENTRIES) != 0) {
        auto* check = entry<kit::CheckMemSeparateEx_t>(E_CheckMemSeparateEx);
        if (check == nullptr) return KIT_NOT_AVAILABLE;
        const auto* open = static_cast<const uint8_t*>(key);
        rc = check(data, length, signature, 98, &open, 1, &count, &results);
    } else {
        auto* add = entry<kit::AddOpenKey_t>(E_AddOpenKey);
        auto* check = entry<kit::CheckMemSeparate_t>(E_CheckMemSeparate);
        auto* current = entry<kit::GetCurrID_t>(E_GetCurrID);
        if (add == nullptr || check == nullptr || current == nullptr) return KIT_NOT_AVAILABLE;
        char id[13] = {};
        current(id, 'S');
        rc = add(s.open_key_dir.c_str(), static_cast<const uint8_t*>(key), id, 'S');
        if (rc == 0) rc = check(data, length, 98, &count, &results, signature);
    }
    if (rc != 0) return kit_rc(rc);
    return take_results(count, results) ? CRYPTO_OK : PROVIDER_BAD_SIGNATURE;
}

CVerbaHashStream::CVerbaHashStream() : status_(8) {
    const VerbaKitState& s = st();
    auto* create = entry<kit::CreateHash_t>(E_CreateHash);
    if ((s.flags & VERBA_SIGN_OPEN) != 0 && (s.flags & VERBA_NEW_ENTRIES) != 0 &&
        create != nullptr && s.entries[E_HashData] != nullptr && s.entries[E_SignHash] != nullptr &&
        s.entries[E_VerifySignature] != nullptr && s.entries[E_DestroyHash] != nullptr)
        status_ = create(&hash_, kit::kHashOid, 0);
}

CVerbaHashStream::~CVerbaHashStream() {
    if (hash_ != nullptr && st().module != nullptr) entry<kit::DestroyHash_t>(E_DestroyHash)(hash_);
}

crypto_result CVerbaHashStream::add(const void* data, uint32_t length) {
    if (status_ != 0) return KIT_ERROR_BASE + status_;
    return kit_rc(entry<kit::HashData_t>(E_HashData)(hash_, data, length, 0));
}

crypto_result CVerbaHashStream::sign_hash(const char* key_id, uint8_t* signature,
                                          uint32_t* length) {
    if (status_ != 0) return KIT_ERROR_BASE + status_;
    char id[13] = {};
    if (key_id != nullptr) copy_key_id(id, key_id);
    return kit_rc(entry<kit::SignHash_t>(E_SignHash)(hash_, id, signature, length, 8));
}

crypto_result CVerbaHashStream::verify_hash(const void* open_key, const uint8_t* signature,
                                            uint32_t length) {
    if (status_ != 0) return KIT_ERROR_BASE + status_;
    uint16_t count = 0;
    kit::CheckResult* results = nullptr;
    const auto* open = static_cast<const uint8_t*>(open_key);
    uint16_t rc = entry<kit::VerifySignature_t>(E_VerifySignature)(hash_, signature, length, &open,
                                                                   1, &count, &results, 8);
    if (rc != 0) return kit_rc(rc);
    return take_results(count, results) ? CRYPTO_OK : PROVIDER_BAD_SIGNATURE;
}
