/*
 * Checks the OLE DB row set and row position that a recordset hands out through its construction
 * interface. The fixture takes the row set from rs_, makes an accessor that lays a row out as
 * Buffer, and turns each fetched row into one line of text, so whole rows are compared as strings.
 * Changes go in through the recordset or a clone and are read back through the row set, which
 * shows that they work on the same rows. Row handles and accessors are counted references, so the
 * order of fetches and releases in a test decides the counts it expects.
 */
#include <cstddef>
#include <string>

#include "platform/com/row_position.h"
#include "platform/com/tests/recordset_fixture.h"

namespace {

// One row as the test's accessor lays it out.
struct Buffer {
    // Column 0, bound as four raw bytes and read back here as an integer. In the sample rows it
    // equals the id.
    uint32_t bookmark;
    DBSTATUS bookmark_status;
    uint32_t id;
    DBSTATUS id_status;
    // The bound size is in bytes and includes the terminator: 32 bytes hold 15 characters and the
    // closing zero.
    char16_t name[16];
    DBSTATUS name_status;
    // Counts bytes, not characters, and leaves out the terminator: "abc" gives 6.
    DBLENGTH name_length;
    double price;
    DBSTATUS price_status;
    // A plain VARIANT with no destructor, so whoever reads the row must clear it.
    VARIANT qty;
    DBSTATUS qty_status;
};

// Bindings ask for a status beside the value by default, because a null or a failed conversion
// shows only there.
constexpr DBPART kValueStatus = DBPART_VALUE | DBPART_STATUS;

// The parameters are not in DBBINDING's field order: the length offset comes last because only
// text columns need it, and the return line puts it back between value and status. A max of 0 is
// enough for types of fixed size.
DBBINDING binding(DBORDINAL ordinal, DBTYPE type, size_t value, size_t status, DBLENGTH max = 0,
                  DBPART part = kValueStatus, size_t length = 0) {
    return {ordinal, value, length, status, part, max, type};
}

// The types asked for need not be the column's own: the id is a DBTYPE_UI8 column read as
// DBTYPE_UI4, and the name is DBTYPE_STR read as UTF-16, so reading a row also exercises the
// conversions.
const DBBINDING kRowBindings[] = {
    binding(0, DBTYPE_BYTES, offsetof(Buffer, bookmark), offsetof(Buffer, bookmark_status), sizeof(uint32_t)),
    binding(1, DBTYPE_UI4, offsetof(Buffer, id), offsetof(Buffer, id_status)),
    binding(2, DBTYPE_WSTR, offsetof(Buffer, name), offsetof(Buffer, name_status), sizeof(Buffer::name),
            kValueStatus | DBPART_LENGTH, offsetof(Buffer, name_length)),
    binding(3, DBTYPE_R8, offsetof(Buffer, price), offsetof(Buffer, price_status)),
    binding(4, DBTYPE_VARIANT, offsetof(Buffer, qty), offsetof(Buffer, qty_status)),
};

// Goes through VT_BSTR so that numbers take the layer's own text form: the double 3.0 becomes "3"
// and 12.5 stays "12.5".
std::string text(const VARIANT& value) {
    Variant t;
    EXPECT_EQ(S_OK, VariantChangeType(&t, &value, 0, VT_BSTR));
    return bstr_to_utf8(t.bstrVal);
}

class RowsetTest : public RecordsetTest {
  protected:
    ComPtr<ADORecordsetConstruction> construction() { return rs_.as<ADORecordsetConstruction>(); }
    // The recordset returns a bare IUnknown, which is then queried for IRowsetLocate. A test keeps
    // the result in one variable because row handles and accessors belong to the row set that
    // issued them.
    ComPtr<IRowsetLocate> rowset() {
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(S_OK, construction()->get_Rowset(unknown.out()));
        return unknown.as<IRowsetLocate>();
    }
    // The handle is valid only with this row set. No status array is passed, as these five
    // bindings are expected to be accepted.
    static HACCESSOR row_accessor(const ComPtr<IRowsetLocate>& rowset) {
        HACCESSOR accessor = 0;
        EXPECT_EQ(S_OK, rowset.as<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, std::size(kRowBindings),
                                                                kRowBindings, sizeof(Buffer), &accessor, nullptr));
        return accessor;
    }
    // "bookmark id name price qty" of a row.
    static std::string line(const ComPtr<IRowsetLocate>& rowset, HACCESSOR accessor, HROW row) {
        // Zeroed so that qty starts as VT_EMPTY and can be cleared even if GetData fails.
        Buffer b{};
        EXPECT_EQ(S_OK, rowset->GetData(row, accessor, &b));
        // The length is turned from bytes into characters: "O'Brien" arrives as 14 bytes and gives
        // 7 characters. For a null name the length is not looked at.
        std::string name = b.name_status == DBSTATUS_S_ISNULL
                               ? "<null>"
                               : utf16_to_utf8(std::u16string_view(b.name, b.name_length / sizeof(char16_t)));
        std::string qty = text(b.qty);
        // Frees whatever the row set put in the VARIANT, and must come after text() has read it.
        VariantClear(&b.qty);
        return std::to_string(b.bookmark) + " " + std::to_string(b.id) + " " + name + " " + text(Variant(b.price)) +
               " " + qty;
    }
    // Every row from the start, fetched two at a time.
    static std::vector<std::string> lines(const ComPtr<IRowsetLocate>& rowset, HACCESSOR accessor) {
        std::vector<std::string> out;
        EXPECT_EQ(S_OK, rowset->RestartPosition(DB_NULL_HCHAPTER));
        for (;;) {
            HROW rows[2] = {};
            // GetNextRows takes a pointer to an array pointer. Pointing it at the local array
            // makes the row set fill that array instead of allocating one, so there is nothing to
            // free.
            HROW* slot = rows;
            DBCOUNTITEM obtained = 0;
            HRESULT h = rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 2, &obtained, &slot);
            // DB_S_ENDOFROWSET is a success code that can come together with rows: five rows
            // arrive as 2, 2 and 1, the last with this code. The rows obtained must therefore be
            // read before the result ends the loop.
            EXPECT_TRUE(h == S_OK || h == DB_S_ENDOFROWSET) << std::hex << h;
            for (DBCOUNTITEM i = 0; i < obtained; ++i) out.push_back(line(rowset, accessor, rows[i]));
            // Released before the exit check, or the handles of the last, partly filled fetch
            // would stay held.
            EXPECT_EQ(S_OK, rowset->ReleaseRows(obtained, rows, nullptr, nullptr));
            // A failure ends the loop as well as the end of the rows does, so a broken fetch
            // cannot spin for ever.
            if (h != S_OK) return out;
        }
    }
    // Moves the recordset's current row as a side effect. An ASSERT that fails here returns from
    // this helper only, and the calling test goes on.
    void delete_row(int id) {
        std::string criterion = "_id_ = " + std::to_string(id);
        Bstr text{std::string_view(criterion)};
        Variant none = missing();
        // Find searches forward from the current row, so without this step a row before it would
        // be missed.
        ASSERT_EQ(S_OK, rs_->MoveFirst());
        ASSERT_EQ(S_OK, rs_->Find(text.get(), Variant(0), Variant(adSearchForward), none));
        ASSERT_EQ(S_OK, rs_->Delete(Variant(adAffectCurrent)));
    }
    // Returns the row that lies skip rows after the first. Each call adds one reference to the
    // handle, which the caller holds until it calls ReleaseRows; HeldRowsAndBookmarks counts on
    // this.
    HROW first_row(const ComPtr<IRowsetLocate>& rowset, DBROWOFFSET skip) {
        HROW row = 0;
        HROW* slot = &row;
        DBCOUNTITEM obtained = 0;
        EXPECT_EQ(S_OK, rowset->RestartPosition(DB_NULL_HCHAPTER));
        EXPECT_EQ(S_OK, rowset->GetNextRows(DB_NULL_HCHAPTER, skip, 1, &obtained, &slot));
        return row;
    }
};

