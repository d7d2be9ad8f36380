/*
 * Translates envelopes to and from the byte form laid out in wire_format.h, and packs record
 * payloads into bundles. The encoder writes only the prefix, so the body has to be appended after
 * it, while the decoder hands the body back as a pointer into the payload, valid no longer than
 * that. Parsing answers null on success or a constant text naming the fault. A bundle is split
 * before its records are decoded one by one.
 */
#include "platform/carrow/wire_format.h"

#include <algorithm>

namespace carrow {

namespace {

void put16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 0x34 0x12 gives
// 0x1234.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

void wire_encode_prefix(const Envelope& e, std::string* out) {
    size_t origin = std::min(e.origin.size(), WIRE_MAX_ORIGIN);
    size_t error = std::min(e.error.size(), WIRE_MAX_ERROR);
    uint8_t flags = (origin != 0 ? WIRE_FLAG_ORIGIN : 0) | (e.has_error ? WIRE_FLAG_ERROR : 0);
    out->push_back(static_cast<char>(WIRE_VERSION));
    out->push_back(static_cast<char>(flags));
    out->push_back(static_cast<char>(e.msg_class));
    out->push_back(static_cast<char>(e.priority));
    put16(out, e.code);
    // Low half first makes the two u16 writes one little-endian u32: 0x00012345 leaves as 45 23 01
    // 00.
    put16(out, static_cast<uint16_t>(e.send_id & 0xFFFF));
    put16(out, static_cast<uint16_t>(e.send_id >> 16));
    if (origin != 0) {
        put16(out, static_cast<uint16_t>(origin));
        out->append(e.origin, 0, origin);
    }
    // Written even when empty, as a length of 0: the flag has already announced the field.
    if (e.has_error) {
        put16(out, static_cast<uint16_t>(error));
        out->append(e.error, 0, error);
    }
}

const char* wire_decode(const uint8_t* payload, size_t length, Envelope* e) {
    // Covers every read up to offset 9, so the fixed fields need no further length checks.
    if (length < WIRE_FIXED_SIZE) return "shorter than the record prefix";
    if (payload[0] == WIRE_BUNDLE) return "a bundle of records where one record is expected";
    if (payload[0] != WIRE_VERSION) return "unknown record format version";
    uint8_t flags = payload[1];
    if ((flags & ~(WIRE_FLAG_ORIGIN | WIRE_FLAG_ERROR)) != 0) return "unknown record flags";
    e->msg_class = payload[2];
    e->priority = payload[3];
    e->code = get16(payload + 4);
    e->send_id =
        static_cast<uint32_t>(get16(payload + 6)) | static_cast<uint32_t>(get16(payload + 8)) << 16;
    size_t at = WIRE_FIXED_SIZE;
    // A length field, then that many bytes, all within the payload.
    auto text = [&](size_t limit, std::string* out) {
        // at never passes length, so length - at cannot wrap below zero.
        if (length - at < 2) return false;
        size_t n = get16(payload + at);
        at += 2;
        if (n == 0 || n > limit || length - at < n) return false;
        out->assign(reinterpret_cast<const char*>(payload + at), n);
        at += n;
        return true;
    };
    e->origin.clear();
    if ((flags & WIRE_FLAG_ORIGIN) != 0 && !text(WIRE_MAX_ORIGIN, &e->origin)) {
        return "bad second address field";
    }
    e->has_error = (flags & WIRE_FLAG_ERROR) != 0;
    e->error.clear();
    if (e->has_error) {
        // An empty reply error is a valid answer.
        if (length - at >= 2 && get16(payload + at) == 0) {
            // text refuses a length of 0, so the empty error is stepped over here.
            at += 2;
        } else if (!text(WIRE_MAX_ERROR, &e->error)) {
            return "bad reply error field";
        }
    }
    e->body = payload + at;
    e->body_length = static_cast<uint32_t>(length - at);
    return nullptr;
}

bool wire_is_bundle(const uint8_t* payload, size_t length, uint16_t* count) {
    if (length < WIRE_BUNDLE_HEAD || payload[0] != WIRE_BUNDLE) return false;
    *count = get16(payload + 1);
    return true;
}

void wire_bundle_add(std::string* bundle, const char* record, size_t length) {
    uint16_t count = 0;
    if (!wire_is_bundle(reinterpret_cast<const uint8_t*>(bundle->data()), bundle->size(), &count)) {
        // A single record becomes a bundle of one.
        std::string head(1, static_cast<char>(WIRE_BUNDLE));
        // Placeholder: the count is written below. Records of 20 and 30 bytes end up as 3 + 2 + 20
        // + 2 + 30 = 57 bytes.
        put16(&head, 0);
        put16(&head, static_cast<uint16_t>(bundle->size()));
        bundle->insert(0, head);
        count = 1;
    }
    ++count;
    (*bundle)[1] = static_cast<char>(count & 0xFF);
    (*bundle)[2] = static_cast<char>(count >> 8);
    put16(bundle, static_cast<uint16_t>(length));
    bundle->append(record, length);
}

const char* wire_bundle_split(const uint8_t* payload, size_t length,
                              std::vector<WireRecord>* records) {
    records->clear();
    uint16_t count = 0;
    if (!wire_is_bundle(payload, length, &count)) return "not a bundle of records";
    if (count == 0) return "a bundle without records";
    size_t at = WIRE_BUNDLE_HEAD;
    for (uint16_t i = 0; i < count; ++i) {
        if (length - at < 2) return "a bundle shorter than its count of records";
        const size_t n = get16(payload + at);
        at += 2;
        if (n == 0 || length - at < n) return "a bundled record's length is wrong";
        records->push_back(WireRecord{payload + at, n});
        at += n;
    }
    // The count and the lengths must use up the payload exactly; leftovers mean one of them is
    // wrong.
    if (at != length) return "bytes after the last record of a bundle";
    return nullptr;
}

}  // namespace carrow
