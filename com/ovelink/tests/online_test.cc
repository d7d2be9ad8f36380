// An Online fed the library's events directly (through tokens, as the module's callback gives
// them): the row arrays, the recordset mirror with its filter, row limit and sort clones, the
// events with their words, and the interval timer.
#include <algorithm>
#include <cstring>

#include "client/vesk/vesk.h"
#include "com/ovelink/tests/connection_fixture.h"
#include "platform/com/errorinfo.h"
#include "platform/com/recordset_object.h"
#include "platform/com/row_position.h"
#include "platform/com/token_table.h"

namespace {

// Online events by dispid.
enum : DISPID {
    kPropertyChanged = 0, kDataMemberChanged = 100, kConnected = 105, kDisconnected = 106,
    kSynchronized = 107, kError = 108, kClear = 109, kFormat = 110, kAddRow = 111, kUpdateRow = 112,
    kDeleteRow = 113, kReplBegin = 114, kReplEnd = 115, kOnTimer = 200,
};

constexpr uintptr_t kHandle = 7;

uintptr_t text(const char* t) { return reinterpret_cast<uintptr_t>(t); }

class OnlineTest : public ApartmentModuleTest {
  protected:
    void SetUp() override {
        ApartmentModuleTest::SetUp();
        online_ = create<IOnline>(CLSID_Online);
        ASSERT_TRUE(online_);
        sink_ = advise<OnlineSink>(online_.get(), IID__IOnlineEvents);
    }
    void TearDown() override {
        online_.reset();
        ApartmentModuleTest::TearDown();
    }
    // Gives the object one library event with its data words.
    HRESULT event(uint32_t type, std::vector<uintptr_t> words) {
        ComTokenScope scope(words.data());
        return online_->OnlineCallback(type, scope.token());
    }
    // A subscription of columns names (format: their type texts) made anew and laid out.
    void lay_out(const char* names, const char* format) {
        Bstr fields{std::string_view(names)};
        ASSERT_EQ(S_OK, online_->put_FieldNames(fields.get()));
        ASSERT_EQ(S_OK, event(VESK_EV_BEGIN, {kHandle, 0}));
        const uintptr_t count = std::string_view(format).empty() ? 0 : std::count(format, format + strlen(format), ',') + 1;
        ASSERT_EQ(S_OK, event(VESK_EV_FORMAT, {kHandle, count, text(format), 0}));
    }
    void put(HRESULT (IOnline::*member)(BSTR), const char* value) {
        Bstr v{std::string_view(value)};
        ASSERT_EQ(S_OK, (online_.get()->*member)(v.get()));
    }
    std::vector<std::string> rows() { return mirror_rows(online_.get()); }

