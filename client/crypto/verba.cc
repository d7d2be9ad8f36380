/*
 * Turns the kit library found in the configured folder into a table of function pointers and
 * signs, checks, hashes and draws random bytes through it. The order is load, start, use, end,
 * unload: loading fills the entries and flags of one shared state, verba_sign_init opens the
 * contexts and sets their flags, and later calls test flags or entries before they enter the
 * library. Error numbers from the kit come back added to KIT_ERROR_BASE.
 */
#include "client/crypto/verba.h"
#include "client/crypto/verba_detail.h"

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
// The order matters: Rndm stands before the hash entries, so a library without it also ends up
// without a usable CVerbaHashStream, yet still loads, because only CheckMemSeparateEx is required
// from this group.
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
// Rndm is skipped, not missing, in a signature-only kit, so AddOpenKey behind it is still reached.
// A full kit that lacks Rndm stops there, and the load then fails for want of AddOpenKey.
constexpr EntrySpec kOld[] = {
    {E_CheckMemSeparate, "CheckMemSeparate", VERBA_LOADED},
    {E_CheckFileSeparate, "CheckFileSeparate", VERBA_LOADED},
    {E_EnCryptMem, "EnCryptMem", VERBA_FULL_KIT},
    {E_DeCryptMem, "DeCryptMem", VERBA_FULL_KIT},
    {E_Rndm, "Rndm", VERBA_FULL_KIT},
    {E_AddOpenKey, "AddOpenKey", 0},
};
// Bound in addition to the groups before it. None of these is required, so a library that has only
// the first few still loads.
constexpr EntrySpec kSix[] = {
    {E_OpenKeyCompromise, "OpenKeyCompromise", 0},
    {E_CheckOpenKeyBuff, "CheckOpenKeyBuff", 0},
    {E_GetHash, "GetHash", 0},
    {E_DuplicateHash, "DuplicateHash", 0},
    {E_SetHash, "SetHash", 0},
    {E_EnumAlg, "EnumAlg", 0},
    {E_ComputeCommonSecret, "ComputeCommonSecret", 0},
    {E_verba_key_gen, "verba_key_gen", 0},
    {E_verba_key_set, "verba_key_set", 0},
    {E_verba_key_info, "verba_key_info", 0},
    {E_verba_key_clear, "verba_key_clear", 0},
};
constexpr EntrySpec kSixOne[] = {
    {E_GenKeys, "GenKeys", 0},
};
// Same layout as VerbaKitState::version: 6 << 16 | 1 is 393217. Version 6.0 is 393216 and so gets
// kSix but not kSixOne.
constexpr uint32_t kVersion61 = 6u << 16 | 1;

VerbaKitState& st() {
    return verba_kit_state_writable();
}

