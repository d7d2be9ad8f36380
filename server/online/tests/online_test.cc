// The online service on a real messaging network: this test process is the data server's
// messaging side (logged in as A@FIRM, service "ds") over the engine with the in-memory store,
// and subscriber processes (testing/online_subscriber.h) speak the protocol to it byte by byte.
// Rows change through the engine's own operations, as replication applies them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/bcd.h"
#include "testing/online_env.h"
#include "testing/online_subscriber.h"
#include "testing/tbl_recorder.h"

namespace {

using namespace online_testing;

constexpr const char* kDs = "A@FIRM.ds";
constexpr const char* kQuoteIndex = "issue_name;firm_name";

// The row of a Quote for the fields "issue_name,firm_name".
Bytes names_row(uint32_t conn, uint32_t id, const char* issue, const char* firm) {
    return row(conn, id).text(issue).text(firm);
}

class Online : public OnlineEnv {
  protected:
    std::unique_ptr<Subscriber> subscriber(const std::string& service,
                                           const std::string& login = "A@FIRM") {
        auto s = std::make_unique<Subscriber>(site_, login, service);
        EXPECT_TRUE(s->ready()) << login << "." << service << ": "
                                << testing::PrintToString(s->notes());
        return s;
    }

    static void open(Subscriber& s, uint32_t id, const std::string& fields = "issue_name,firm_name",
                     const std::string& lower = "", const std::string& upper = "",
                     uint8_t mode = 0, uint32_t options = 0,
                     const std::string& index = kQuoteIndex, const std::string& table = "Quote") {
        s.request(kDs, OPEN, open_body(id, mode, table, fields, index, lower, upper, options));
    }

