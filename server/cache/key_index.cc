#include "server/cache/key_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "server/cache/prefault.h"

// Node layout: a header, then count items. A leaf item is the key then the ref; an inner item is
// a separator (key, then the tie number of indexes with ties) then a child pointer. Inner item i
// is child i with its lower bound: every item of child i is at or above separator i and at or
// below separator i + 1. Separator 0 of the root and of every leftmost node is never compared;
// elsewhere it equals the parent's separator of the node (kept so when items move between
// siblings). Leaves are linked in key order and never empty; an empty index has no root.
struct KeyIndex::Node {
    uint32_t count;
    uint32_t leaf;
    Node* prev;  // leaves: the neighbours in key order; free nodes: the next free node
    Node* next;
    uint8_t* items() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* items() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

namespace {

constexpr size_t kNodeSize = 1024;  // bytes of a node unless its items need more
constexpr size_t kBlockNodes = 64;  // nodes allocated together
constexpr int kMaxHeight = 40;      // inner nodes hold at least two children

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void store32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, sizeof v);
}

// How a search treats a key it meets: Lower goes to the first item at or above the target,
// Upper to the first one above it, Exact to the (key, tie number) pair itself.
enum class Seek { Lower, Upper, Exact };

}  // namespace

struct KeyIndex::Path {
    Node* node[kMaxHeight];
    uint32_t index[kMaxHeight];  // the child taken at an inner level, the item at the leaf
};

struct KeyIndex::Pool {
    explicit Pool(size_t size) : node_size(size) {}
    size_t node_size;
    std::vector<PrefaultedBlock> blocks;
    Node* free = nullptr;
    size_t free_count = 0;

    // At least nodes more free nodes (kBlockNodes at a time for single inserts; a bulk build
    // takes all it needs in one block).
    bool grow(size_t nodes) {
        PrefaultedBlock block(std::max(nodes, kBlockNodes) * node_size);
        if (!block.get()) return false;
        try {
            blocks.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return false;
        }
        add_block(blocks.back());
        return true;
    }
    // The block's nodes go on the free list so that they are handed out in address order.
    void add_block(const PrefaultedBlock& block) {
        const size_t n = block.size() / node_size;
        for (size_t i = n; i-- > 0;) {
            auto* node = reinterpret_cast<Node*>(block.get() + i * node_size);
            node->prev = free;
            free = node;
        }
        free_count += n;
    }
    // Every node free again.
    void reset() {
        free = nullptr;
        free_count = 0;
        for (const PrefaultedBlock& block : blocks)
            add_block(block);
    }
};

namespace {

struct Layout {
    uint32_t leaf_stride, inner_stride;
    size_t node_size;
};

Layout layout_for(uint32_t key_len) {
    Layout l{key_len + 4, static_cast<uint32_t>(key_len + 4 + sizeof(void*)), kNodeSize};
    const size_t need = std::max(sizeof(KeyIndex::Node) + 16 * size_t{l.leaf_stride},
                                 sizeof(KeyIndex::Node) + 8 * size_t{l.inner_stride});
    if (need > l.node_size) l.node_size = (need + 63) & ~size_t{63};
    return l;
}

}  // namespace

KeyIndex::KeyIndex(uint32_t key_len, KeyTies ties) : key_len_(key_len), ties_(ties) {
    const Layout l = layout_for(key_len);
    leaf_stride_ = l.leaf_stride;
    inner_stride_ = l.inner_stride;
    leaf_cap_ = static_cast<uint32_t>((l.node_size - sizeof(Node)) / leaf_stride_);
    inner_cap_ = static_cast<uint32_t>((l.node_size - sizeof(Node)) / inner_stride_);
    pool_ = std::make_unique<Pool>(l.node_size);
}

KeyIndex::~KeyIndex() = default;

size_t KeyIndex::memory() const {
    size_t n = 0;
    for (const PrefaultedBlock& block : pool_->blocks)
        n += block.size();
    return n;
}

// --- item access ------------------------------------------------------------------------------

