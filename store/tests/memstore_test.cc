// The table layer over its default backend, the in-memory store: transactions, indexes, bounds,
// row counts, duplicates and rollback, as the contract of a database gives them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "schema/tables.h"
#include "store/memstore/memstore.h"
#include "store/tbl.h"
#include "testing/log_env.h"
#include "testing/rc.h"

namespace {

// rec_clear runs first so that the fields not set here have a defined value too. name must fit
// r.name with its terminator, as strcpy does not check.
Firm_rec firm(uint32_t id, uint32_t rev, const char* name) {
    Firm_rec r;
    Firm_desc.rec_clear(&r);
    r.id = id;
    r.rev = rev;
    strcpy(r.name, name);
    return r;
}

// Gives each test a freshly reset store with one open, empty Firm table, and puts the former
// backend back afterwards.
class MemStore : public LogEnv {
  protected:
    void SetUp() override {
        LogEnv::SetUp();
        previous_ = tbl_install(memstore_services());
        // Without the reset a Firm table left by an earlier test would make the tbl_create below
        // fail, as a second create gives ERR_TBL_DB.
        memstore_reset_for_test();
        ASSERT_RC_OK(tbl_startup(0));
        ASSERT_RC_OK(tbl_create(&Firm_desc));
        ASSERT_RC_OK(tbl_open(&t_, &Firm_desc));
    }
    // Undoes SetUp in reverse: the handle goes back to the backend that made it, and the swap
    // comes last because it is allowed only while no handle is open.
    void TearDown() override {
        EXPECT_RC_OK(tbl_close(t_));
        tbl_cleanup();
        memstore_reset_for_test();
        tbl_install(previous_);
        LogEnv::TearDown();
    }
    const tbl_services* previous_ = nullptr;
    // Returns the ids in the order the enumeration visits them. The lambda captures nothing, so
    // that it converts to the plain function pointer tbl_enum_fn; the vector reaches it through
    // context.
    std::vector<uint32_t> walk(int32_t index, const Firm_rec* lower, const Firm_rec* upper,
                               uint32_t options = 0) {
        std::vector<uint32_t> ids;
        auto collect = [](int32_t, const void* rec, void* context) {
            static_cast<std::vector<uint32_t>*>(context)->push_back(
                static_cast<const Firm_rec*>(rec)->id);
            return 1;
        };
        EXPECT_RC_OK(tbl_enum_recs(t_, index, lower, upper, options, collect, &ids));
        return ids;
    }
    TTable* t_ = nullptr;
};

using Ids = std::vector<uint32_t>;

TEST_F(MemStore, RowsAreReachedOnlyInsideATransaction) {
    Firm_rec a = firm(1, 1, "A");
    int32_t found = 0;
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_add_rec(t_, &a));
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_get_rec(t_, 0, &a, &found));
    // The null callback does no harm because the call has to be refused before it visits a row.
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_enum_recs(t_, 0, nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_get_min(t_, 0, nullptr, nullptr, &a, &found));
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_update_rec(t_, 0, &a));
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_delete_rec(t_, 0, &a));
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_truncate(t_));
    ASSERT_RC_OK(tbl_begintrans());
    ASSERT_RC_OK(tbl_add_rec(t_, &a));
    ASSERT_RC_OK(tbl_commit());
    EXPECT_RC(ERR_TRANS_NOT_STARTED, tbl_get_rec(t_, 0, &a, &found));
}

