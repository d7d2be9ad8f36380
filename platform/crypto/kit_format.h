// Formats of the crypto kit stand-in, shared by the kit library, the tool that makes test key media
// and the tests. Plain functions, safe from any thread.
//
// Kit key id: 12 characters; the first 4 name the key's files on the medium, the last 2 tell keys
// with the same first 4 apart.
//
// Key medium (a folder), on disk, do not change:
//   <first 4><last 2>.lfx   secret key: the 12-character key id, "\n", the key in PEM form,
//                           possibly padded with zero bytes to a fixed size
//   <first 4>.pub           open key (below)
// Open key (304 bytes, or 240 for version "1" certificates), on the wire, do not change:
//   [0, 12) key id, [12, 14) length n of the DER form (little-endian), [14, 14 + n) the public
//   key's DER SubjectPublicKeyInfo, zero bytes up to the end.
// Kit signature (98 bytes), on the wire, do not change:
//   [0, 64) GOST R 34.10-2001 signature of the GOST R 34.11-94 digest of the data,
//   [64, 76) signer's key id, [76, 98) zero.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/gost.h"

namespace kitfmt {

inline constexpr size_t kKeyIdSize = 12;
inline constexpr size_t kOpenKeySize = 304;
inline constexpr size_t kOpenKeySizeV1 = 240;
inline constexpr size_t kSignatureSize = 98;
inline constexpr size_t kSignerIdOffset = 64;

// Open key of `size` bytes for the key; empty when the key's DER form does not fit.
gost::Bytes open_key_make(EVP_PKEY* key, std::string_view key_id, size_t size);
// Reads an open key; false for a malformed one.
bool open_key_read(std::span<const uint8_t> open_key, std::string* key_id, gost::PKey* key);

// True for a key id of 12 letters and digits (the only ids that name files).
bool key_id_valid(std::string_view key_id);

std::string secret_key_file_name(std::string_view key_id);
std::string open_key_file_name(std::string_view key_id);

// Writes a key file as a new file renamed over the old one, so that it ends with exactly `mode`
// whatever file was there (mode 0600 keeps a secret key from everyone but its owner); false when
// it cannot be written, and the old file stays.
bool key_file_write(const std::string& path, std::span<const uint8_t> data, mode_t mode);
// Makes a folder of secret keys when it is missing and gives it mode 0700 whatever it had; false
// when it is not a folder that could be so made.
bool secret_folder_make(const std::string& path);

// Writes the key's two files into the folder (secret key readable by its owner only); false on
// failure.
bool medium_write_key(const std::string& folder, std::string_view key_id, EVP_PKEY* key);
// A secret key file's text padded with zero bytes to `size`; empty when it does not fit. The
// caller wipes it (gost::cleanse) when done.
gost::Bytes secret_key_make(EVP_PKEY* key, std::string_view key_id, size_t size);
// Reads a secret key file's text (trailing zero bytes ignored); false for a malformed one.
bool secret_key_parse(std::string_view text, std::string* key_id, gost::PKey* key);

// A kit signature of the digest by the key with this id; false on failure.
bool signature_make(EVP_PKEY* key, std::string_view key_id, const gost::Digest& digest,
                    uint8_t* signature98);
// True when the 98 bytes are the key's signature of the digest, naming the key id as signer.
bool signature_check(EVP_PKEY* key, std::string_view key_id, const gost::Digest& digest,
                     std::span<const uint8_t> signature);

}  // namespace kitfmt
