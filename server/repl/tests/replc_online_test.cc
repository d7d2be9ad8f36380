// The replication client's live changes: compounds and groups under the base-revision and
// base-checksum rules, the postponed list, lost changes, and the sender's privilege (sender and
// claimed origin both checked).
#include <gtest/gtest.h>

#include "server/repl/tests/replc_fixture.h"

namespace {

constexpr const char* kSource = "UP.feed";

class ReplcOnline : public ReplcTest {
  protected:
    // Online with Firm rows 1..3 at revisions 1..3 (next revision 4).
    void online(const std::string& extra = "") {
        client(extra);
        replicate({firm(1, 1, "A"), firm(2, 2, "B"), firm(3, 3, "C")});
    }
    static uint32_t hash(uint32_t id, uint32_t rev, const char* name) {
        const Firm_rec r = firm(id, rev, name);
        return Firm_desc.rec_hash(&r);
    }
    static CoreMsg add(uint32_t id, uint32_t rev, const char* name, const char* input = "Firm") {
        return row(input, firm(id, rev, name), REPLC_ONLINE_ADD, kSource);
    }
    // Changes the phone of the row (id, base, name) to phone at rev.
    static CoreMsg update(uint32_t id, uint32_t base, uint32_t base_crc, uint32_t rev,
                          const char* name, const char* phone) {
        const Firm_rec old = firm(id, base, name);
        Firm_rec now = firm(id, rev, name);
        text_ncopy(now.phone, phone, sizeof now.phone);
        CoreMsg m = msg(REPLC_ONLINE_UPDATE, kSource, "c4444", "Firm", id, base, base_crc, rev);
        EXPECT_RC_OK(Firm_desc.rec_compose_diff(m.get(), &now, &old));
        return m;
    }
    static CoreMsg del(uint32_t id, uint32_t base, uint32_t rev) {
        return msg(REPLC_ONLINE_DELETE, kSource, "c444", "Firm", id, base, rev);
    }
    static CoreMsg skipped(uint32_t id, uint32_t base, uint32_t rev) {
        return msg(REPLC_ONLINE_SKIPPED, kSource, "c444", "Firm", id, base, rev);
    }
    static CoreMsg del_empty(uint32_t id, uint32_t base, uint32_t base_crc, uint32_t rev) {
        return msg(REPLC_ONLINE_DELETE_EMPTY, kSource, "c4444", "Firm", id, base, base_crc, rev);
    }
    template <class... M>
    static CoreMsg live(M... subs) {
        return compound(REPLC_ONLINE, kSource, std::move(subs)...);
    }
    std::string phone(uint32_t id) {
        Firm_rec r = firm(id, 0, "");
        int32_t found = 0;
        InCacheTrans trans;
        EXPECT_RC_OK(ctbl_get_rec(firm_t()->table, 0, &r, &found));
        return found ? r.phone : "(none)";
    }
    struct Snapshot {
        Strings rows, markers;
        uint32_t next_rev, crc;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        return {rows(firm_t()), markers(firm_t()), firm_t()->nextRev, firm_t()->input->crc};
    }
};

TEST_F(ReplcOnline, ACompoundAppliesEveryKindOfChange) {
    online();
    feed(live(add(4, 4, "D"), update(1, 1, hash(1, 1, "A"), 5, "A", "555"), del(2, 2, 6),
              skipped(9, 0, 7), del_empty(3, 3, hash(3, 3, "C"), 8),
              add(1, 9, "X", "Unknown")));  // an input this client does not know: skipped
    EXPECT_EQ((Strings{"1:5", "4:4"}), rows(firm_t()));
    EXPECT_EQ((Strings{"2:6"}), markers(firm_t()));
    EXPECT_EQ("555", phone(1));
    EXPECT_EQ(9u, firm_t()->nextRev);
    EXPECT_EQ(recomputed(firm_t()), firm_t()->input->crc);
    // An id removed without a marker can come back.
    feed(live(add(3, 9, "C")));
    EXPECT_EQ((Strings{"1:5", "3:9", "4:4"}), rows(firm_t()));
}

TEST_F(ReplcOnline, ARefusedChangeRollsBackItsWholeCompound) {
    online();
    const uint32_t a = hash(1, 1, "A");
    struct Case {
        const char* what;
        CoreMsg (*change)(uint32_t a);
        const char* line;
    } cases[] = {
        {"base not the row's", [](uint32_t c) { return update(1, 2, c, 5, "A", "1"); },
         "modifications not applicable: oldRev=1; baseRev=2; rev=5"},
        {"no such row", [](uint32_t c) { return update(8, 1, c, 5, "A", "1"); },
         "nothing to modify: baseRev=1; rev=5"},
        {"base not below rev", [](uint32_t c) { return update(1, 5, c, 5, "A", "1"); },
         "incorrect message from server: baseRev=5 >= rev=5"},
        {"base zero", [](uint32_t) { return del(1, 0, 5); }, "incorrect baseRev=0"},
        {"adding a live id", [](uint32_t) { return add(2, 5, "Z"); }, "adding of existing record"},
        {"no live change", [](uint32_t) { return msg(REPLC_ROW, kSource, "c", "Firm"); },
         "incorrect msgSub.type 0x8202"},
    };
    const Snapshot before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = capture([&] { feed(live(add(4, 4, "D"), c.change(a))); });
        EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        EXPECT_NE(std::string::npos, out.find("DoOnline: at exit")) << out;
        EXPECT_EQ(before, snapshot());
        EXPECT_EQ(REPL_ONLINE, repl_client_state());
    }
}