    // Waits until everything the data server sent s before now has arrived (a snapshot-only
    // connection of an empty range travels behind it) and returns the records from first on,
    // without that connection's own.
    static std::vector<std::string> settle(Subscriber& s, size_t first = 0) {
        constexpr uint32_t kBarrier = 0xB0B0;
        const Bytes mark = id_body(kBarrier);
        auto barrier = [&](const Received& r) {
            return r.body.size() >= mark.size() && std::equal(mark.begin(), mark.end(), r.body.begin());
        };
        open(s, kBarrier, "", "~~\x01~", "~~\x01~", 2);
        // Each record is looked at once: a subscriber of many holds hundreds.
        size_t next = first;
        EXPECT_TRUE(s.wait([&] {
            for (; next < s.records().size(); ++next) {
                const Received& r = s.records()[next];
                if (barrier(r) && r.code == SYNCHRONIZED) return true;
            }
            return false;
        })) << testing::PrintToString(s.lines());
        std::vector<std::string> out;
        for (size_t i = first; i < s.records().size(); ++i) {
            if (!barrier(s.records()[i])) out.push_back(s.records()[i].line());
        }
        return out;
    }
};

TEST_F(Online, SnapshotCarriesEveryColumnTypeAsWritten) {
    serve({&Quote_desc, &Firm_desc});
    Quote_rec q = quote(7, "GAZP", "BANK", "12.5");
    q.type = 'S';
    q.moment = DATETIME{2026, 12, 14, 15, 30, 45, 12};
    ASSERT_RC_OK(bcd_from_text(q.max_asset, bcd_make_prec(26, 2, true), "1.5"));
    q.leave = 0x1234;
    q.issueID = 0x01020304;
    q.catalyst = 9;
    add(q);
    Firm_rec f = firm(3, 3, "BANK");
    f.trade_on_off = 1;
    text_ncopy(f.inn, "77\xE9", sizeof f.inn);  // w: any 8-bit text
    for (size_t i = 0; i < 4; ++i)
        f.full_name[i] = u"Bank"[i];
    change([&] { ASSERT_RC_OK(repli_add_rec(table(Firm_desc), &f)); });

    auto s = subscriber("sub");
    open(*s, 5, "issue_name; type ,price,\tmoment,max_asset,leave,issueID,catalyst");
    s->request(kDs, OPEN, open_body(6, 0, "Firm", "full_name,trade_on_off,inn", "name", "", "", 0));
    ASSERT_TRUE(s->wait_answers(2));
    EXPECT_EQ(s->answers(), (std::vector<std::string>{"ANSWER 0000 -", "ANSWER 0000 -"}));
    const std::vector<std::string> expected = {
        show(BEGIN, begin_body(5, 8, "c7,a,d16.5,t,s26.2,u2,u4,u1")),
        show(ADDROW, row(5, 7)
                         .text("GAZP")
                         .u8('S')
                         .raw(unhex("0000000001250000"))
                         .datetime(2026, 12, 14, 15, 30, 45, 12)
                         .raw(unhex("80" "00000000000000000000" "01" "50"))
                         .u16(0x1234)
                         .u32(0x01020304)
                         .u8(9)),
        show(SYNCHRONIZED, id_body(5)),
        show(BEGIN, begin_body(6, 3, "o255,u1,w32")),
        show(ADDROW, row(6, 3).utext("Bank").u8(1).raw({'7', '7', 0xE9, 0})),
        show(SYNCHRONIZED, id_body(6)),
    };
    EXPECT_EQ(settle(*s), expected);
    for (const Received& r : s->records()) {
        EXPECT_EQ(r.sender, kDs);
        EXPECT_EQ(r.priority, 8);
    }
}

TEST_F(Online, RangesOnTwoColumnIndexesAndOrder) {
    serve();
    const char* rows[][2] = {{"AAA", "X"}, {"BBB", "A"}, {"BBB", "M"}, {"BBB", "Z"}, {"CCC", "A"}};
    for (uint32_t i = 0; i < 5; ++i)
        add(quote(i + 1, rows[i][0], rows[i][1]));
    struct Case {
        const char* lower;
        const char* upper;
        uint32_t options;
        std::vector<uint32_t> ids;  // the rows of the snapshot, in order
    } cases[] = {
        {"", "", 0, {1, 2, 3, 4, 5}},
        {"", "", 1, {5, 4, 3, 2, 1}},
        {"BBB\x01" "A", "BBB\x01Z", 0, {2, 3, 4}},  // both bounds are rows: both inclusive
        {"BBB\x01" "B", "BBB\x01Z", 1, {4, 3}},
        {"BBB\x01" "A\x01ignored", "", 0, {2, 3, 4, 5}},  // a third value is not looked at
        {"", "BBB\x01\x01", 0, {1}},                       // an empty firm sorts first
        {"BBB\x01\x01", "", 0, {2, 3, 4, 5}},               // separator at the end: no value
        {"DDD\x01" "A", "", 0, {}},
    };
    auto s = subscriber("sub");
    uint32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.lower) + "|" + c.upper));
        const size_t first = s->records().size();
        open(*s, ++id, "issue_name,firm_name", c.lower, c.upper, 2, c.options);
        std::vector<std::string> expected{show(BEGIN, begin_body(id, 2, "c7,c7"))};
        for (uint32_t rec : c.ids)
            expected.push_back(show(ADDROW, names_row(id, rec, rows[rec - 1][0], rows[rec - 1][1])));
        expected.push_back(show(SYNCHRONIZED, id_body(id)));
        EXPECT_EQ(settle(*s, first), expected);
        s->clear();
    }
    EXPECT_EQ(connections(), 0u) << "snapshot-only connections end after their snapshot";
}