TEST_F(RowsetTest, ColumnsAreTheBookmarkThenEveryField) {
    DBORDINAL count = 0;
    DBCOLUMNINFO* info = nullptr;
    char16_t* strings = nullptr;
    ASSERT_EQ(S_OK, rowset().as<IColumnsInfo>()->GetColumnInfo(&count, &info, &strings));
    ASSERT_EQ(5u, count);
    struct Expected {
        const char* name;
        DBCOLUMNFLAGS flags;
        DBLENGTH size;
        DBTYPE type;
    };
    const Expected expected[] = {
        {nullptr, DBCOLUMNFLAGS_ISBOOKMARK | DBCOLUMNFLAGS_ISFIXEDLENGTH, 4, DBTYPE_BYTES},
        {"_id_", DBCOLUMNFLAGS_ISROWID | DBCOLUMNFLAGS_KEYCOLUMN | DBCOLUMNFLAGS_ISFIXEDLENGTH, 8, DBTYPE_UI8},
        {"Name", 0, 10, DBTYPE_STR},
        {"Price", DBCOLUMNFLAGS_ISFIXEDLENGTH, 8, DBTYPE_R8},
        {"Qty", DBCOLUMNFLAGS_ISFIXEDLENGTH, 8, DBTYPE_UI8},
    };
    for (DBORDINAL i = 0; i < count; ++i) {
        const Expected& e = expected[i];
        // Only the bookmark column has no name, and utf16_to_utf8 must not be given its null
        // pointer.
        if (e.name)
            EXPECT_EQ(e.name, utf16_to_utf8(info[i].pwszName)) << i;
        else
            EXPECT_EQ(nullptr, info[i].pwszName);
        EXPECT_EQ(i, info[i].iOrdinal);
        EXPECT_EQ(e.flags, info[i].dwFlags) << i;
        EXPECT_EQ(e.size, info[i].ulColumnSize) << i;
        EXPECT_EQ(e.type, info[i].wType) << i;
    }
    // The column names point into the strings block, so both blocks are freed only after the loop
    // has read them.
    CoTaskMemFree(info);
    CoTaskMemFree(strings);
}

