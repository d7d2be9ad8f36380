// A DER encoding as a tree of elements, for tests and fuzz targets that change one element of a
// structure (its contents made shorter, longer or empty) and encode the whole again with every
// enclosing length consistent. Definite lengths and one-byte tags only; an element may have its
// length written the long way, in more bytes than it needs, as no DER encoder writes it. Plain
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct DerNode {
    uint8_t tag = 0;                // the identifier octet
    std::vector<uint8_t> contents;  // a primitive element's
    std::vector<DerNode> children;  // a constructed element's, or the DER a string holds
    bool holds_der = false;         // a primitive string whose contents are `children` encoded
    size_t long_length = 0;         // > 0: the length is written in this many bytes (long form)
    bool constructed() const { return (tag & 0x20) != 0; }
};

// The elements of the whole of `der`; nullopt when it is not a series of such elements.
inline std::optional<std::vector<DerNode>> der_parse(std::span<const uint8_t> der) {
    std::vector<DerNode> out;
    while (!der.empty()) {
        if (der.size() < 2 || (der[0] & 0x1F) == 0x1F) return std::nullopt;
        size_t length = der[1], header = 2;
        if (length > 0x80 && length <= 0x84) {
            size_t n = length & 0x7F;
            if (der.size() < 2 + n) return std::nullopt;
            length = 0;
            for (size_t i = 0; i < n; ++i) length = length << 8 | der[2 + i];
            header += n;
        } else if (length >= 0x80) {
            return std::nullopt;
        }
        if (length > der.size() - header) return std::nullopt;
        DerNode node;
        node.tag = der[0];
        std::span<const uint8_t> contents = der.subspan(header, length);
        if (node.constructed()) {
            std::optional<std::vector<DerNode>> children = der_parse(contents);
            if (!children) return std::nullopt;
            node.children = std::move(*children);
        } else {
            node.contents.assign(contents.begin(), contents.end());
        }
        out.push_back(std::move(node));
        der = der.subspan(header + length);
    }
    return out;
}

// Reads a primitive string's contents as the DER elements it holds; false when they are not.
inline bool der_open(DerNode* node) {
    std::optional<std::vector<DerNode>> children = der_parse(node->contents);
    if (node->constructed() || !children || children->empty()) return false;
    node->children = std::move(*children);
    node->holds_der = true;
    return true;
}

inline void der_encode_to(const std::vector<DerNode>& nodes, std::vector<uint8_t>* out) {
    for (const DerNode& n : nodes) {
        std::vector<uint8_t> contents;
        if (n.constructed() || n.holds_der) {
            der_encode_to(n.children, &contents);
        } else {
            contents = n.contents;
        }
        out->push_back(n.tag);
        size_t length = contents.size();
        if (n.long_length > 0) {
            out->push_back(static_cast<uint8_t>(0x80 | n.long_length));
            for (size_t k = n.long_length; k > 0; --k)
                out->push_back(k > sizeof(size_t) ? 0
                                                  : static_cast<uint8_t>(length >> (8 * (k - 1))));
        } else if (length < 0x80) {
            out->push_back(static_cast<uint8_t>(length));
        } else {
            uint8_t bytes[sizeof(size_t)];
            size_t k = 0;
            for (; length != 0; length >>= 8) bytes[k++] = static_cast<uint8_t>(length & 0xFF);
            out->push_back(static_cast<uint8_t>(0x80 | k));
            while (k > 0) out->push_back(bytes[--k]);
        }
        out->insert(out->end(), contents.begin(), contents.end());
    }
}

inline std::vector<uint8_t> der_encode(const std::vector<DerNode>& nodes) {
    std::vector<uint8_t> out;
    der_encode_to(nodes, &out);
    return out;
}

// Every primitive element under `nodes` (those of strings read with der_open included), in the
// order of the encoding.
inline void der_leaves(std::vector<DerNode>& nodes, std::vector<DerNode*>* out) {
    for (DerNode& n : nodes) {
        if (n.constructed() || n.holds_der) {
            der_leaves(n.children, out);
        } else {
            out->push_back(&n);
        }
    }
}
