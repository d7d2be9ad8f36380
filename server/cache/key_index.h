// KeyIndex: an ordered index of fixed-length byte keys (compared as unsigned bytes), each with a
// 32-bit reference to the row it stands for, in a B+-tree whose nodes hold the key bytes inline and
// come from large blocks. Equal keys keep the order in which they were inserted. Not thread-safe;
// the index owns its nodes, the references mean nothing to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/cache/byte_buffer.h"

// How an index orders equal keys. With seq given, every reference the index holds has a number,
// larger for a later insertion, that the caller keeps (and may read at any time): a given
// (key, reference) is then found by a logarithmic search. Without it (indexes where equal keys
// are rare) the equal keys are walked to find it.
struct KeyTies {
    uint32_t (*seq)(const void* context, uint32_t ref);
    const void* context;
};

class KeyIndex {
public:
    struct Node;
    // A position: a leaf and an item in it; leaf null is the end.
    struct Cursor {
        Node* leaf;
        uint32_t slot;
        bool operator==(const Cursor&) const = default;
    };

    KeyIndex(uint32_t key_len, KeyTies ties);
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    uint32_t key_len() const { return key_len_; }
    size_t size() const { return size_; }
    // Bytes of the node blocks.
    size_t memory() const;

    // Inserts (key, ref) after every equal key. false when memory runs out (nothing changed).
    [[nodiscard]] bool insert(const uint8_t* key, uint32_t ref);
    // Removes (key, ref); false when the index does not hold it.
    bool erase(const uint8_t* key, uint32_t ref);
    // True when the index holds (key, ref).
    bool contains(const uint8_t* key, uint32_t ref) const;
    // After the caller renumbered the tie numbers without changing their order: refreshes the
    // copies the tree keeps of them.
    void reseat();
    // Empties the index; its blocks stay for reuse.
    void clear();

    // Replaces the content with count items laid out as key bytes then a native 32-bit ref
    // (item_size() bytes each), in key order, equal keys in their order in items; items stay as
    // they are. With ties, the items' numbers must grow along items. false when memory runs out
    // (the index then keeps its content). Builds of different indexes may run at the same time
    // on different threads.
    [[nodiscard]] bool build(const ByteBuffer& items, size_t count);
    size_t item_size() const { return key_len_ + sizeof(uint32_t); }

    Cursor end() const { return {nullptr, 0}; }
    Cursor first() const;
    // The first item whose key is not below key (lower_bound) or is above it (upper_bound).
    Cursor lower_bound(const uint8_t* key) const;
    Cursor upper_bound(const uint8_t* key) const;
    // Steps to the next item (the end after the last). REQUIRES: c is not the end.
    void next(Cursor& c) const;
    // Steps back one item (from the end to the last); false at the first item.
    bool prev(Cursor& c) const;
    uint32_t ref(Cursor c) const;
    const uint8_t* key(Cursor c) const;

private:
    struct Path;
    struct Pool;

    Node* new_node(bool leaf);
    void free_node(Node* n);
    bool reserve(size_t nodes);
    uint32_t seq_of(uint32_t ref) const { return ties_.seq(ties_.context, ref); }
    int compare_item(const uint8_t* key, uint32_t seq, const uint8_t* item_key, uint32_t item_seq) const;
    uint32_t child_for(const Node* n, const uint8_t* key, uint32_t seq, bool strict) const;
    Node* descend(const uint8_t* key, uint32_t seq, bool strict, Path* path) const;
    uint32_t leaf_search(const Node* n, const uint8_t* key, bool strict) const;
    uint32_t leaf_search_exact(const Node* n, const uint8_t* key, uint32_t seq) const;
    bool find_exact(const uint8_t* key, uint32_t ref, Path* path, uint32_t* slot) const;
    bool next_leaf(Path* path) const;
    Cursor normalise(Node* leaf, uint32_t slot) const;
    void set_low(Node* parent, uint32_t i, const Node* child);
    void insert_into_parent(Path* path, int level, Node* right);
    void rebalance(Path* path, int level);
    void move_items(Node* to, uint32_t to_at, Node* from, uint32_t from_at, uint32_t n);
    const uint8_t* reseat_node(Node* n);

    uint32_t key_len_;
    KeyTies ties_;
    uint32_t leaf_stride_;   // key, ref
    uint32_t inner_stride_;  // key, seq, child
    uint32_t leaf_cap_;
    uint32_t inner_cap_;
    Node* root_ = nullptr;
    int height_ = 0;  // levels, leaves included; 0 when empty
    size_t size_ = 0;
    std::unique_ptr<Pool> pool_;
};