TEST_F(RowsetTest, ReadsTheRowsAsTheRecordsetChanges) {
    fill();
    ComPtr<IRowsetLocate> set = rowset();
    HACCESSOR accessor = row_accessor(set);
    EXPECT_EQ((std::vector<std::string>{"1 1 abc 12.5 1", "2 2 ABD 3 7", "3 3 zed 25 1", "4 4 O'Brien 10 2",
                                        "5 5 <null> 0.5 9"}),
              lines(set, accessor));

    // Rows added through a clone and deleted through the recordset; the recordset's filter and
    // sort do not change what the row set shows.
    ComPtr<IDispatch> clone;
    ASSERT_EQ(S_OK, rs_->Clone(Variant(adLockOptimistic), clone.out()));
    ASSERT_EQ(S_OK, add(clone.as<IRecordset>(), 6, "new", "1.25", "3"));
    // Deleted before the filter is set: row 2 has Qty 7, so "Qty = 1" would hide it from Find.
    delete_row(2);
    ASSERT_EQ(S_OK, set_filter(rs_, "Qty = 1"));
    Bstr sort{std::string_view("Price DESC")};
    ASSERT_EQ(S_OK, rs_->put_Sort(sort.get()));
    // Read with the same row set and accessor as before the changes. Bookmark 2 leaves a gap and
    // the new row gets 6, so rows are not renumbered. Had the filter and sort applied, only rows 3
    // and 1 would appear, in that order.
    EXPECT_EQ((std::vector<std::string>{"1 1 abc 12.5 1", "3 3 zed 25 1", "4 4 O'Brien 10 2", "5 5 <null> 0.5 9",
                                        "6 6 new 1.25 3"}),
              lines(set, accessor));

    // Skipping past the end and fetching backwards.
    HROW rows[1] = {};
    HROW* slot = rows;
    // Starts at a number that cannot be right, to prove that the call writes 0 when it finds no
    // rows.
    DBCOUNTITEM obtained = 7;
    EXPECT_EQ(DB_S_ENDOFROWSET, set->GetNextRows(DB_NULL_HCHAPTER, 9, 1, &obtained, &slot));
    EXPECT_EQ(0u, obtained);
    // A negative skip and a negative count are refused separately, each with the same code.
    EXPECT_EQ(DB_E_CANTFETCHBACKWARDS, set->GetNextRows(DB_NULL_HCHAPTER, -1, 1, &obtained, &slot));
    EXPECT_EQ(DB_E_CANTFETCHBACKWARDS, set->GetNextRows(DB_NULL_HCHAPTER, 0, -1, &obtained, &slot));
}

