// The packet writer and its signed layers.
#include "client/crypto/packet.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "client/crypto/base64.h"
#include "client/crypto/cert_records.h"
#include "client/crypto/cryptoapi.h"
#include "client/crypto/packet_tags.h"
#include "client/crypto/verba.h"

namespace {

// A layer's text, built in a fixed buffer of kPacketLayerRoom bytes.
class LayerText {
public:
    size_t size() const { return n_; }
    const char* data() const { return buf_; }
    size_t room() const { return kPacketLayerRoom - n_; }
    // Makes no bounds check: callers compare room() first, apart from the 9-byte start line, which
    // goes into an empty buffer.
    void put(const void* p, size_t len) {
        memcpy(buf_ + n_, p, len);
        n_ += len;
    }

private:
    char buf_[kPacketLayerRoom];
    size_t n_ = 0;
};

// Appends one line. An error may leave part of it in t, but the caller then returns without
// inserting t, so the packet is not affected.
crypto_result write_attr(LayerText& t, const PacketAttr& a) {
    if (a.tag >= TAG_COUNT) return PACKET_BAD_ARGUMENT;
    const TagInfo& info = kPacketTags[a.tag];
    if (t.room() < info.name.size() + 3) return PACKET_BUFFER_FULL;
    t.put(info.name.data(), info.name.size());
    t.put("~", 1);
    if (info.flag_line) {
        t.put("\r\n", 2);
        return CRYPTO_OK;
    }
    switch (a.kind) {
    case VALUE_BYTES:
    case VALUE_TEXT: {
        size_t len = a.kind == VALUE_TEXT ? strlen(static_cast<const char*>(a.value)) : a.length;
        if (len >= t.room()) return PACKET_BUFFER_FULL;
        t.put(a.value, len);
        break;
    }
    case VALUE_TIME: {
        // The remainders keep each field to its width, so the text is 19 characters long; a month
        // of 113 is written as 13, not refused.
        if (t.room() < 20) return PACKET_BUFFER_FULL;
        const auto* tm = static_cast<const PacketTime*>(a.value);
        char text[32];
        int n = snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", tm->year % 10000,
                         tm->month % 100, tm->day % 100, tm->hour % 100, tm->minute % 100,
                         tm->second % 100);
        t.put(text, static_cast<size_t>(n));
        break;
    }
    case VALUE_NONE:
        break;
    default:
        return PACKET_BAD_ARGUMENT;
    }
    if (t.room() < 3) return PACKET_BUFFER_FULL;
    t.put("~\r\n", 3);
    return CRYPTO_OK;
}

// The body stays at the block's end and the header grows downward. With begin 100, body 150 and 30
// new bytes, the end line is at 146: bytes 100 to 145 move to 70 to 115, the text fills 116 to
// 145, and begin becomes 70.
crypto_result insert_text(PacketBuf* p, const LayerText& t) {
    size_t n = t.size();
    if (p->begin - p->floor < n) return PACKET_NO_ROOM;
    uint8_t* block = p->block.data();
    if (p->begin == p->body) {
        memcpy(block + p->begin - n, t.data(), n);
    } else {
        // Everything but the end line moves down; the new text goes directly before it.
        size_t end_line = p->body - 4;
        memmove(block + p->begin - n, block + p->begin, end_line - p->begin);
        memcpy(block + end_line - n, t.data(), n);
    }
    p->begin -= n;
    return CRYPTO_OK;
}

// Writes the caller's attributes plus TYPE=<kind> as a new layer.
crypto_result write_signed_group(PacketBuf* p, std::string_view kind, const PacketAttr* attrs,
                                 uint8_t count) {
    if (p == nullptr || (count > 0 && attrs == nullptr)) return PACKET_BAD_ARGUMENT;
    std::vector<PacketAttr> list(attrs, attrs + count);
    // The caller must not pass its own TYPE, since the reader refuses a repeated tag, and must
    // supply CID, without which the reader refuses a signed or assured layer.
    list.push_back({TAG_TYPE, VALUE_BYTES, static_cast<uint32_t>(kind.size()), kind.data()});
    // Only the first layer brings the end line; insert_text then relies on it being the 4 bytes
    // before the body.
    unsigned flags = p->begin == p->body ? 3 : 1;
    return packet_write_layer(p, list.data(), static_cast<uint8_t>(list.size()), flags);
}

// With flags 0 there is no start line and no new layer record: the line lands directly before the
// end line and so closes the layer just written.
crypto_result write_signature_line(PacketBuf* p, PacketTag tag, const std::string& text) {
    PacketAttr a{tag, VALUE_BYTES, static_cast<uint32_t>(text.size()), text.data()};
    return packet_write_layer(p, &a, 1, 0);
}

// The bytes a new layer's signature covers: the whole packet for a signed layer, the header
// without its end line for an assured one.
uint32_t covered_length(const PacketBuf* p, PacketKind kind) {
    // Must be computed after the layer's lines are in and before the signature line moves begin.
    // With begin 70, body 150 and end 200, an assured layer covers 76 bytes and a signed one 130.
    size_t end = kind == KIND_ASSURED ? p->body - 4 : p->end;
    return static_cast<uint32_t>(end - p->begin);
}

// Adds a signed or assured layer whose signature is made through the kit.
crypto_result kit_layer(PacketBuf* p, PacketKind kind, const char* key_id,
                        const PacketAttr* attrs, uint8_t count) {
    crypto_result rc = write_signed_group(p, kKindNames[kind - 1], attrs, count);
    if (rc != CRYPTO_OK) return rc;
    uint8_t sig[98];
    CVerba kit;
    rc = kit.sign(key_id, p->text(), covered_length(p, kind), sig, 0, nullptr, nullptr);
    if (rc != CRYPTO_OK) return rc;
    return write_signature_line(p, TAG_SIGN, base64_encode(sig, Base64Alphabet::packet));
}

