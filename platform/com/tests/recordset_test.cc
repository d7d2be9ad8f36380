/*
 * Checks the recordset through its public interface: filters, finding and deleting, conversion of
 * values, clones with their own sort order, and the errors for calls made in the wrong state. The
 * fixture opens an empty recordset for each test, and many checks compare the list of record ids
 * that the cursor walks, which shows filter and order at once. A separate test at the end covers
 * the in-memory stream, which needs neither the fixture nor a recordset.
 */
#include "platform/com/tests/recordset_fixture.h"
#include "platform/com/stream.h"

#include <cstring>

namespace {

TEST_F(RecordsetTest, FiltersFromATableOfCriteria) {
    fill();
    struct Case {
        const char* criteria;
        std::vector<int> expected;
    };
    // Worked from the rows of fill(): the prices 12.5, 3, 25, 10 and 0.5 make "Price > 10" give 1
    // and 3, with 10 itself left out. Text compares without regard to case, * and % both match any
    // run of characters, and a doubled quote stands for one. Row 5 has no name, so <> 'abc' passes
    // it over and = NULL is what finds it.
    const Case cases[] = {
        {"Price > 10", {1, 3}},
        {"Name = 'abc'", {1}},
        {"name = 'ABC'", {1}},
        {"Name LIKE 'ab*'", {1, 2}},
        {"Name LIKE '%e%'", {3, 4}},
        {"Price >= 10 AND Qty < 2", {1, 3}},
        {"Price < 1 OR Name = 'zed'", {3, 5}},
        {"(Price < 5 OR Price > 20) AND Qty = 1", {3}},
        {"[Name] <> 'abc'", {2, 3, 4}},
        {"Name = 'O''Brien'", {4}},
        {"Name = NULL", {5}},
        {"_id_ <= 2", {1, 2}},
        {"Qty=7", {2}},
        {"", {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(S_OK, set_filter(rs_, c.criteria)) << c.criteria;
        int32_t count = -1;
        // With a filter set, the count covers the rows that pass and not all the rows held.
        ASSERT_EQ(S_OK, rs_->get_RecordCount(&count));
        EXPECT_EQ(int32_t(c.expected.size()), count) << c.criteria;
        EXPECT_EQ(c.expected, ids(rs_)) << c.criteria;
    }
    // In turn: an unknown field, no value, nothing after AND, an open parenthesis, an open quote
    // and an unknown operator. They are refused when the filter is set, not later when the cursor
    // moves.
    for (const char* bad : {"Nope = 1", "Price >", "Price = 1 AND", "(Price = 1", "Name = 'open", "Price ~ 3"}) {
        EXPECT_EQ(RS_E_INVALID_ARGUMENT, set_filter(rs_, bad)) << bad;
    }
    // The filter can also be cleared with this number; the empty text in the table above does the
    // same.
    Variant none(adFilterNone);
    ASSERT_EQ(S_OK, rs_->put_Filter(none));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), ids(rs_));
}

TEST_F(RecordsetTest, FilterTestRowLeavesTheRecordsetEmpty) {
    // One row at a time: add, filter, count, unfilter, delete.
    for (auto [price, passes] : {std::pair{"12", true}, std::pair{"2", false}}) {
        ASSERT_EQ(S_OK, add(rs_, 8, "x", price, "1"));
        ASSERT_EQ(S_OK, set_filter(rs_, "Price > 10"));
        int32_t count = -1;
        ASSERT_EQ(S_OK, rs_->get_RecordCount(&count));
        EXPECT_EQ(passes, count != 0) << price;
        // The filter has to go before the delete, because a row that did not pass is hidden and
        // MoveFirst would find nothing to make current.
        ASSERT_EQ(S_OK, set_filter(rs_, ""));
        ASSERT_EQ(S_OK, rs_->MoveFirst());
        Variant current(adAffectCurrent);
        ASSERT_EQ(S_OK, rs_->Delete(current));
        ASSERT_EQ(S_OK, rs_->get_RecordCount(&count));
        EXPECT_EQ(0, count);
    }
}

TEST_F(RecordsetTest, DeleteByFindingTheRecordId) {
    fill();
    struct Case {
        int id;
        bool found;
    };
    for (Case c : {Case{3, true}, Case{42, false}, Case{1, true}, Case{5, true}}) {
        // Find searches forward from the current row, and the round before may have left the
        // cursor past the end or on a deleted row.
        ASSERT_EQ(S_OK, rs_->MoveFirst());
        Bstr criterion{std::string_view("_id_ = " + std::to_string(c.id))};
        Variant skip(0), forward(adSearchForward), none = missing();
        // A search without a match succeeds as well; being at the end is what tells that nothing
        // was found.
        ASSERT_EQ(S_OK, rs_->Find(criterion.get(), skip, forward, none)) << c.id;
        VARIANT_BOOL eof = VARIANT_FALSE;
        ASSERT_EQ(S_OK, rs_->get_EOF(&eof));
        EXPECT_EQ(!c.found, eof != 0) << c.id;
        if (eof) continue;
        Variant current(adAffectCurrent);
        ASSERT_EQ(S_OK, rs_->Delete(current)) << c.id;
        Variant v;
        // Deleting does not move on to the next row, so there is no current record until the
        // cursor is moved.
        EXPECT_EQ(RS_E_NO_CURRENT_RECORD, field(rs_, 0)->get_Value(v.out())) << "the deleted row is gone";
    }
    EXPECT_EQ((std::vector<int>{2, 4}), ids(rs_));
    Bstr bad{std::string_view("Missing = 1")};
    Variant none = missing();
    // An unknown column is an error, unlike an id that no row has.
    EXPECT_EQ(RS_E_INVALID_ARGUMENT, rs_->Find(bad.get(), none, none, none));
}

TEST_F(RecordsetTest, ValuesAreChangedToTheFieldType) {
    // The row stays in edit for the whole test without an Update: values are converted and checked
    // as they are put.
    ASSERT_EQ(S_OK, rs_->AddNew());
    struct Case {
        int32_t field;
        Variant value;
        HRESULT expected;
    };
    // The name field takes 10 characters and refuses 11. An unsigned field refuses -1, and as text
    // 2^64 - 1 overflows while 2^32 is taken. The order counts: the two bad prices come after the
    // good one, and the value read back below is still 12.345678.
    Case cases[] = {
        {2, Variant(std::string_view("12.345678")), S_OK},
        {2, Variant(std::string_view("12,5")), DISP_E_TYPEMISMATCH},
        {2, Variant(std::string_view("abc")), DISP_E_TYPEMISMATCH},
        {1, Variant(std::string_view("0123456789")), S_OK},
        {1, Variant(std::string_view("01234567890")), DISP_E_OVERFLOW},
        {0, Variant(int32_t(-1)), DISP_E_OVERFLOW},
        {3, Variant(std::string_view("18446744073709551615")), DISP_E_OVERFLOW},
        {3, Variant(std::string_view("4294967296")), S_OK},
        {1, null_value(), S_OK},
    };
    for (Case& c : cases) EXPECT_EQ(c.expected, field(rs_, c.field)->put_Value(c.value)) << c.field;
    Variant price;
    ASSERT_EQ(S_OK, field(rs_, 2)->get_Value(price.out()));
    EXPECT_EQ(VT_R8, price.vt);
    EXPECT_DOUBLE_EQ(12.345678, price.dblVal);
    Variant qty;
    ASSERT_EQ(S_OK, field(rs_, 3)->get_Value(qty.out()));
    EXPECT_EQ(VT_UI8, qty.vt);
    EXPECT_EQ(4294967296ull, qty.ullVal);
    Variant name;
    ASSERT_EQ(S_OK, field(rs_, 1)->get_Value(name.out()));
    EXPECT_EQ(VT_NULL, name.vt);
}

TEST_F(RecordsetTest, ClonesShareRowsAndKeepTheirOwnCursorSortAndFilter) {
    fill();
    ComPtr<IDispatch> d;
    Variant lock(adLockOptimistic);
    ASSERT_EQ(S_OK, rs_->Clone(lock, d.out()));
    ComPtr<IRecordset> clone = d.as<IRecordset>();
    Bstr sort{std::string_view("Price DESC")};
    ASSERT_EQ(S_OK, clone->put_Sort(sort.get()));
    // The prices in falling order are 25, 12.5, 10, 3 and 0.5.
    EXPECT_EQ((std::vector<int>{3, 1, 4, 2, 5}), ids(clone));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), ids(rs_)) << "the original keeps its order";

    ASSERT_EQ(S_OK, add(rs_, 6, "new", "100", "3"));
    // The price of 100 puts the new row first: the clone's sort takes in rows that are added later
    // through the other recordset.
    EXPECT_EQ((std::vector<int>{6, 3, 1, 4, 2, 5}), ids(clone)) << "a row added to one is in both";

    ASSERT_EQ(S_OK, set_filter(clone, "Qty = 1"));
    // The filter leaves rows 3 and 1 in the clone's price order, so the row about to be deleted is
    // 3 and not 1.
    ASSERT_EQ(S_OK, clone->MoveFirst());
    Variant current(adAffectCurrent);
    ASSERT_EQ(S_OK, clone->Delete(current));
    EXPECT_EQ((std::vector<int>{1, 2, 4, 5, 6}), ids(rs_)) << "a row deleted through the clone is gone";

    Bstr two_keys{std::string_view("Qty ASC, [Name] DESC")};
    ASSERT_EQ(S_OK, rs_->put_Sort(two_keys.get()));
    // The quantities are 1, 2, 3, 7 and 9 for the rows 1, 4, 6, 2 and 5. They all differ once row
    // 3 is gone, so the second key has no tie to settle.
    EXPECT_EQ((std::vector<int>{1, 4, 6, 2, 5}), ids(rs_));
    Bstr bad{std::string_view("Missing")};
    EXPECT_EQ(RS_E_ITEM_NOT_FOUND, rs_->put_Sort(bad.get()));

    ASSERT_EQ(S_OK, rs_->Close());
    int32_t count = 0;
    ASSERT_EQ(S_OK, clone->get_RecordCount(&count));
    EXPECT_EQ(1, count) << "closing the original leaves the clone its rows (filtered Qty = 1)";
}

