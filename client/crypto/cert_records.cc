/*
 * Reads, checks and writes two certificate record layouts held as raw bytes, with fields taken by
 * fixed offset on each call. In CertificateBufX, well_formed vets the stored lengths, and the span
 * getters and write_file depend on it before they use those lengths; CertificateBuf has fixed
 * sizes chosen by its first byte. The spans point into the record's own bytes, so they last only
 * until that vector is changed or destroyed. The parsers at the end turn text fields into numbers,
 * and the cert_put writers fill fields in.
 */
#include "client/crypto/cert_records.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/os/file_replace.h"

namespace {

// Gives 0 past the end, the same as a stored zero, so callers that must tell them apart check the
// size first.
uint32_t get_u32(const std::vector<uint8_t>& b, size_t offset) {
    if (offset + 4 > b.size()) return 0;
    return b[offset] | uint32_t{b[offset + 1]} << 8 | uint32_t{b[offset + 2]} << 16 |
           uint32_t{b[offset + 3]} << 24;
}

bool read_all(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

std::string text_at(const std::vector<uint8_t>& b, size_t offset, size_t size) {
    if (offset + size > b.size()) return {};
    return std::string(reinterpret_cast<const char*>(b.data() + offset), size);
}

}  // namespace

// A malformed record still stays in bytes after the error; only a file that cannot be opened
// leaves the old content.
crypto_result CertificateBufX::read_file(const std::string& path) {
    if (!read_all(path, &bytes)) return CERTFILE_BAD_LENGTH;
    return well_formed() ? CRYPTO_OK : DEPOT_BAD_RECORD;
}

crypto_result CertificateBufX::write_file(const std::string& path) const {
    size_t n = record_length();
    if (n == 0) return DEPOT_BAD_RECORD;
    // Cleared so that an error number left by an earlier call is not reported for this one.
    errno = 0;
    if (!os_file_replace(path.c_str(), {reinterpret_cast<const char*>(bytes.data()), n}))
        return cert_system_error();
    return CRYPTO_OK;
}

bool certificate_same(const CertificateBufX& a, const CertificateBufX& b) {
    // Compares the whole buffers, including bytes that follow the first record.
    return a.bytes == b.bytes;
}

bool CertificateBufX::well_formed() const {
    if (bytes.size() < kFixedSize + 4 || bytes[0] != '3') return false;
    // The lengths are widened to 64 bits so that sums with values from the file cannot wrap. With
    // n = 1000 and m = 64 the total must be 117 + 1000 + 4 + 64 = 1185; more bytes may follow it.
    uint64_t n = get_u32(bytes, 113);
    if (kFixedSize + n + 4 > bytes.size()) return false;
    uint64_t m = get_u32(bytes, kFixedSize + n);
    uint64_t total = get_u32(bytes, 4);
    return total == kFixedSize + n + 4 + m && total <= bytes.size();
}

size_t CertificateBufX::record_length() const {
    return well_formed() ? get_u32(bytes, 4) : 0;
}

std::string CertificateBufX::text(size_t offset, size_t size) const {
    return text_at(bytes, offset, size);
}

unsigned CertificateBufX::flags() const {
    return cert_parse_hex(text(85, 4));
}
uint32_t CertificateBufX::valid_from() const {
    return cert_parse_date(text(89, 8));
}
uint32_t CertificateBufX::valid_to() const {
    return cert_parse_date(text(97, 8));
}

std::span<const uint8_t> CertificateBufX::encoded_certificate() const {
    if (!well_formed()) return {};
    return {bytes.data() + kFixedSize, get_u32(bytes, 113)};
}

std::span<const uint8_t> CertificateBufX::signed_part() const {
    if (!well_formed()) return {};
    // The last 4 bytes are the signature's length field, so the signature covers that length too.
    return {bytes.data(), kFixedSize + get_u32(bytes, 113) + 4};
}

std::span<const uint8_t> CertificateBufX::issuer_signature() const {
    if (!well_formed()) return {};
    size_t at = kFixedSize + get_u32(bytes, 113);
    return {bytes.data() + at + 4, get_u32(bytes, at)};
}

crypto_result CertificateBuf::read_file(const std::string& path) {
    std::vector<uint8_t> b;
    // The empty check must come before b[0] is read. The file goes into a local vector, so a
    // failure leaves the record as it was.
    if (!read_all(path, &b) || b.empty()) return CERTFILE_BAD_LENGTH;
    size_t want = b[0] == '1' ? 458 : 522;
    if (b.size() != want) return CERTFILE_BAD_LENGTH;
    bytes = std::move(b);
    return CRYPTO_OK;
}

std::string CertificateBuf::text(size_t offset, size_t size) const {
    return text_at(bytes, offset, size);
}
unsigned CertificateBuf::flags() const {
    return cert_parse_hex(text(86, 4));
}
uint32_t CertificateBuf::valid_from() const {
    return cert_parse_date(text(90, 8));
}
uint32_t CertificateBuf::valid_to() const {
    return cert_parse_date(text(98, 8));
}
std::span<const uint8_t> CertificateBuf::open_key() const {
    // bytes is public and may have been shortened, so the size is checked before a span is made.
    if (bytes.size() < record_size()) return {};
    return {bytes.data() + 120, open_key_size()};
}
std::span<const uint8_t> CertificateBuf::signed_part() const {
    if (bytes.size() < record_size()) return {};
    // The signature is the last 98 bytes, which leaves 522 - 98 = 424 signed bytes, or 458 - 98 =
    // 360.
    return {bytes.data(), record_size() - 98};
}
std::span<const uint8_t> CertificateBuf::issuer_signature() const {
    if (bytes.size() < record_size()) return {};
    return {bytes.data() + record_size() - 98, 98};
}

crypto_result cert_system_error() {
    return errno > 0 && errno < 256 ? static_cast<crypto_result>(errno) : DEPOT_BAD_RECORD;
}

// Callers keep the text to 9 digits, since 999999999 still fits in 32 bits. Empty text gives 0.
uint32_t cert_parse_decimal(std::string_view text) {
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

uint32_t cert_parse_hex(std::string_view text) {
    uint32_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return 0;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

uint32_t cert_parse_date(std::string_view text) {
    if (text.size() != 8) return 0;
    uint32_t v = cert_parse_decimal(text);
    // For 20311305 the month comes out as 13, so the result is 0.
    uint32_t month = v / 100 % 100, day = v % 100;
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 ? v : 0;
}

int64_t cert_parse_duration(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 12) return -1;
    // The first 9 digits go through the 32-bit parser and the rest are added in 64 bits. Twelve
    // digits of hours come to about 3.6e18 ms, which still fits in int64_t.
    int64_t v = cert_parse_decimal(text.substr(0, digits > 9 ? 9 : digits));
    for (size_t i = 9; i < digits; ++i) v = v * 10 + (text[i] - '0');
    std::string_view unit = text.substr(digits);
    if (unit == "ms") return v;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60000;
    if (unit == "h") return v * 3600000;
    return -1;
}

void cert_put_text(std::vector<uint8_t>& bytes, size_t offset, size_t size, std::string_view text) {
    if (bytes.size() < offset + size) bytes.resize(offset + size, ' ');
    for (size_t i = 0; i < size; ++i) {
        char c = i < text.size() ? text[i] : ' ';
        // Bytes above 127 become spaces whether char is signed or not. Text longer than the field
        // is cut.
        bytes[offset + i] = static_cast<uint8_t>(c >= ' ' && c <= '~' ? c : ' ');
    }
}

void cert_put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
    // Lowest byte first, as get_u32 reads it: 0x0102 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