TEST_F(Online, FailedOpensSayWhyAndRegisterNothing) {
    serve();
    auto s = subscriber("sub");
    open(*s, 1);  // a live connection with id 1 stays whatever fails later under the same id
    struct Case {
        Bytes body;
        uint32_t id;
        const char* error;
    } cases[] = {
        {Body().u32(1).u8(0).text("Quote"), 1, "cannot parse message"},
        {Body().u16(1), 0, "cannot parse message"},
        {open_body(1, 0, "Nothing", "", kQuoteIndex, "", "", 0), 1, "unknown table 'Nothing'"},
        {open_body(1, 0, "quote", "", kQuoteIndex, "", "", 0), 1, "unknown table 'quote'"},
        {open_body(1, 0, "Quote", "issue_name,bogus", kQuoteIndex, "", "", 0), 1,
         "table 'Quote': unknown column 'bogus'"},
        {open_body(1, 0, "Quote", "", "firm_name;issue_name", "", "", 0), 1,
         "table 'Quote': cannot find index for 'firm_name;issue_name'"},
        {open_body(1, 0, "Quote", "", "issue_name", "", "", 0), 1,
         "table 'Quote': cannot find index for 'issue_name'"},
        {open_body(1, 0, "Quote", "", "", "", "", 0), 1, "table 'Quote': cannot find index for ''"},
        {open_body(1, 0, "Quote", "", kQuoteIndex, "AAA", "", 0), 1,
         "table 'Quote': incorrect recMin 'AAA'"},
        {open_body(1, 0, "Quote", "", kQuoteIndex, "", "AAA", 0), 1,
         "table 'Quote': incorrect recMax 'AAA'"},
        {open_body(1, 0, "Quote", "", kQuoteIndex, "", "AAA\x01", 0), 1,
         "table 'Quote': incorrect recMax 'AAA\x01'"},
    };
    ASSERT_TRUE(s->wait_records(2));  // the live connection's BEGIN and SYNCHRONIZED
    s->clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        s->request(kDs, OPEN, c.body);
        ASSERT_TRUE(s->wait_answers(1));
        EXPECT_EQ(s->answers()[0], "ANSWER 0000 -");
        EXPECT_EQ(settle(*s), std::vector<std::string>{show(ERROR, error_body(c.id, c.error))});
        EXPECT_EQ(connections(), 1u);
        s->clear();
    }
    // The live connection still receives its rows.
    add(quote(1, "AAA", "B"));
    EXPECT_EQ(settle(*s), std::vector<std::string>{show(ADDROW, names_row(1, 1, "AAA", "B"))});
}

TEST_F(Online, ChangesMoveRowsIntoInsideAndOutOfTheRange) {
    serve();
    add(quote(1, "BBB", "A"));
    auto s = subscriber("sub");
    open(*s, 4, "issue_name,firm_name", "BBB\x01" "A", "BBB\x01Z");
    open(*s, 5, "", "", "", 0, 1);  // whole table, descending, no columns
    ASSERT_TRUE(s->wait_records(6));
    s->clear();
    REPLTBL* t = table(Quote_desc);
    Quote_rec in = quote(2, "BBB", "C"), out = quote(3, "CCC", "A");
    add(in);
    add(out);
    auto update = [&](Quote_rec& from, Quote_rec to) {
        to.rev = from.rev + 10;
        change([&] { ASSERT_RC_OK(real_update_rec_ex(t, 0, &from, &to)); });
        from = to;
    };
    update(out, quote(3, "BBB", "Z"));  // into the range
    update(in, quote(2, "BBB", "D"));   // inside
    update(in, quote(2, "AAA", "D"));   // out of it
    change([&] { ASSERT_RC_OK(repli_delete_rec(t, 0, &out, 40)); });
    Quote_rec gone = quote(9, "ZZZ", "A");
    add(gone);
    change([&] { ASSERT_RC_OK(repli_remove_rec(t, 0, &gone)); });
    const std::vector<std::string> expected = {
        show(ADDROW, names_row(4, 2, "BBB", "C")),     show(ADDROW, row(5, 2)),
        show(ADDROW, row(5, 3)),                       show(ADDROW, names_row(4, 3, "BBB", "Z")),
        show(UPDATEROW, row(5, 3)),                    show(UPDATEROW, names_row(4, 2, "BBB", "D")),
        show(UPDATEROW, row(5, 2)),                    show(DELETEROW, names_row(4, 2, "BBB", "D")),
        show(UPDATEROW, row(5, 2)),                    show(DELETEROW, names_row(4, 3, "BBB", "Z")),
        show(DELETEROW, row(5, 3)),                    show(ADDROW, row(5, 9)),
        show(DELETEROW, row(5, 9)),
    };
    // Per change, the connections in the order they were opened.
    EXPECT_EQ(settle(*s), expected);
}

