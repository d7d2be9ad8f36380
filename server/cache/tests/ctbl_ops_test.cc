// Reads of the table cache: keyed look-ups, index ranges both ways with inclusive and equal
// bounds, first and last records, snapshots, the consistency check. Each case runs on a cached
// table (mode 3) and on one read through the store (mode 0), which must agree.
#include <gtest/gtest.h>

#include <utility>

#include "server/cache/tests/cache_env.h"

namespace {

constexpr int32_t kById = 0;
constexpr int32_t kByFirm = 6;  // Q_Firm_name_D: not unique

Quote_rec quote(uint32_t id, const char* firm_name) {
    Quote_rec q;
    Quote_desc.rec_clear(&q);
    q.id = id;
    q.rev = 100 + id;
    strcpy(q.firm_name, firm_name);
    return q;
}

class CacheReads : public CacheEnv, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        CacheEnv::SetUp();
        start_ini(GetParam() == 3 ? "[cache]\nflat_file=1\n" : "[cache]\nQuote=0\n");
        std::vector<CTBL*> tables;
        start({&Quote_desc}, &tables);
        ASSERT_EQ(1u, tables.size());
        t_ = tables[0];
        ASSERT_RC_OK(ctbl_begintrans());
        // Ids 1 to 10; firms F1, F2, F3 in turn, so each firm holds several ids.
        for (uint32_t id = 1; id <= 10; ++id) {
            const Quote_rec q = quote(id, ("F" + std::to_string(id % 3 + 1)).c_str());
            ASSERT_RC_OK(ctbl_add_rec(t_, &q));
        }
    }
    void TearDown() override {
        EXPECT_RC_OK(ctbl_rollback());
        CacheEnv::TearDown();
    }
    std::vector<uint32_t> walk(int32_t index, const Quote_rec* lower, const Quote_rec* upper,
                               uint32_t options = 0) {
        return ids(records<Quote_rec>(t_, index, lower, upper, options));
    }
    CTBL* t_ = nullptr;
};

using Ids = std::vector<uint32_t>;

TEST_P(CacheReads, RangesAreInclusiveBothWays) {
    const Quote_rec k3 = quote(3, ""), k7 = quote(7, ""), k20 = quote(20, "");
    EXPECT_EQ((Ids{3, 4, 5, 6, 7}), walk(kById, &k3, &k7));
    EXPECT_EQ((Ids{7, 6, 5, 4, 3}), walk(kById, &k3, &k7, CTBL_DESCENDING));
    EXPECT_EQ((Ids{7, 8, 9, 10}), walk(kById, &k7, nullptr));
    EXPECT_EQ((Ids{3, 2, 1}), walk(kById, nullptr, &k3, CTBL_DESCENDING));
    EXPECT_EQ(Ids{}, walk(kById, &k7, &k3));
    EXPECT_EQ(Ids{}, walk(kById, &k7, &k3, CTBL_DESCENDING));
    EXPECT_EQ(Ids{}, walk(kById, &k20, nullptr));
    EXPECT_EQ(Ids{7}, walk(kById, &k7, &k7, CTBL_DESCENDING));
    // Equal bounds on a non-unique index pass exactly that key's records, in insertion order
    // ascending and reversed descending.
    const Quote_rec f2 = quote(0, "F2");
    EXPECT_EQ((Ids{1, 4, 7, 10}), walk(kByFirm, &f2, &f2));
    EXPECT_EQ((Ids{10, 7, 4, 1}), walk(kByFirm, &f2, &f2, CTBL_DESCENDING));
    EXPECT_EQ((Ids{3, 6, 9, 1, 4, 7, 10}), walk(kByFirm, nullptr, &f2));
}

TEST_P(CacheReads, CallbackStopsTheWalk) {
    int calls = 0;
    auto two = [](int32_t seq, const void*, void* context) {
        ++*static_cast<int*>(context);
        return seq < 1 ? 1 : 0;
    };
    EXPECT_RC_OK(ctbl_enum_recs(t_, kById, nullptr, nullptr, 0, two, &calls));
    EXPECT_EQ(2, calls);
}

TEST_P(CacheReads, FirstAndLastOfARange) {
    const Quote_rec k3 = quote(3, ""), k7 = quote(7, ""), k20 = quote(20, ""), k30 = quote(30, "");
    struct Case {
        const Quote_rec* lower;
        const Quote_rec* upper;
        int32_t min_found;
        uint32_t min_id;
        int32_t max_found;
        uint32_t max_id;
    };
    const Case cases[] = {
        {&k3, &k7, 1, 3, 1, 7},   {nullptr, nullptr, 1, 1, 1, 10}, {&k7, &k3, 0, 0, 0, 0},
        {&k20, &k30, 0, 0, 0, 0}, {nullptr, &k3, 1, 1, 1, 3},      {&k7, nullptr, 1, 7, 1, 10},
    };
    for (const Case& c : cases) {
        Quote_rec out = quote(99, "X");
        int32_t found = -1;
        ASSERT_RC_OK(ctbl_get_min(t_, kById, c.lower, c.upper, &out, &found));
        EXPECT_EQ(c.min_found, found);
        if (found) {
            EXPECT_EQ(c.min_id, out.id);
        }
        ASSERT_RC_OK(ctbl_get_max(t_, kById, c.lower, c.upper, &out, &found));
        EXPECT_EQ(c.max_found, found);
        if (found) {
            EXPECT_EQ(c.max_id, out.id);
        }
    }
}

