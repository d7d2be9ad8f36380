// The nil node is the sentinel leaf of every tree: black, with null children. The root's parent is
// the header, so walking up from any node ends at the header. Removal writes the nil node's parent
// so that the repair step can climb from a removed leaf position.
#include "common/rbtree.h"

#include <cassert>

#include "common/sys.h"

namespace {

RBNODE* nil_node = nullptr;
// At most one released node kept for the next allocation.
RBNODE* free_node = nullptr;

RBNODE* alloc_node() {
    RBNODE* node = free_node;
    if (node != nullptr) {
        free_node = nullptr;
        return node;
    }
    return static_cast<RBNODE*>(mem_realloc(nullptr, sizeof(RBNODE)));
}

void release_node(RBNODE* node) {
    if (free_node == nullptr) {
        free_node = node;
    } else {
        mem_realloc(node, 0);
    }
}

RBNODE* minimum(RBNODE* x) {
    while (x->left != nil_node)
        x = x->left;
    return x;
}

RBNODE* maximum(RBNODE* x) {
    while (x->right != nil_node)
        x = x->right;
    return x;
}

// The header is the only red node whose parent's parent is itself (or, in an empty tree, whose
// left link points to itself). A real red node never has the header as parent: the root is black.
bool is_header(const RBNODE* x) {
    return x->color == RBNODE_RED && (x->left == x || x->parent->parent == x);
}

// Puts child in the place that node holds under its parent (or as the root).
void replace_child(RBNODE* header, RBNODE* node, RBNODE* child) {
    RBNODE* parent = node->parent;
    if (node == header->parent) {
        header->parent = child;
    } else if (node == parent->left) {
        parent->left = child;
    } else {
        parent->right = child;
    }
}

// A child link of a node; every rebalancing step below is written once for a side and its
// mirror image.
using Side = RBNODE* RBNODE::*;

Side opposite(Side side) {
    return side == &RBNODE::left ? &RBNODE::right : &RBNODE::left;
}

// Turns x down towards side: its child on the other side takes x's place.
void rotate(RBNODE* header, RBNODE* x, Side side) {
    const Side other = opposite(side);
    RBNODE* y = x->*other;
    x->*other = y->*side;
    if (y->*side != nil_node) (y->*side)->parent = x;
    y->parent = x->parent;
    replace_child(header, x, y);
    y->*side = x;
    x->parent = y;
}

// Restores the colours after z was linked in red.
void insert_fixup(RBNODE* header, RBNODE* z) {
    while (z != header->parent && z->parent->color == RBNODE_RED) {
        RBNODE* parent = z->parent;
        RBNODE* grand = parent->parent;
        const Side side = parent == grand->left ? &RBNODE::left : &RBNODE::right;
        const Side other = opposite(side);
        RBNODE* uncle = grand->*other;
        if (uncle->color == RBNODE_RED) {
            parent->color = RBNODE_BLACK;
            uncle->color = RBNODE_BLACK;
            grand->color = RBNODE_RED;
            z = grand;
            continue;
        }
        if (z == parent->*other) {
            z = parent;
            rotate(header, z, side);
            parent = z->parent;
        }
        parent->color = RBNODE_BLACK;
        grand->color = RBNODE_RED;
        rotate(header, grand, other);
    }
    header->parent->color = RBNODE_BLACK;
}

// Restores the black height after a black node was removed above x (x may be the nil node, whose
// parent was set by the removal).
void erase_fixup(RBNODE* header, RBNODE* x) {
    while (x != header->parent && x->color == RBNODE_BLACK) {
        RBNODE* parent = x->parent;
        const Side side = x == parent->left ? &RBNODE::left : &RBNODE::right;
        const Side other = opposite(side);
        RBNODE* sibling = parent->*other;
        if (sibling->color == RBNODE_RED) {
            sibling->color = RBNODE_BLACK;
            parent->color = RBNODE_RED;
            rotate(header, parent, side);
            sibling = parent->*other;
        }
        if (sibling->left->color == RBNODE_BLACK && sibling->right->color == RBNODE_BLACK) {
            sibling->color = RBNODE_RED;
            x = parent;
            continue;
        }
        if ((sibling->*other)->color == RBNODE_BLACK) {
            (sibling->*side)->color = RBNODE_BLACK;
            sibling->color = RBNODE_RED;
            rotate(header, sibling, other);
            sibling = parent->*other;
        }
        sibling->color = parent->color;
        parent->color = RBNODE_BLACK;
        (sibling->*other)->color = RBNODE_BLACK;
        rotate(header, parent, side);
        x = header->parent;
    }
    x->color = RBNODE_BLACK;
}

// Releases a subtree: each right subtree before its node, then the left one.
void release_subtree(RBNODE* x) {
    while (x != nil_node) {
        release_subtree(x->right);
        RBNODE* left = x->left;
        release_node(x);
        x = left;
    }
}

// Descends from the root, going right while goes_right(data) holds and left otherwise. The last
// node visited when the last step went left, else its successor; the end in an empty tree.
template <class GoesRight>
RBNODE* bound(const RBTREE* tree, GoesRight goes_right) {
    RBNODE* last = tree->header;
    bool right = false;
    for (RBNODE* x = tree->header->parent; x != nil_node; x = right ? x->right : x->left) {
        last = x;
        right = goes_right(x->data);
    }
    return right ? tree_next(last) : last;
}

}  // namespace