TEST_F(Online, ReplicationNoticesReachEveryConnectionOfTheTable) {
    serve();
    auto s = subscriber("sub");
    open(*s, 1, "", "AAA\x01" "A", "AAA\x01" "A");
    open(*s, 2);
    s->request(kDs, OPEN, open_body(3, 0, "Firm", "", "name", "", "", 0));
    ASSERT_TRUE(s->wait_records(6));
    s->clear();
    {
        std::lock_guard lock(ReplEnv::engine_lock());
        repl_glue_hooks()->on_replbegin(table(Quote_desc));
        repl_glue_hooks()->on_replend(table(Quote_desc));
        table(Quote_desc)->input->state = REPLINPUT_COMPLETE;
    }
    EXPECT_EQ(settle(*s), (std::vector<std::string>{show(REPLBEGIN, id_body(1)),
                                                    show(REPLBEGIN, id_body(2)),
                                                    show(REPLEND, id_body(1)),
                                                    show(REPLEND, id_body(2))}));
    // A connection opened after its table's replication ended learns it after SYNCHRONIZED.
    s->clear();
    open(*s, 4, "", "", "", 2);
    EXPECT_EQ(settle(*s),
              (std::vector<std::string>{show(BEGIN, begin_body(4, 0, "")),
                                        show(SYNCHRONIZED, id_body(4)), show(REPLEND, id_body(4))}));
}

TEST_F(Online, ConnectionsAreReplacedClosedAndKeptPerAddress) {
    serve();
    add(quote(1, "AAA", "A"));
    auto s = subscriber("sub"), other = subscriber("other");
    open(*s, 1, "", "", "", 0);
    open(*other, 1, "", "", "", 0);
    ASSERT_TRUE(s->wait_records(3));
    ASSERT_TRUE(other->wait_records(3));
    open(*s, 1, "firm_name", "", "", 0);  // replaces s's connection 1, not other's
    ASSERT_TRUE(s->wait_records(6));
    EXPECT_EQ(connections(), 2u);
    {
        std::lock_guard lock(ReplEnv::engine_lock());
        EXPECT_EQ(OnlineConnection::Keys(),
                  (std::vector<std::string>{"A@FIRM.other;1;Quote", "A@FIRM.sub;1;Quote"}));
    }
    s->clear();
    other->clear();
    add(quote(2, "BBB", "B"));
    EXPECT_EQ(settle(*s), std::vector<std::string>{show(ADDROW, row(1, 2).text("B"))});
    EXPECT_EQ(settle(*other), std::vector<std::string>{show(ADDROW, row(1, 2))});

    s->post(kDs, CLOSE, id_body(2));  // no such connection: nothing happens
    s->post(kDs, CLOSE, Body().u16(1));  // unreadable: logged and dropped
    s->post(kDs, CLOSE, id_body(1));
    EXPECT_TRUE(wait_until([] { return connections() == 1; }));
    s->clear();
    other->clear();
    add(quote(3, "CCC", "C"));
    EXPECT_EQ(settle(*s), std::vector<std::string>{});
    EXPECT_EQ(settle(*other), std::vector<std::string>{show(ADDROW, row(1, 3))});
}

TEST_F(Online, AVanishedClientLosesItsConnections) {
    serve();
    auto s = subscriber("sub"), other = subscriber("other");
    open(*s, 1);
    open(*s, 2);
    open(*other, 1);
    ASSERT_TRUE(s->wait_records(4));
    ASSERT_TRUE(other->wait_records(2));
    // The data server follows the client's login from its first request on and learns of its
    // address from the heartbeats that come every 200 ms: a crash before the first of them
    // would leave nothing to miss.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s->kill();
    EXPECT_TRUE(wait_until([] { return connections() == 1; }))
        << "the data server never heard that the client went away";
    add(quote(1, "AAA", "A"));
    other->clear();
    EXPECT_EQ(settle(*other),
              std::vector<std::string>{show(ADDROW, names_row(1, 1, "AAA", "A"))});
}

