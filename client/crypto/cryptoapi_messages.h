// The CryptoAPI side's file signatures and enveloped messages. A certificate is given by its
// encoded bytes and, where its private key is needed, is found in a "MY" store (current user,
// then local machine) as for signing. Plain functions; nothing is changed on failure (an output
// file keeps its old content, an output vector is not touched).
//
// Envelopes are CMS EnvelopedData with GOST R 34.10-2001 key transport and GOST 28147-89 content
// encryption whose content is the message itself (platform/crypto/gost_envelope.h; those of
// earlier releases, around a DigestedData of the message, open with its digest checked). They
// keep a message secret but do not detect a change of its encrypted bytes: a caller who needs
// integrity signs the message before enveloping it.
//
// Results: KIT_NO_FILE for a data or signature file that cannot be read; PROVIDER_CANNOT_SIGN
// when the certificate cannot sign or open (not in a "MY" store with its key, not valid now, not
// a certificate) or a recipient cannot be encrypted for, and for a message of 2 GiB or more
// (lengths are 32-bit inside, and OpenSSL's are ints: a longer message is refused, never cut); PROVIDER_BAD_SIGNATURE for a signature
// that does not verify, and for an envelope that the holder cannot open (not a recipient,
// malformed or cut short, a digest that does not match, a GOST 28147-89 parameter set that is
// not taken); the system's error number when the signature file cannot be written. An envelope
// that does not open is reported on standard output with the reason ("Unknown cryptographic
// algorithm." for a parameter set not taken, such as the engine's Test set).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/crypto/codes.h"

// Writes the detached CMS signature of the file (read in pieces) to signature_path, DER.
// hash_oid null means GOST R 34.11-94.
[[nodiscard]] crypto_result cryptoapi_sign_file(std::span<const uint8_t> cert,
                                                const std::string& path,
                                                const std::string& signature_path,
                                                const char* hash_oid = nullptr);
// Checks the file (read in pieces) against its detached signature as CCryptoAPI::verify does,
// with the validity check.
[[nodiscard]] crypto_result cryptoapi_verify_file(std::span<const uint8_t> cert,
                                                  const std::string& path,
                                                  const std::string& signature_path);

// Envelopes the message for every recipient certificate.
[[nodiscard]] crypto_result cryptoapi_encrypt_message(
    const std::vector<std::span<const uint8_t>>& recipients, std::span<const uint8_t> message,
    std::vector<uint8_t>* envelope);
// Opens an envelope with the certificate's private key.
[[nodiscard]] crypto_result cryptoapi_decrypt_message(std::span<const uint8_t> cert,
                                                      std::span<const uint8_t> envelope,
                                                      std::vector<uint8_t>* message);
