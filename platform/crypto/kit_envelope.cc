/*
 * Builds and opens signed, encrypted blocks that several recipients can read. seal() writes a
 * block front to back into the caller's buffer: header, one entry per recipient, encrypted data,
 * then a signature over what precedes it. open() goes the other way, checking sizes and the
 * signature first, then looking for an entry whose key the caller holds, unwrapping the content
 * key and decrypting. Both rely on agree(), gost89() and key_check(), so a change to one of these
 * changes the block for both. No state is kept here between calls.
 */
#include "platform/crypto/kit_envelope.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <cstring>
#include <limits>
#include <memory>

namespace kitenv {
namespace {

constexpr uint8_t kFormat = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kUkmSize = 8;
constexpr size_t kIvSize = 8;
constexpr size_t kCheckSize = 4;
constexpr size_t kIdSize = 12;
constexpr size_t kHeaderSize = 13;  // format, sender number, count, IV
// These checks tie the header's public sizes to the layout written below: 13 + 64 = 77, 12 + 8 +
// 32 + 4 = 56, and 77 + 56 = 133 for one recipient.
static_assert(kHeaderSize + gost::kSignatureSize == kFixedSize);
static_assert(kFixedSize + kRecipientSize == 133);
static_assert(kIdSize + kUkmSize + kKeySize + kCheckSize == kRecipientSize);

using Key = std::array<uint8_t, kKeySize>;

// Wipes its key when it goes.
struct SecretKey {
    Key bytes{};
    ~SecretKey() { gost::cleanse(bytes.data(), bytes.size()); }
};

struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Keeps the low 16 bits of v: 300 is stored as 0x2C, 0x01. A recipient count fits because
// sealed_size() refuses more than 0xFFFF.
void put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

size_t get16(const uint8_t* p) {
    return p[0] | (size_t{p[1]} << 8);
}

// The key agreed between a secret key and an open key with this UKM (VKO GOST R 34.10-2001).
bool agree(EVP_PKEY* secret, EVP_PKEY* open, const uint8_t* ukm, Key& out) {
    ENGINE* e = gost::engine();
    if (e == nullptr || secret == nullptr || open == nullptr) return false;
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(secret, e));
    // Holds 16 hex digits and the terminator. Each snprintf writes two digits and a zero byte,
    // which the next one overwrites.
    char hex[2 * kUkmSize + 1];
    for (size_t i = 0; i < kUkmSize; ++i)
        snprintf(hex + 2 * i, 3, "%02x", ukm[i]);
    // Goes in as the room in `out` and comes back as the length derived; anything but 32 bytes is
    // a failure.
    size_t n = out.size();
    bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
              EVP_PKEY_derive_set_peer(ctx.get(), open) == 1 &&
              EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", hex) > 0 &&
              EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1 && n == out.size();
    if (!ok) ERR_clear_error();
    return ok;
}

// GOST 28147-89 CFB ("gost89") of `n` bytes under the key with an 8-byte IV.
bool gost89(bool encrypt, const Key& key, const uint8_t* iv, const uint8_t* in, size_t n,
            uint8_t* out) {
    ENGINE* e = gost::engine();
    const EVP_CIPHER* cipher = e != nullptr ? ENGINE_get_cipher(e, NID_id_Gost28147_89) : nullptr;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = cipher != nullptr && ctx &&
              EVP_CipherInit_ex(ctx.get(), cipher, e, key.data(), iv, encrypt ? 1 : 0) == 1;
    // EVP_CipherUpdate takes an int length, so the data goes in pieces of at most 1 MiB. The
    // context carries the cipher state across them, and the output is the same as for one long
    // call. With n = 0 the loop is skipped and the result is that of the init.
    for (size_t done = 0; ok && done < n;) {
        int step = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
        ok = EVP_CipherUpdate(ctx.get(), out + done, &len, in + done, step) == 1 && len == step;
        done += static_cast<size_t>(step);
    }
    if (!ok) ERR_clear_error();
    return ok;
}

// HMAC writes its whole result, so it goes to a local buffer and 4 bytes are copied. seal() stores
// them, and open() compares them to learn whether the unwrapped content key is the right one.
bool key_check(const Key& kek, const Key& cek, uint8_t* check) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const EVP_MD* md = gost::md_gost94();
    if (md == nullptr ||
        HMAC(md, kek.data(), static_cast<int>(kek.size()), cek.data(), cek.size(), mac, &n) ==
            nullptr ||
        n < kCheckSize) {
        ERR_clear_error();
        return false;
    }
    memcpy(check, mac, kCheckSize);
    return true;
}

bool digest_of(std::span<const uint8_t> bytes, gost::Digest& d) {
    return gost::hash94(bytes, d);
}

}  // namespace

size_t sealed_size(size_t length, size_t recipients) {
    if (recipients == 0 || recipients > 0xFFFF) return 0;
    // 100 bytes for 2 recipients give 100 + 77 + 112 = 289. The sum may wrap around size_t for a
    // huge length; it then comes out smaller than `length` and is refused.
    size_t size = length + kFixedSize + kRecipientSize * recipients;
    return size < length || size > std::numeric_limits<uint32_t>::max() ? 0 : size;
}

