// Messages enveloped for the holders of GOST R 34.10-2001 certificates, over OpenSSL's CMS and the
// GOST engine: CMS EnvelopedData (RFC 5652) with the GOST R 34.10-2001 key transport of RFC 4490
// (VKO agreement with an ephemeral key; the content key wrapped with GOST 28147-89 and checked by
// its MAC) and the content encrypted with GOST 28147-89 in CFB mode.
//
// GOST 28147-89 CFB alone does not detect a changed ciphertext, so the enveloped content is a CMS
// DigestedData holding the message and its GOST R 34.11-94 digest (content type digestedData): an
// envelope cut short or altered anywhere fails to decode or to match its digest and is refused,
// never opened to garbage. The openssl command line reads it with `cms -decrypt` followed by
// `cms -digest_verify`, and makes one with `cms -digest_create -md md_gost94` followed by
// `cms -encrypt -gost89` (whose content type is data: both types are read).
// Plain functions, safe from any thread.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <span>
#include <vector>

#include "platform/crypto/gost.h"

namespace gost {

// The envelope of `data` for every recipient; empty when there is no recipient, a recipient's
// certificate has no GOST R 34.10-2001 key, or the engine is missing.
Bytes envelope_seal(std::span<const uint8_t> data, const std::vector<X509*>& recipients);

// True when the envelope names the certificate among its recipients.
bool envelope_names(std::span<const uint8_t> envelope, X509* cert);

// The message in the envelope, opened with a recipient's certificate and private key; nullopt
// when the envelope is malformed, cut short or altered, or the holder is not a recipient.
std::optional<Bytes> envelope_open(std::span<const uint8_t> envelope, X509* cert, EVP_PKEY* key);

}  // namespace gost
