// The bulk load of an empty table against a plain model: rows with ids in random order and
// revisions in ascending order, many equal keys in the other indexes, more rows than a build
// takes on helper threads. During the load, look-ups by the unique indexes (present, missing,
// inside and outside the keys so far), the ends of whole indexes and refused duplicates; after
// it, every index walked both ways must hold the rows in key order, equal keys in arrival order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "server/cache/tests/cache_env.h"

namespace {

constexpr int32_t kById = 0;
constexpr int32_t kByRev = 1;
constexpr uint32_t kRows = 20000;

int32_t quote_indexes() {
    int32_t n = 0;
    while (Quote_desc.indexes[n].name)
        ++n;
    return n;
}

class BulkLoad : public CacheEnv {
  protected:
    void SetUp() override {
        CacheEnv::SetUp();
        start_ini("[cache]\nflat_file=1\n");
        std::vector<CTBL*> tables;
        start({&Quote_desc}, &tables);
        t_ = tables.at(0);
    }

    // Row number k of the load: its id from a shuffled range, revision k + 1, few issues and
    // firms, prices from a small range, so that every index other than the ids has long runs
    // of equal keys.
    Quote_rec row(uint32_t id, uint32_t k) {
        const std::string issue = "IS" + std::to_string(rng_() % 7);
        const std::string firm = "F" + std::to_string(rng_() % 13);
        const std::string price = std::to_string(rng_() % 5) + ".5";
        Quote_rec q = quote(id, issue.c_str(), firm.c_str(), price.c_str());
        q.rev = k + 1;
        q.type = rng_() % 2 ? 'B' : 'S';
        q.catalyst = static_cast<uint8_t>(rng_() % 2);
        return q;
    }

    // The model's first (earliest of the lowest key) or last (latest of the highest) row.
    uint32_t model_end(int32_t index, bool last) const {
        const key_compare_fn cmp = Quote_desc.indexes[index].key_compare;
        const Quote_rec* best = nullptr;
        for (const Quote_rec& q : loaded_) {
            const int c = best ? cmp(&q, best) : 0;
            if (!best || (last ? c >= 0 : c < 0)) best = &q;
        }
        return best ? best->id : 0;
    }
    uint32_t cache_end(int32_t index, bool last) {
        Quote_rec out = quote(0, "", "");
        int32_t found = 0;
        EXPECT_RC_OK(last ? ctbl_get_max(t_, index, nullptr, nullptr, &out, &found)
                          : ctbl_get_min(t_, index, nullptr, nullptr, &out, &found));
        return found ? out.id : 0;
    }
    bool cache_holds(int32_t index, const Quote_rec& key) {
        Quote_rec probe = key;
        int32_t found = -1;
        EXPECT_RC_OK(ctbl_get_rec(t_, index, &probe, &found));
        return found == 1 && probe.id == key.id && probe.rev == key.rev;
    }

    std::mt19937 rng_{20261215};
    std::vector<Quote_rec> loaded_;  // in arrival order
    CTBL* t_ = nullptr;
};

TEST_F(BulkLoad, IndexesMatchTheModelAfterLookupsDuringTheLoad) {
    std::vector<uint32_t> order(kRows);
    for (uint32_t k = 0; k < kRows; ++k)
        order[k] = 2 * k + 10;  // odd ids and those below 10 stay missing
    std::shuffle(order.begin(), order.end(), rng_);
    ASSERT_RC_OK(ctbl_begintrans());
    for (uint32_t k = 0; k < kRows; ++k) {
        const Quote_rec q = row(order[k], k);
        ASSERT_RC_OK(ctbl_add_rec(t_, &q));
        loaded_.push_back(q);
        if (k % 997 != 0) continue;
        // Present and missing keys of both unique indexes, inside and outside the loaded range.
        const Quote_rec& earlier = loaded_[rng_() % loaded_.size()];
        EXPECT_TRUE(cache_holds(kById, earlier)) << "id " << earlier.id;
        EXPECT_TRUE(cache_holds(kByRev, earlier)) << "rev " << earlier.rev;
        for (const uint32_t id : {earlier.id + 1, 3u, 2 * kRows + 11}) {
            EXPECT_FALSE(cache_holds(kById, quote(id, "", ""))) << "missing id " << id;
        }
        Quote_rec later = quote(0, "", "");
        later.rev = k + 2;
        EXPECT_FALSE(cache_holds(kByRev, later));
        // A repeated id or revision is refused and changes nothing.
        Quote_rec again = row(earlier.id, kRows + k);
        EXPECT_EQ(ERR_TBL_DB, ctbl_add_rec(t_, &again));
        again = row(2 * kRows + 101 + k, earlier.rev - 1);
        EXPECT_EQ(ERR_TBL_DB, ctbl_add_rec(t_, &again));
        const int32_t index = static_cast<int32_t>(rng_() % static_cast<uint32_t>(quote_indexes()));
        for (const bool last : {false, true}) {
            EXPECT_EQ(model_end(index, last), cache_end(index, last))
                << "index " << index << (last ? " last" : " first") << " after " << k + 1;
        }
    }
    ASSERT_RC_OK(ctbl_load_complete(t_));
    for (int32_t index = 0; index < quote_indexes(); ++index) {
        std::vector<Quote_rec> model = loaded_;
        const key_compare_fn cmp = Quote_desc.indexes[index].key_compare;
        std::stable_sort(model.begin(), model.end(),
                         [&](const Quote_rec& a, const Quote_rec& b) { return cmp(&a, &b) < 0; });
        const std::vector<uint32_t> expected = ids(model);
        EXPECT_EQ(expected, ids(records<Quote_rec>(t_, index, nullptr, nullptr)))
            << "index " << Quote_desc.indexes[index].name;
        std::vector<uint32_t> backwards =
            ids(records<Quote_rec>(t_, index, nullptr, nullptr, CTBL_DESCENDING));
        std::reverse(backwards.begin(), backwards.end());
        EXPECT_EQ(expected, backwards) << "index " << Quote_desc.indexes[index].name;
    }
    EXPECT_RC_OK(ctbl_rollback());
}

}  // namespace