// "0042" gives 42. Four digits reach at most 9999, so uint16_t cannot overflow. An id starting
// with "0000" gives 0 too, the same as one without a number.
uint16_t key_number(std::string_view key_id) {
    if (key_id.size() < 4) return 0;
    uint16_t n = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (key_id[i] < '0' || key_id[i] > '9') return 0;
        n = static_cast<uint16_t>(n * 10 + (key_id[i] - '0'));
    }
    return n;
}

// On false, `out` may already hold part of a block, so the caller must not use its contents.
bool seal(const Party& sender, std::span<const Party> recipients, std::span<const uint8_t> data,
          uint8_t* out) {
    size_t size = sealed_size(data.size(), recipients.size());
    if (size == 0 || sender.key == nullptr) return false;
    SecretKey cek;
    uint8_t* p = out;
    p[0] = kFormat;
    put16(p + 1, key_number(sender.key_id));
    put16(p + 3, recipients.size());
    // Points into the output itself: the IV is drawn in place just below and read again when the
    // data is encrypted, after `p` has moved on.
    const uint8_t* iv = p + 5;
    if (!gost::random_bytes(cek.bytes.data(), cek.bytes.size()) ||
        !gost::random_bytes(p + 5, kIvSize))
        return false;
    p += kHeaderSize;
    for (const Party& r : recipients) {
        SecretKey kek;
        // A short id is padded with spaces and a long one cut to 12 characters; open() hands the
        // field to its lookup in this padded form.
        memset(p, ' ', kIdSize);
        memcpy(p, r.key_id.data(), std::min(r.key_id.size(), kIdSize));
        uint8_t* ukm = p + kIdSize;
        // The order matters: the UKM must be drawn before the key is agreed from it, and it then
        // serves as the IV for wrapping the content key.
        if (!gost::random_bytes(ukm, kUkmSize) || !agree(sender.key, r.key, ukm, kek.bytes) ||
            !gost89(true, kek.bytes, ukm, cek.bytes.data(), kKeySize, ukm + kUkmSize) ||
            !key_check(kek.bytes, cek.bytes, ukm + kUkmSize + kKeySize))
            return false;
        p += kRecipientSize;
    }
    if (!gost89(true, cek.bytes, iv, data.data(), data.size(), p)) return false;
    p += data.size();
    gost::Digest d;
    std::array<uint8_t, gost::kSignatureSize> sig;
    // `p` now stands at the end of the encrypted data, so the digest covers header, entries and
    // data, and the signature goes right behind them.
    if (!digest_of({out, static_cast<size_t>(p - out)}, d) ||
        !gost::sign_digest(sender.key, d, sig))
        return false;
    memcpy(p, sig.data(), sig.size());
    return true;
}

OpenResult open(std::span<const uint8_t> block, EVP_PKEY* sender,
                const std::function<EVP_PKEY*(std::string_view key_id)>& secret_key, uint8_t* out,
                size_t* length) {
    // The size check comes first so that the format byte and the count can be read from a short or
    // empty block.
    if (block.size() < kFixedSize + kRecipientSize || block[0] != kFormat)
        return OpenResult::altered;
    size_t count = get16(block.data() + 3);
    // A count of 65535 gives 3,669,973, so this cannot overflow. With one recipient it is 69, and
    // 69 + 64 = 133 is the smallest block accepted, one with no data.
    size_t head = kHeaderSize + count * kRecipientSize;
    if (count == 0 || block.size() < head + gost::kSignatureSize) return OpenResult::altered;
    size_t signed_size = block.size() - gost::kSignatureSize;
    gost::Digest d;
    if (!digest_of(block.first(signed_size), d) ||
        !gost::verify_digest(sender, d, block.subspan(signed_size)))
        return OpenResult::altered;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = block.data() + kHeaderSize + i * kRecipientSize;
        // The lookup gets a view into the block, exactly 12 characters with no terminator. The key
        // returned is not freed here.
        EVP_PKEY* mine = secret_key({reinterpret_cast<const char*>(entry), kIdSize});
        if (mine == nullptr) continue;
        const uint8_t* ukm = entry + kIdSize;
        SecretKey kek, cek;
        uint8_t check[kCheckSize];
        // agree() takes the recipient's secret key and the sender's open key, the reverse of
        // seal(), and arrives at the same key. The first entry with a key found decides the
        // result: if it fails, later entries are not tried.
        if (!agree(mine, sender, ukm, kek.bytes) ||
            !gost89(false, kek.bytes, ukm, ukm + kUkmSize, kKeySize, cek.bytes.data()) ||
            !key_check(kek.bytes, cek.bytes, check) ||
            memcmp(check, ukm + kUkmSize + kKeySize, kCheckSize) != 0)
            return OpenResult::altered;
        size_t n = signed_size - head;
        if (!gost89(false, cek.bytes, block.data() + 5, block.data() + head, n, out)) {
            // Pieces decrypted before the failure may already be in `out`, so they are wiped.
            gost::cleanse(out, n);
            return OpenResult::altered;
        }
        *length = n;
        return OpenResult::ok;
    }
    return OpenResult::not_recipient;
}

}  // namespace kitenv