TEST_F(Online, FirstConnectionOfAnAddressRaisesOneAlert) {
    serve();
    auto master = subscriber("master", "ROOT");
    auto s = subscriber("sub"), gui = subscriber("GUI3");
    open(*s, 1);
    open(*s, 2);
    open(*gui, 1);
    ASSERT_TRUE(s->wait_records(4));
    ASSERT_TRUE(gui->wait_records(2));
    s->post(kDs, CLOSE, id_body(1));
    s->post(kDs, CLOSE, id_body(2));
    open(*s, 3);
    settle(*s);
    settle(*gui);
    // The alerts travel from the data server to ROOT.master in order; the barrier connections of
    // settle are first connections of no address.
    ASSERT_TRUE(master->wait_records(1));
    s->clear();
    open(*s, 4);
    settle(*s);
    // A later first connection of another address: its alert comes after any the others made.
    auto third = subscriber("third");
    open(*third, 1);
    ASSERT_TRUE(master->wait_records(2));
    auto alert = [](const char* address) {
        return show(ALERT, Body().text("online").u8(0).text(std::string("Service '") + address +
                                                           "' opened online connection"));
    };
    EXPECT_EQ(master->lines(), (std::vector<std::string>{alert("A@FIRM.sub"), alert("A@FIRM.third")}));
    EXPECT_EQ(master->records()[0].priority, 14);
    EXPECT_EQ(master->records()[0].sender, kDs);
}

// A hundred subscriptions, five from each of twenty processes, keep copies equal to the table
// while rows change; a process that stops reading holds none of the others up. Twenty processes,
// not a hundred: every messaging process spends some CPU when idle, and a hundred of them in a
// sanitizer build, beside other such tests on two cores, leave the network server no time to
// answer logins.
TEST_F(Online, AHundredSubscriptionsKeepEqualCopies) {
    // Heartbeats far apart: processes starting on a busy machine must not look gone. They log in
    // side by side beside other tests on the same cores and find the network server seconds late:
    // they wait for it as long as any wait of the tests. Nothing here uses the callbacks' idle
    // calls, which every process would make ten times a second.
    site_.write_ini("heartbeat = 2000\npresence_misses = 10\nping = 1000\nconnect_timeout = " +
                    std::to_string(carrow_testing::kWait.count()) + "\n");
    serve({&Quote_desc});
    // The subscribers' login is another of the data server's firm: processes of one login that
    // talk to an address of it follow each other's heartbeats, which this test is not about.
    constexpr const char* kLogin = "A@DESK";
    constexpr int kProcesses = 20;
    constexpr int kEach = 5;
    // Processes starting beside other tests on two cores take their turns on them: one may need
    // longer than any single wait of the tests to log in (the subscriber process tries again when
    // the network server gave up on a late login). A refused login says so at once.
    constexpr auto kStart = 6 * carrow_testing::kWait;
    constexpr const char* kFields = "issue_name,firm_name,price";
    auto stalled = subscriber("stalled", kLogin);
    open(*stalled, 1, kFields);
    ASSERT_TRUE(stalled->wait_records(2));
    stalled->stall();
    // Process i holds the connections i * kEach to i * kEach + kEach - 1.
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < kProcesses; ++i) {  // ten at a time log in side by side
        subs.push_back(std::make_unique<Subscriber>(site_, kLogin, "s" + std::to_string(i)));
        if (i % 10 != 9) continue;
        for (int k = i - 9; k <= i; ++k) {
            Subscriber& sub = *subs[static_cast<size_t>(k)];
            ASSERT_TRUE(sub.ready(kStart)) << k << ": " << testing::PrintToString(sub.notes());
            for (int c = 0; c < kEach; ++c)
                open(sub, static_cast<uint32_t>(k * kEach + c), kFields);
        }
    }
    for (auto& sub : subs) {
        ASSERT_TRUE(sub->wait_records(2 * kEach))
            << sub->address() << ": " << testing::PrintToString(sub->lines()) << "; "
            << testing::PrintToString(sub->notes());
    }

    // Adds, updates and deletes at random.
    std::mt19937 rng(15);
    std::vector<Quote_rec> live;
    uint32_t next_id = 1, marker_rev = 100000;
    REPLTBL* t = table(Quote_desc);
    for (int n = 0; n < 300; ++n) {
        const int op = live.size() < 20 ? 0 : static_cast<int>(rng() % 3);
        const std::string issue = "I" + std::to_string(rng() % 50);
        const std::string firm = "F" + std::to_string(rng() % 9);
        const std::string price = std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100);
        if (op == 0) {
            Quote_rec r = quote(next_id++, issue.c_str(), firm.c_str(), price.c_str());
            add(r);
            live.push_back(r);
        } else if (op == 1) {
            Quote_rec& old = live[rng() % live.size()];
            Quote_rec r = quote(old.id, issue.c_str(), firm.c_str(), price.c_str());
            r.rev = old.rev + 1000;
            change([&] { ASSERT_RC_OK(real_update_rec_ex(t, 0, &old, &r)); });
            old = r;
        } else {
            const size_t at = rng() % live.size();
            Quote_rec r = live[at];
            change([&] { ASSERT_RC_OK(repli_delete_rec(t, 0, &r, ++marker_rev)); });
            live.erase(live.begin() + static_cast<long>(at));
        }
    }

    // The table as the subscribers must hold it: record id -> the values' bytes.
    std::map<uint32_t, Bytes> table_rows;
    for (const Quote_rec& r : live) {
        table_rows[r.id] = Body().text(r.issue_name).text(r.firm_name).raw(
            Bytes(r.price, r.price + sizeof r.price));
    }
    for (int i = 0; i < kProcesses; ++i) {
        Subscriber& sub = *subs[static_cast<size_t>(i)];
        settle(sub);
        for (int c = 0; c < kEach; ++c) {
            const auto id = static_cast<uint32_t>(i * kEach + c);
            std::map<uint32_t, Bytes> copy;
            for (const Received& m : sub.records()) {
                uint32_t conn = 0, rec_id = 0;
                if (m.body.size() < 8) continue;
                memcpy(&conn, m.body.data(), sizeof conn);
                memcpy(&rec_id, m.body.data() + 4, sizeof rec_id);
                if (conn != id) continue;
                const Bytes values(m.body.begin() + 8, m.body.end());
                if (m.code == BEGIN) copy.clear();
                if (m.code == ADDROW || m.code == UPDATEROW) copy[rec_id] = values;
                if (m.code == DELETEROW) copy.erase(rec_id);
            }
            EXPECT_EQ(copy, table_rows) << sub.address() << " connection " << id;
        }
    }
    stalled->resume();
}

