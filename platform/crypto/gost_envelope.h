// Messages enveloped for the holders of GOST R 34.10-2001 certificates, over OpenSSL's CMS and the
// GOST engine: CMS EnvelopedData (RFC 5652) with the GOST R 34.10-2001 key transport of RFC 4490
// (VKO agreement with an ephemeral key; the content key wrapped with GOST 28147-89 and checked by
// its MAC) and the content encrypted with GOST 28147-89 in CFB mode.
//
// The enveloped content is the message itself (content type data), so that the openssl command
// line's `cms -encrypt -gost89` and `cms -decrypt` with the GOST engine make and open the same
// envelopes. An envelope keeps the message secret but does not show that it was changed:
// GOST 28147-89 CFB opens an altered ciphertext to altered bytes. A caller who needs integrity
// signs the message first (as the signed packets are) and envelopes the signed message. A
// malformed envelope (cut short, not DER, a content cipher or parameters other than GOST 28147-89
// with an 8-byte IV and a parameter set taken, a key transport for the holder other than a
// wrapped key of 32 bytes with a MAC of 4 and transport parameters with a parameter set taken,
// an ephemeral key and a UKM of 8 bytes, a key agreement for the holder) is refused before the
// engine sees it, since the engine ends the process on some of them; so is one whose content key
// does not unwrap for the holder. An envelope of earlier releases, whose content is a
// DigestedData of the message, opens to the message when its digest matches and is refused
// otherwise; content of any other type is given as it is.
// Plain functions, safe from any thread.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <span>
#include <vector>

#include "platform/crypto/gost.h"

namespace gost {

// The envelope of `data` for every recipient; empty when there is no recipient, a recipient's
// certificate has no GOST R 34.10-2001 key, the engine is missing, or the data is more than
// OpenSSL takes (kMostBytes).
Bytes envelope_seal(std::span<const uint8_t> data, const std::vector<X509*>& recipients);

// True when the envelope names the certificate among its recipients.
bool envelope_names(std::span<const uint8_t> envelope, X509* cert);

// Why envelope_open gave no message.
enum class OpenRefusal {
    none,
    malformed,      // malformed, cut short, not for the holder, or its key does not unwrap
    parameter_set,  // a GOST 28147-89 parameter set not taken: the CryptoPro sets A to D and the
                    // TC26 set Z are; the engine's Test set, meant for tests only, is not
};

// The message in the envelope, opened with a recipient's certificate and private key; nullopt
// when the envelope is malformed or cut short, or the holder is not a recipient, with the reason
// in *why when asked.
std::optional<Bytes> envelope_open(std::span<const uint8_t> envelope, X509* cert, EVP_PKEY* key,
                                   OpenRefusal* why = nullptr);

}  // namespace gost
