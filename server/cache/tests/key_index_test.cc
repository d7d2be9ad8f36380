// KeyIndex against a plain ordered model: random inserts, erases, key moves, range walks in both
// directions and bulk builds, with and without tie numbers, over key lengths that give shallow and
// deep trees; after every step the index and the model must hold the same items in the same order.
#include "server/cache/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Item {
    std::string key;
    uint32_t ref;
    uint32_t seq;  // insertion number: equal keys keep this order
};

// The model: a vector sorted by key, then by insertion number.
class Model {
public:
    void insert(const Item& item) {
        auto at = std::upper_bound(items_.begin(), items_.end(), item, [](const Item& a, const Item& b) {
            return a.key != b.key ? a.key < b.key : a.seq < b.seq;
        });
        items_.insert(at, item);
    }
    void erase(uint32_t ref) {
        items_.erase(std::find_if(items_.begin(), items_.end(),
                                  [&](const Item& i) { return i.ref == ref; }));
    }
    const std::vector<Item>& items() const { return items_; }
    std::vector<Item>& items() { return items_; }
    // Position of the first item at or above key (strict: above it).
    size_t bound(const std::string& key, bool strict) const {
        auto at = strict ? std::upper_bound(items_.begin(), items_.end(), key,
                                            [](const std::string& k, const Item& i) { return k < i.key; })
                         : std::lower_bound(items_.begin(), items_.end(), key,
                                            [](const Item& i, const std::string& k) { return i.key < k; });
        return static_cast<size_t>(at - items_.begin());
    }

private:
    std::vector<Item> items_;
};

struct Config {
    const char* name;
    uint32_t key_len;
    uint32_t alphabet;  // distinct values of each key byte: small ones make long runs of equals
    bool ties;
};

void PrintTo(const Config& c, std::ostream* os) {
    *os << c.name;
}

class KeyIndexModel : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        const Config& c = GetParam();
        seq_.assign(kRefs, 0);
        index_ = std::make_unique<KeyIndex>(
            c.key_len, c.ties ? KeyTies{&KeyIndexModel::seq_of, this} : KeyTies{nullptr, nullptr});
        for (uint32_t r = kRefs; r-- > 0;)
            free_.push_back(r);
    }

    static uint32_t seq_of(const void* context, uint32_t ref) {
        return static_cast<const KeyIndexModel*>(context)->seq_[ref];
    }

    std::string random_key() {
        const Config& c = GetParam();
        std::string key(c.key_len, '\0');
        // Mostly a short random prefix over a small alphabet, the rest fixed, so that keys repeat.
        for (uint32_t i = 0; i < c.key_len; ++i)
            key[i] = static_cast<char>(i < 3 ? rng_() % c.alphabet * 37 : (i == c.key_len - 1 ? rng_() % 2 : 0));
        return key;
    }
    static const uint8_t* bytes(const std::string& s) {
        return reinterpret_cast<const uint8_t*>(s.data());
    }

    void insert(const std::string& key) {
        const uint32_t ref = free_.back();
        free_.pop_back();
        seq_[ref] = next_seq_++;
        ASSERT_TRUE(index_->insert(bytes(key), ref));
        model_.insert({key, ref, seq_[ref]});
    }
    void erase_at(size_t i) {
        const Item item = model_.items()[i];
        ASSERT_TRUE(index_->erase(bytes(item.key), item.ref));
        model_.erase(item.ref);
        free_.push_back(item.ref);
    }
    // A row changes its key: it leaves and comes back after its new equals.
    void move_at(size_t i, const std::string& key) {
        const Item item = model_.items()[i];
        ASSERT_TRUE(index_->erase(bytes(item.key), item.ref));
        model_.erase(item.ref);
        seq_[item.ref] = next_seq_++;
        ASSERT_TRUE(index_->insert(bytes(key), item.ref));
        model_.insert({key, item.ref, seq_[item.ref]});
    }
    // Replaces everything with count fresh items given in arrival order.
    void build(size_t count) {
        for (const Item& i : model_.items())
            free_.push_back(i.ref);
        model_.items().clear();
        ByteBuffer items;
        uint8_t* at = items.grow(count * index_->item_size());
        ASSERT_TRUE(count == 0 || at != nullptr);
        for (size_t k = 0; k < count; ++k) {
            const std::string key = random_key();
            const uint32_t ref = free_.back();
            free_.pop_back();
            seq_[ref] = next_seq_++;
            memcpy(at + k * index_->item_size(), key.data(), key.size());
            memcpy(at + k * index_->item_size() + key.size(), &ref, sizeof ref);
            model_.insert({key, ref, seq_[ref]});
        }
        ASSERT_TRUE(index_->build(items, count));
    }

    std::string describe(const KeyIndex::Cursor& c) const {
        if (c == index_->end()) return "end";
        return "ref " + std::to_string(index_->ref(c));
    }

    // The whole index forwards and backwards, and the membership of each item.
    void expect_same(const std::string& step) {
        const auto& items = model_.items();
        ASSERT_EQ(items.size(), index_->size()) << step;
        KeyIndex::Cursor c = index_->first();
        for (size_t i = 0; i < items.size(); ++i, index_->next(c)) {
            ASSERT_NE(c, index_->end()) << step << ": ends early at " << i;
            ASSERT_EQ(items[i].ref, index_->ref(c)) << step << ": item " << i;
            ASSERT_EQ(0, memcmp(items[i].key.data(), index_->key(c), items[i].key.size())) << step;
        }
        ASSERT_EQ(c, index_->end()) << step << ": items past the model's";
        for (size_t i = items.size(); i-- > 0;) {
            ASSERT_TRUE(index_->prev(c)) << step << ": backwards, stops before " << i;
            ASSERT_EQ(items[i].ref, index_->ref(c)) << step << ": backwards, item " << i;
        }
        ASSERT_FALSE(index_->prev(c)) << step << ": an item before the first";
    }

    // A walk of up to n items from a bound of key, in the given direction, as an enumeration does.
    void expect_walk(const std::string& key, bool strict, bool backwards, int n) {
        const auto& items = model_.items();
        size_t at = model_.bound(key, strict);
        KeyIndex::Cursor c = strict ? index_->upper_bound(bytes(key)) : index_->lower_bound(bytes(key));
        for (int k = 0; k < n; ++k) {
            if (!backwards) {
                if (at == items.size()) {
                    ASSERT_EQ(c, index_->end()) << "forward walk past the end: " << describe(c);
                    return;
                }
                ASSERT_NE(c, index_->end());
                ASSERT_EQ(items[at].ref, index_->ref(c)) << "forward walk, step " << k;
                ++at;
                index_->next(c);
            } else {
                const bool moved = index_->prev(c);
                ASSERT_EQ(at > 0, moved) << "backward walk, step " << k;
                if (!moved) return;
                --at;
                ASSERT_EQ(items[at].ref, index_->ref(c)) << "backward walk, step " << k;
            }
        }
    }

    static constexpr uint32_t kRefs = 20000;
    std::mt19937 rng_{20261215};
    Model model_;
    std::unique_ptr<KeyIndex> index_;
    std::vector<uint32_t> seq_;
    std::vector<uint32_t> free_;
    uint32_t next_seq_ = 1;
};

