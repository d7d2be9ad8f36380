// Table subscriptions against the fake data server on the in-process bus: the snapshot and live
// changes as events, the open request and its repetition, the close, messages that are not the
// connection's, re-entrant hosts and a data server that goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/vesk/connection.h"
#include "client/vesk/library.h"
#include "client/vesk/registry.h"
#include "client/vesk/tests/vesk_fixture.h"
#include "common/bcd.h"
#include "platform/carrow/endpoint.h"
#include "testing/tcp_relay.h"

namespace vesk_testing {
namespace {

FakeRow quote(uint32_t id, uint32_t number, const char* name, const char* price) {
    return {id, [=](CommServMsg* m) {
                bcd_prec prec = bcd_make_prec(8, 2);
                uint8_t v[4] = {};
                EXPECT_EQ(0u, bcd_from_text(v, prec, price));
                CommServMsgCompose(m, "4c%", number, name, v, 4u);
            }};
}

constexpr const char* kFormat = "u4,c10,d8.2";

class Subscription : public VeskTest {
  protected:
    void SetUp() override {
        VeskTest::SetUp();
        ds_->SetTable(3, kFormat, {quote(1, 7, "IBM", "12.5"), quote(2, 8, "ACME", "0.99")});
    }
    // Opens a live subscription and waits for its snapshot; the id it has on the wire.
    VESK_HANDLE OpenLive(uint32_t* id) {
        size_t before = ds_->opens().size();
        VESK_HANDLE h = veskOpenConnection(0, "Quote", "number,name,price", "id", nullptr, nullptr, 0);
        EXPECT_NE(0u, h);
        EXPECT_TRUE(synced(h)) << Events::get().dump();
        EXPECT_EQ(before + 1, ds_->opens().size());
        *id = ds_->opens().back().id;
        return h;
    }
    // Posts a marker row to the connection and waits for it: what was posted before has been
    // handled.
    void Barrier(VESK_HANDLE h, uint32_t id) {
        static uint32_t marker = 1000000;
        ++marker;
        ASSERT_TRUE(ds_->PostRow(kClientAddress, LIBMSG_ONLINESRV_ADDROW, id,
                                 quote(marker, 0, "mark", "0")));
        ASSERT_TRUE(Events::get().wait("ev 23 " + H(h) + " " + std::to_string(marker) + " 0|mark|0.00"));
    }
};

TEST_F(Subscription, SnapshotThenChangesRaiseTheirEventsInOrder) {
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    const OpenRequest r = ds_->opens().back();
    EXPECT_EQ(1, r.mode);
    EXPECT_EQ("Quote", r.table);
    EXPECT_EQ("number,name,price", r.fields);
    EXPECT_EQ("id", r.key);
    EXPECT_EQ("", r.min);
    EXPECT_EQ("", r.max);
    EXPECT_EQ("", r.order_by);
    EXPECT_EQ(0u, r.option);
    EXPECT_EQ(kClientAddress, r.sender);
    EXPECT_TRUE(Events::get().wait("ev 27 " + H(h)));

    ds_->PostRow(kClientAddress, LIBMSG_ONLINESRV_UPDATEROW, id, quote(2, 8, "ACME", "1.25"));
    ds_->PostRow(kClientAddress, LIBMSG_ONLINESRV_DELETEROW, id, quote(1, 7, "IBM", "12.5"));
    for (uint16_t code : {LIBMSG_ONLINESRV_REPLBEGIN, LIBMSG_ONLINESRV_REPLEND}) {
        ds_->Post(kClientAddress, code, [&](CommServMsg* m) { CommServMsgCompose(m, "4", id); });
    }
    for (uint16_t code : {LIBMSG_ONLINESRV_BEGINTRANS, LIBMSG_ONLINESRV_COMMIT, LIBMSG_ONLINESRV_ROLLBACK}) {
        ds_->Post(kClientAddress, code, nullptr);
    }
    ds_->Post(kClientAddress, LIBMSG_ONLINESRV_ERROR,
              [&](CommServMsg* m) { CommServMsgCompose(m, "4c", id, "table gone"); });
    ASSERT_TRUE(Events::get().wait("ev 20 " + H(h) + " table gone")) << Events::get().dump();

    std::vector<std::string> expect = {
        "ev 21 " + H(h),
        "ev 22 " + H(h) + " 3 u4,c10,d8.2",
        "ev 23 " + H(h) + " 1 7|IBM|12.50",
        "ev 23 " + H(h) + " 2 8|ACME|0.99",
        "ev 26 " + H(h),
        "ev 24 " + H(h) + " 2 8|ACME|1.25",
        "ev 25 " + H(h) + " 1 7|IBM|12.50",
        "ev 29 " + H(h),
        "ev 30 " + H(h),
        "ev 40 0 0",
        "ev 41 0 0",
        "ev 42 0 0",
        "ev 20 " + H(h) + " table gone",
    };
    std::vector<std::string> seen;
    for (const std::string& l : Events::get().lines()) {
        // The subscription's own events and the transaction events (the library's state events
        // and the open's acceptance, which races with the snapshot, are checked elsewhere).
        int event = std::stoi(l.substr(3));
        bool subscription = event >= VESK_EV_ERROR && event <= VESK_EV_REPL_END;
        bool transaction = event >= VESK_EV_BEGIN_TRANS && event <= VESK_EV_ROLLBACK;
        if ((subscription && event != VESK_EV_CONNECTED) || transaction) seen.push_back(l);
    }
    EXPECT_EQ(expect, seen) << Events::get().dump();

    Close(h);
    EXPECT_EQ(1u, Events::get().count("ev 28 " + H(h)));
    ASSERT_TRUE(wait_until([&] { return ds_->closes() == std::vector<uint32_t>{id}; }));
    veskCloseConnection(h);  // a second close of the same handle is ignored
    EXPECT_EQ(1u, Events::get().count("ev 28 " + H(h)));
}

TEST_F(Subscription, SnapshotOnlyConnectionIsNeverClosedOnTheServer) {
    VESK_HANDLE s = veskOpenConnection(1, "Quote", "number", "id", "1", "9", -1);
    ASSERT_TRUE(synced(s));
    EXPECT_EQ(2, ds_->opens().back().mode);
    EXPECT_EQ("1", ds_->opens().back().min);
    EXPECT_EQ(0xFFFFFFFFu, ds_->opens().back().option);
    Close(s);
    EXPECT_EQ(1u, Events::get().count("ev 28 " + H(s)));
    // A live connection closed afterwards: its close is the first the server hears of.
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    Close(h);
    ASSERT_TRUE(wait_until([&] { return !ds_->closes().empty(); }));
    EXPECT_EQ(std::vector<uint32_t>{id}, ds_->closes());
}

TEST_F(Subscription, MessagesFromAnyOtherSenderAreIgnored) {
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    const size_t before = Events::get().lines().size();
    // Another login's "ds" and another service of the own login forge every kind of message.
    for (auto [login, service] : {std::pair{"B@FIRM", "ds"}, std::pair{kLogin, "other"}}) {
        carrow::Endpoint forger;
        ASSERT_TRUE(forger.open(ini_));
        ASSERT_TRUE(forger.identify(login, carrow_testing::Site::password(login).c_str(), ""));
        ASSERT_TRUE(forger.register_callback(service, [](CommServMsg*, CommServMsg*) {
            return COMMSERV_HANDLED;
        }));
        auto post = [&](uint16_t code, const std::function<void(CommServMsg*)>& body) {
            CommServMsg m;
            CommServConstructMsg(&m);
            m.code = code;
            CommServSetMsgToAddress(&m, kClientAddress);
            body(&m);
            EXPECT_TRUE(forger.post(&m));
            CommServDestructMsg(&m);
        };
        post(LIBMSG_ONLINESRV_BEGIN, [&](CommServMsg* m) { CommServMsgCompose(m, "44c", id, 1, "c5"); });
        for (uint16_t code : {LIBMSG_ONLINESRV_ADDROW, LIBMSG_ONLINESRV_UPDATEROW, LIBMSG_ONLINESRV_DELETEROW}) {
            post(code, [&](CommServMsg* m) { CommServMsgCompose(m, "444c", id, 99, 1, "forged"); });
        }
        for (uint16_t code : {LIBMSG_ONLINESRV_SYNCHRONIZED, LIBMSG_ONLINESRV_REPLBEGIN, LIBMSG_ONLINESRV_REPLEND}) {
            post(code, [&](CommServMsg* m) { CommServMsgCompose(m, "4", id); });
        }
        post(LIBMSG_ONLINESRV_ERROR, [&](CommServMsg* m) { CommServMsgCompose(m, "4c", id, "forged"); });
        forger.close();
    }
    Barrier(h, id);
    EXPECT_EQ(before + 1, Events::get().lines().size()) << Events::get().dump();
    Close(h);
}

TEST_F(Subscription, RowsForUnknownConnectionsAreDropped) {
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    const size_t before = Events::get().lines().size();
    ds_->PostRow(kClientAddress, LIBMSG_ONLINESRV_ADDROW, id + 12345, quote(5, 5, "x", "1"));
    ds_->Post(kClientAddress, 0x8614, nullptr);  // a code the library ignores
    Barrier(h, id);
    EXPECT_EQ(before + 1, Events::get().lines().size()) << Events::get().dump();
    Close(h);
}

TEST_F(Subscription, RefusedOpenIsSentAgainAfterTenSeconds) {
    ds_->RefuseOpens("ds is in 'long' transaction");
    VESK_HANDLE h = veskOpenConnection(0, "Quote", "number", "id", nullptr, nullptr, 0);
    ASSERT_TRUE(wait_until([] {
        return error_text() == "OnOpened: table=Quote - error 'ds is in 'long' transaction'";
    })) << error_text();
    ds_->RefuseOpens("");
    // Idle calls pass without a new request until the delay has passed.
    const int pings = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 2; }));
    EXPECT_EQ(1u, ds_->opens().size());
    vesk_advance_ticks_for_test(kResendDelay);
    ASSERT_TRUE(Events::get().wait("ev 27 " + H(h)));
    EXPECT_TRUE(synced(h));
    EXPECT_EQ(2u, ds_->opens().size());
    EXPECT_EQ(ds_->opens()[0].id, ds_->opens()[1].id);
    Close(h);
}

