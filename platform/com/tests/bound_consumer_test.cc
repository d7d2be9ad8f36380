/*
 * Takes a CBoundConsumer through binding before a recordset exists, the arrival of one, added
 * rows, a replaced recordset and unbinding. The data source here keeps the listeners registered
 * with it, and changed() tells them to come back for the member; the consumer's read then gives
 * the rows of the recordset the source holds at that point. The base fixture supplies the first
 * recordset and its rows.
 */
#include <set>

#include "platform/com/bound_consumer.h"
#include "platform/com/tests/recordset_fixture.h"

namespace {

// A data source with one member: the row position of a recordset it can make anew.
class TestSource final : public DataSource, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    HRESULT getDataMember(DataMember, const IID& iid, IUnknown** out) override {
        // bind passes this code on to its caller, so the test can tell a source with no recordset
        // from a bound one.
        if (!rs) return E_POINTER;
        ComPtr<IUnknown> position;
        HRESULT h = rs.as<ADORecordsetConstruction>()->get_RowPosition(position.out());
        // QueryInterface gives the caller its own reference, so position can release its one on
        // return.
        return FAILED(h) ? h : position->QueryInterface(iid, reinterpret_cast<void**>(out));
    }
    HRESULT getDataMemberName(int32_t, DataMember*) override { return E_NOTIMPL; }
    HRESULT getDataMemberCount(int32_t*) override { return E_NOTIMPL; }
    HRESULT addDataSourceListener(DataSourceListener* l) override {
        listeners.insert(ComPtr<DataSourceListener>(l));
        return S_OK;
    }
    HRESULT removeDataSourceListener(DataSourceListener* l) override {
        listeners.erase(ComPtr<DataSourceListener>(l));
        return S_OK;
    }
    void changed() {
        // The loop walks a copy, so a listener that adds or removes itself during the call does
        // not upset the iteration.
        for (const auto& l : std::set(listeners)) l->dataMemberChanged(nullptr);
    }
    ComPtr<IRecordset> rs;
    struct ByPointer {
        bool operator()(const ComPtr<DataSourceListener>& a, const ComPtr<DataSourceListener>& b) const {
            return a.get() < b.get();
        }
    };
    // Ordered by address: adding the same listener pointer twice leaves one entry.
    std::set<ComPtr<DataSourceListener>, ByPointer> listeners;

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<TestSource, DataSource>()};
        return table;
    }
};

using BoundConsumerTest = RecordsetTest;

TEST_F(BoundConsumerTest, ReadsTheMembersRowsAndFollowsItsChanges) {
    ComPtr<DataSource> source_itf = com_make<TestSource, DataSource>();
    auto* source = static_cast<TestSource*>(source_itf.get());
    CBoundConsumer* raw = nullptr;
    ASSERT_EQ(S_OK, CBoundConsumer::create(&raw));
    // raw is used below for the class's own methods, so keep has to live as long as those calls.
    ComPtr<DataSourceListener> keep = ComPtr<DataSourceListener>::adopt(raw);

    // Nothing to bind to yet: the consumer listens all the same.
    EXPECT_EQ(E_POINTER, raw->bind(source_itf.get(), u"Online"));
    EXPECT_FALSE(raw->bound());
    EXPECT_EQ(1u, source->listeners.size());
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(E_UNEXPECTED, raw->read(&columns, &rows));

    source->rs = rs_;
    fill();
    source->changed();
    ASSERT_TRUE(raw->bound());
    ASSERT_EQ(S_OK, raw->read(&columns, &rows));
    EXPECT_EQ((std::vector<std::string>{"_id_", "Name", "Price", "Qty"}), columns);
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"1", "abc", "12.5", "1"}), rows[0]);
    // fill() stores no name for row 5, and the null reads as an empty text.
    EXPECT_EQ((std::vector<std::string>{"5", "", "0.5", "9"}), rows[4]);

    // Rows that change are read as they are now.
    ASSERT_EQ(S_OK, add(rs_, 6, "six", "6", "6"));
    // changed() is not called for the added row, so read has to go to the recordset again and not
    // to rows kept from the earlier call.
    ASSERT_EQ(S_OK, raw->read(&columns, &rows));
    EXPECT_EQ(6u, rows.size());

    // The member made anew: the consumer reads the new rows.
    source->rs = make_recordset();
    ASSERT_EQ(S_OK, add(source->rs, 9, "nine", "9", "9"));
    source->changed();
    ASSERT_EQ(S_OK, raw->read(&columns, &rows));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"9", "nine", "9", "9"}}), rows);

    raw->unbind();
    EXPECT_TRUE(source->listeners.empty());
    EXPECT_FALSE(raw->bound());
}

}  // namespace
