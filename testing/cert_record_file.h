// A certificate record (CertificateBufX) for tests that open a signing object in certificate mode
// without keys: its fields are well formed, its certificate bytes are no certificate, so the
// object opens and no signature can be made with it. Plain function.
#pragma once

#include <string>
#include <vector>

#include "client/crypto/cert_records.h"

inline std::string keyless_certificate_record(const char* cert_id) {
    std::vector<uint8_t> b(CertificateBufX::kFixedSize, ' ');
    cert_put_text(b, 0, 3, "300");
    cert_put_text(b, 9, 6, cert_id);
    cert_put_text(b, 15, 32, "Keyless");
    cert_put_text(b, 85, 4, "8000");
    const std::string der = "not a certificate";
    cert_put_u32(b, 113, static_cast<uint32_t>(der.size()));
    b.insert(b.end(), der.begin(), der.end());
    cert_put_u32(b, b.size(), 0);
    cert_put_u32(b, 4, static_cast<uint32_t>(b.size()));
    return std::string(b.begin(), b.end());
}