    ComPtr<IOnline> online_;
    OnlineSink* sink_ = nullptr;
};

TEST_F(OnlineTest, RowArraysAreWalkedByTheColumnCount) {
    const char16_t wide[] = u"\u0416x";
    struct Case {
        const char* names;
        const char* format;
        std::vector<uintptr_t> values;  // after the handle and the record id
        const char* array;
    } cases[] = {
        {"id,name", "u4,c7", {text("1"), text("F1"), 0}, "[1|F1]"},
        // A binary column arrives as a null word: an empty element, the later columns kept.
        {"id,blob,name", "u4,b8,c7", {text("2"), 0, text("F2"), 0}, "[2||F2]"},
        {"id,wide", "u4,o10", {text("3"), reinterpret_cast<uintptr_t>(wide), 0}, "[3|\u0416x]"},
        {"", "", {0}, "[]"},
    };
    for (const Case& c : cases) {
        lay_out(c.names, c.format);
        std::vector<uintptr_t> words{kHandle, 1};
        words.insert(words.end(), c.values.begin(), c.values.end());
        const int before = sink_->count.load();
        ASSERT_EQ(S_OK, event(VESK_EV_ADD_ROW, words));
        const auto events = sink_->events();
        ASSERT_EQ(before + 1, sink_->count.load()) << c.format << " " << events.back().args;
        EXPECT_EQ(kAddRow, events.back().id);
        EXPECT_EQ(std::string("7,1,") + c.array, events.back().args) << c.format;
    }
}

TEST_F(OnlineTest, EventsWithTheirWordsAndUnknownTokens) {
    struct Case {
        uint32_t type;
        std::vector<uintptr_t> words;
        DISPID fired;
        const char* args;
    } cases[] = {
        {VESK_EV_ERROR, {kHandle, text("no such table"), 0}, kError, "7,no such table"},
        {VESK_EV_SYNCHRONIZED, {kHandle, 0}, kSynchronized, "7"},
        {VESK_EV_CONNECTED, {kHandle, 0}, kConnected, "7"},
        {VESK_EV_DISCONNECTED, {kHandle, 0}, kDisconnected, "7"},
        {VESK_EV_REPL_BEGIN, {kHandle, 0}, kReplBegin, "7"},
        {VESK_EV_REPL_END, {kHandle, 0}, kReplEnd, "7"},
        {VESK_EV_DS_CONNECTED, {kHandle, 0}, kError, "7,Unknown Message Type"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(S_OK, event(c.type, c.words));
        EXPECT_EQ(c.fired, sink_->events().back().id) << c.type;
        EXPECT_EQ(c.args, sink_->events().back().args) << c.type;
    }
    // The layout: Clear, then Format with the count and the text, then the data member.
    lay_out("id,name", "u4,c7");
    const auto events = sink_->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(kClear, events[events.size() - 3].id);
    EXPECT_EQ("7,2,u4,c7", events[events.size() - 2].args);
    EXPECT_EQ("7,Online", events.back().args);

    const int before = sink_->count.load();
    int32_t stale = 0;
    {
        std::vector<uintptr_t> words{kHandle, 0};
        ComTokenScope scope(words.data());
        stale = scope.token();
    }
    for (int32_t made_up : {stale, 0, -5}) EXPECT_EQ(E_INVALIDARG, online_->OnlineCallback(VESK_EV_SYNCHRONIZED, made_up));
    EXPECT_EQ(before, sink_->count.load());
}

// The recordset follows the rows: filter, row limit, updates, deletions, record ids beyond
// 2^31, values it cannot take (the row event still fires, and no half-added row stays).
TEST_F(OnlineTest, RecordsetMirrorsTheRows) {
    Variant before_layout;
    ASSERT_EQ(S_OK, online_->GetDataMember(nullptr, before_layout.out()));
    EXPECT_EQ(VT_NULL, before_layout.vt);

    lay_out("id , name,price", "u4,c7,d12.2");
    auto add = [&](uint32_t type, uintptr_t record, const char* id, const char* name, const char* price) {
        return event(type, {kHandle, record, text(id), text(name), text(price), 0});
    };
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 1, "1", "F1", "1.5"));
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 0x80000001u, "2", "F2", "2.5"));
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 0xFFFFFFFFu, "3", "F3", "3.5"));
    EXPECT_EQ((std::vector<std::string>{"1|1|F1|1.5", "2147483649|2|F2|2.5", "4294967295|3|F3|3.5"}), rows());

    // An update or deletion finds the row by its unsigned record id; an unknown id is no error.
    ASSERT_EQ(S_OK, add(VESK_EV_UPDATE_ROW, 0x80000001u, "2", "G2", "2.75"));
    ASSERT_EQ(S_OK, add(VESK_EV_DELETE_ROW, 0xFFFFFFFFu, "3", "F3", "3.5"));
    const int errors = static_cast<int>(sink_->args_of(kError).size());
    ASSERT_EQ(S_OK, add(VESK_EV_DELETE_ROW, 99, "9", "x", "0"));
    EXPECT_EQ(errors, static_cast<int>(sink_->args_of(kError).size()));
    EXPECT_EQ((std::vector<std::string>{"1|1|F1|1.5", "2147483649|2|G2|2.75"}), rows());
    EXPECT_EQ("7,-2147483647,[2|G2|2.75]", sink_->args_of(kUpdateRow).back());

    // A value the double column cannot take: the error, then the row event; nothing half-added.
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 4, "4", "F4", "many"));
    EXPECT_EQ("7,Internal Error [AddRecordset]", sink_->args_of(kError).back());
    EXPECT_EQ("7,4,[4|F4|many]", sink_->args_of(kAddRow).back());
    EXPECT_EQ((std::vector<std::string>{"1|1|F1|1.5", "2147483649|2|G2|2.75"}), rows());

    // Sorted clones: each call a new one, in SortClause's order.
    put(&IOnline::put_SortClause, "name DESC");
    EXPECT_EQ((std::vector<std::string>{"2147483649|2|G2|2.75", "1|1|F1|1.5"}), rows());
}