namespace {

struct Items {
    uint32_t key_len, stride;
    uint8_t* at(KeyIndex::Node* n, uint32_t i) const { return n->items() + size_t{i} * stride; }
    const uint8_t* at(const KeyIndex::Node* n, uint32_t i) const {
        return n->items() + size_t{i} * stride;
    }
};

KeyIndex::Node* child_at(const uint8_t* item, uint32_t key_len) {
    KeyIndex::Node* child;
    memcpy(&child, item + key_len + 4, sizeof child);
    return child;
}

}  // namespace

KeyIndex::Node* KeyIndex::new_node(bool leaf) {
    if (!pool_->free && !pool_->grow(1)) return nullptr;
    Node* n = pool_->free;
    pool_->free = n->prev;
    --pool_->free_count;
    *n = Node{0, leaf ? 1u : 0u, nullptr, nullptr};
    return n;
}

void KeyIndex::free_node(Node* n) {
    n->prev = pool_->free;
    pool_->free = n;
    ++pool_->free_count;
}

bool KeyIndex::reserve(size_t nodes) {
    return pool_->free_count >= nodes || pool_->grow(nodes - pool_->free_count);
}

int KeyIndex::compare_item(const uint8_t* key, uint32_t seq, const uint8_t* item_key,
                           uint32_t item_seq) const {
    const int c = memcmp(key, item_key, key_len_);
    if (c != 0 || !ties_.seq) return c;
    return seq < item_seq ? -1 : seq > item_seq ? 1 : 0;
}

