#include "common/rbtree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/rc.h"

namespace {

// A data item: ordered by key alone; tag tells equal keys apart.
struct Item {
    int32_t key;
    int32_t tag;
};

int32_t compare_items(const void* a, const void* b) {
    const int32_t ka = static_cast<const Item*>(a)->key;
    const int32_t kb = static_cast<const Item*>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

const Item* item_of(const RBNODE* node) {
    return static_cast<const Item*>(node->data);
}

// Every test runs on fresh process-wide tree state and releases it at the end.
class TreeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_RC_OK(tree_init(&tree_, compare_items)); }
    void TearDown() override {
        tree_destroy(&tree_);
        EXPECT_EQ(tree_.header, nullptr);
        tree_cleanup();
    }

    RBNODE* insert(Item* item) {
        RBNODE* node = tree_insert(&tree_, item);
        EXPECT_NE(node, nullptr);
        return node;
    }
    // The items in order, walking forward with tree_next and checked backward with tree_prev.
    std::vector<const Item*> walk() const {
        std::vector<const Item*> items;
        for (RBNODE* n = tree_first(&tree_); n != tree_end(&tree_); n = tree_next(n)) {
            items.push_back(item_of(n));
        }
        std::vector<const Item*> backward;
        for (RBNODE* n = tree_end(&tree_); n != tree_first(&tree_);) {
            n = tree_prev(n);
            backward.insert(backward.begin(), item_of(n));
        }
        EXPECT_EQ(backward, items);
        return items;
    }

    RBTREE tree_;
};

TEST_F(TreeTest, EmptyTreeHasOnlyTheEnd) {
    const Item key{1, 0};
    RBNODE* end = tree_end(&tree_);
    EXPECT_EQ(tree_first(&tree_), end);
    EXPECT_EQ(tree_prev(end), end);
    EXPECT_EQ(tree_lower_bound(&tree_, &key), end);
    EXPECT_EQ(tree_upper_bound(&tree_, &key), end);
    EXPECT_EQ(tree_find(&tree_, &key), nullptr);
    EXPECT_EQ(end->color, RBNODE_RED);
    EXPECT_EQ(end->left, end);
    EXPECT_EQ(end->right, end);
}

TEST_F(TreeTest, EqualKeysFollowInInsertionOrder) {
    Item items[] = {{5, 1}, {3, 0}, {5, 2}, {7, 0}, {5, 3}};
    for (Item& item : items)
        insert(&item);
    EXPECT_EQ(walk(),
              (std::vector<const Item*>{&items[1], &items[0], &items[2], &items[4], &items[3]}));
    RBNODE* found = tree_find(&tree_, &items[4]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(item_of(found), &items[0]);

    RBNODE* last = tree_prev(tree_end(&tree_));
    EXPECT_EQ(item_of(last), &items[3]);
    EXPECT_EQ(tree_next(last), tree_end(&tree_));
}

TEST_F(TreeTest, OneNodeIsFirstAndLast) {
    Item item{4, 0};
    RBNODE* node = insert(&item);
    EXPECT_EQ(tree_first(&tree_), node);
    EXPECT_EQ(tree_next(node), tree_end(&tree_));
    EXPECT_EQ(tree_prev(tree_end(&tree_)), node);
    tree_erase(&tree_, node);
    EXPECT_EQ(tree_first(&tree_), tree_end(&tree_));
    EXPECT_EQ(tree_prev(tree_end(&tree_)), tree_end(&tree_));
}

TEST_F(TreeTest, BoundsAndFind) {
    // keys 10, 20 (twice), 30, as positions 0..3 in order; 4 stands for the end
    Item items[] = {{20, 1}, {10, 0}, {30, 0}, {20, 2}};
    for (Item& item : items)
        insert(&item);
    const std::vector<const Item*> order = walk();
    auto position = [&](RBNODE* node) -> int {
        if (node == nullptr) return -1;
        if (node == tree_end(&tree_)) return 4;
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i] == item_of(node)) return static_cast<int>(i);
        }
        return -2;
    };
    struct Case {
        int32_t key;
        int lower;
        int upper;
        int find;  // -1: none
    };
    const Case cases[] = {
        {5, 0, 0, -1},  {10, 0, 1, 0}, {15, 1, 1, -1}, {20, 1, 3, 1},
        {25, 3, 3, -1}, {30, 3, 4, 3}, {35, 4, 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Item key{c.key, 0};
        EXPECT_EQ(position(tree_lower_bound(&tree_, &key)), c.lower);
        EXPECT_EQ(position(tree_upper_bound(&tree_, &key)), c.upper);
        EXPECT_EQ(position(tree_find(&tree_, &key)), c.find);
    }
}

TEST_F(TreeTest, ErasedNodeIsReusedByTheNextInsert) {
    Item a{1, 0};
    Item b{2, 0};
    insert(&a);
    RBNODE* node = insert(&b);
    tree_erase(&tree_, node);
    EXPECT_EQ(insert(&b), node);
}

bool key_less(const Item* a, const Item* b) {
    return a->key < b->key;
}
using Model = std::multiset<const Item*, bool (*)(const Item*, const Item*)>;

// Checks every red-black and header invariant and that the tree holds exactly the model's items,
// in the model's order (a multiset keeps equal keys in insertion order). Returns the violations
// found, or "".
class InvariantChecker {
  public:
    explicit InvariantChecker(const RBNODE* nil) : nil_(nil) {}

