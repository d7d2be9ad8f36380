// The two certificate record formats: CertificateBufX carries an X.509 certificate, CertificateBuf
// a kit open key. Both are byte blocks read field by field; a record is used by one thread at a
// time.
//
// CertificateBufX, on disk and on the wire (do not change): offset size field
//   0 3 version ("3..." carries fields 13 to 15) | 3 1 text | 4 4 total length (LE32) | 8 1 text |
//   9 6 certificate id | 15 32 owner name | 47 6 issuer id | 53 32 issuer name |
//   85 4 flags (hex; 0x8000 self-issued) | 89 8 valid from | 97 8 valid to | 105 8 date (YYYYMMDD) |
//   113 4 length n of field 13 (LE32) | 117 n encoded certificate | 117+n 4 length m of field 15 |
//   121+n m issuer's detached signature over the bytes before field 15.
// CertificateBuf (522 bytes, or 458 when the version begins with "1"), same rules:
//   0 3 version | 3 6 certificate id | 9 12 key id | 21 1 text | 22 32 name | 54 32 owner name |
//   86 4 flags | 90 8 valid from | 98 8 valid to | 106 8 date | 114 6 issuer id |
//   120 304 (240) kit open key | 424 (360) 98 issuer's kit signature over the bytes before it.
// Text fields are printable and space-filled.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/crypto/codes.h"

struct CertificateBufX {
    std::vector<uint8_t> bytes;

    static constexpr size_t kFixedSize = 117;

    // Reads a whole certificate file; CERTFILE_BAD_LENGTH when it cannot be read in full, or
    // DEPOT_BAD_RECORD when its first record is malformed.
    [[nodiscard]] crypto_result read_file(const std::string& path);
    // Writes the first record (field 2's length) to a file, replacing it as a whole.
    // DEPOT_BAD_RECORD for a malformed or truncated record (the file is not touched), the system's
    // error number when the file cannot be written (the old file stays).
    [[nodiscard]] crypto_result write_file(const std::string& path) const;
    // True when the first record's lengths agree with the bytes actually there.
    bool well_formed() const;
    // Length of the first record (field 2), 0 for a malformed record.
    size_t record_length() const;

    std::string text(size_t offset, size_t size) const;
    std::string cert_id() const { return text(9, 6); }
    std::string owner() const { return text(15, 32); }
    std::string issuer_id() const { return text(47, 6); }
    unsigned flags() const;
    uint32_t valid_from() const;
    uint32_t valid_to() const;
    // Field 13 (empty when the record is malformed), the bytes field 15 signs, and field 15.
    std::span<const uint8_t> encoded_certificate() const;
    std::span<const uint8_t> signed_part() const;
    std::span<const uint8_t> issuer_signature() const;
};

// True when both records hold the same bytes.
bool certificate_same(const CertificateBufX& a, const CertificateBufX& b);

struct CertificateBuf {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(522, ' ');

    // Reads a kit certificate file, which must be exactly 458 or 522 bytes long
    // (CERTFILE_BAD_LENGTH otherwise).
    [[nodiscard]] crypto_result read_file(const std::string& path);
    // 458 when the version begins with "1", else 522.
    size_t record_size() const { return !bytes.empty() && bytes[0] == '1' ? 458 : 522; }
    size_t open_key_size() const { return record_size() == 458 ? 240 : 304; }

    std::string text(size_t offset, size_t size) const;
    std::string cert_id() const { return text(3, 6); }
    std::string key_id() const { return text(9, 12); }
    std::string owner() const { return text(54, 32); }
    std::string issuer_id() const { return text(114, 6); }
    unsigned flags() const;
    uint32_t valid_from() const;
    uint32_t valid_to() const;
    std::span<const uint8_t> open_key() const;
    std::span<const uint8_t> signed_part() const;
    std::span<const uint8_t> issuer_signature() const;
};

// Parsers shared by the records: decimal and hexadecimal digits (0 for anything else), an 8-digit
// date YYYYMMDD (0 when malformed), and a duration of digits followed by h, m, s or ms, in
// milliseconds (-1 when malformed).
uint32_t cert_parse_decimal(std::string_view text);
uint32_t cert_parse_hex(std::string_view text);
uint32_t cert_parse_date(std::string_view text);
int64_t cert_parse_duration(std::string_view text);

// The error of a failed file call: errno when it is a system error number, else DEPOT_BAD_RECORD.
crypto_result cert_system_error();

// Field writers for making records: a text field printable and space-filled to its size.
void cert_put_text(std::vector<uint8_t>& bytes, size_t offset, size_t size, std::string_view text);
void cert_put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