TEST_P(KeyIndexModel, RandomOperationsMatchTheModel) {
    // Phases grow the index to thousands of items (several levels), shrink it to nothing
    // (merges up to the root) and rebuild it in bulk, with checks along the way.
    const int kPhases = 4;
    for (int phase = 0; phase < kPhases; ++phase) {
        const bool growing = phase % 2 == 0;
        if (phase == 2 || phase == 3) {
            build(phase == 2 ? 3000 : 300);
            expect_same("build in phase " + std::to_string(phase));
        }
        for (int op = 0; op < 1200; ++op) {
            const uint32_t roll = rng_() % 100;
            const size_t n = model_.items().size();
            if (n == 0 || roll < (growing ? 55u : 20u)) {
                insert(random_key());
            } else if (roll < (growing ? 75u : 85u)) {
                erase_at(rng_() % n);
            } else if (roll < 90) {
                move_at(rng_() % n, random_key());
            } else {
                expect_walk(random_key(), rng_() % 2, rng_() % 2, static_cast<int>(rng_() % 40));
            }
            if (::testing::Test::HasFatalFailure()) return;
            if (op % 600 == 0) expect_same("phase " + std::to_string(phase) + " op " + std::to_string(op));
            if (::testing::Test::HasFatalFailure()) return;
        }
        if (!growing)
            while (!model_.items().empty())
                erase_at(rng_() % model_.items().size());
        expect_same("end of phase " + std::to_string(phase));
        if (::testing::Test::HasFatalFailure()) return;
        // Tie numbers renumbered in order (as when they run out): the order stays.
        uint32_t rank = 0;
        for (Item& i : model_.items())
            i.seq = seq_[i.ref] = rank++;
        next_seq_ = rank;
        index_->reseat();
        expect_same("renumbered after phase " + std::to_string(phase));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST_P(KeyIndexModel, MissingItemsAreNotFound) {
    build(500);
    const Item item = model_.items()[250];
    EXPECT_TRUE(index_->contains(bytes(item.key), item.ref));
    std::string other = item.key;
    other[0] = static_cast<char>(other[0] ^ 1);
    EXPECT_FALSE(index_->contains(bytes(other), item.ref));
    EXPECT_FALSE(index_->erase(bytes(other), item.ref));
    EXPECT_FALSE(index_->erase(bytes(item.key), kRefs - 1));
    expect_same("after refused erases");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KeyIndexModel,
    ::testing::Values(Config{"Id4Ties", 4, 256, true}, Config{"Id4NoTies", 4, 256, false},
                      Config{"Short4Ties", 4, 3, true}, Config{"Short4NoTies", 4, 3, false},
                      Config{"Text18Ties", 18, 5, true}, Config{"Text18NoTies", 18, 5, false},
                      Config{"Wide120Ties", 120, 4, true}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
