// Signed text packets: the working packet (PacketBuf) in which the writer builds a packet, the
// layer writer, the kit-signed and CryptoAPI-signed layers, and the reader. A packet is used by
// one thread at a time.
//
// Packet text, on the wire (do not change):
//   packet   = layer* end-line body
//   layer    = "PSTART~\r\n" line* [signature-line]
//   line     = TAG "~" value "~\r\n" | FLAGTAG "~\r\n"
//   signature-line = ("SIGN" | "SIGNX") "~" base64 "~\r\n"
//   end-line = "~~\r\n"; body = every byte after it, to the end of the packet.
// The limits and character classes of each tag are in kPacketTags (packet.cc). A signature covers
// the packet text as it stood before its own signature line was inserted; every later layer is
// inserted directly before the end line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/crypto/codes.h"

// Tag indexes of the attribute table.
enum PacketTag : uint8_t {
    TAG_UID = 0,
    TAG_RUID,
    TAG_TYPE,
    TAG_PTYPE,
    TAG_CID,
    TAG_ACID,
    TAG_SIGN,
    TAG_SIGNX,
    TAG_TIME,
    TAG_TO,
    TAG_FROM,
    TAG_ANCHOR,
    TAG_ORPHAN,
    TAG_SUBJ,
    TAG_PSTART,
    TAG_COUNT
};

// Layer kinds, named by the TYPE value.
enum PacketKind : int {
    KIND_NONE = 0,
    KIND_SIGNED = 1,       // "PSIGNED"
    KIND_ENCRYPTEDX = 2,   // "PENCRYPTEDX"
    KIND_ENCRYPTED = 3,    // "PENCRYPTED"
    KIND_ASSURED = 4,      // "PASSURED"
    KIND_SIMPLE = 5        // "PSIMPLE"
};

// Value kinds of an attribute.
enum PacketValueKind : uint8_t {
    VALUE_BYTES = 0,  // `length` bytes
    VALUE_TEXT = 1,   // a terminated text, whatever `length` says
    VALUE_TIME = 3,   // a PacketTime, written "%04d/%02d/%02d %02d:%02d:%02d"
    VALUE_NONE = 4
};

struct PacketTime {
    uint16_t year, month, day, hour, minute, second;
};

struct PacketAttr {
    uint8_t tag;
    uint8_t kind;
    uint32_t length;
    const void* value;
};

inline constexpr size_t kPacketLayerRoom = 4096;
inline constexpr size_t kPacketMaxParsedLayers = 16;

struct PacketTagPos {
    size_t token = SIZE_MAX;  // offset of the tag's name in the packet, SIZE_MAX when absent
    size_t value = 0;
    size_t length = 0;
};

struct PacketLayer {
    size_t start = 0;  // offset of the layer's start line
    int kind = KIND_NONE;
    int state = 0;     // after verification: 1 passed, 2 certificate not found, 3 failed
    long ptype = 0;
    uint32_t time_date = 0;  // TIME as YYYYMMDD
    PacketTagPos tags[TAG_COUNT];
};

struct PacketBuf {
    int ownership = 0;   // 2 owned block (written packets), 1 caller's memory (parsed packets)
    int refs = 1;
    std::vector<uint8_t> block;   // owned block
    const uint8_t* base = nullptr;  // first byte of the block (owned or the caller's)
    size_t begin = 0;   // first byte of the packet text
    size_t end = 0;     // end of the packet text (the block's end)
    size_t floor = 0;   // lowest offset the header may reach
    size_t body = 0;    // first byte of the body
    std::vector<PacketLayer> layers;
    size_t layer_capacity = 0;
    int state = 0;
    int current = 0;
    int first_encrypted = -1;
    int first_anchor = -1;
    crypto_result last_result = 0;
    bool simple = true;
    std::string expected_sender;
    size_t extra = 0;         // offset of the extra data in `block`
    size_t extra_length = 0;

    const uint8_t* text() const { return base + begin; }
    size_t size() const { return end - begin; }
};

// A new working packet with room for a body of body_room bytes, `layers` layers and the extra
// data; null when memory cannot be had. Release it with packet_release.
PacketBuf* packet_new(uint32_t body_room, uint8_t layers, uint32_t extra_length);
void packet_release(PacketBuf* packet);

// Puts the body at the end of the block; it becomes the whole packet. PACKET_REFUSED when the
// packet already holds a layer or the body does not fit.
[[nodiscard]] crypto_result packet_set_body(PacketBuf* packet, const void* body, uint32_t length);

// Writes a layer's lines (flag 1: start line first; flag 2: end line last) and inserts them
// before the end line (or before the body when there is no header yet). On failure the packet
// is unchanged.
[[nodiscard]] crypto_result packet_write_layer(PacketBuf* packet, const PacketAttr* attrs,
                                               uint8_t count, unsigned flags);

// Adds a "PSIGNED" layer with the caller's attributes, signed through the kit with the key id
// (the first loaded key when null). On failure the caller discards the packet.
[[nodiscard]] crypto_result packet_sign_kit(PacketBuf* packet, const char* key_id,
                                            const PacketAttr* attrs, uint8_t count);

struct CertificateBufX;
// The same with CryptoAPI: the record's certificate (whose private key is in a "MY" store) signs
// a detached CMS signature written as a SIGNX line.
[[nodiscard]] crypto_result packet_sign_cryptoapi(PacketBuf* packet, const CertificateBufX& cert,
                                                  const PacketAttr* attrs, uint8_t count,
                                                  const char* hash_oid);

// Assured layers: like the signed ones, but the layer is "PASSURED" and its signature covers only
// the header text, from the packet's first byte up to (not including) the end line: the body
// can change under it, the header cannot.
[[nodiscard]] crypto_result packet_assure_kit(PacketBuf* packet, const char* key_id,
                                              const PacketAttr* attrs, uint8_t count);
[[nodiscard]] crypto_result packet_assure_cryptoapi(PacketBuf* packet, const CertificateBufX& cert,
                                                    const PacketAttr* attrs, uint8_t count,
                                                    const char* hash_oid);

// Reads a packet that lies in the caller's memory (which must outlive `result`): fills the
// layer records, at most 16 layers. Never reads outside [text, text + length). The extra data
// (the caller's bytes, may be null when extra_length is 0) is copied into the result, where
// packet_extra finds it.
[[nodiscard]] crypto_result packet_parse(const uint8_t* text, size_t length,
                                         const char* expected_sender, PacketBuf* result,
                                         const void* extra = nullptr, uint32_t extra_length = 0);

// The packet's extra data: the room packet_new reserved, or the bytes given to packet_parse.
std::span<uint8_t> packet_extra(PacketBuf& packet);

// The bytes a layer's signature covers: the text before its signature line and, unless the
// layer is "PASSURED", the end line and the body. Requires a parsed packet and a signed layer.
std::vector<uint8_t> packet_signed_text(const PacketBuf& packet, size_t layer);
// A tag's value in a layer ("" when absent).
std::string packet_value(const PacketBuf& packet, size_t layer, PacketTag tag);
