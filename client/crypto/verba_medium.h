// The kit binding's key-medium operations: load a key from a medium, unload the current key,
// check that a key is loaded, find a key file, and generate keys onto a medium. A medium is a
// drive, "A:" or "B:" (either case, with or without a trailing "\" or "/"), and each drive
// stands for a folder set with verba_set_medium_folder (none by default: no medium). The kit
// must be loaded (verba.h); same threading rule as the kit state.
//
// A generated medium, relative to the drive's folder:
//   DB1/, DB2/       the kit's open-key folder and its copy
//   HD1/, HD2/       the keys and their copy: <first 4>.pub (open key), <first 4><last 2>.lfx
//                    (secret key), <first 4>.hsg (the one byte 'p', when asked for)
#pragma once

#include <string>

#include "client/crypto/codes.h"

// Results of these operations besides the kit's (codes.h).
inline constexpr crypto_result VERBA_NO_KEY_FILE = 5002;          // no key file found
inline constexpr crypto_result VERBA_BAD_PATH_NAME = 161;         // a folder copy's bad path
inline constexpr crypto_result VERBA_SHORT_WRITE = 29;            // a key file not written whole
inline constexpr crypto_result VERBA_COPY_WILDCARD = 0xE018138B;  // a wildcard in a copy's target

// Sets the folder standing for drive 'A' or 'B' (either case); an empty folder unsets it. False
// for another letter.
bool verba_set_medium_folder(char drive, const std::string& folder);

// InitKey(the drive's folder, second): loads the keys of the medium ("A:" when drive is null or
// empty). KIT_NOT_DRIVE_AB for another drive or one with no folder.
[[nodiscard]] crypto_result verba_load_key(const char* drive, const char* second);

// Unloads the current signature key (GetCurrID, then ResetKeyEx), or, with `empty_id`, calls
// ResetKeyEx with an empty id, which unloads every key.
crypto_result verba_unload_key(bool empty_id);

// 0 when the kit reports the key loaded: the 12-character id of a signature key (kind 'S'), else
// the first 10 characters of an encryption key's id. KIT_KEY_NOT_LOADED otherwise.
[[nodiscard]] crypto_result verba_key_loaded(const char* key_id, char kind);

// Finds the secret key file of a 12-character key id under the started key path: first
// <path><first 4><last 2>.lfx, then <path><middle 6>/<first 4><last 2>.lfx; the first readable one
// goes to *path. VERBA_NO_KEY_FILE when there is none, KIT_KEY_NOT_LOADED for an id that is not 12
// letters and digits, KIT_NOT_AVAILABLE before the kit is started.
[[nodiscard]] crypto_result verba_find_key_file(const char* key_id, std::string* path);

// Generates keys for a 12-character key id onto a medium (layout above). Mode 1 writes the secret
// key file, mode 2 the open key file, mode 3 both; `marker` adds the "hsg" file. The key files
// are 304 bytes with the hash OID kit::kHashOid, 240 without (hash_oid null or empty). Each key
// made is also loaded into the kit. Refused before anything is written: KIT_NOT_DRIVE_AB for a
// drive other than A or B, KIT_NOT_AVAILABLE without GenKeys and verba_key_set,
// KIT_KEY_NOT_LOADED for a malformed key id, VERBA_BAD_PATH_NAME when a medium's path would not
// fit in 260 characters, VERBA_COPY_WILDCARD when the folder holds a wildcard. Every new file is
// written whole beside the medium before anything of it is replaced, so that a failure at any
// point leaves the medium as it was; VERBA_SHORT_WRITE when a file cannot be written whole (a
// full disk).
[[nodiscard]] crypto_result verba_generate_keys(const char* drive, int mode, const char* key_id,
                                                const char* hash_oid, bool marker);
