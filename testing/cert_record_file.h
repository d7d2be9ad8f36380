// Certificate records (CertificateBufX) made by tests: a self-issued record around the given
// encoded certificate, and one around bytes that are no certificate, which opens a signing object
// in certificate mode that can sign nothing. Plain functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/crypto/cert_records.h"

inline std::string certificate_record(const char* cert_id, std::string_view der) {
    std::vector<uint8_t> b(CertificateBufX::kFixedSize, ' ');
    cert_put_text(b, 0, 3, "300");
    cert_put_text(b, 9, 6, cert_id);
    cert_put_text(b, 15, 32, "Test signer");
    cert_put_text(b, 85, 4, "8000");
    cert_put_u32(b, 113, static_cast<uint32_t>(der.size()));
    b.insert(b.end(), der.begin(), der.end());
    cert_put_u32(b, b.size(), 0);
    cert_put_u32(b, 4, static_cast<uint32_t>(b.size()));
    return std::string(b.begin(), b.end());
}

inline std::string keyless_certificate_record(const char* cert_id) {
    return certificate_record(cert_id, "not a certificate");
}