TEST_F(Subscription, ARequestLeftWaitingInABusyServerIsNotSentAgainBehindItself) {
    // The data server is busy: the request waits in its queue past the requester's time-out.
    ds_->Stall();
    VESK_HANDLE h = veskOpenConnection(0, "Quote", "number", "id", nullptr, nullptr, 0);
    ASSERT_TRUE(wait_until([] {
        return error_text().rfind("OnOpened: table=Quote - error 'no answer from ", 0) == 0;
    })) << error_text();
    // When the delay has passed, only a probe goes, behind the request.
    vesk_advance_ticks_for_test(kResendDelay);
    const int pings = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 2; }));
    // The server comes to the request: its snapshot opens the connection.
    ds_->Resume();
    ASSERT_TRUE(Events::get().wait("ev 27 " + H(h))) << Events::get().dump();
    EXPECT_TRUE(synced(h));
    vesk_advance_ticks_for_test(kResendDelay);
    const int later = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= later + 2; }));
    EXPECT_EQ(1u, ds_->opens().size());
    EXPECT_EQ(1u, Events::get().count("ev 27 " + H(h)));
    Close(h);
}

TEST_F(Subscription, ARequestTheServerNeverHadGoesAgainOnceTheServerAnswers) {
    ds_->Stop();
    // The library knows the data server gone before the request goes (were it told after,
    // the request would be taken for lost with the server, with no answer to wait for).
    ASSERT_TRUE(Events::get().wait("ev 17 0")) << Events::get().dump();
    VESK_HANDLE h = veskOpenConnection(0, "Quote", "number", "id", nullptr, nullptr, 0);
    ASSERT_TRUE(wait_until(
        [] { return error_text().rfind("OnOpened: table=Quote - error '", 0) == 0; }));
    // Without an answer to the probe, the request does not go again.
    vesk_advance_ticks_for_test(kResendDelay);
    const int pings = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 2; }));
    StartDs();
    ds_->SetTable(3, kFormat, {quote(6, 2, "BACK", "6")});
    vesk_advance_ticks_for_test(kResendDelay);
    ASSERT_TRUE(Events::get().wait("ev 27 " + H(h))) << Events::get().dump();
    ASSERT_TRUE(synced(h));
    EXPECT_EQ(1u, ds_->opens().size());
    EXPECT_EQ(1u, Events::get().count("ev 23 " + H(h) + " 6 2|BACK|6.00"));
    Close(h);
}