TEST_F(RowsetTest, HeldRowsAndBookmarks) {
    fill();
    ComPtr<IRowsetLocate> set = rowset();
    HACCESSOR accessor = row_accessor(set);
    HROW first = first_row(set, 0);
    // Fetched before the row is deleted, because afterwards no fetch would return it.
    HROW second = first_row(set, 1);
    EXPECT_EQ(first, first_row(set, 0)) << "one handle per row";
    delete_row(2);
    Buffer b{};
    // The handle outlives its row: it is still known, but reading through it reports the deletion
    // rather than a bad handle.
    EXPECT_EQ(DB_E_DELETEDROW, set->GetData(second, accessor, &b));

    // One bookmark of each kind: a live row, a deleted row and a number no row has. The last names
    // the live row 3, but its size is given as 3 bytes instead of 4, so it is refused for its
    // length.
    const uint32_t marks[] = {1, 2, 99, 3};
    const uint8_t* bookmarks[] = {reinterpret_cast<const uint8_t*>(&marks[0]), reinterpret_cast<const uint8_t*>(&marks[1]),
                                  reinterpret_cast<const uint8_t*>(&marks[2]), reinterpret_cast<const uint8_t*>(&marks[3])};
    const DBBKMARK sizes[] = {4, 4, 4, 3};
    HROW found[4] = {};
    DBROWSTATUS statuses[4] = {};
    // A success code, since one of the four was found. Failed entries get a zero handle, and
    // statuses tells which ones failed and why.
    EXPECT_EQ(DB_S_ERRORSOCCURRED, set->GetRowsByBookmark(DB_NULL_HCHAPTER, 4, sizes, bookmarks, found, statuses));
    EXPECT_EQ(first, found[0]);
    EXPECT_EQ((std::vector<HROW>{found[1], found[2], found[3]}), (std::vector<HROW>{0, 0, 0}));
    EXPECT_EQ((std::vector<DBROWSTATUS>(statuses, statuses + 4)),
              (std::vector<DBROWSTATUS>{DBROWSTATUS_S_OK, DBROWSTATUS_E_DELETED, DBROWSTATUS_E_INVALID,
                                        DBROWSTATUS_E_INVALID}));
    EXPECT_EQ("1 1 abc 12.5 1", line(set, accessor, found[0]));

    // The first row was handed out three times, the second once.
    DBREFCOUNT refs[2] = {};
    const HROW both[] = {first, second};
    // ReleaseRows reports the count left on each handle: the first goes from 3 to 2, the second
    // from 1 to 0.
    EXPECT_EQ(S_OK, set->ReleaseRows(2, both, refs, nullptr));
    EXPECT_EQ(2u, refs[0]);
    EXPECT_EQ(0u, refs[1]);
    // The second handle is gone by now, yet the first is still released in the same call and drops
    // from 2 to 1. The next call takes it to 0.
    EXPECT_EQ(DB_S_ERRORSOCCURRED, set->ReleaseRows(2, both, refs, statuses));
    EXPECT_EQ(DBROWSTATUS_E_INVALID, statuses[1]);
    EXPECT_EQ(S_OK, set->ReleaseRows(1, &first, nullptr, nullptr));
    EXPECT_EQ(DB_E_BADROWHANDLE, set->GetData(first, accessor, &b));
    // The failure code, not DB_S_ERRORSOCCURRED, because no row in the call succeeded.
    EXPECT_EQ(DB_E_ERRORSOCCURRED, set->AddRefRows(1, &first, nullptr, nullptr));
}

