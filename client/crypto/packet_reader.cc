// The packet reader: a bounded scanner over the caller's text that fills the layer records.
#include <cstring>
#include <new>

#include "client/crypto/packet.h"
#include "client/crypto/packet_tags.h"

namespace {

// Scans forward once with two steps: kLineStart accepts only a start line or the end line, kTag
// reads tag lines. kTag is entered only after start_layer succeeds, so handle can rely on a
// current layer.
class Reader {
public:
    Reader(const uint8_t* text, size_t length, PacketBuf* out) : t_(text), n_(length), out_(out) {}

    crypto_result run() {
        enum { kLineStart, kTag } step = kLineStart;
        while (true) {
            if (step == kLineStart) {
                if (match("PSTART~\r\n")) {
                    crypto_result rc = start_layer(pos_ - 9);
                    if (rc != CRYPTO_OK) return rc;
                    step = kTag;
                    continue;
                }
                if (match("~~\r\n")) return end_header();
                return PACKET_MALFORMED;
            }
            size_t token = pos_;
            size_t name_len = 0;
            while (pos_ + name_len < n_ && name_len <= 32 && t_[pos_ + name_len] >= 'A' &&
                   t_[pos_ + name_len] <= 'Z')
                ++name_len;
            // No letter here means the tag lines are over. Nothing is consumed, and kLineStart
            // then either matches a start or end line or refuses the packet, so the loop cannot
            // stall.
            if (name_len == 0) {
                step = kLineStart;
                continue;
            }
            if (name_len > 32 || pos_ + name_len >= n_ || t_[pos_ + name_len] != '~')
                return PACKET_MALFORMED;
            std::string_view name(reinterpret_cast<const char*>(t_ + pos_), name_len);
            pos_ += name_len + 1;
            size_t index = lookup(name);
            // An unknown tag is scanned under the kSubjTag entry's limits instead of being
            // refused; handle then records nothing for it.
            const TagInfo& info = kPacketTags[index < TAG_COUNT ? index : kSubjTag];
            size_t value = pos_;
            size_t len = 0;
            if (!info.flag_line) {
                // The scan stops at the tag's maximum length, so a longer value fails at the "~"
                // check below.
                while (len < info.max && pos_ + len < n_ && tag_class_has(info.cls, t_[pos_ + len]))
                    ++len;
                if (info.fixed && len != info.max) return PACKET_MALFORMED;
                pos_ += len;
                if (!match("~")) return PACKET_MALFORMED;
            }
            if (!match("\r\n")) return PACKET_MALFORMED;
            if (index == TAG_PSTART) {
                crypto_result rc = start_layer(token);
                if (rc != CRYPTO_OK) return rc;
                continue;
            }
            crypto_result rc = handle(index, token, value, len);
            if (rc != CRYPTO_OK) return rc;
            // Only a start line or the end line may follow a signature. That makes it the layer's
            // last line and allows one signature per layer, which packet_signed_text relies on
            // when it cuts the text there.
            if (index == TAG_SIGN || index == TAG_SIGNX) step = kLineStart;
        }
    }

private:
    bool match(std::string_view s) {
        if (n_ - pos_ < s.size() || memcmp(t_ + pos_, s.data(), s.size()) != 0) return false;
        pos_ += s.size();
        return true;
    }

    static size_t lookup(std::string_view name) {
        for (size_t i = 0; i < TAG_COUNT; ++i)
            if (kPacketTags[i].name == name) return i;
        return TAG_COUNT;
    }

    // Runs once a layer is complete, when the next one starts or the header ends, because its tags
    // may come in any order. A layer without TYPE counts as simple.
    crypto_result check_layer(PacketLayer& l) {
        if (l.kind == KIND_NONE) l.kind = KIND_SIMPLE;
        bool has_sig = l.tags[TAG_SIGN].token != SIZE_MAX || l.tags[TAG_SIGNX].token != SIZE_MAX;
        bool signs = l.kind == KIND_SIGNED || l.kind == KIND_ASSURED;
        if (signs && !has_sig) return PACKET_NO_SIGNATURE;
        if (!signs && has_sig) return PACKET_STRAY_SIGNATURE;
        if (l.kind != KIND_SIMPLE && l.tags[TAG_CID].token == SIZE_MAX) return PACKET_NO_CID;
        return CRYPTO_OK;
    }

    crypto_result start_layer(size_t at) {
        if (!out_->layers.empty()) {
            crypto_result rc = check_layer(out_->layers.back());
            if (rc != CRYPTO_OK) return rc;
        }
        if (out_->layers.size() >= out_->layer_capacity) return PACKET_NO_ROOM;
        out_->layers.emplace_back();
        out_->layers.back().start = at;
        return CRYPTO_OK;
    }

    crypto_result end_header() {
        // The end line was just matched, so it is the 4 bytes before body; packet_signed_text
        // depends on this.
        out_->body = pos_;
        if (out_->layers.empty()) return CRYPTO_OK;
        return check_layer(out_->layers.back());
    }