TEST_F(RecordsetTest, StatesAndMovesRefuseWhatTheyCannotDo) {
    Variant none = missing();
    EXPECT_EQ(RS_E_OBJECT_OPEN, rs_->Open(none, none, none, none, none));
    Bstr name{std::string_view("Late")};
    EXPECT_EQ(RS_E_OBJECT_OPEN, get_fields(rs_)->Append(name.get(), adChar, none, none));
    VARIANT_BOOL bof = VARIANT_FALSE, eof = VARIANT_FALSE;
    ASSERT_EQ(S_OK, rs_->MoveFirst());
    ASSERT_EQ(S_OK, rs_->get_BOF(&bof));
    ASSERT_EQ(S_OK, rs_->get_EOF(&eof));
    EXPECT_TRUE(bof && eof) << "an empty recordset is at both ends";
    EXPECT_EQ(RS_E_NO_CURRENT_RECORD, rs_->MoveNext());
    EXPECT_EQ(RS_E_NO_CURRENT_RECORD, rs_->Delete(none));
    ASSERT_EQ(S_OK, add(rs_, 1, "a", "1", "1"));
    ASSERT_EQ(S_OK, rs_->MoveLast());
    // Stepping back from the first row succeeds and ends before it; the step after that is the one
    // that fails.
    ASSERT_EQ(S_OK, rs_->MovePrevious());
    ASSERT_EQ(S_OK, rs_->get_BOF(&bof));
    EXPECT_TRUE(bof);
    EXPECT_EQ(RS_E_NO_CURRENT_RECORD, rs_->MovePrevious());

    int32_t state = -1;
    ASSERT_EQ(S_OK, rs_->Close());
    ASSERT_EQ(S_OK, rs_->get_State(&state));
    EXPECT_EQ(adStateClosed, state);
    EXPECT_EQ(RS_E_OBJECT_CLOSED, rs_->Close());
    int32_t count = 0;
    EXPECT_EQ(RS_E_OBJECT_CLOSED, rs_->get_RecordCount(&count));
    // The fields outlast Close, since Open without fields is refused as shown below, but the row
    // added earlier does not.
    ASSERT_EQ(S_OK, rs_->Open(none, none, none, none, none)) << "opened again, empty";
    ASSERT_EQ(S_OK, rs_->get_RecordCount(&count));
    EXPECT_EQ(0, count);

    ComPtr<IRecordset> bare;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Recordset, nullptr, CLSCTX_INPROC_SERVER, IRecordset::iid, bare.out_void()));
    EXPECT_EQ(RS_E_INVALID_ARGUMENT, bare->Open(none, none, none, none, none)) << "no fields";
    Variant source{std::string_view("select 1")};
    // Closed first, because an open recordset would answer RS_E_OBJECT_OPEN before the source
    // mattered.
    ASSERT_EQ(S_OK, rs_->Close());
    EXPECT_EQ(RS_E_INVALID_ARGUMENT, rs_->Open(source, none, none, none, none)) << "no sources";
}

}  // namespace

