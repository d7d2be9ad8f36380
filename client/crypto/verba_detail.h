// Helpers of the kit binding's source files (verba*.cc): bound entries, result codes, the kit's
// key id block, result lists and the older kits' open keys. Same threading rule as verba.h.
#pragma once

#include <cstring>

#include "client/crypto/verba.h"

// The bound kit entry, or null when the kit lacks it or none is loaded.
template <typename F>
F* verba_entry(VerbaEntry e) {
    return reinterpret_cast<F*>(verba_kit_state().entries[e]);
}

// A kit entry's error number as a result: 0, or KIT_ERROR_BASE plus it.
inline crypto_result verba_rc(uint16_t n) {
    return n == 0 ? CRYPTO_OK : KIT_ERROR_BASE + n;
}

// The kit's 13-byte key id block: the first 13 bytes of the id, zero-filled.
inline void verba_key_id_block(char (&block)[13], const char* key_id) {
    memcpy(block, key_id, strnlen(key_id, sizeof block));
}

// Gives back a kit result list; true when its first entry reports a good signature.
inline bool verba_take_results(uint16_t count, kit::CheckResult* results) {
    bool ok = count > 0 && results != nullptr && results[0].status == 0;
    auto* free_memory = verba_entry<kit::FreeMemory_t>(E_FreeMemory);
    if (results != nullptr && free_memory != nullptr) free_memory(results);
    return ok;
}

// Older kits take open keys by adding them first: GetCurrID(id block, kind), then AddOpenKey(
// open-key directory, open key, id block, kind); kind 'S' for checking, 'E' for encryption.
inline bool verba_can_add_open_key() {
    return verba_entry<kit::AddOpenKey_t>(E_AddOpenKey) != nullptr &&
           verba_entry<kit::GetCurrID_t>(E_GetCurrID) != nullptr;
}
// REQUIRES: verba_can_add_open_key().
inline uint16_t verba_add_open_key(const void* open_key, char kind) {
    char id[13] = {};
    verba_entry<kit::GetCurrID_t>(E_GetCurrID)(id, kind);
    return verba_entry<kit::AddOpenKey_t>(E_AddOpenKey)(
        verba_kit_state().open_key_dir.c_str(), static_cast<const uint8_t*>(open_key), id, kind);
}