TEST_F(RowsetTest, AccessorsCheckTheirBindingsAndReportEachValue) {
    fill();
    ComPtr<IRowsetLocate> set = rowset();
    ComPtr<IAccessor> accessors = set.as<IAccessor>();
    struct Case {
        DBBINDING binding;
        DBBINDSTATUS status;
    };
    // Each entry breaks one rule: an ordinal past the last column 4, no part asked for, an unknown
    // part bit, and three types these columns are not converted to, including the bookmark as
    // text.
    const Case refused[] = {
        {binding(5, DBTYPE_WSTR, 0, 64, 32), DBBINDSTATUS_BADORDINAL},
        {binding(2, DBTYPE_WSTR, 0, 64, 32, 0), DBBINDSTATUS_BADBINDINFO},
        {binding(2, DBTYPE_WSTR, 0, 64, 32, kValueStatus | 8), DBBINDSTATUS_BADBINDINFO},
        {binding(2, DBTYPE_BYTES, 0, 64, 32), DBBINDSTATUS_UNSUPPORTEDCONVERSION},
        {binding(2, DBTYPE_STR, 0, 64, 32), DBBINDSTATUS_UNSUPPORTEDCONVERSION},
        {binding(0, DBTYPE_WSTR, 0, 64, 32), DBBINDSTATUS_UNSUPPORTEDCONVERSION},
    };
    for (const Case& c : refused) {
        // A good binding goes first, so the test shows that statuses are reported per binding and
        // that one bad binding refuses the whole accessor.
        const DBBINDING both[] = {binding(1, DBTYPE_I4, 0, 8), c.binding};
        // The odd starting values prove that a refused call still resets the handle to 0 and
        // writes both statuses.
        HACCESSOR accessor = 99;
        DBBINDSTATUS statuses[2] = {9, 9};
        EXPECT_EQ(DB_E_ERRORSOCCURRED, accessors->CreateAccessor(DBACCESSOR_ROWDATA, 2, both, 0, &accessor, statuses));
        EXPECT_EQ(0u, accessor);
        EXPECT_EQ(DBBINDSTATUS_OK, statuses[0]);
        EXPECT_EQ(c.status, statuses[1]);
    }
    HACCESSOR accessor = 0;
    EXPECT_EQ(DB_E_BADACCESSORFLAGS, accessors->CreateAccessor(0, 1, kRowBindings, 0, &accessor, nullptr));

    // A text cut to the room given, a null value, a text that is no number.
    struct Values {
        // Room for two characters and the terminator, so "abc" has to be cut.
        char16_t name[3];
        DBSTATUS name_status;
        DBLENGTH name_length;
        double price;
        DBSTATUS price_status;
    };
    // The same column is bound twice, once as text and once as a number.
    const DBBINDING values[] = {
        binding(2, DBTYPE_WSTR, offsetof(Values, name), offsetof(Values, name_status), sizeof(Values::name),
                kValueStatus | DBPART_LENGTH, offsetof(Values, name_length)),
        binding(2, DBTYPE_R8, offsetof(Values, price), offsetof(Values, price_status)),
    };
    ASSERT_EQ(S_OK, accessors->CreateAccessor(DBACCESSOR_ROWDATA, 2, values, sizeof(Values), &accessor, nullptr));
    Values v{};
    // One value can fail while another is delivered, so the statuses must be read even after a
    // success code.
    EXPECT_EQ(DB_S_ERRORSOCCURRED, set->GetData(first_row(set, 0), accessor, &v));
    EXPECT_EQ(u"ab", std::u16string(v.name));
    EXPECT_EQ(DBSTATUS_S_TRUNCATED, v.name_status);
    // The length of the whole value, 3 characters of 2 bytes, not of the 4 bytes that fitted. A
    // caller can size a second read from it.
    EXPECT_EQ(6u, v.name_length);
    EXPECT_EQ(DBSTATUS_E_CANTCONVERTVALUE, v.price_status);
    v = {};
    // The fifth row has a null name. Null is not an error: both bindings report it and the call
    // returns S_OK.
    EXPECT_EQ(S_OK, set->GetData(first_row(set, 4), accessor, &v));
    EXPECT_EQ(DBSTATUS_S_ISNULL, v.name_status);
    EXPECT_EQ(DBSTATUS_S_ISNULL, v.price_status);

    DBREFCOUNT refs = 0;
    // Creation counts as the first reference, so this makes 2. The two releases take it to 1 and
    // then 0, after which the handle is unknown to both interfaces.
    EXPECT_EQ(S_OK, accessors->AddRefAccessor(accessor, &refs));
    EXPECT_EQ(2u, refs);
    EXPECT_EQ(S_OK, accessors->ReleaseAccessor(accessor, &refs));
    EXPECT_EQ(S_OK, accessors->ReleaseAccessor(accessor, &refs));
    EXPECT_EQ(0u, refs);
    EXPECT_EQ(DB_E_BADACCESSORHANDLE, accessors->ReleaseAccessor(accessor, &refs));
    EXPECT_EQ(DB_E_BADACCESSORHANDLE, set->GetData(first_row(set, 0), accessor, &v));
}