namespace {

TEST(MemoryStream, WritesReadsSeeksAndSizes) {
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, com_create_memory_stream(stream.out()));
    const uint8_t first[] = {0x00, 0x09, 0x00, 0x00, 1, 2, 3, 4};
    uint32_t done = 0;
    ASSERT_EQ(S_OK, stream->Write(first, sizeof first, &done));
    EXPECT_EQ(sizeof first, done);
    uint64_t at = 99;
    // The write left the position at 8, so 4 back from there is 4.
    ASSERT_EQ(S_OK, stream->Seek(-4, STREAM_SEEK_CUR, &at));
    EXPECT_EQ(4u, at);
    uint8_t back[8] = {};
    ASSERT_EQ(S_OK, stream->Read(back, 8, &done));
    EXPECT_EQ(4u, done) << "a read at the end gives what is left";
    EXPECT_EQ(0, memcmp(back, first + 4, 4));
    // The stream holds 8 bytes, so 9 before its end would be position -1. The call after it fails
    // because 7 is not one of the three origins.
    EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(-9, STREAM_SEEK_END, &at));
    EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(0, 7, &at));
    // Moving past the end is allowed and does not grow the stream by itself; one byte written at
    // 10 makes it 11 long.
    ASSERT_EQ(S_OK, stream->Seek(10, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, stream->Write(first, 1, nullptr));
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_END, &at));
    EXPECT_EQ(11u, at) << "writing past the end grows the stream";
    ASSERT_EQ(S_OK, stream->SetSize(2));
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, nullptr));
    // SetSize cut the stream to 2 bytes, so a read of 8 gives those 2 and still succeeds.
    ASSERT_EQ(S_OK, stream->Read(back, 8, &done));
    EXPECT_EQ(2u, done);
    EXPECT_TRUE(stream.as<ISequentialStream>());
}

}  // namespace