// Before any other read the ends of a whole index come from the rows as loaded (a bulk load
// builds no index for them); after a walk built the indexes they come from the indexes: the
// same rows, equal keys included.
TEST_P(CacheReads, EndsOfAWholeIndexAgreeBeforeAndAfterTheBuild) {
    auto ends = [&](int32_t index) {
        Quote_rec out = quote(99, "X");
        int32_t found = 0;
        EXPECT_RC_OK(ctbl_get_min(t_, index, nullptr, nullptr, &out, &found));
        const uint32_t first = found ? out.id : 0;
        EXPECT_RC_OK(ctbl_get_max(t_, index, nullptr, nullptr, &out, &found));
        return std::make_pair(first, found ? out.id : 0u);
    };
    // F1 holds 3, 6, 9 and F3 holds 2, 5, 8: the earliest of the first key, the latest of the last.
    EXPECT_EQ(std::make_pair(3u, 8u), ends(kByFirm));
    EXPECT_EQ(std::make_pair(1u, 10u), ends(kById));
    EXPECT_EQ((Ids{3, 6, 9, 1, 4, 7, 10, 2, 5, 8}), walk(kByFirm, nullptr, nullptr));
    EXPECT_EQ(std::make_pair(3u, 8u), ends(kByFirm));
    EXPECT_EQ(std::make_pair(1u, 10u), ends(kById));
}

TEST_P(CacheReads, MissingKeyLeavesTheBufferAlone) {
    Quote_rec key = quote(42, "ZZ");
    const Quote_rec before = key;
    int32_t found = -1;
    ASSERT_RC_OK(ctbl_get_rec(t_, kById, &key, &found));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, memcmp(&before, &key, sizeof key));
    key.id = 5;
    ASSERT_RC_OK(ctbl_get_rec(t_, kById, &key, &found));
    EXPECT_EQ(1, found);
    EXPECT_STREQ("F3", key.firm_name);
}

TEST_P(CacheReads, SnapshotsTakeAtMostTheirCount) {
    CTBL_SNAPSHOT snap = {};
    ASSERT_RC_OK(ctbl_snapshot(t_, kById, nullptr, nullptr, 0, 3, &snap));
    ASSERT_EQ(3u, snap.count);
    const auto* recs = static_cast<const Quote_rec*>(snap.data);
    EXPECT_EQ((Ids{1, 2, 3}), (Ids{recs[0].id, recs[1].id, recs[2].id}));
    EXPECT_STREQ("F3", recs[1].firm_name);
    ctbl_free_snapshot(&snap);
    EXPECT_EQ(0u, snap.count);
    EXPECT_EQ(nullptr, snap.data);

    ASSERT_RC_OK(ctbl_snapshot_ids(t_, kById, nullptr, nullptr, CTBL_DESCENDING, 3, &snap));
    const auto* id = static_cast<const uint32_t*>(snap.data);
    EXPECT_EQ((Ids{10, 9, 8}), Ids(id, id + snap.count));
    ctbl_free_snapshot(&snap);

    // No limit, and more than the 64 elements of one growth step.
    for (uint32_t n = 11; n <= 100; ++n) {
        const Quote_rec q = quote(n, "F9");
        ASSERT_RC_OK(ctbl_add_rec(t_, &q));
    }
    const Quote_rec f9 = quote(0, "F9");
    ASSERT_RC_OK(ctbl_snapshot_ids(t_, kByFirm, &f9, &f9, 0, 0, &snap));
    ASSERT_EQ(90u, snap.count);
    EXPECT_EQ(100u, static_cast<const uint32_t*>(snap.data)[89]);
    ctbl_free_snapshot(&snap);
}

TEST_P(CacheReads, CheckFindsADifferingCopy) {
    Quote_rec q = quote(4, "F2");
    EXPECT_RC_OK(ctbl_check_rec(t_, &q));
    if (GetParam() == 0) return;  // nothing is cached
    strcpy(q.wks, "W");
    const std::string out = capture([&] { EXPECT_RC(ERR_UNKNOWN_ERRNO, ctbl_check_rec(t_, &q)); });
    EXPECT_NE(std::string::npos, out.find("_DEBUG ctbl_check_rec: table Quote, field wks\n"));
    EXPECT_NE(std::string::npos, out.find("default index IDX_ID field 0: "));
    q = quote(77, "F2");
    EXPECT_RC(ERR_UNKNOWN_ERRNO, ctbl_check_rec(t_, &q));
}

TEST_P(CacheReads, StoredProcedurePassesThroughUnlessFlatFile) {
    const Quote_rec q = quote(1, "F2");
    EXPECT_RC(GetParam() == 3 ? ERR_NOT_IMPLEMENTED : ERR_TBL_DB, ctbl_exec_sp(t_, "sp_x", &q));
}

INSTANTIATE_TEST_SUITE_P(Modes, CacheReads, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param ? "Cached" : "Store"; });

}  // namespace