TEST_F(Subscription, ClosingAnUnansweredConnectionStopsItsRequests) {
    ds_->RefuseOpens("no");
    VESK_HANDLE h = veskOpenConnection(0, "Quote", "number", "id", nullptr, nullptr, 0);
    ASSERT_TRUE(wait_until([] { return error_text() == "OnOpened: table=Quote - error 'no'"; }));
    veskCloseConnection(h);
    // The delete may run on a thread of its own while the dispatcher holds the registry.
    ASSERT_TRUE(Events::get().wait("ev 28 " + H(h)));
    vesk_advance_ticks_for_test(kResendDelay);
    const int pings = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 2; }));
    EXPECT_EQ(1u, ds_->opens().size());
}

// A close that may wait (the object layer's) deletes on the calling thread once a thread that
// holds the registry lets go: the closing event has come when it returns.
TEST_F(Subscription, AWaitingCloseRaisesTheClosingEventBeforeItReturns) {
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    std::atomic<bool> held{false};
    std::thread holder([&] {
        ScopedLock lock(vesk_registry().lock());
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    while (!held) std::this_thread::yield();
    EXPECT_EQ(0, vesk_close_connection_waiting(h));
    EXPECT_EQ(1u, Events::get().count("ev 28 " + H(h))) << Events::get().dump();
    holder.join();
}

TEST_F(Subscription, HandleAsIdAndDuplicatedIds) {
    VESK_HANDLE h = veskGetNextConnectionID();
    ASSERT_NE(0u, h);
    EXPECT_EQ(h, veskOpenConnectionExWithOrderBy(0, "Quote", "number", "id", "1", "5", "number", 1, h));
    ASSERT_TRUE(synced(h));
    EXPECT_EQ(h, ds_->opens().back().id);
    EXPECT_EQ("number", ds_->opens().back().order_by);
    // Reopening under the same id: the id is still registered.
    EXPECT_EQ(h, veskOpenConnectionExWithOrderBy(0, "Quote", "number", "id", "1", "5", "number", 1, h));
    // The text prints the id as a signed number.
    EXPECT_EQ("connectionID " + std::to_string(static_cast<int32_t>(h)) +
                  " is duplicated in DSDataSource::Open",
              error_text());
    // A plain reopen takes a fresh id and a new snapshot.
    EXPECT_EQ(h, veskOpenConnectionEx(0, "Quote", "number", "id", nullptr, nullptr, 0, h));
    ASSERT_TRUE(synced(h, 2));
    EXPECT_NE(h, ds_->opens().back().id);
    Close(h);
}

TEST_F(Subscription, BadArgumentsGiveNullWithTheReason) {
    EXPECT_EQ(0u, veskOpenConnection(0, nullptr, "a", "id", nullptr, nullptr, 0));
    EXPECT_EQ("a connection needs a table, fields and a key field", error_text());
    EXPECT_EQ(0u, veskOpenConnectionEx(0, "Quote", "a", "id", nullptr, nullptr, 0, 0));
    EXPECT_EQ(0u, veskOpenConnectionEx(0, "Quote", "a", "id", nullptr, nullptr, 0, 987654321));
    EXPECT_EQ("unknown connection handle 987654321", error_text());
    EXPECT_EQ(0, veskCloseConnection(987654321));  // ignored
}

// A host that closes or reopens connections from inside their own events.
TEST_F(Subscription, HostClosesInsideItsOwnEvents) {
    struct Case {
        int32_t event;           // the event inside which the host closes
        const char* not_after;   // an event that must not follow for the handle
    } cases[] = {
        {VESK_EV_BEGIN, "ev 22 "},
        {VESK_EV_FORMAT, "ev 23 "},
        {VESK_EV_ADD_ROW, "ev 26 "},
        {VESK_EV_CONNECTED, "ev 22 "},
    };
    for (const Case& c : cases) {
        VESK_HANDLE target = 0;
        std::string row_text;
        Events::get().set_hook([&, event = c.event](int32_t e, const uintptr_t* data) {
            if (e != event || data[0] != target) return;
            veskCloseConnection(data[0]);
            veskCloseConnection(data[0]);  // and once more
            // The event's texts stay readable until the event returns.
            if (e == VESK_EV_ADD_ROW) row_text = reinterpret_cast<const char*>(data[3]);
            if (e == VESK_EV_FORMAT) row_text = reinterpret_cast<const char*>(data[2]);
        });
        VESK_HANDLE h = veskGetNextConnectionID();
        target = h;
        veskOpenConnectionEx(0, "Quote", "number,name,price", "id", nullptr, nullptr, 0, h);
        ASSERT_TRUE(Events::get().wait("ev 28 " + H(h))) << c.event << "\n" << Events::get().dump();
        // A second subscription synchronises: everything for the first has been handled.
        Events::get().set_hook(nullptr);
        uint32_t id = 0;
        VESK_HANDLE other = OpenLive(&id);
        EXPECT_TRUE(Events::get().with_prefix(c.not_after + H(h)).empty()) << c.event;
        EXPECT_EQ(1u, Events::get().count("ev 28 " + H(h))) << c.event;
        if (c.event == VESK_EV_ADD_ROW) {
            EXPECT_EQ("IBM", row_text);
        } else if (c.event == VESK_EV_FORMAT) {
            EXPECT_EQ(kFormat, row_text);
        }
        Close(other);
    }
}

TEST_F(Subscription, HostClosesInsideTheClosingEventAndReopensInsideARow) {
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    Events::get().set_hook([&](int32_t e, const uintptr_t* data) {
        if (e == VESK_EV_DISCONNECTED && data[0] == h) veskCloseConnection(h);
    });
    Close(h);
    EXPECT_EQ(1u, Events::get().count("ev 28 " + H(h)));

    VESK_HANDLE r = OpenLive(&id);
    bool reopened = false;
    Events::get().set_hook([&](int32_t e, const uintptr_t* data) {
        if (e == VESK_EV_UPDATE_ROW && data[0] == r && !reopened) {
            reopened = true;
            veskOpenConnectionEx(0, "Quote", "number,name,price", "id", nullptr, nullptr, 0, r);
            EXPECT_STREQ("ACME", reinterpret_cast<const char*>(data[3]));
        }
    });
    ds_->PostRow(kClientAddress, LIBMSG_ONLINESRV_UPDATEROW, id, quote(2, 8, "ACME", "2"));
    ASSERT_TRUE(synced(r, 2)) << Events::get().dump();
    EXPECT_TRUE(wait_until([&] { return ds_->closes().size() >= 2; }));
    EXPECT_EQ(id, ds_->closes().back());
    Close(r);
}

TEST_F(Subscription, DataServerGoneAndBack) {
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    ds_->Stop();
    ASSERT_TRUE(Events::get().wait("ev 28 " + H(h))) << Events::get().dump();
    ASSERT_TRUE(Events::get().wait("ev 17 0")) << Events::get().dump();
    // The library's clock goes back by twice the delay of a refused request: a request that
    // waited for that delay would not go within the waits below.
    vesk_advance_ticks_for_test(0u - 2 * kResendDelay);
    StartDs();
    ds_->SetTable(3, kFormat, {quote(3, 9, "NEW", "3")});
    ASSERT_TRUE(Events::get().wait("ev 16 0", 2)) << Events::get().dump();
    // The connection asks again as soon as the data server answers.
    const bool asked = Events::get().wait("ev 27 " + H(h), 2);
    vesk_advance_ticks_for_test(2 * kResendDelay);
    ASSERT_TRUE(asked) << Events::get().dump();
    ASSERT_TRUE(synced(h, 2));
    EXPECT_EQ(1u, Events::get().count("ev 23 " + H(h) + " 3 9|NEW|3.00"));
    Close(h);
}

TEST_F(Subscription, HostReopensInsideTheEventOfALostDataServer) {
    uint32_t id = 0;
    VESK_HANDLE h = OpenLive(&id);
    std::atomic<int> reopened{0};
    Events::get().set_hook([&](int32_t e, const uintptr_t* data) {
        if (e == VESK_EV_DISCONNECTED && data[0] == h && reopened++ == 0) {
            EXPECT_EQ(h, veskOpenConnectionEx(0, "Quote", "number,name,price", "id", nullptr, nullptr,
                                              0, h));
        }
    });
    ds_->Stop();
    ASSERT_TRUE(Events::get().wait("ev 28 " + H(h))) << Events::get().dump();
    EXPECT_EQ(1, reopened.load());
    StartDs();
    ds_->SetTable(3, kFormat, {quote(4, 1, "AGAIN", "4")});
    ASSERT_TRUE(Events::get().wait("ev 16 0", 2)) << Events::get().dump();
    vesk_advance_ticks_for_test(kResendDelay);
    ASSERT_TRUE(synced(h, 2)) << Events::get().dump();
    EXPECT_EQ(1u, Events::get().count("ev 23 " + H(h) + " 4 1|AGAIN|4.00"));
    Events::get().set_hook(nullptr);
    Close(h);
}

// A data server that loses the network drops every subscription at once, also one whose open
// request it has just taken; what it posted meanwhile (the answer and the snapshot of that
// request) comes after its goodbye once it is back. The subscription must not open on them: its
// request goes again when the data server answers, and the host gets the new snapshot alone.
TEST(SubscriptionOnTheNetwork, WhatTheDataServerAnsweredBeforeItsLossOpensNothing) {
    carrow_testing::Site site;
    site.write_ini("reconnect_wait = 1000\n");
    const std::string ini = write_vesk_ini(site);
    // The data server reaches the network through a relay, which can take it away.
    carrow_testing::TcpRelay relay(site.port());
    site.write_ini("reconnect_wait = 1000\nurl = nats://127.0.0.1:" +
                   std::to_string(relay.port()) + "\n");
    Events::get().reset(false);
    FakeDs ds(site.ini());
    ASSERT_TRUE(ds.ok());
    ds.SetTable(3, kFormat, {quote(1, 7, "BEFORE", "1")});
    ASSERT_NO_FATAL_FAILURE(open_library(ini));
    ASSERT_TRUE(Events::get().wait("ev 16 0")) << Events::get().dump();

    // The data server takes the request, loses the network, and answers it while away.
    ds.Stall();
    const int arrived = ds.arrived();
    VESK_HANDLE h = veskOpenConnection(0, "Quote", "number,name,price", "id", nullptr, nullptr, 0);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(wait_until([&] { return ds.arrived() > arrived; }));
    relay.refuse(true);
    ASSERT_GE(relay.drop(), 1);
    ds.Resume();
    ASSERT_TRUE(wait_until([&] { return ds.opens().size() == 1; }));
    ds.SetTable(3, kFormat, {quote(2, 8, "AFTER", "2")});
    relay.refuse(false);

    ASSERT_TRUE(Events::get().wait("ev 26 " + std::to_string(h))) << Events::get().dump();
    EXPECT_EQ(2u, ds.opens().size()) << Events::get().dump();
    EXPECT_EQ(1u, Events::get().count("ev 23 " + std::to_string(h) + " 2 8|AFTER|2.00"))
        << Events::get().dump();
    EXPECT_EQ(0u, Events::get().count("ev 23 " + std::to_string(h) + " 1 7|BEFORE|1.00"))
        << Events::get().dump();
    veskCloseConnection(h);
    veskClose();
}

// A subscription whose request timed out in a busy data server's queue probes the server before
// the request goes again; as with the idle calls' probe, each further probe that times out makes
// the next wait longer, so that the server is not buried under probes faster than it answers them.
TEST(SubscriptionOnTheNetwork, ARequestTimedOutInABusyServerIsProbedEverMoreRarely) {
    QuickAnswerSite quick;
    FakeDs& ds = quick.ds;
    ASSERT_TRUE(ds.ok());
    ds.SetTable(3, kFormat, {quote(1, 7, "IBM", "1")});
    ASSERT_NO_FATAL_FAILURE(open_library(quick.ini));
    ASSERT_TRUE(Events::get().wait("ev 16 0")) << Events::get().dump();

    ds.Stall();
    const int commands = ds.commands();
    VESK_HANDLE h = veskOpenConnection(0, "Quote", "number,name,price", "id", nullptr, nullptr, 0);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(wait_until([] {
        const char* e = veskGetReplyError();
        return e != nullptr &&
               std::string(e).rfind("OnOpened: table=Quote - error 'no answer from ", 0) == 0;
    }));
    // Probes go 10 s after the request's time-out, 10 s and 20 s after that; the next would go
    // 40 s later.
    ASSERT_NO_FATAL_FAILURE(pass_in_steps_letting_probes_time_out(5));
    ds.Resume();
    ASSERT_TRUE(Events::get().wait("ev 26 " + std::to_string(h))) << Events::get().dump();
    ASSERT_TRUE(wait_until([&] { return ds.commands() >= commands + 3; }));
    const int pings = Events::get().pings();
    ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 2; }));
    EXPECT_EQ(commands + 3, ds.commands()) << "probes of the subscription";
    EXPECT_EQ(1u, ds.opens().size());
    veskCloseConnection(h);
    veskClose();
}

TEST_F(Subscription, SchemeFromTheDataServer) {
    ds_->SetScheme([](CommServMsg* m) {
        CommServMsgCompose(m, "44", 80, 1);
        CommServMsgCompose(m, "c4", "Quote", 1);
        CommServMsgCompose(m, "cc", "price", "d12.2");
    });
    TableScheme* s = veskOpenScheme();
    ASSERT_NE(nullptr, s) << error_text();
    EXPECT_STREQ("price", veskTableGetColumn(veskGetTable(s, 0), 0)->name);
    veskCloseScheme(s);
    ASSERT_NE(0, veskOpenSchemeAsynch());
    EXPECT_TRUE(Events::get().wait("ev 18 tables=1"));
    ds_->Stop();
    EXPECT_EQ(nullptr, veskOpenScheme());
    EXPECT_EQ(0u, error_text().rfind("OpenScheme cannot get scheme - '", 0)) << error_text();
}

}  // namespace
}  // namespace vesk_testing