TEST_F(OnlineTest, RowSetAndRowPositionOfTheMirror) {
    ComPtr<IUnknown> rowset, position;
    EXPECT_EQ(E_POINTER, online_->GetRowset(rowset.out()));
    EXPECT_EQ(E_POINTER, online_->GetRowPosition(position.out()));
    ASSERT_EQ(S_OK, event(VESK_EV_BEGIN, {kHandle, 0}));
    EXPECT_EQ(RS_E_OBJECT_CLOSED, online_->GetRowset(rowset.out()));

    lay_out("id,name", "u4,c7");
    ASSERT_EQ(S_OK, event(VESK_EV_ADD_ROW, {kHandle, 5, text("5"), text("F5"), 0}));
    ASSERT_EQ(S_OK, online_->GetRowset(rowset.out()));
    ASSERT_EQ(S_OK, online_->GetRowPosition(position.out()));
    ComPtr<IUnknown> behind_position;
    ASSERT_EQ(S_OK, position.as<IRowPosition>()->GetRowset(IRowset::iid, behind_position.out()));
    EXPECT_EQ(rowset.get(), behind_position.as<IUnknown>().get());

    DBORDINAL count = 0;
    DBCOLUMNINFO* info = nullptr;
    char16_t* names = nullptr;
    ASSERT_EQ(S_OK, rowset.as<IColumnsInfo>()->GetColumnInfo(&count, &info, &names));
    ASSERT_EQ(4u, count);
    EXPECT_EQ(u"_id_", std::u16string(info[1].pwszName));
    EXPECT_EQ(u"name", std::u16string(info[3].pwszName));
    CoTaskMemFree(info);
    CoTaskMemFree(names);

    // The row set shows the rows the events leave.
    ComPtr<IRowset> set = rowset.as<IRowset>();
    ASSERT_EQ(S_OK, event(VESK_EV_DELETE_ROW, {kHandle, 5}));
    ASSERT_EQ(S_OK, event(VESK_EV_ADD_ROW, {kHandle, 6, text("6"), text("F6"), 0}));
    HROW rows[2] = {};
    HROW* slot = rows;
    DBCOUNTITEM obtained = 0;
    ASSERT_EQ(DB_S_ENDOFROWSET, set->GetNextRows(DB_NULL_HCHAPTER, 0, 2, &obtained, &slot));
    ASSERT_EQ(1u, obtained);
    const DBBINDING name{3, 0, 0, sizeof(VARIANT), DBPART_VALUE | DBPART_STATUS, 0, DBTYPE_VARIANT};
    HACCESSOR accessor = 0;
    ASSERT_EQ(S_OK, rowset.as<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 1, &name, 0, &accessor, nullptr));
    struct {
        VARIANT value;
        DBSTATUS status;
    } data{};
    ASSERT_EQ(S_OK, set->GetData(rows[0], accessor, &data));
    EXPECT_EQ("F6", bstr_to_utf8(data.value.bstrVal));
    VariantClear(&data.value);
    set->ReleaseRows(obtained, rows, nullptr, nullptr);
}