// The child of inner node n to search: the last separator (past the first) below the target
// (strict) or not above it.
uint32_t KeyIndex::child_for(const Node* n, const uint8_t* key, uint32_t seq, bool strict) const {
    const Items in{key_len_, inner_stride_};
    uint32_t lo = 1, hi = n->count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const uint8_t* sep = in.at(n, mid);
        const int c = seq == UINT32_MAX && strict ? memcmp(key, sep, key_len_)
                                                  : compare_item(key, seq, sep, load32(sep + key_len_));
        if (strict ? c > 0 : c >= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - 1;
}

// The first item of leaf n at or above key (strict: above it), by key alone.
uint32_t KeyIndex::leaf_search(const Node* n, const uint8_t* key, bool strict) const {
    const Items lf{key_len_, leaf_stride_};
    uint32_t lo = 0, hi = n->count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const int c = memcmp(key, lf.at(n, mid), key_len_);
        if (strict ? c >= 0 : c > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The first item of leaf n at or above (key, seq); tie numbers are read only for equal keys.
uint32_t KeyIndex::leaf_search_exact(const Node* n, const uint8_t* key, uint32_t seq) const {
    const Items lf{key_len_, leaf_stride_};
    uint32_t lo = 0, hi = n->count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const uint8_t* item = lf.at(n, mid);
        int c = memcmp(key, item, key_len_);
        if (c == 0) {
            const uint32_t s = seq_of(load32(item + key_len_));
            c = seq < s ? -1 : seq > s ? 1 : 0;
        }
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Walks from the root to the leaf for the target, recording the way in path. seq is the target's
// tie number for an exact search with ties; UINT32_MAX otherwise.
KeyIndex::Node* KeyIndex::descend(const uint8_t* key, uint32_t seq, bool strict,
                                  Path* path) const {
    const Items in{key_len_, inner_stride_};
    Node* n = root_;
    for (int level = 0;; ++level) {
        path->node[level] = n;
        if (n->leaf) {
            path->index[level] = seq != UINT32_MAX && ties_.seq ? leaf_search_exact(n, key, seq)
                                                                : leaf_search(n, key, !strict);
            return n;
        }
        const uint32_t c = child_for(n, key, seq, strict);
        path->index[level] = c;
        n = child_at(in.at(n, c), key_len_);
    }
}

KeyIndex::Cursor KeyIndex::normalise(Node* leaf, uint32_t slot) const {
    if (slot < leaf->count) return {leaf, slot};
    return leaf->next ? Cursor{leaf->next, 0} : end();
}

// Moves path to the first item of the next leaf; false after the last leaf.
bool KeyIndex::next_leaf(Path* path) const {
    const Items in{key_len_, inner_stride_};
    for (int level = height_ - 2; level >= 0; --level) {
        if (path->index[level] + 1 >= path->node[level]->count) continue;
        ++path->index[level];
        Node* n = child_at(in.at(path->node[level], path->index[level]), key_len_);
        for (int down = level + 1; down < height_; ++down) {
            path->node[down] = n;
            path->index[down] = 0;
            if (!n->leaf) n = child_at(in.at(n, 0), key_len_);
        }
        return true;
    }
    return false;
}

bool KeyIndex::find_exact(const uint8_t* key, uint32_t ref, Path* path, uint32_t* slot) const {
    if (!root_) return false;
    const Items lf{key_len_, leaf_stride_};
    const int leaf_level = height_ - 1;
    if (ties_.seq) {
        const Node* leaf = descend(key, seq_of(ref), false, path);
        const uint32_t i = path->index[leaf_level];
        if (i >= leaf->count) return false;
        const uint8_t* item = lf.at(leaf, i);
        *slot = i;
        return load32(item + key_len_) == ref && memcmp(item, key, key_len_) == 0;
    }
    // Equal keys in insertion order: walk them from the first.
    descend(key, UINT32_MAX, true, path);
    for (;;) {
        const Node* leaf = path->node[leaf_level];
        uint32_t& i = path->index[leaf_level];
        for (; i < leaf->count; ++i) {
            const uint8_t* item = lf.at(leaf, i);
            if (memcmp(item, key, key_len_) != 0) return false;
            if (load32(item + key_len_) == ref) {
                *slot = i;
                return true;
            }
        }
        if (!next_leaf(path)) return false;
    }
}

// --- reads ------------------------------------------------------------------------------------

KeyIndex::Cursor KeyIndex::first() const {
    if (!root_) return end();
    const Items in{key_len_, inner_stride_};
    Node* n = root_;
    while (!n->leaf)
        n = child_at(in.at(n, 0), key_len_);
    return {n, 0};
}

KeyIndex::Cursor KeyIndex::lower_bound(const uint8_t* key) const {
    if (!root_) return end();
    Path path;
    Node* leaf = descend(key, UINT32_MAX, true, &path);
    return normalise(leaf, path.index[height_ - 1]);
}

KeyIndex::Cursor KeyIndex::upper_bound(const uint8_t* key) const {
    if (!root_) return end();
    Path path;
    Node* leaf = descend(key, UINT32_MAX, false, &path);
    return normalise(leaf, path.index[height_ - 1]);
}

void KeyIndex::next(Cursor& c) const {
    if (++c.slot < c.leaf->count) return;
    c = c.leaf->next ? Cursor{c.leaf->next, 0} : end();
}

bool KeyIndex::prev(Cursor& c) const {
    if (!c.leaf) {
        if (!root_) return false;
        const Items in{key_len_, inner_stride_};
        Node* n = root_;
        while (!n->leaf)
            n = child_at(in.at(n, n->count - 1), key_len_);
        c = {n, n->count - 1};
        return true;
    }
    if (c.slot > 0) {
        --c.slot;
        return true;
    }
    if (!c.leaf->prev) return false;
    c = {c.leaf->prev, c.leaf->prev->count - 1};
    return true;
}

uint32_t KeyIndex::ref(Cursor c) const {
    return load32(Items{key_len_, leaf_stride_}.at(c.leaf, c.slot) + key_len_);
}

const uint8_t* KeyIndex::key(Cursor c) const {
    return Items{key_len_, leaf_stride_}.at(c.leaf, c.slot);
}

bool KeyIndex::contains(const uint8_t* key, uint32_t ref) const {
    Path path;
    uint32_t slot = 0;
    return find_exact(key, ref, &path, &slot);
}

// --- changes ----------------------------------------------------------------------------------

// Sets inner item i of parent to child with child's lower bound as its separator.
void KeyIndex::set_low(Node* parent, uint32_t i, const Node* child) {
    uint8_t* item = Items{key_len_, inner_stride_}.at(parent, i);
    if (child->leaf) {
        const uint8_t* first = Items{key_len_, leaf_stride_}.at(child, 0);
        memcpy(item, first, key_len_);
        store32(item + key_len_, ties_.seq ? seq_of(load32(first + key_len_)) : 0);
    } else {
        memcpy(item, Items{key_len_, inner_stride_}.at(child, 0), key_len_ + 4);
    }
    memcpy(item + key_len_ + 4, &child, sizeof child);
}

void KeyIndex::move_items(Node* to, uint32_t to_at, Node* from, uint32_t from_at, uint32_t n) {
    const uint32_t stride = to->leaf ? leaf_stride_ : inner_stride_;
    memmove(to->items() + size_t{to_at} * stride, from->items() + size_t{from_at} * stride,
            size_t{n} * stride);
}

// Puts right, split off the node at level, into the tree after that node.
void KeyIndex::insert_into_parent(Path* path, int level, Node* right) {
    const Items in{key_len_, inner_stride_};
    if (level == 0) {
        Node* root = new_node(false);
        Node* left = root_;
        memset(in.at(root, 0), 0, key_len_ + 4);
        memcpy(in.at(root, 0) + key_len_ + 4, &left, sizeof left);
        set_low(root, 1, right);
        root->count = 2;
        root_ = root;
        ++height_;
        return;
    }
    Node* parent = path->node[level - 1];
    uint32_t at = path->index[level - 1] + 1;
    Node* target = parent;
    Node* split = nullptr;
    if (parent->count == inner_cap_) {
        split = new_node(false);
        const uint32_t keep = (inner_cap_ + 1) / 2;
        move_items(split, 0, parent, keep, parent->count - keep);
        split->count = parent->count - keep;
        parent->count = keep;
        if (at > keep) {
            target = split;
            at -= keep;
        }
    }
    move_items(target, at + 1, target, at, target->count - at);
    set_low(target, at, right);
    ++target->count;
    if (split) insert_into_parent(path, level - 1, split);
}

bool KeyIndex::insert(const uint8_t* key, uint32_t ref) {
    if (!reserve(static_cast<size_t>(height_) + 2)) return false;
    if (!root_) {
        root_ = new_node(true);
        height_ = 1;
    }
    Path path;
    Node* leaf = descend(key, UINT32_MAX, false, &path);
    uint32_t at = path.index[height_ - 1];
    Node* target = leaf;
    Node* split = nullptr;
    if (leaf->count == leaf_cap_) {
        split = new_node(true);
        // Appending at the very end (ascending keys) leaves the full leaf as it is.
        const uint32_t keep = at == leaf->count && !leaf->next ? leaf->count : (leaf_cap_ + 1) / 2;
        move_items(split, 0, leaf, keep, leaf->count - keep);
        split->count = leaf->count - keep;
        leaf->count = keep;
        split->next = leaf->next;
        if (split->next) split->next->prev = split;
        split->prev = leaf;
        leaf->next = split;
        if (at > keep || (at == keep && split->count == 0)) {
            target = split;
            at -= keep;
        }
    }
    uint8_t* item = Items{key_len_, leaf_stride_}.at(target, at);
    move_items(target, at + 1, target, at, target->count - at);
    memcpy(item, key, key_len_);
    store32(item + key_len_, ref);
    ++target->count;
    ++size_;
    if (split) insert_into_parent(&path, height_ - 1, split);
    return true;
}

bool KeyIndex::erase(const uint8_t* key, uint32_t ref) {
    Path path;
    uint32_t slot = 0;
    if (!find_exact(key, ref, &path, &slot)) return false;
    Node* leaf = path.node[height_ - 1];
    move_items(leaf, slot, leaf, slot + 1, leaf->count - slot - 1);
    --leaf->count;
    --size_;
    rebalance(&path, height_ - 1);
    return true;
}

// Restores the fill of the node at level after it lost an item: a root without content goes, a
// node below a quarter full merges with a neighbour or takes items from it.
void KeyIndex::rebalance(Path* path, int level) {
    const Items in{key_len_, inner_stride_};
    Node* n = path->node[level];
    if (level == 0) {
        if (n->leaf && n->count == 0) {
            free_node(n);
            root_ = nullptr;
            height_ = 0;
        } else if (!n->leaf && n->count == 1) {
            root_ = child_at(in.at(n, 0), key_len_);
            free_node(n);
            --height_;
        }
        return;
    }
    const uint32_t cap = n->leaf ? leaf_cap_ : inner_cap_;
    const uint32_t min = std::max(n->leaf ? 1u : 2u, cap / 4);
    if (n->count >= min) return;
    Node* parent = path->node[level - 1];
    const uint32_t ci = path->index[level - 1];
    // The pair (a, b) of neighbours; b is child j of the parent.
    const uint32_t j = ci + 1 < parent->count ? ci + 1 : ci;
    Node* a = child_at(in.at(parent, j - 1), key_len_);
    Node* b = child_at(in.at(parent, j), key_len_);
    if (!b->leaf) memcpy(in.at(b, 0), in.at(parent, j), key_len_ + 4);
    if (a->count + b->count <= cap) {
        move_items(a, a->count, b, 0, b->count);
        a->count += b->count;
        if (a->leaf) {
            a->next = b->next;
            if (a->next) a->next->prev = a;
        }
        free_node(b);
        move_items(parent, j, parent, j + 1, parent->count - j - 1);
        --parent->count;
        rebalance(path, level - 1);
        return;
    }
    const uint32_t want = (a->count + b->count) / 2;
    if (a->count > want) {
        const uint32_t k = a->count - want;
        move_items(b, k, b, 0, b->count);
        move_items(b, 0, a, want, k);
        a->count = want;
        b->count += k;
    } else {
        const uint32_t k = want - a->count;
        move_items(a, a->count, b, 0, k);
        move_items(b, 0, b, k, b->count - k);
        a->count = want;
        b->count -= k;
    }
    set_low(parent, j, b);
}

void KeyIndex::reseat() {
    if (root_) (void)reseat_node(root_);
}

// Sets every separator under n to its child's first item; returns n's first leaf item.
const uint8_t* KeyIndex::reseat_node(Node* n) {
    const Items lf{key_len_, leaf_stride_}, in{key_len_, inner_stride_};
    if (n->leaf) return lf.at(n, 0);
    const uint8_t* first = nullptr;
    for (uint32_t i = 0; i < n->count; ++i) {
        const uint8_t* low = reseat_node(child_at(in.at(n, i), key_len_));
        if (i == 0) first = low;
        uint8_t* sep = in.at(n, i);
        memcpy(sep, low, key_len_);
        store32(sep + key_len_, ties_.seq ? seq_of(load32(low + key_len_)) : 0);
    }
    return first;
}

void KeyIndex::clear() {
    pool_->reset();
    root_ = nullptr;
    height_ = 0;
    size_ = 0;
}

// --- bulk build -------------------------------------------------------------------------------

namespace {

// An item's place in the sort: its first sixteen key bytes as two numbers (most significant
// byte first, zeros past the key) and its position, which orders equal keys.
struct SortKey {
    uint64_t hi, lo;
    uint32_t pos;
};

uint64_t key_word(const uint8_t* key, uint32_t from, uint32_t key_len) {
    if (from + 8 <= key_len) {
        uint64_t v;
        memcpy(&v, key + from, sizeof v);
        return __builtin_bswap64(v);
    }
    uint64_t v = 0;
    for (uint32_t i = from; i < from + 8; ++i)
        v = v << 8 | (i < key_len ? key[i] : 0);
    return v;
}

bool in_order(const uint8_t* items, size_t count, uint32_t key_len, uint32_t stride) {
    for (size_t i = 1; i < count; ++i)
        if (memcmp(items + (i - 1) * stride, items + i * stride, key_len) > 0) return false;
    return true;
}

// The items' order by key, equal keys by position; an empty block when memory runs out.
PrefaultedBlock sort_items(const uint8_t* items, size_t count, uint32_t key_len, uint32_t stride) {
    PrefaultedBlock block(count * sizeof(SortKey));
    if (!block.get()) return block;
    auto* keys = reinterpret_cast<SortKey*>(block.get());
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* key = items + i * stride;
        keys[i] = {key_word(key, 0, key_len), key_word(key, 8, key_len), static_cast<uint32_t>(i)};
    }
    std::sort(keys, keys + count, [&](const SortKey& a, const SortKey& b) {
        if (a.hi != b.hi) return a.hi < b.hi;
        if (a.lo != b.lo) return a.lo < b.lo;
        if (key_len > 16) {
            const int c = memcmp(items + size_t{a.pos} * stride + 16,
                                 items + size_t{b.pos} * stride + 16, key_len - 16);
            if (c != 0) return c < 0;
        }
        return a.pos < b.pos;
    });
    return block;
}

}  // namespace

bool KeyIndex::build(const ByteBuffer& items, size_t count) {
    const uint8_t* base = items.data();
    PrefaultedBlock order;
    if (!in_order(base, count, key_len_, leaf_stride_)) {
        order = sort_items(base, count, key_len_, leaf_stride_);
        if (!order.get()) return false;
    }
    const auto* sorted = reinterpret_cast<const SortKey*>(order.get());
    size_t nodes = 0;
    for (size_t n = (count + leaf_cap_ - 1) / leaf_cap_; n > 0; n = n > 1 ? (n + inner_cap_ - 1) / inner_cap_ : 0)
        nodes += n;
    std::vector<Node*> level;
    try {
        level.reserve((count + leaf_cap_ - 1) / leaf_cap_);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!reserve(nodes)) return false;
    clear();
    if (count == 0) return true;
    // Leaves filled evenly, in key order: the items in place, or gathered by the sorted order
    // (the items some places ahead fetched while the current ones are copied).
    const size_t leaves = (count + leaf_cap_ - 1) / leaf_cap_;
    constexpr size_t kAhead = 16;
    size_t taken = 0;
    Node* prev = nullptr;
    for (size_t i = 0; i < leaves; ++i) {
        const size_t n = count / leaves + (i < count % leaves ? 1 : 0);
        Node* leaf = new_node(true);
        if (!sorted) {
            memcpy(leaf->items(), base + taken * leaf_stride_, n * leaf_stride_);
        } else {
            for (size_t k = 0; k < n; ++k) {
                if (taken + k + kAhead < count)
                    __builtin_prefetch(base + size_t{sorted[taken + k + kAhead].pos} * leaf_stride_);
                memcpy(leaf->items() + k * leaf_stride_,
                       base + size_t{sorted[taken + k].pos} * leaf_stride_, leaf_stride_);
            }
        }
        leaf->count = static_cast<uint32_t>(n);
        leaf->prev = prev;
        if (prev) prev->next = leaf;
        prev = leaf;
        level.push_back(leaf);
        taken += n;
    }
    height_ = 1;
    // Inner levels until one node holds them all.
    while (level.size() > 1) {
        const size_t parents = (level.size() + inner_cap_ - 1) / inner_cap_;
        size_t child = 0;
        for (size_t i = 0; i < parents; ++i) {
            const size_t n = level.size() / parents + (i < level.size() % parents ? 1 : 0);
            Node* inner = new_node(false);
            for (size_t k = 0; k < n; ++k)
                set_low(inner, static_cast<uint32_t>(k), level[child + k]);
            inner->count = static_cast<uint32_t>(n);
            level[i] = inner;
            child += n;
        }
        level.resize(parents);
        ++height_;
    }
    root_ = level[0];
    size_ = count;
    return true;
}