    std::string check(const RBTREE& tree, const Model& model) {
        problems_.str("");
        items_.clear();
        const RBNODE* header = tree.header;
        const RBNODE* root = header->parent;
        if (header->color != RBNODE_RED) problems_ << "header is not red; ";
        if (nil_->color != RBNODE_BLACK || nil_->left || nil_->right) problems_ << "nil changed; ";
        if (root != nil_ && root->color != RBNODE_BLACK) problems_ << "root is red; ";
        if (root != nil_ && root->parent != header) problems_ << "root's parent is not header; ";
        subtree(root, header);
        const std::vector<const Item*> expected(model.begin(), model.end());
        if (items_ != expected) problems_ << "in-order items differ from the model; ";
        const RBNODE* first = header->left;
        const RBNODE* last = header->right;
        if (items_.empty()) {
            if (root != nil_ || first != header || last != header) problems_ << "empty header; ";
        } else if (first == header || last == header || item_of(first) != items_.front() ||
                   item_of(last) != items_.back() || first->left != nil_ || last->right != nil_) {
            problems_ << "leftmost or rightmost wrong; ";
        }
        return problems_.str();
    }

  private:
    // The black height of the subtree at x, whose parent link must be parent.
    int subtree(const RBNODE* x, const RBNODE* parent) {
        if (x == nil_) return 1;
        if (x->parent != parent) problems_ << "parent link of " << item_of(x)->key << "; ";
        if (x->color == RBNODE_RED &&
            (x->left->color == RBNODE_RED || x->right->color == RBNODE_RED)) {
            problems_ << "red node " << item_of(x)->key << " has a red child; ";
        }
        const int left = subtree(x->left, x);
        items_.push_back(item_of(x));
        const int right = subtree(x->right, x);
        if (left != right) problems_ << "black heights differ under " << item_of(x)->key << "; ";
        return left + (x->color == RBNODE_BLACK ? 1 : 0);
    }

    const RBNODE* nil_;
    std::vector<const Item*> items_;
    std::ostringstream problems_;
};

// Two trees driven by one random stream of inserts and erases (they share the nil node and the
// free-node cache), each checked against a multiset after every step. Bounds and find are
// compared with the model for a random key at every step, and every held node must still carry
// the item it was created for: erase moves links, never data.
TEST(TreeRandom, InvariantsHoldAfterEveryInsertAndErase) {
    struct Side {
        RBTREE tree;
        Model model{key_less};
        std::vector<std::pair<const Item*, RBNODE*>> held;
    };
    Side sides[2];
    for (Side& s : sides)
        ASSERT_RC_OK(tree_init(&s.tree, compare_items));
    InvariantChecker checker(sides[0].tree.header->parent);  // the empty tree's root is nil

    std::mt19937 rng(20240611);
    std::deque<Item> storage;
    constexpr int kSteps = 4000;
    for (int step = 0; step < kSteps; ++step) {
        Side& s = sides[rng() % 2];
        // Mostly growth in the first half, mostly shrinking in the second, so both the large and
        // the emptied tree are exercised.
        const unsigned insert_percent = step < kSteps / 2 ? 65 : 35;
        if (s.held.empty() || rng() % 100 < insert_percent) {
            storage.push_back(Item{static_cast<int32_t>(rng() % 150), step});
            Item* item = &storage.back();
            RBNODE* node = tree_insert(&s.tree, item);
            ASSERT_NE(node, nullptr);
            s.model.insert(item);
            s.held.emplace_back(item, node);
        } else {
            const size_t pick = rng() % s.held.size();
            auto [item, node] = s.held[pick];
            s.held[pick] = s.held.back();
            s.held.pop_back();
            tree_erase(&s.tree, node);
            auto range = s.model.equal_range(item);
            for (auto it = range.first; it != range.second; ++it) {
                if (*it == item) {
                    s.model.erase(it);
                    break;
                }
            }
        }
        ASSERT_EQ(checker.check(s.tree, s.model), "") << "step " << step;
        for (const auto& [item, node] : s.held) {
            ASSERT_EQ(node->data, item) << "step " << step;
        }

        const Item key{static_cast<int32_t>(rng() % 160) - 5, 0};
        auto expect_at = [&](RBNODE* node, auto it, const char* what) {
            if (it == s.model.end()) {
                EXPECT_EQ(node, tree_end(&s.tree)) << what << " step " << step;
            } else {
                EXPECT_EQ(node->data, *it) << what << " step " << step;
            }
        };
        expect_at(tree_lower_bound(&s.tree, &key), s.model.lower_bound(&key), "lower_bound");
        expect_at(tree_upper_bound(&s.tree, &key), s.model.upper_bound(&key), "upper_bound");
        RBNODE* found = tree_find(&s.tree, &key);
        if (s.model.count(&key) == 0) {
            EXPECT_EQ(found, nullptr) << "find step " << step;
        } else {
            ASSERT_NE(found, nullptr) << "find step " << step;
            EXPECT_EQ(found->data, *s.model.lower_bound(&key)) << "find step " << step;
        }
        if (::testing::Test::HasFailure()) return;
    }
    for (Side& s : sides)
        tree_destroy(&s.tree);
    tree_cleanup();
}

}  // namespace