TEST_F(MemStore, IndexesBoundsAndRowCounts) {
    ASSERT_RC_OK(tbl_begintrans());
    for (uint32_t id = 1; id <= 5; ++id) {
        // rev falls while id rises: ids 1 to 5 get revs 9 to 5. Walking by rev therefore gives the
        // opposite order to walking by id, which shows which index was used.
        const Firm_rec r = firm(id, 10 - id, ("N" + std::to_string(id)).c_str());
        ASSERT_RC_OK(tbl_add_rec(t_, &r));
    }
    const Firm_rec k2 = firm(2, 8, "N2"), k4 = firm(4, 6, "N4");
    EXPECT_EQ((Ids{2, 3, 4}), walk(0, &k2, &k4));
    EXPECT_EQ((Ids{4, 3, 2}), walk(0, &k2, &k4, TBL_DESCENDING));
    // The bounds change places here because k4 has rev 6 and k2 rev 8; revs 6, 7, 8 belong to ids
    // 4, 3, 2.
    EXPECT_EQ((Ids{4, 3, 2}), walk(1, &k4, &k2));  // by rev
    // Crossed bounds, id 4 up to id 2, give no rows and no error.
    EXPECT_EQ(Ids{}, walk(0, &k4, &k2));
    Firm_rec out{};
    int32_t found = 0;
    // Index 2 goes by name. The upper bound N4 is inclusive and shuts out N5, so the last row is
    // id 4.
    ASSERT_RC_OK(tbl_get_max(t_, 2, nullptr, &k4, &out, &found));
    EXPECT_EQ(4u, out.id);
    ASSERT_RC_OK(tbl_get_min(t_, 1, &k2, nullptr, &out, &found));
    EXPECT_EQ(1, found);
    EXPECT_EQ(2u, out.id);

    // Duplicates in any unique index are database errors.
    const Firm_rec same_name = firm(9, 9, "N3");
    // Id 9 is free, but N3 is the name of row 3 and rev 9 belongs to row 1.
    EXPECT_RC(ERR_TBL_DB, tbl_add_rec(t_, &same_name));
    // Row 2 keeps its own id and rev but takes the name of row 5, so an update has to be checked
    // against the other rows.
    const Firm_rec clash = firm(2, 8, "N5");
    EXPECT_RC(ERR_TBL_DB, tbl_update_rec(t_, 0, &clash));
    const Firm_rec missing = firm(42, 42, "X");
    EXPECT_RC(ERR_TBL_NOT_FOUND, tbl_update_rec(t_, 0, &missing));
    EXPECT_RC(ERR_TBL_NOT_FOUND, tbl_delete_rec(t_, 0, &missing));
    const std::string out_text =
        LogEnv::capture([&] { EXPECT_RC(ERR_INVALID_PARAM, tbl_get_rec(t_, 7, &out, &found)); });
    EXPECT_NE(std::string::npos, out_text.find("nttbl: index Firm#7 not found\n"));
    EXPECT_NE(std::string::npos, out_text.find("nttbl: get_rec(Firm) cannot set index\n"));
    // The refused calls above did not end the transaction, so it can still be committed.
    ASSERT_RC_OK(tbl_commit());
}

TEST_F(MemStore, RollbackUndoesEveryChange) {
    ASSERT_RC_OK(tbl_begintrans());
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B");
    ASSERT_RC_OK(tbl_add_rec(t_, &a));
    ASSERT_RC_OK(tbl_add_rec(t_, &b));
    ASSERT_RC_OK(tbl_commit());

    ASSERT_RC_OK(tbl_begintrans());
    const Firm_rec a2 = firm(1, 7, "Z"), c = firm(3, 3, "C");
    ASSERT_RC_OK(tbl_update_rec(t_, 0, &a2));
    ASSERT_RC_OK(tbl_delete_rec(t_, 2, &b));
    ASSERT_RC_OK(tbl_add_rec(t_, &c));
    // c was added in this same transaction, so the rollback must not bring it back.
    ASSERT_RC_OK(tbl_delete_rec(t_, 0, &c));
    ASSERT_RC_OK(tbl_truncate(t_));
    // Now only b is in the table, as it was committed; a rollback that missed the truncate would
    // show up as row 1 lacking.
    ASSERT_RC_OK(tbl_add_rec(t_, &b));
    ASSERT_RC_OK(tbl_rollback());

    ASSERT_RC_OK(tbl_begintrans());
    EXPECT_EQ((Ids{1, 2}), walk(0, nullptr, nullptr));
    // The lookup goes by name, so id and rev are only fillers. Rev 1 in the result shows that the
    // update to rev 7 and name Z was undone.
    Firm_rec key = firm(0, 0, "A");
    int32_t found = 0;
    ASSERT_RC_OK(tbl_get_rec(t_, 2, &key, &found));
    EXPECT_EQ(1, found);
    EXPECT_EQ(1u, key.rev);
    // Rev 7 existed only in the undone update, so index 1 must have lost it as well.
    key = firm(0, 7, "");
    ASSERT_RC_OK(tbl_get_rec(t_, 1, &key, &found));
    EXPECT_EQ(0, found);
    ASSERT_RC_OK(tbl_commit());
}

TEST_F(MemStore, OpeningNeedsTheTableAndItsIndexes) {
    // Starts with a non-null value that is not a real handle, so the check for null proves that
    // the failed tbl_open wrote to it.
    TTable* other = reinterpret_cast<TTable*>(1);
    EXPECT_RC(ERR_TBL_DB, tbl_open(&other, &Quote_desc));
    EXPECT_EQ(nullptr, other);
    EXPECT_RC(ERR_TBL_DB, tbl_create(&Firm_desc));
}

}  // namespace