    crypto_result handle(size_t index, size_t token, size_t value, size_t len) {
        PacketLayer& l = out_->layers.back();
        if (index < TAG_COUNT) {
            // A tag given twice in one layer would make its value ambiguous.
            if (l.tags[index].token != SIZE_MAX) return PACKET_REFUSED;
            l.tags[index] = {token, value, len};
        }
        std::string_view v(reinterpret_cast<const char*>(t_ + value), len);
        int layer = static_cast<int>(out_->layers.size()) - 1;
        switch (index) {
        case TAG_TYPE: {
            int kind = KIND_NONE;
            for (size_t k = 0; k < std::size(kKindNames); ++k)
                if (kKindNames[k] == v) kind = static_cast<int>(k) + 1;
            if (kind == KIND_NONE) return PACKET_BAD_TYPE;
            // Both encrypted kinds share one slot, so a packet may hold only one encrypted layer
            // of either kind.
            if (kind == KIND_ENCRYPTED || kind == KIND_ENCRYPTEDX) {
                if (out_->first_encrypted >= 0) return PACKET_TWO_ENCRYPTED;
                out_->first_encrypted = layer;
            }
            if (kind != KIND_SIMPLE) out_->simple = false;
            l.kind = kind;
            break;
        }
        case TAG_PTYPE:
            l.ptype = 0;
            for (char c : v) l.ptype = l.ptype * 10 + (c - '0');
            break;
        case TAG_TIME:
            l.time_date = 0;
            // Reads the date part only: "2031/02/07" becomes 20310207. The length is not checked
            // here, so the table entry for TIME must guarantee at least ten characters.
            for (size_t i = 0; i < 10; ++i)
                if (v[i] != '/') l.time_date = l.time_date * 10 + static_cast<uint32_t>(v[i] - '0');
            break;
        case TAG_ANCHOR:
            if (out_->first_anchor < 0) out_->first_anchor = layer;
            break;
        default:
            break;
        }
        return CRYPTO_OK;
    }

    const uint8_t* t_;
    size_t n_;
    // Never passes n_, since it moves only over bytes already checked against the length; match
    // can therefore subtract without wrapping.
    size_t pos_ = 0;
    PacketBuf* out_;
};

}  // namespace

crypto_result packet_parse(const uint8_t* text, size_t length, const char* expected_sender,
                           PacketBuf* result, const void* extra, uint32_t extra_length) {
    if (result == nullptr || (text == nullptr && length > 0) ||
        (extra == nullptr && extra_length > 0))
        return PACKET_BAD_ARGUMENT;
    *result = PacketBuf{};
    try {
        const auto* bytes = static_cast<const uint8_t*>(extra);
        result->block.assign(bytes, bytes + extra_length);
    } catch (const std::bad_alloc&) {
        return PACKET_NO_ROOM;
    }
    result->extra_length = extra_length;
    // Ownership 1 makes packet_set_body and packet_write_layer refuse this packet. Offsets refer
    // to the caller's text through base, while block holds just the extra data.
    result->ownership = 1;
    result->base = text;
    result->begin = 0;
    result->end = length;
    result->layer_capacity = kPacketMaxParsedLayers;
    result->expected_sender = expected_sender != nullptr ? expected_sender : "";
    crypto_result rc = Reader(text, length, result).run();
    // On failure the layers read so far stay in the result, so callers must go by the returned
    // code.
    result->last_result = rc;
    return rc;
}

std::vector<uint8_t> packet_signed_text(const PacketBuf& p, size_t layer) {
    const PacketLayer& l = p.layers[layer];
    // An absent tag has token SIZE_MAX, so the minimum picks the signature that is present.
    size_t sig = std::min(l.tags[TAG_SIGN].token, l.tags[TAG_SIGNX].token);
    std::vector<uint8_t> out(p.base + p.begin, p.base + sig);
    // Skips the signature line and any later layers, restoring the text as it was signed. With the
    // signature at 200, body at 300 and end at 350, a signed layer gives 200 + 54 bytes, an
    // assured one 200.
    if (l.kind != KIND_ASSURED) out.insert(out.end(), p.base + p.body - 4, p.base + p.end);
    return out;
}

// The layer index is not checked. In a packet being written the tag positions are never filled, so
// the result is empty there.
std::string packet_value(const PacketBuf& p, size_t layer, PacketTag tag) {
    const PacketTagPos& t = p.layers[layer].tags[tag];
    if (t.token == SIZE_MAX) return {};
    return std::string(reinterpret_cast<const char*>(p.base + t.value), t.length);
}

// The span points into the packet's own block, so it must not be used after the packet is released
// or parsed into again.
std::span<uint8_t> packet_extra(PacketBuf& p) {
    return {p.block.data() + p.extra, p.extra_length};
}