void tree_startup() {}

void tree_cleanup() {
    mem_realloc(nil_node, 0);
    nil_node = nullptr;
    mem_realloc(free_node, 0);
    free_node = nullptr;
}

core_result tree_init(RBTREE* tree, tree_cmp_fn compare) {
    tree->header = nullptr;
    tree->compare = compare;
    if (nil_node == nullptr) {
        nil_node = alloc_node();
        if (nil_node == nullptr) return ERR_NO_MEMORY;
        *nil_node = RBNODE{RBNODE_BLACK, nullptr, nullptr, nullptr, nullptr};
    }
    RBNODE* header = alloc_node();
    if (header == nullptr) return ERR_NO_MEMORY;
    *header = RBNODE{RBNODE_RED, nil_node, header, header, nullptr};
    tree->header = header;
    return CORE_OK;
}

void tree_destroy(RBTREE* tree) {
    if (tree->header == nullptr) return;
    release_subtree(tree->header->parent);
    release_node(tree->header);
    tree->header = nullptr;
}

RBNODE* tree_insert(RBTREE* tree, void* data) {
    RBNODE* node = alloc_node();
    if (node == nullptr) return nullptr;
    RBNODE* header = tree->header;
    RBNODE* parent = header;
    bool left = false;
    for (RBNODE* x = header->parent; x != nil_node; x = left ? x->left : x->right) {
        parent = x;
        left = tree->compare(data, x->data) < 0;
    }
    *node = RBNODE{RBNODE_RED, parent, nil_node, nil_node, data};
    if (parent == header) {
        header->parent = node;
        header->left = node;
        header->right = node;
    } else if (left) {
        parent->left = node;
        if (parent == header->left) header->left = node;
    } else {
        parent->right = node;
        if (parent == header->right) header->right = node;
    }
    insert_fixup(header, node);
    return node;
}

void tree_erase(RBTREE* tree, RBNODE* z) {
    RBNODE* header = tree->header;
    assert(z != header && z != nil_node);
    // The neighbours in order take over as first or last; an only node leaves the header there.
    if (z == header->left) header->left = z->right != nil_node ? minimum(z->right) : z->parent;
    if (z == header->right) header->right = z->left != nil_node ? maximum(z->left) : z->parent;

    uintptr_t removed_color = z->color;
    RBNODE* x;  // the node that moves into the removed position, possibly nil
    if (z->left == nil_node || z->right == nil_node) {
        x = z->left != nil_node ? z->left : z->right;
        replace_child(header, z, x);
        x->parent = z->parent;
    } else {
        // Two children: the successor y takes z's links and colour; the data stays in its node.
        RBNODE* y = minimum(z->right);
        removed_color = y->color;
        x = y->right;
        if (y->parent == z) {
            x->parent = y;
        } else {
            replace_child(header, y, x);
            x->parent = y->parent;
            y->right = z->right;
            y->right->parent = y;
        }
        replace_child(header, z, y);
        y->parent = z->parent;
        y->left = z->left;
        y->left->parent = y;
        y->color = z->color;
    }
    if (removed_color == RBNODE_BLACK) erase_fixup(header, x);
    release_node(z);
}

RBNODE* tree_find(const RBTREE* tree, const void* key) {
    RBNODE* node = tree_lower_bound(tree, key);
    if (node == tree->header || tree->compare(key, node->data) < 0) return nullptr;
    return node;
}

RBNODE* tree_lower_bound(const RBTREE* tree, const void* key) {
    return bound(tree, [&](const void* data) { return tree->compare(data, key) < 0; });
}

RBNODE* tree_upper_bound(const RBTREE* tree, const void* key) {
    return bound(tree, [&](const void* data) { return !(tree->compare(key, data) < 0); });
}

RBNODE* tree_first(const RBTREE* tree) {
    return tree->header->left;
}

RBNODE* tree_end(const RBTREE* tree) {
    return tree->header;
}

RBNODE* tree_next(RBNODE* node) {
    if (node->right != nil_node) return minimum(node->right);
    RBNODE* parent = node->parent;
    while (node == parent->right) {
        node = parent;
        parent = parent->parent;
    }
    // From the last node the climb stops at the header; when the root itself was the last node it
    // overshoots to node == header, parent == root, and the header is the answer.
    return node->right != parent ? parent : node;
}

RBNODE* tree_prev(RBNODE* node) {
    if (is_header(node)) return node->right;
    if (node->left != nil_node) return maximum(node->left);
    RBNODE* parent = node->parent;
    while (node == parent->left) {
        node = parent;
        parent = parent->parent;
    }
    return parent;
}