// A revision above the next one means live changes were lost on the way: the compound is refused
// whole (with the alert), and the client asks for that input again from its next revision and is
// not online until the answer completed it; the changes that come meanwhile wait. An input the
// server does not offer is never asked for again.
TEST_F(ReplcOnline, AGapInTheRevisionsAsksForTheInputAgain) {
    online();
    const Snapshot before = snapshot();
    const std::string out = capture([&] { feed(live(add(4, 4, "D"), add(7, 6, "Z"))); });
    EXPECT_NE(std::string::npos, out.find("replc: big revision for input Firm: newRev=6 > nextRev=5"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("replc: live changes of input Firm are missing from revision 4 on"))
        << out;
    EXPECT_EQ(before, snapshot());
    EXPECT_EQ(1u, take(LIBMSG_ALERT).size());
    EXPECT_EQ(REPL_REPLICATING, repl_client_state());
    EXPECT_EQ("replicating", stored_state());
    EXPECT_EQ("Firm:4", last_request());
    feed(live(add(8, 7, "Y")));
    EXPECT_EQ(1u, replc_postponed_count());
    feed(begin("Firm", 0));
    feed(row("Firm", firm(4, 4, "D")));
    feed(msg(REPLC_SKIPPED, kServer, "c44", "Firm", 5u, 5u));
    feed(row("Firm", firm(7, 6, "Z")));
    feed(end("Firm", recomputed(firm_t())));
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ((Strings{"1:1", "2:2", "3:3", "4:4", "7:6", "8:7"}), rows(firm_t()));
    EXPECT_EQ(8u, firm_t()->nextRev);
    stop();
    memstore_reset_for_test();

    // An input the server does not offer: its gaps stay refused and ask for nothing.
    client();
    replc_start_replication();
    feed(msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Firm"));
    feed(begin("Bond"));
    feed(end("Bond", 0));
    ASSERT_EQ(REPL_ONLINE, repl_client_state());
    take(REPLS_START);
    capture([&] { feed(live(add(1, 9, "B"))); });
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_TRUE(take(REPLS_START).empty());
}

TEST_F(ReplcOnline, AWrongBaseChecksumIsAppliedOrRefusedAsConfigured) {
    for (int handle : {0, 1}) {
        SCOPED_TRACE(handle);
        online("[replerror]\nhandlecrcerror=" + std::to_string(handle) + "\n");
        const std::string out = capture([&] { feed(live(update(1, 1, 0xBAD, 4, "A", "9"))); });
        EXPECT_NE(std::string::npos, out.find("incorrect CRC: oldCRC:0x")) << out;
        EXPECT_NE(std::string::npos, out.find("old record dump: '")) << out;
        EXPECT_EQ(handle ? "" : "9", phone(1));
        EXPECT_EQ(1u, take(LIBMSG_ALERT).size());
        feed(live(del_empty(2, 2, 0xBAD, handle ? 4 : 5)));  // the alert went once
        EXPECT_TRUE(take(LIBMSG_ALERT).empty());
        stop();
        memstore_reset_for_test();
    }
}

TEST_F(ReplcOnline, AGroupIsAppliedAsOneCompound) {
    online();
    feed_all(bare(REPLC_ONLINE_BEGIN, kSource), update(1, 1, hash(1, 1, "A"), 4, "A", "1"),
             bare(REPLC_ONLINE_BEGIN, kSource),  // lost: the open group goes on
             update(2, 2, hash(2, 2, "B"), 5, "B", "2"), bare(REPLC_ONLINE_END, kSource));
    EXPECT_EQ("1", phone(1));
    EXPECT_EQ("2", phone(2));
    // The third change fails: none of the three stays.
    const Snapshot before = snapshot();
    feed_all(bare(REPLC_ONLINE_BEGIN, kSource), update(1, 4, hash(1, 4, "A"), 6, "A", "x"),
             update(2, 5, hash(2, 5, "B"), 7, "B", "y"), update(3, 9, 0, 8, "C", "z"),
             bare(REPLC_ONLINE_END, kSource));
    EXPECT_EQ(before, snapshot());
}

TEST_F(ReplcOnline, ChangesWaitWhileReplicatingAndApplyWhenOnline) {
    client();
    replc_start_replication();
    feed(begin("Firm"));
    feed(live(add(1, 1, "A")));
    feed_all(bare(REPLC_ONLINE_BEGIN, kSource), add(2, 2, "B"), bare(REPLC_ONLINE_END, kSource));
    EXPECT_EQ(2u, replc_postponed_count());
    EXPECT_TRUE(rows(firm_t()).empty());
    feed(end("Firm", 0));
    feed(msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ(0u, replc_postponed_count());
    EXPECT_EQ((Strings{"1:1", "2:2"}), rows(firm_t()));
}

TEST_F(ReplcOnline, LostChangesRestartTheReplication) {
    struct Case {
        const char* what;
        const char* extra;
        CoreMsg (*lost)();
    } cases[] = {
        {"single change outside a group", "",
         [] { return add(1, 1, "A"); }},
        {"end without a group", "",
         [] { return bare(REPLC_ONLINE_END, kSource); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client(c.extra);
        replc_start_replication();
        feed(begin("Firm"));
        feed(c.lost());
        EXPECT_EQ(1, g_replc.restart_needed);
        feed(end("Firm", 0));
        feed(msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));
        EXPECT_EQ(REPL_COMPLETED, repl_client_state());
        take(REPLS_START);
        feed(bare(REPLC_CONTINUE_REPL));
        EXPECT_EQ(REPL_REPLICATING, repl_client_state());
        EXPECT_EQ(0, g_replc.restart_needed);
        EXPECT_EQ("Firm:1 Bond:1", last_request());
        stop();
        memstore_reset_for_test();
    }
}

// Compounds beyond postponed_msg_max_count used to drop the whole list and run the replication
// again, also those that came after the last request of an input: at a high change rate every
// run of the replication met such compounds, and the client never turned online. Now only the
// compounds that the answers to later requests hold make room; the others are kept.
TEST_F(ReplcOnline, ChangesBeyondTheLimitAreKeptUnlessTheAnswersHoldThem) {
    client("postponed_msg_max_count=1\n");
    replc_start_replication();
    feed(begin("Firm"));
    feed_all(live(add(1, 1, "A")), live(add(2, 2, "B")));
    EXPECT_EQ(2u, replc_postponed_count());
    feed_all(msg(REPLC_END_BLOCK, kServer, "c", "Firm"), bare(REPLC_CONTINUE_REPL));
    EXPECT_EQ("Firm:1 Bond:1", last_request());
    // The answer to this request holds the two changes: they make room for the third one.
    feed(live(add(3, 3, "C")));
    EXPECT_EQ(1u, replc_postponed_count());
    const Firm_rec a = firm(1, 1, "A"), b = firm(2, 2, "B");
    feed_all(begin("Firm"), row("Firm", a), row("Firm", b),
             end("Firm", Firm_desc.rec_hash(&a) + Firm_desc.rec_hash(&b)),
             msg(REPLC_UNKNOWN_INPUT, kServer, "c", "Bond"));
    EXPECT_EQ(0, g_replc.restart_needed);
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ((Strings{"1:1", "2:2", "3:3"}), rows(firm_t()));
    EXPECT_EQ(recomputed(firm_t()), firm_t()->input->crc);
}

TEST_F(ReplcOnline, BeforeTheFirstReplicationGroupsAreDroppedAndChangesLost) {
    client();
    const std::string out = capture([&] {
        feed_all(bare(REPLC_ONLINE_BEGIN, kSource), add(1, 1, "A"), bare(REPLC_ONLINE_END, kSource));
    });
    EXPECT_NE(std::string::npos,
              out.find("replc warning: online message 0x8210 from 'UP.feed/' is lost\n"));
    EXPECT_EQ(std::string::npos, out.find("0x8215"));
    EXPECT_EQ(0, g_replc.restart_needed);
    // A compound waits for the client to turn online.
    feed(live(add(1, 1, "A")));
    EXPECT_EQ(1u, replc_postponed_count());
}

TEST_F(ReplcOnline, OnlyMembersOfTheSourceGroupChangeTheTables) {
    privilege_ = [](const char* group, const COREMSG* m) {
        const char* name = m->origin && m->origin[0] ? m->origin : m->address;
        const bool member = strncmp(name, "UP.", 3) == 0 || strcmp(name, kServer) == 0;
        return strcmp(group, "InfoSrc") == 0 && member ? 1 : 0;
    };
    online();
    struct Case {
        const char* address;
        const char* origin;
        bool applied;
    } cases[] = {{"EVIL.x", nullptr, false},
                 {"UP.relay", "EVIL.x", false},
                 {"EVIL.x", "UP.feed", false},
                 {"UP.relay", "UP.feed", true}};
    uint32_t rev = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + (c.origin ? c.origin : ""));
        CoreMsg m = live(add(rev, rev, ("N" + std::to_string(rev)).c_str()));
        ASSERT_RC_OK(m.set_address(c.address));
        ASSERT_RC_OK(msg_set_origin(m.get(), c.origin));
        const std::string out = capture([&] { feed(std::move(m)); });
        EXPECT_EQ(c.applied ? 4u : 3u, rows(firm_t()).size());
        if (!c.applied) {
            EXPECT_NE(std::string::npos,
                      out.find("replc: message 0x8220 from '" +
                               std::string(c.origin ? c.origin : c.address) +
                               "/' without 'InfoSrc' privilege"))
                << out;
        }
    }
    // A server answer from outside the group is dropped as well.
    CoreMsg forged = begin("Firm");
    ASSERT_RC_OK(forged.set_address("EVIL.x"));
    feed(std::move(forged));
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
    EXPECT_EQ(4u, rows(firm_t()).size());
}

}  // namespace