TEST_F(Online, TransactionEventsGoToEveryAddressThatOpened) {
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        serve({&Quote_desc}, "[online]\nsend_txn_events=" + std::to_string(on) + "\n");
        auto s = subscriber("sub"), failed = subscriber("failed");
        open(*s, 1);
        failed->request(kDs, OPEN, open_body(1, 0, "Nothing", "", "", "", "", 0));
        ASSERT_TRUE(failed->wait_records(1));
        const std::vector<std::string> opened = settle(*s);
        EXPECT_EQ(opened.size(), on ? 6u : 2u) << testing::PrintToString(opened);
        s->post(kDs, CLOSE, id_body(1));  // events follow addresses, not connections
        ASSERT_TRUE(wait_until([] { return connections() == 0; }));
        s->clear();
        failed->clear();
        {
            std::lock_guard lock(ReplEnv::engine_lock());
            repl_begintrans(REPL_TBL);
            repl_commit(REPL_TBL);
            repl_begintrans(REPL_TBL);
            repl_rollback(REPL_TBL);
        }
        // settle's own connection registers its address and its snapshot transaction sends the
        // events of its begin and commit as well.
        const std::vector<std::string> barrier =
            on ? std::vector<std::string>{show(BEGINTRANS), show(COMMIT)}
               : std::vector<std::string>{};
        std::vector<std::string> expected = barrier;
        if (on) {
            expected.insert(expected.begin(),
                            {show(BEGINTRANS), show(COMMIT), show(BEGINTRANS), show(ROLLBACK)});
        }
        EXPECT_EQ(settle(*s), expected);
        EXPECT_EQ(settle(*failed), barrier) << "a failed open registers no address";
        CommServClose();
        stop();
        memstore_reset_for_test();
        online_reset_services_for_test();
    }
}