TEST_F(OnlineTest, FilterAndRowLimit) {
    lay_out("id,price", "u4,d12.2");
    put(&IOnline::put_FilterClause, "price > 5");
    auto add = [&](uint32_t type, uintptr_t record, const char* price) {
        return event(type, {kHandle, record, text("0"), text(price), 0});
    };
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 1, "9"));
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 2, "1"));  // fired, not stored
    EXPECT_EQ("7,2,[0|1]", sink_->args_of(kAddRow).back());
    // A row the filter test cannot take fails it; its scratch row does not stay to let every
    // later row pass.
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 3, "many"));
    EXPECT_EQ("7,Internal Error [AddRecordset]", sink_->args_of(kError).back());
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 4, "2"));
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 5, "6"));
    EXPECT_EQ((std::vector<std::string>{"1|0|9", "5|0|6"}), rows());
    // An update that no longer passes removes the row.
    ASSERT_EQ(S_OK, add(VESK_EV_UPDATE_ROW, 5, "3"));
    EXPECT_EQ((std::vector<std::string>{"1|0|9"}), rows());

    // MaxRecords 2: a third row is not stored; after a deletion a further one is.
    put(&IOnline::put_FilterClause, "");
    ASSERT_EQ(S_OK, online_->put_MaxRecords(2));
    lay_out("id,price", "u4,d12.2");
    for (uintptr_t r : {1, 2, 3}) ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, r, "1"));
    EXPECT_EQ(2u, rows().size());
    ASSERT_EQ(S_OK, add(VESK_EV_DELETE_ROW, 1, "1"));
    ASSERT_EQ(S_OK, add(VESK_EV_ADD_ROW, 4, "1"));
    EXPECT_EQ((std::vector<std::string>{"2|0|1", "4|0|1"}), rows());
}

TEST_F(OnlineTest, PropertiesAndOpenWithoutTheRequiredOnes) {
    put(&IOnline::put_TableName, "Firm");
    Bstr got;
    ASSERT_EQ(S_OK, online_->get_TableName(got.out()));
    EXPECT_EQ("Firm", got.utf8());
    ASSERT_EQ(S_OK, online_->put_TableName(nullptr));
    int32_t result = -1;
    EXPECT_EQ(E_FAIL, online_->Open(0, nullptr, nullptr, nullptr, nullptr, nullptr, -1, &result));
    EXPECT_EQ(0, result);
    ComPtr<IErrorInfo> error;
    ASSERT_EQ(S_OK, GetErrorInfo(0, error.out()));
    Bstr description, source;
    error->GetDescription(description.out());
    error->GetSource(source.out());
    EXPECT_EQ("Property Value is Empty", description.utf8());
    EXPECT_EQ("Dabrix.Online", source.utf8());
    Bstr help_file;
    uint32_t help_context = 0;
    error->GetHelpFile(help_file.out());
    error->GetHelpContext(&help_context);
    EXPECT_EQ("Dabrix.hlp", help_file.utf8());
    EXPECT_EQ(1u, help_context);
    // ConnectionType 0 was stored and announced, Sort -1 kept.
    EXPECT_EQ((std::vector<std::string>{"TableName", "TableName", "ConnectionType"}), sink_->args_of(kPropertyChanged));
    VARIANT_BOOL closed = VARIANT_TRUE;
    EXPECT_EQ(S_OK, online_->Close(0, &closed));
    EXPECT_EQ(VARIANT_FALSE, closed);
}

// The interval timer: ticks in the object's apartment; a stop ends its thread at once, even in
// a sleep that would never end; the last release while it runs ends it too.
TEST_F(OnlineTest, IntervalTimer) {
    ASSERT_EQ(S_OK, online_->put_Interval(20));
    ASSERT_TRUE(pump_until([&] { return sink_->args_of(kOnTimer).size() >= 3; }));
    for (const OnlineSink::Event& e : sink_->events()) EXPECT_EQ(thread_number(), e.thread);
    ASSERT_EQ(S_OK, online_->put_Interval(0));
    com_pump_messages();
    const size_t ticks = sink_->args_of(kOnTimer).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    com_pump_messages();
    EXPECT_EQ(ticks, sink_->args_of(kOnTimer).size()) << "no tick after the stop";

    ASSERT_EQ(S_OK, online_->put_Interval(-1));  // sleeps forever, yet stops at once
    ASSERT_EQ(S_OK, online_->put_Interval(0));
    ASSERT_EQ(S_OK, online_->put_Interval(1));
    ASSERT_EQ(S_OK, online_->put_Interval(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // ticks queued for the apartment
    online_.reset();
    sinks_.clear();
    com_pump_messages();  // the queued ticks find the object gone
}

}  // namespace