TEST_F(RowsetTest, OneRowPositionIsSharedByTheRecordsetsConsumers) {
    fill();
    ComPtr<IUnknown> a, b, from_position;
    ASSERT_EQ(S_OK, construction()->get_RowPosition(a.out()));
    ASSERT_EQ(S_OK, construction()->get_RowPosition(b.out()));
    EXPECT_EQ(a.get(), b.get());
    ComPtr<IRowPosition> position = a.as<IRowPosition>();
    ComPtr<IRowsetLocate> set = rowset();
    ASSERT_EQ(S_OK, position->GetRowset(IRowsetLocate::iid, from_position.out()));
    // Compared as IUnknown because COM promises one fixed pointer per object for that interface
    // alone.
    EXPECT_EQ(set.as<IUnknown>().get(), from_position.as<IUnknown>().get());

    // The sevens prove that all three outputs are written even when no row is set.
    HCHAPTER chapter = 7;
    HROW row = 7;
    DBPOSITIONFLAGS flags = 7;
    ASSERT_EQ(S_OK, position->GetRowPosition(&chapter, &row, &flags));
    EXPECT_EQ((std::vector<uintptr_t>{DB_NULL_HCHAPTER, DB_NULL_HROW, DBPOSITION_NOROW}),
              (std::vector<uintptr_t>{chapter, row, flags}));

    // The position keeps its row while the consumer that set it lets go.
    HACCESSOR accessor = row_accessor(set);
    HROW third = first_row(set, 2);
    ASSERT_EQ(S_OK, position->SetRowPosition(DB_NULL_HCHAPTER, third, DBPOSITION_OK));
    // Drops the test's only reference, so the handle stays valid just because the position holds
    // its own.
    ASSERT_EQ(S_OK, set->ReleaseRows(1, &third, nullptr, nullptr));
    ASSERT_EQ(S_OK, position->GetRowPosition(nullptr, &row, &flags));
    EXPECT_EQ(DBPOSITION_OK, flags);
    EXPECT_EQ("3 3 zed 25 1", line(set, accessor, row));
    // GetRowPosition handed the row out with a reference of its own, which the caller must
    // release.
    EXPECT_EQ(S_OK, set->ReleaseRows(1, &row, nullptr, nullptr));

    // The flag and the handle must agree: DBPOSITION_OK needs a row the row set knows, while
    // DBPOSITION_EOF goes with the null handle.
    EXPECT_EQ(DB_E_BADROWHANDLE, position->SetRowPosition(DB_NULL_HCHAPTER, 999, DBPOSITION_OK));
    EXPECT_EQ(E_INVALIDARG, position->SetRowPosition(DB_NULL_HCHAPTER, DB_NULL_HROW, DBPOSITION_OK));
    ASSERT_EQ(S_OK, position->SetRowPosition(DB_NULL_HCHAPTER, DB_NULL_HROW, DBPOSITION_EOF));
    ASSERT_EQ(S_OK, position->GetRowPosition(nullptr, &row, &flags));
    EXPECT_EQ(DB_NULL_HROW, row);
    EXPECT_EQ(DBPOSITION_EOF, flags);
    // Its row was released with the move: no handle is left.
    EXPECT_EQ(DB_E_BADROWHANDLE, set->GetData(third, accessor, nullptr));
    // The recordset has already tied this position to its row set, and that can be done only once.
    EXPECT_EQ(DB_E_ALREADYINITIALIZED, position->Initialize(set.get()));

    ComPtr<IRowPosition> fresh;
    // Created on its own and never initialized, so it has no row set to work on and refuses its
    // calls.
    ASSERT_EQ(S_OK, com_create_row_position(IRowPosition::iid, fresh.out_void()));
    EXPECT_EQ(E_UNEXPECTED, fresh->GetRowPosition(nullptr, &row, &flags));
    EXPECT_EQ(E_UNEXPECTED, fresh->ClearRowPosition());

    // A closed recordset offers neither; an open one after it makes them anew.
    ASSERT_EQ(S_OK, rs_->Close());
    EXPECT_EQ(RS_E_OBJECT_CLOSED, construction()->get_Rowset(a.out()));
    EXPECT_EQ(RS_E_OBJECT_CLOSED, construction()->get_RowPosition(a.out()));
    Variant none = missing();
    ASSERT_EQ(S_OK, rs_->Open(none, none, Variant(adOpenStatic), Variant(adLockOptimistic), Variant(0)));
    ASSERT_EQ(S_OK, construction()->get_RowPosition(a.out()));
    // b still holds the old position, so its address cannot have been reused and the comparison is
    // meaningful.
    EXPECT_NE(b.get(), a.get());
}

}  // namespace