// The same through CryptoAPI with the record's certificate.
crypto_result cryptoapi_layer(PacketBuf* p, PacketKind kind, const CertificateBufX& cert,
                              const PacketAttr* attrs, uint8_t count, const char* hash_oid) {
    crypto_result rc = write_signed_group(p, kKindNames[kind - 1], attrs, count);
    if (rc != CRYPTO_OK) return rc;
    CCryptoAPI capi;
    std::span<const uint8_t> der = cert.encoded_certificate();
    uint32_t covered = covered_length(p, kind);
    uint32_t sig_length = 0;
    // The first call passes no output buffer and serves to get the signature's length; the second
    // fills the buffer. Both get the same covered text, since nothing is inserted between them.
    rc = capi.sign(der.data(), p->text(), covered, nullptr, static_cast<uint32_t>(der.size()),
                   &sig_length, hash_oid);
    if (rc != CRYPTO_OK) return rc;
    if (sig_length == 0) return PACKET_BASE64;
    std::vector<uint8_t> sig(sig_length);
    rc = capi.sign(der.data(), p->text(), covered, sig.data(), static_cast<uint32_t>(der.size()),
                   &sig_length, hash_oid);
    if (rc != CRYPTO_OK) return rc;
    sig.resize(sig_length);
    return write_signature_line(p, TAG_SIGNX, base64_encode(sig, Base64Alphabet::standard));
}

}  // namespace

// The block holds, in order, the extra data, 4096 bytes per layer and the body room. An empty
// packet starts at the block's end, body and header are laid down toward lower offsets, and floor
// keeps them off the extra data.
PacketBuf* packet_new(uint32_t body_room, uint8_t layers, uint32_t extra_length) {
    auto* p = new (std::nothrow) PacketBuf;
    if (p == nullptr) return nullptr;
    try {
        p->block.resize(size_t{extra_length} + size_t{layers} * kPacketLayerRoom + body_room);
    } catch (const std::bad_alloc&) {
        delete p;
        return nullptr;
    }
    p->ownership = 2;
    p->base = p->block.data();
    p->extra = 0;
    p->extra_length = extra_length;
    p->floor = extra_length;
    p->begin = p->end = p->body = p->block.size();
    p->layer_capacity = layers;
    return p;
}

void packet_release(PacketBuf* packet) {
    if (packet != nullptr && --packet->refs <= 0) delete packet;
}

crypto_result packet_set_body(PacketBuf* p, const void* body, uint32_t length) {
    if (p == nullptr || p->ownership != 2 || (body == nullptr && length > 0))
        return PACKET_BAD_ARGUMENT;
    // The limit works out to the body_room given to packet_new: with 16 extra bytes, 2 layers and
    // room for 1000, it is 9208 - 16 - 8192 = 1000. Before the first layer, a second call replaces
    // the body.
    if (!p->layers.empty() || p->begin != p->body ||
        length > p->end - p->floor - p->layer_capacity * kPacketLayerRoom)
        return PACKET_REFUSED;
    if (length > 0) memcpy(p->block.data() + p->end - length, body, length);
    p->begin = p->body = p->end - length;
    return CRYPTO_OK;
}

crypto_result packet_write_layer(PacketBuf* p, const PacketAttr* attrs, uint8_t count,
                                 unsigned flags) {
    if (p == nullptr || p->ownership != 2 || (count > 0 && attrs == nullptr))
        return PACKET_BAD_ARGUMENT;
    if ((flags & 1) != 0 && p->layers.size() >= p->layer_capacity) return PACKET_NO_ROOM;
    // Lines are gathered here first, so a bad attribute or full buffer is found before the packet
    // changes. A layer's signature line comes in a second call and shares the reserved room;
    // insert_text refuses what would pass the floor.
    LayerText t;
    crypto_result rc = CRYPTO_OK;
    if ((flags & 1) != 0) t.put("PSTART~\r\n", 9);
    for (uint8_t i = 0; rc == CRYPTO_OK && i < count; ++i) rc = write_attr(t, attrs[i]);
    if (rc == CRYPTO_OK && (flags & 2) != 0) {
        if (t.room() < 4) return PACKET_BUFFER_FULL;
        t.put("~~\r\n", 4);
    }
    if (rc == CRYPTO_OK) rc = insert_text(p, t);
    // The record serves to count layers against the capacity; its kind and tag positions keep
    // their defaults in a packet being written.
    if (rc == CRYPTO_OK && (flags & 1) != 0) p->layers.emplace_back();
    return rc;
}

crypto_result packet_sign_kit(PacketBuf* p, const char* key_id, const PacketAttr* attrs,
                              uint8_t count) {
    return kit_layer(p, KIND_SIGNED, key_id, attrs, count);
}

crypto_result packet_sign_cryptoapi(PacketBuf* p, const CertificateBufX& cert,
                                    const PacketAttr* attrs, uint8_t count, const char* hash_oid) {
    return cryptoapi_layer(p, KIND_SIGNED, cert, attrs, count, hash_oid);
}

crypto_result packet_assure_kit(PacketBuf* p, const char* key_id, const PacketAttr* attrs,
                                uint8_t count) {
    return kit_layer(p, KIND_ASSURED, key_id, attrs, count);
}

crypto_result packet_assure_cryptoapi(PacketBuf* p, const CertificateBufX& cert,
                                      const PacketAttr* attrs, uint8_t count,
                                      const char* hash_oid) {
    return cryptoapi_layer(p, KIND_ASSURED, cert, attrs, count, hash_oid);
}
