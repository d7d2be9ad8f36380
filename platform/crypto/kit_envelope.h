// The crypto kit stand-in's encrypted block: data encrypted by one sender for one or more
// recipients, each holding a GOST R 34.10-2001 key. Plain functions, safe from any thread.
//
// Scheme: a random 32-byte content key encrypts the data with GOST 28147-89 (the engine's
// "gost89": CFB, CryptoPro A parameters, key meshing). For each recipient the content key is
// wrapped under the key agreed between the sender's secret key and the recipient's open key
// (VKO GOST R 34.10-2001 with a random 8-byte UKM, the engine's derive, as `openssl pkeyutl
// -derive -pkeyopt ukmhex:`): GOST 28147-89 CFB with the UKM as IV. The sender signs the whole
// block, so a block cut short or altered is refused before anything is decrypted. The key
// agreement uses both parties' long-term keys: only the sender's open key opens the block.
//
// Block, on the wire, do not change (little-endian numbers):
//   [0]        format 1
//   [1, 3)     the sender's key number: the 4 digits at the start of its key id (0 otherwise)
//   [3, 5)     recipient count n, at least 1
//   [5, 13)    IV of the data
//   n times 56 recipient: key id (12), UKM (8), wrapped content key (32), key check (4): the first
//              4 bytes of HMAC-GOST R 34.11-94 of the content key under the agreed key
//   data       the encrypted data, as long as the data
//   64         the sender's GOST R 34.10-2001 signature of the GOST R 34.11-94 digest of all
//              bytes before it
// A block for one recipient is 133 bytes longer than its data.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/gost.h"

namespace kitenv {

inline constexpr size_t kFixedSize = 77;
inline constexpr size_t kRecipientSize = 56;

struct Party {
    std::string_view key_id;  // 12 characters
    EVP_PKEY* key;
};

// The size of the block for `length` bytes of data and `recipients` recipients; 0 when it would
// not fit in 32 bits or there is no recipient.
size_t sealed_size(size_t length, size_t recipients);

// The 4-digit key number at the start of a key id; 0 when the id does not start with 4 digits.
uint16_t key_number(std::string_view key_id);

// Encrypts `data` from the sender (its secret key) for the recipients (their open keys) into
// `out`, which holds sealed_size(data.size(), recipients.size()) bytes. False on failure.
bool seal(const Party& sender, std::span<const Party> recipients, std::span<const uint8_t> data,
          uint8_t* out);

enum class OpenResult {
    ok,
    altered,        // cut short, malformed, not signed by the sender, or a wrong key check
    not_recipient,  // no recipient entry names a key that `secret_key` finds
};

// Decrypts a block from the sender (its open key) into `out` (at least block.size() bytes),
// setting *length to the data's length. `secret_key` gives the secret key of a recipient's key
// id, or null. `out` receives nothing of the data unless the result is ok.
OpenResult open(std::span<const uint8_t> block, EVP_PKEY* sender,
                const std::function<EVP_PKEY*(std::string_view key_id)>& secret_key, uint8_t* out,
                size_t* length);

}  // namespace kitenv
