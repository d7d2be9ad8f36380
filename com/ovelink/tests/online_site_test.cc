// The Connection and two Onlines in two single-threaded apartments on the whole chain: nats-server,
// the upstream tool and a real data server in the client role. Each Online's events arrive on
// its own apartment, and its recordset equals the data server's table after the snapshot, after
// live changes and after the data server was killed and started again mid-subscription.
#include <set>

#include "client/vesk/vesk.h"
#include "com/ovelink/tests/connection_fixture.h"
#include "testing/chain_site.h"

namespace {

using namespace carrow_testing;

enum : DISPID { kOnlineSynchronized = 107, kOnlineAddRow = 111, kOnlineUpdateRow = 112 };

class OnlineSite : public ApartmentModuleTest, protected ChainSite {
  protected:
    void TearDown() override {
        CommServClose();
        ApartmentModuleTest::TearDown();
    }
    // The data server's Firm rows as the "id,name" mirror holds them: "id|id|name", sorted.
    std::vector<std::string> expected_rows() {
        std::vector<std::string> rows;
        for (const std::string& row : ds_firms()) {  // "id rev|name"
            const std::string id = row.substr(0, row.find(' '));
            rows.push_back(id + "|" + id + "|" + row.substr(row.find('|') + 1));
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static std::vector<std::string> sorted(std::vector<std::string> rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The record ids and names of the "*" mirror, as "id|name", sorted.
    static std::vector<std::string> ids_and_names(const std::vector<std::string>& rows, size_t name_column) {
        std::vector<std::string> out;
        for (const std::string& row : rows) {
            std::vector<std::string> cells;
            size_t start = 0;
            for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1)
                cells.push_back(row.substr(start, bar - start));
            cells.push_back(row.substr(start));
            out.push_back(cells[0] + "|" + cells[1 + name_column]);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(OnlineSite, TwoApartmentsMirrorTheDataServersTable) {
    ASSERT_NO_FATAL_FAILURE(start_upstream(5, {"--issues", "50", "--quotes", "200"}));
    ASSERT_NO_FATAL_FAILURE(start_ds(DsStore::flat_file));

    ComPtr<IConnection> connection = create<IConnection>(CLSID_Connection);
    ASSERT_TRUE(connection);
    ConnectionSink* connection_sink = advise<ConnectionSink>(connection.get(), IID__IConnectionEvents);
    VARIANT_BOOL opened = VARIANT_FALSE;
    Bstr ini(client_ini(site_, "A@FIRM", "A@FIRM")), empty;
    ASSERT_EQ(S_OK, connection->put_Username(nullptr));
    ASSERT_EQ(S_OK, connection->put_Password(nullptr));
    ASSERT_EQ(S_OK, connection->Open(ini.get(), nullptr, nullptr, nullptr, &opened));
    ASSERT_EQ(VARIANT_TRUE, opened);
    ASSERT_TRUE(pump_until([&] { return !connection_sink->args_of(kDSConnected).empty(); }));

    // The first Online in this apartment, the second in another one.
    ComPtr<IOnline> first = create<IOnline>(CLSID_Online);
    OnlineSink* first_sink = advise<OnlineSink>(first.get(), IID__IOnlineEvents);
    Bstr firm{std::string_view("Firm")}, id_name{std::string_view("id,name")}, id{std::string_view("id")},
        all{std::string_view("*")};
    int32_t first_handle = 0;
    ASSERT_EQ(S_OK, first->Open(0, firm.get(), id_name.get(), id.get(), nullptr, nullptr, 0, &first_handle));
    ASSERT_NE(0, first_handle);

    StaThread other;
    IOnline* second = nullptr;
    OnlineSink* second_sink = nullptr;
    int32_t second_handle = 0, other_thread = 0;
    ASSERT_EQ(S_OK, other.run([&] {
        other_thread = thread_number();
        second = create<IOnline>(CLSID_Online).detach();
        second_sink = advise<OnlineSink>(second, IID__IOnlineEvents);
        return second->Open(0, firm.get(), all.get(), id.get(), nullptr, nullptr, 0, &second_handle);
    }));
    ASSERT_NE(0, second_handle);
    auto second_rows = [&] {
        std::vector<std::string> rows;
        other.run([&] {
            rows = mirror_rows(second);
            return S_OK;
        });
        return rows;
    };
    Bstr fields;
    other.run([&] { return second->get_FieldNames(fields.out()); });
    const std::string field_list = "," + fields.utf8() + ",";
    ASSERT_NE(std::string::npos, field_list.find(",name,")) << field_list;
    const size_t name_column = std::count(field_list.begin(), field_list.begin() + field_list.find(",name,"), ',');

    ASSERT_TRUE(pump_until([&] {
        return !first_sink->args_of(kOnlineSynchronized).empty() && !second_sink->args_of(kOnlineSynchronized).empty();
    }));
    for (const OnlineSink::Event& e : first_sink->events()) EXPECT_EQ(thread_number(), e.thread) << e.id;
    for (const OnlineSink::Event& e : second_sink->events()) EXPECT_EQ(other_thread, e.thread) << e.id;
    for (const ConnectionSink::Event& e : connection_sink->events()) EXPECT_EQ(thread_number(), e.thread) << e.id;

    // Opens that refuse, with the result 0: a second Open of an open object, a table name that
    // differs in case, a field that names no column (its values would be read by the next
    // column's type).
    struct Refused {
        const char* table;
        const char* fields;
        HRESULT expected;
    } refused[] = {{"firm", "id,name", S_FALSE}, {"Firm", "id,nosuch,name", S_FALSE}, {"Nothing", "id", S_FALSE}};
    int32_t again = -1;
    EXPECT_EQ(S_OK, first->Open(0, firm.get(), id_name.get(), id.get(), nullptr, nullptr, 0, &again));
    EXPECT_EQ(0, again);
    for (const Refused& r : refused) {
        ComPtr<IOnline> other_online = create<IOnline>(CLSID_Online);
        Bstr table{std::string_view(r.table)}, list{std::string_view(r.fields)};
        int32_t handle = -1;
        EXPECT_EQ(r.expected, other_online->Open(0, table.get(), list.get(), id.get(), nullptr, nullptr, 0, &handle))
            << r.table << " " << r.fields;
        EXPECT_EQ(0, handle) << r.table << " " << r.fields;
    }

    auto names_of = [&](const std::vector<std::string>& expected) {
        std::vector<std::string> out;
        for (const std::string& row : expected) out.push_back(row.substr(0, row.find('|')) + row.substr(row.rfind('|')));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto mirrors_equal_the_table = [&] {
        const std::vector<std::string> expected = expected_rows();
        return pump_until([&] {
            return sorted(mirror_rows(first.get())) == expected &&
                   ids_and_names(second_rows(), name_column) == names_of(expected);
        });
    };
    EXPECT_TRUE(mirrors_equal_the_table()) << testing::PrintToString(mirror_rows(first.get()));

    // Live changes.
    ASSERT_EQ("*OK* rev 6", publish("add Firm name=F6"));
    ASSERT_EQ("*OK* rev 7", publish("update Firm 2 name=G2"));
    ASSERT_EQ("*OK* rev 8", publish("delete Firm 3"));
    EXPECT_TRUE(mirrors_equal_the_table()) << testing::PrintToString(mirror_rows(first.get()));

    // The data server dies and starts again on its files; the table changed meanwhile. The
    // subscriptions are sent a new snapshot.
    ds_->kill();
    ASSERT_EQ("*OK* rev 9", publish("delete Firm 1"));
    ASSERT_EQ("*OK* rev 10", publish("update Firm 4 name=H4"));
    ds_->start();
    ASSERT_TRUE(ds_->wait_online()) << ds_->log();
    ASSERT_TRUE(pump_until([&] {
        return first_sink->args_of(kOnlineSynchronized).size() >= 2 && second_sink->args_of(kOnlineSynchronized).size() >= 2;
    })) << ds_->log();
    EXPECT_TRUE(mirrors_equal_the_table()) << testing::PrintToString(mirror_rows(first.get()));

    // The first Online is closed and released while the library delivers rows to it.
    const size_t rows_before = first_sink->args_of(kOnlineAddRow).size() + first_sink->args_of(kOnlineUpdateRow).size();
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ("*OK*", publish("update Firm 2 name=R" + std::to_string(i)).substr(0, 4));
        if (i == 2) {
            pump_until([&] {
                return first_sink->args_of(kOnlineAddRow).size() + first_sink->args_of(kOnlineUpdateRow).size() > rows_before;
            });
            VARIANT_BOOL closed = VARIANT_FALSE;
            ASSERT_EQ(S_OK, first->Close(first_handle, &closed));
            EXPECT_EQ(VARIANT_TRUE, closed);
            first.reset();
        }
    }

    // The Connection's Close closes the second Online in its own apartment, then the library.
    ASSERT_EQ(S_OK, connection->Close(&opened));
    EXPECT_EQ(VARIANT_TRUE, opened);
    VARIANT_BOOL closed_again = VARIANT_TRUE;
    ASSERT_EQ(S_OK, other.run([&] {
        HRESULT h = second->Close(second_handle, &closed_again);
        second->Release();
        return h;
    }));
    EXPECT_EQ(VARIANT_FALSE, closed_again) << "the Connection had closed it";
}

}  // namespace
