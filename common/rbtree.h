// RBTREE: a red-black tree of data pointers ordered by a compare callback; equal keys may repeat.
// Not thread-safe: every tree of the process shares one nil node (written during erases) and one
// cached free node, so all trees are used from one thread at a time. The tree owns its nodes; the
// data pointers belong to the caller and are never touched.
#pragma once

#include <cstdint>

#include "common/result.h"

// Orders a before, equal to or after b (negative, 0, positive). Each argument is a data pointer
// held by the tree or a key given in the same form.
using tree_cmp_fn = int32_t (*)(const void* a, const void* b);

// One node. A node keeps its address for as long as its data is in the tree.
struct RBNODE {
    uintptr_t color;  // RBNODE_RED or RBNODE_BLACK
    RBNODE* parent;
    RBNODE* left;
    RBNODE* right;
    void* data;  // the caller's item
};
static_assert(sizeof(RBNODE) == 5 * sizeof(void*));

inline constexpr uintptr_t RBNODE_RED = 0;
inline constexpr uintptr_t RBNODE_BLACK = 1;

// The header node stands for the end: it is red, its parent is the root, its left the leftmost
// and its right the rightmost node; in an empty tree the root is the nil node and left and right
// are the header itself.
struct RBTREE {
    RBNODE* header;
    tree_cmp_fn compare;
};

// Does nothing; kept as the module's start hook.
void tree_startup();
// Releases the shared nil node and the cached free node. Every tree must be destroyed first.
void tree_cleanup();

// An empty tree ordered by compare. Creates the shared nil node when there is none. 0, or
// ERR_NO_MEMORY (the tree's header is then null) when an allocation fails.
[[nodiscard]] core_result tree_init(RBTREE* tree, tree_cmp_fn compare);
// Releases every node and the header and clears the header pointer. Data is not touched.
void tree_destroy(RBTREE* tree);

// Adds data after every item that compares equal to it. The new node, or null when no node can
// be allocated (the tree is then unchanged).
RBNODE* tree_insert(RBTREE* tree, void* data);
// Unlinks node (a node of this tree, not the end) and releases it. Every other node keeps its
// address and its data.
void tree_erase(RBTREE* tree, RBNODE* node);

// The first node in order whose data compares equal to key, or null.
RBNODE* tree_find(const RBTREE* tree, const void* key);
// The first node whose data is not ordered before key, or the end.
RBNODE* tree_lower_bound(const RBTREE* tree, const void* key);
// The first node whose data is ordered after key, or the end.
RBNODE* tree_upper_bound(const RBTREE* tree, const void* key);

// The leftmost node, or the end in an empty tree.
RBNODE* tree_first(const RBTREE* tree);
// The end: the header node.
RBNODE* tree_end(const RBTREE* tree);
// The in-order successor of node (not the end); the end after the last node.
RBNODE* tree_next(RBNODE* node);
// The in-order predecessor of node (not the first node); the last node before the end, and the
// end itself in an empty tree.
RBNODE* tree_prev(RBNODE* node);