TEST_F(Online, ARollbackResendsEveryConnectionAtTheNextBegin) {
    serve();
    add(quote(1, "AAA", "A"));
    auto s = subscriber("sub");
    open(*s, 1);
    ASSERT_TRUE(s->wait_records(3));
    s->clear();
    {
        std::lock_guard lock(ReplEnv::engine_lock());
        repl_begintrans(REPL_TBL);
        Quote_rec undone = quote(2, "BBB", "B");
        ASSERT_RC_OK(repli_add_rec(table(Quote_desc), &undone));
        repl_rollback(REPL_TBL);
        std::string log = capture([] { repl_begintrans(REPL_TBL); });
        EXPECT_NE(log.find("ds: beginrans after rollback - resending online data\n"),
                  std::string::npos)
            << log;
        repl_commit(REPL_TBL);
    }
    EXPECT_EQ(settle(*s), (std::vector<std::string>{show(ADDROW, names_row(1, 2, "BBB", "B")),
                                                    show(BEGIN, begin_body(1, 2, "c7,c7")),
                                                    show(ADDROW, names_row(1, 1, "AAA", "A")),
                                                    show(SYNCHRONIZED, id_body(1))}));
}

TEST_F(Online, AConnectionOpenedRightAfterARollbackGetsOneSnapshot) {
    for (uint8_t mode : {0, 2}) {
        SCOPED_TRACE(static_cast<int>(mode));
        serve();
        add(quote(1, "AAA", "A"));
        auto live = subscriber("live"), fresh = subscriber("fresh");
        open(*live, 1);
        ASSERT_TRUE(live->wait_records(3));
        live->clear();
        {
            std::lock_guard lock(ReplEnv::engine_lock());
            repl_begintrans(REPL_TBL);
            repl_rollback(REPL_TBL);
        }
        // The new connection's snapshot transaction is the begin that resends every connection.
        open(*fresh, 7, "issue_name,firm_name", "", "", mode);
        const std::vector<std::string> snapshot = {show(BEGIN, begin_body(7, 2, "c7,c7")),
                                                   show(ADDROW, names_row(7, 1, "AAA", "A")),
                                                   show(SYNCHRONIZED, id_body(7))};
        EXPECT_EQ(settle(*fresh), snapshot);
        EXPECT_EQ(settle(*live), (std::vector<std::string>{show(BEGIN, begin_body(1, 2, "c7,c7")),
                                                           show(ADDROW, names_row(1, 1, "AAA", "A")),
                                                           show(SYNCHRONIZED, id_body(1))}));
        EXPECT_EQ(connections(), mode == 2 ? 1u : 2u);
        CommServClose();
        {
            std::lock_guard lock(ReplEnv::engine_lock());
            OnlineConnection::RemoveAll();
        }
        stop();
        memstore_reset_for_test();
    }
}

// The table cannot be read for a snapshot. An open gets BEGIN and then ERROR, and nothing stays
// registered; a live connection whose snapshot is sent again after a rollback gets ERROR and is
// deleted, while the other connection of the table goes on.
TEST_F(Online, ASnapshotThatCannotBeReadEndsItsConnection) {
    serve();
    add(quote(1, "AAA", "A"));
    auto s = subscriber("sub");
    tbl_recorder_start();
    tbl_recorder_fail("enum_recs", 1, ERR_TBL_DB);  // the next snapshot
    std::string log = capture([&] {
        open(*s, 1);
        EXPECT_EQ(settle(*s), (std::vector<std::string>{show(BEGIN, begin_body(1, 2, "c7,c7")),
                                                        show(ERROR, error_body(1, "undefined error"))}));
    });
    EXPECT_NE(log.find("online(A@FIRM.sub;1;Quote): cannot post records"), std::string::npos)
        << log;
    EXPECT_EQ(connections(), 0u);

    s->clear();
    open(*s, 2);
    open(*s, 3);
    settle(*s);
    s->clear();
    log = capture([&] {
        std::lock_guard lock(ReplEnv::engine_lock());
        repl_begintrans(REPL_TBL);
        repl_rollback(REPL_TBL);
        tbl_recorder_fail("enum_recs", 1, ERR_TBL_DB);  // the next snapshot
        repl_begintrans(REPL_TBL);
        repl_commit(REPL_TBL);
    });
    tbl_recorder_stop();
    EXPECT_NE(log.find("online(A@FIRM.sub;2;Quote): cannot refresh connection"), std::string::npos)
        << log;
    EXPECT_EQ(settle(*s),
              (std::vector<std::string>{
                  show(BEGIN, begin_body(2, 2, "c7,c7")),
                  show(ERROR, error_body(2, "undefined error in OnlineConnection::RefreshAllConnection")),
                  show(BEGIN, begin_body(3, 2, "c7,c7")), show(ADDROW, names_row(3, 1, "AAA", "A")),
                  show(SYNCHRONIZED, id_body(3))}));
    std::lock_guard lock(ReplEnv::engine_lock());
    EXPECT_EQ(OnlineConnection::Keys(), std::vector<std::string>{"A@FIRM.sub;3;Quote"});
}