// Fills the slots of one group from the library. Slots it does not reach keep their value, so the
// caller must have cleared the table for null to mean "not bound".
void resolve(void* module, const EntrySpec* group, size_t n, uint32_t flags) {
    for (size_t i = 0; i < n; ++i) {
        // All needed bits must be set. With flags 0x06 (loaded, new entries) CryptoInit, which
        // needs 0x01, is passed over and the walk goes on; only a failed lookup ends it.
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
    // Returns the first unbound name, which need not be the one the library lacks: without
    // SignFileSeparate the walk stops before FreeMemory, and FreeMemory is what gets reported.
    for (const Need& n : kAlwaysNeeded)
        if (s.entries[n.e] == nullptr) return n.name;
    // The two generations check signatures differently. Older kits take the open key in a separate
    // step, so GetCurrID and AddOpenKey are as necessary there as the check itself.
    if ((s.flags & VERBA_NEW_ENTRIES) != 0) {
        if (s.entries[E_CheckMemSeparateEx] == nullptr) return "CheckMemSeparateEx";
    } else {
        if (s.entries[E_CheckMemSeparate] == nullptr) return "CheckMemSeparate";
        if (s.entries[E_GetCurrID] == nullptr) return "GetCurrID";
        if (s.entries[E_AddOpenKey] == nullptr) return "AddOpenKey";
    }
    return nullptr;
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
    // Ensures the path has a slash, which also makes dlopen take it as a file path and not search
    // for the name.
    std::string dir = folder.back() == '/' ? folder : folder + "/";
    std::string path;
    bool full = false;
    // The full kit wins when both files are present. The choice rests on existence alone: if
    // wbotho.so is there but fails to load, wsigno.so is not tried.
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
    // RTLD_NOW makes unresolved functions fail here and not in the middle of a later call;
    // RTLD_LOCAL keeps the kit's symbols from being used to resolve libraries loaded afterwards.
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
    uint32_t flags =
        VERBA_LOADED | (full ? VERBA_FULL_KIT : 0) | (major > 4 ? VERBA_NEW_ENTRIES : 0);
    // Set before the entries are checked because missing_required picks its list by
    // VERBA_NEW_ENTRIES. The failure branch must therefore reset it, or the next load would return
    // CRYPTO_OK at once with nothing bound.
    s.flags = flags;
    std::fill(std::begin(s.entries), std::end(s.entries), nullptr);
    resolve(module, kAlways, std::size(kAlways), flags);
    if (major >= 5)
        resolve(module, kNew, std::size(kNew), flags);
    else
        resolve(module, kOld, std::size(kOld), flags);
    if (major >= 6) resolve(module, kSix, std::size(kSix), flags);
    if (s.version >= kVersion61) resolve(module, kSixOne, std::size(kSixOne), flags);
    if (const char* missing = missing_required(s)) {
        dlclose(module);
        s.flags = 0;
        // The pointers lead into the library just closed, so none may stay in the table.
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
    // A trailing backslash counts as a separator too, so "A:\" is kept as it is, while "/kit"
    // becomes "/kit/".
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    // The key path lives in a 255-byte buffer with its terminator.
    if (path.size() > 254) return KIT_ERROR_BASE + kit::kBadArgument;
    s.key_path = path;
    // Newer kits get the open key with each check, so only older ones depend on the directory.
    // With AddOpenKey dropped, verba_can_add_open_key turns false and CVerba::verify answers
    // KIT_NOT_AVAILABLE.
    if ((s.flags & VERBA_NEW_ENTRIES) == 0) {
        if (open_key_dir != nullptr && *open_key_dir != '\0')
            s.open_key_dir = open_key_dir;
        else
            s.entries[E_AddOpenKey] = nullptr;  // verification is not available
    }
    // Ends contexts that are still open, so starting twice does not open them twice. It also means
    // that a start the kit rejects leaves the earlier contexts closed.
    verba_sign_done();
    if ((s.flags & VERBA_LOADED) != 0 && s.entries[E_SignInit] != nullptr) {
        uint16_t rc =
            verba_entry<kit::SignInit_t>(E_SignInit)(s.key_path.c_str(), s.open_key_dir.c_str());
        if (rc != 0) return verba_rc(rc);
        s.flags |= VERBA_SIGN_OPEN;
    }
    if ((s.flags & VERBA_FULL_KIT) != 0 && s.entries[E_CryptoInit] != nullptr) {
        uint16_t rc = verba_entry<kit::CryptoInit_t>(E_CryptoInit)(s.key_path.c_str(),
                                                                   s.open_key_dir.c_str());
        // The signing context opened above stays open and flagged in this case, so verba_sign_done
        // can still end it.
        if (rc != 0) return verba_rc(rc);
        s.flags |= VERBA_CRYPT_OPEN;
    }
    return CRYPTO_OK;
}

crypto_result verba_sign_done() {
    VerbaKitState& s = st();
    // Ends the contexts in the reverse order of starting. Each flag is cleared with its context,
    // so a second call does nothing.
    if ((s.flags & VERBA_CRYPT_OPEN) != 0) {
        if (s.entries[E_CryptoDone] != nullptr) verba_entry<kit::CryptoDone_t>(E_CryptoDone)();
        s.flags &= ~VERBA_CRYPT_OPEN;
    }
    if ((s.flags & VERBA_SIGN_OPEN) != 0) {
        if (s.entries[E_SignDone] != nullptr) verba_entry<kit::SignDone_t>(E_SignDone)();
        s.flags &= ~VERBA_SIGN_OPEN;
    }
    return CRYPTO_OK;
}

crypto_result verba_kit_unload() {
    VerbaKitState& s = st();
    if (s.flags == 0) return CRYPTO_OK;
    // Must come before dlclose, since it calls CryptoDone and SignDone inside the library.
    verba_sign_done();
    if (s.module != nullptr) dlclose(s.module);
    s.module = nullptr;
    s.flags = 0;
    s.version = 0;
    std::fill(std::begin(s.entries), std::end(s.entries), nullptr);
    return CRYPTO_OK;
}

crypto_result verba_random(void* buffer, uint32_t length) {
    // Needs only a loaded kit with Rndm bound, not an open context.
    if (st().module == nullptr || st().entries[E_Rndm] == nullptr) return KIT_NOT_AVAILABLE;
    return verba_rc(verba_entry<kit::Rndm_t>(E_Rndm)(buffer, length));
}

crypto_result CVerba::sign(const void* key, const void* data, uint32_t length, uint8_t* signature,
                           uint32_t, uint32_t*, const char*) {
    const VerbaKitState& s = st();
    if ((s.flags & VERBA_SIGN_OPEN) == 0 || s.entries[E_SignMemSeparate] == nullptr)
        return KIT_NOT_AVAILABLE;
    char key_id[13] = {};
    // An id such as "000120000101" fills 12 of the 13 bytes and leaves a zero at the end. With a
    // null key the block stays all zero.
    if (key != nullptr) verba_key_id_block(key_id, static_cast<const char*>(key));
    return verba_rc(
        verba_entry<kit::SignMemSeparate_t>(E_SignMemSeparate)(data, length, 0, key_id, signature));
}

crypto_result CVerba::verify(const void* key, const void* data, uint32_t length,
                             const uint8_t* signature, uint32_t, uint32_t, uint32_t, bool) {
    const VerbaKitState& s = st();
    // Unlike sign, this asks for a loaded kit but not for VERBA_SIGN_OPEN.
    if (s.module == nullptr || key == nullptr || signature == nullptr) return KIT_NOT_AVAILABLE;
    uint16_t count = 0;
    kit::CheckResult* results = nullptr;
    uint16_t rc;
    if ((s.flags & VERBA_NEW_ENTRIES) != 0) {
        auto* check = verba_entry<kit::CheckMemSeparateEx_t>(E_CheckMemSeparateEx);
        if (check == nullptr) return KIT_NOT_AVAILABLE;
        const auto* open = static_cast<const uint8_t*>(key);
        rc = check(data, length, signature, 98, &open, 1, &count, &results);
    } else {
        auto* check = verba_entry<kit::CheckMemSeparate_t>(E_CheckMemSeparate);
        if (check == nullptr || !verba_can_add_open_key()) return KIT_NOT_AVAILABLE;
        // The older check call takes no key, so the open key has to be added first. If that fails,
        // the check is skipped and the error is returned below.
        rc = verba_add_open_key(key, 'S');
        if (rc == 0) rc = check(data, length, 98, &count, &results, signature);
    }
    // A non-zero rc means the check could not be carried out. A signature that does not match
    // arrives as rc 0 with a non-zero status in the result list, and becomes
    // PROVIDER_BAD_SIGNATURE.
    if (rc != 0) return verba_rc(rc);
    return verba_take_results(count, results) ? CRYPTO_OK : PROVIDER_BAD_SIGNATURE;
}

// Starts as unavailable and becomes 0 only when CreateHash succeeds. The other methods turn a
// non-zero status into KIT_ERROR_BASE + status_; for 8 the tests expect that to equal
// KIT_NOT_AVAILABLE. All five entries are checked here, so the methods can call them without
// checking again.
CVerbaHashStream::CVerbaHashStream() : status_(8) {
    const VerbaKitState& s = st();
    auto* create = verba_entry<kit::CreateHash_t>(E_CreateHash);
    if ((s.flags & VERBA_SIGN_OPEN) != 0 && (s.flags & VERBA_NEW_ENTRIES) != 0 &&
        create != nullptr && s.entries[E_HashData] != nullptr && s.entries[E_SignHash] != nullptr &&
        s.entries[E_VerifySignature] != nullptr && s.entries[E_DestroyHash] != nullptr)
        status_ = create(&hash_, kit::kHashOid, 0);
}

CVerbaHashStream::~CVerbaHashStream() {
    // After verba_kit_unload the entry is null, so a stream that outlives the kit must not call
    // it.
    if (hash_ != nullptr && st().module != nullptr)
        verba_entry<kit::DestroyHash_t>(E_DestroyHash)(hash_);
}

crypto_result CVerbaHashStream::add(const void* data, uint32_t length) {
    if (status_ != 0) return KIT_ERROR_BASE + status_;
    return verba_rc(verba_entry<kit::HashData_t>(E_HashData)(hash_, data, length, 0));
}

crypto_result CVerbaHashStream::sign_hash(const char* key_id, uint8_t* signature,
                                          uint32_t* length) {
    if (status_ != 0) return KIT_ERROR_BASE + status_;
    char id[13] = {};
    if (key_id != nullptr) verba_key_id_block(id, key_id);
    // length is passed through to the kit. The tests expect that with room for 97 bytes instead of
    // 98 it refuses and leaves both length and the buffer unchanged.
    return verba_rc(verba_entry<kit::SignHash_t>(E_SignHash)(hash_, id, signature, length, 8));
}

crypto_result CVerbaHashStream::verify_hash(const void* open_key, const uint8_t* signature,
                                            uint32_t length) {
    if (status_ != 0) return KIT_ERROR_BASE + status_;
    uint16_t count = 0;
    kit::CheckResult* results = nullptr;
    const auto* open = static_cast<const uint8_t*>(open_key);
    // Checks against the hash held in the stream, so the data has to be added first. The open key
    // goes in as a list of one, and the result list is read and given back as in CVerba::verify.
    uint16_t rc = verba_entry<kit::VerifySignature_t>(E_VerifySignature)(
        hash_, signature, length, &open, 1, &count, &results, 8);
    if (rc != 0) return verba_rc(rc);
    return verba_take_results(count, results) ? CRYPTO_OK : PROVIDER_BAD_SIGNATURE;
}