TEST_F(Online, ForeignFirmsGetNothing) {
    serve();
    add(quote(1, "AAA", "A"));
    auto foreign = subscriber("sub", "B@FIRM");
    foreign->request(kDs, OPEN, open_body(1, 0, "Quote", "", kQuoteIndex, "", "", 0));
    // The messaging layer answers every waiting request when the callback returns (empty here);
    // the data server adds nothing: no snapshot, no error.
    ASSERT_TRUE(foreign->wait_answers(1));
    EXPECT_TRUE(foreign->records().empty()) << testing::PrintToString(foreign->lines());
    EXPECT_EQ(connections(), 0u);
}

TEST_F(Online, FirmRule) {
    start("client", {&Quote_desc});
    struct Case {
        const char* own;  // this data server's login ("" none yet)
        const char* sender;
        bool allowed;
    } cases[] = {
        {"A@FIRM", "A@FIRM.sub", true},
        {"A@FIRM", "A@OTHER.sub", true},  // the firm is the part before '@'
        {"A@FIRM", "B@FIRM.sub", false},
        {"A@FIRM", "A.sub", true},  // without '@' the login is the firm
        {"A@FIRM", "AB.sub", false},
        {"A@FIRM", "a@FIRM.sub", false},
        {"ROOT", "ROOT.sub", true},
        {"", "@FIRM.sub", false},  // no firm on either side: nobody's rows
        {"@FIRM", "@FIRM.sub", false},
        {"", ".sub", false},
        {"A@FIRM", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.own) + " / " + c.sender);
        CoreMsg login(0, 0);
        ASSERT_RC_OK(msg_compose(login.get(), "c", c.own));
        replc_on_loggedin(login.get());
        std::string log = capture([&] { EXPECT_EQ(online_check_firm(c.sender), c.allowed); });
        const std::string line =
            std::string("ds: online request from '") + c.sender + "' ignored - foreign firm\n";
        EXPECT_EQ(log.find(line) != std::string::npos, !c.allowed && c.sender[0] != '\0') << log;
    }
}

TEST_F(Online, SchemeListsTheTablesOfferedOnline) {
    for (const char* mode : {"client", "master"}) {
        SCOPED_TRACE(mode);
        serve({&Registry_desc, &Event_desc}, "", mode);
        auto s = subscriber("sub");
        s->request(kDs, SCHEME);
        ASSERT_TRUE(s->wait_answers(1));
        Body scheme;
        scheme.u32(80);
        if (std::string(mode) == "client") {
            scheme.u32(2).text("Event").u32(10);
            for (const char* column : {"id", "u4", "rev", "u4", "moment", "t", "real_moment", "t",
                                       "firm", "c7", "wks", "c31", "category", "c31", "severity",
                                       "u1", "in_msg", "w255", "out_msg", "w255"})
                scheme.text(column);
            scheme.text("Registry").u32(6);
            for (const char* column : {"id", "u4", "rev", "u4", "section", "c31", "item_name",
                                       "c31", "item_value", "w255", "area", "a"})
                scheme.text(column);
        } else {
            scheme.u32(0);
        }
        EXPECT_EQ(s->answers()[0], "ANSWER 0000 " + hex(scheme));
        if (std::string(mode) == "master") {
            // A master knows no firm of its own: every open is foreign to it.
            open(*s, 1, "", "", "", 0, 0, "moment", "Event");
            ASSERT_TRUE(s->wait_answers(2));
            EXPECT_TRUE(s->records().empty()) << testing::PrintToString(s->lines());
        }
        leave();
    }
}

}  // namespace
