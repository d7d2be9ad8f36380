// The upstream tool's parts in one process: its command line, the publication grammar, the
// generated rows, live changes applied to its own tables and the bytes they leave as (checked
// against layouts written out by hand), and the record lines of notifications and alerts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/msg_holder.h"
#include "server/repl/repl_access.h"
#include "server/repl/repl_own_outputs.h"
#include "testing/repl_env.h"
#include "tools/upstream/tests/expect_bytes.h"
#include "tools/upstream/upstream_change.h"
#include "tools/upstream/upstream_gen.h"
#include "tools/upstream/upstream_publish.h"
#include "tools/upstream/upstream_record.h"
#include "tools/upstream/upstream_settings.h"

namespace {

using namespace upstream_testing;

// The vector comes by value so that data() yields writable argv pointers that stay valid until the
// call returns. The pointer list has no closing null: argc alone tells its length.
upstream_args parse_args(std::vector<std::string> args, upstream_settings* s, std::string* error) {
    std::vector<char*> argv;
    static char program[] = "upstream";
    argv.push_back(program);
    for (std::string& a : args)
        argv.push_back(a.data());
    return upstream_parse_args(static_cast<int>(argv.size()), argv.data(), s, error);
}

TEST(UpstreamArgs, OptionsAndErrors) {
    upstream_settings s;
    std::string error;
    ASSERT_EQ(
        upstream_args::run,
        parse_args(
            {"--quotes", "1000",   "--issues",     "20",        "--trades",  "5",        "--seed",
             "7",        "--rate", "2.5",          "--changes", "3",         "--group",  "--script",
             "a.txt",    "--to",   "A@FIRM.ds",    "--to",      "B@FIRM.ds", "--record", "r.txt",
             "--load",   "x.exp",  "--busy-after", "4",         "--firms",   "6",        "--assets",
             "9",        "up.ini"},
            &s, &error))
        << error;
    EXPECT_EQ(s.ini, "up.ini");
    EXPECT_EQ(s.quotes, 1000u);
    EXPECT_EQ(s.issues, 20u);
    EXPECT_EQ(s.trades, 5u);
    EXPECT_EQ(s.firms, 6u);
    EXPECT_EQ(s.assets, 9u);
    EXPECT_EQ(s.seed, 7u);
    EXPECT_EQ(s.rate, 2.5);
    EXPECT_EQ(s.changes, 3u);
    EXPECT_EQ(s.form, upstream_form::group);
    EXPECT_EQ(s.script, "a.txt");
    EXPECT_EQ(s.to, (std::vector<std::string>{"A@FIRM.ds", "B@FIRM.ds"}));
    EXPECT_EQ(s.record, "r.txt");
    EXPECT_EQ(s.load, "x.exp");
    EXPECT_EQ(s.busy_after, 4u);

    // The limits show in the texts: 0 is refused for --changes, whose range begins at 1, and 1.5
    // is refused for --quotes, not cut down to 1.
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "INIFILE missing"},
        {{"a.ini", "b.ini"}, "more than one INIFILE: 'a.ini' and 'b.ini'"},
        {{"--quotes", "x", "a.ini"}, "--quotes needs a whole number from 0 to 10000000"},
        {{"--quotes", "1.5", "a.ini"}, "--quotes needs a whole number from 0 to 10000000"},
        {{"--changes", "0", "a.ini"}, "--changes needs a whole number from 1 to 1000"},
        {{"--rate", "-1", "a.ini"}, "--rate needs a number from 0 to 1000000"},
        {{"--script"}, "--script needs a file name"},
        {{"--to", "", "a.ini"}, "--to needs an address"},
        {{"--bogus", "a.ini"}, "unknown switch '--bogus'"},
    };
    for (const Case& c : cases) {
        upstream_settings t;
        EXPECT_EQ(upstream_args::error, parse_args(c.args, &t, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    upstream_settings h;
    EXPECT_EQ(upstream_args::help, parse_args({"a.ini", "--help"}, &h, &error));
}

// The text puts blanks before, after and on neither side of the ';', and one ';' inside quotes;
// five changes prove that just the ones outside quotes split.
TEST(UpstreamParse, PublicationsAndErrors) {
    upstream_publication p;
    std::string error;
    ASSERT_RC_OK(upstream_parse(
        "group add Firm name=F1 full_name=\"Firm one; ltd\" ; update Quote 5 price=1.5 "
        "qty=2;delete Trade 9; remove Issue 3 ;skip News",
        &p, &error))
        << error;
    EXPECT_TRUE(p.group);
    ASSERT_EQ(p.changes.size(), 5u);
    const upstream_change& add = p.changes[0];
    EXPECT_EQ(add.op, upstream_op::add);
    EXPECT_EQ(add.desc, &Firm_desc);
    ASSERT_EQ(add.values.size(), 2u);
    EXPECT_STREQ(add.values[1].first->name, "full_name");
    EXPECT_EQ(add.values[1].second, "Firm one; ltd");
    EXPECT_EQ(p.changes[1].op, upstream_op::update);
    EXPECT_EQ(p.changes[1].id, 5u);
    EXPECT_EQ(p.changes[1].values.size(), 2u);
    EXPECT_EQ(p.changes[2].op, upstream_op::del);
    EXPECT_EQ(p.changes[3].op, upstream_op::remove);
    EXPECT_EQ(p.changes[3].id, 3u);
    EXPECT_EQ(p.changes[4].op, upstream_op::skip);
    EXPECT_EQ(p.changes[4].desc, &News_desc);

    // The same publication is parsed into again: upstream_parse resets it first, so the group flag
    // of the text above must not linger. An add without values is valid.
    ASSERT_RC_OK(upstream_parse("add Firm", &p, &error));
    EXPECT_FALSE(p.group);

    // Row ids are tried on both sides of their range: 0 is below 1, and 2147483648 is one above
    // 0x7FFFFFFF. A missing id and one out of range give the same message.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "no change"},
        {" ; ", "no change"},
        {"insert Firm", "unknown change 'insert' (add, update, delete, remove or skip)"},
        {"add", "add: table missing"},
        {"add Nothing", "unknown table 'Nothing'"},
        {"add Firm colour=red", "no column 'colour' to set in Firm"},
        {"add Firm id=5", "no column 'id' to set in Firm"},
        {"add Firm name", "unexpected 'name' in add"},
        {"update Firm name=x", "update Firm: row id (1 to 2147483647) missing"},
        {"update Firm 0 name=x", "update Firm: row id (1 to 2147483647) missing"},
        {"update Firm 2147483648 name=x", "update Firm: row id (1 to 2147483647) missing"},
        {"update Firm 3", "update Firm: no COLUMN=VALUE"},
        {"delete Firm 3 name=x", "unexpected 'name=x' in delete"},
        {"add Firm name=\"F1", "unclosed quote in 'add Firm name=\"F1'"},
    };
    for (const Case& c : cases) {
        // Without this, a message left by the case before could pass for this one's.
        error.clear();
        EXPECT_RC(ERR_INVALID_PARAM, upstream_parse(c.text, &p, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Runs a master holding five empty tables for the tests below. The own outputs are installed
// before the master starts and uninstalled after the base class has torn down; keep both orders.
class UpstreamTables : public ReplEnv {
  protected:
    void SetUp() override {
        ReplEnv::SetUp();
        repl_own_outputs_install({});
        start("master", {&Firm_desc, &Issue_desc, &Quote_desc, &Trade_desc, &Asset_desc});
    }
    void TearDown() override {
        ReplEnv::TearDown();
        repl_own_outputs_uninstall();
    }
    // Row id of table into *rec; whether it is there (a TBL transaction must be open).
    template <class Rec>
    bool read_row(const char* table, uint32_t id, Rec* rec) {
        // The record is cleared and then given the id, because the lookup takes its key from the
        // same record it fills.
        REPLTBL* t = upstream_table(table);
        repl_table_desc(t)->rec_clear(rec);
        rec->id = id;
        int32_t found = 0;
        return repl_get_rec(t, 0, rec, &found) == CORE_OK && found != 0;
    }
    // The table's checksum, recomputed from its rows and markers.
    uint32_t crc(const char* table) {
        uint32_t value = 0;
        EXPECT_RC_OK(upstream_table_crc(upstream_table(table), &value));
        return value;
    }
    // Publishes text to A@FIRM.ds; the answer's revision or the error.
    std::string publish(const std::string& text) {
        upstream_publication p;
        std::string error;
        uint32_t rev = 0;
        // The prefix tells which step refused: PARSE for the text itself, ERROR for
        // upstream_publish.
        if (upstream_parse(text, &p, &error) != CORE_OK) return "PARSE " + error;
        if (upstream_publish(p, {"A@FIRM.ds"}, &rev, &error) != CORE_OK) return "ERROR " + error;
        return "rev " + std::to_string(rev);
    }
};

TEST_F(UpstreamTables, GeneratedRowsAreValidAndReproducible) {
    // The counts stand in the order issues, quotes, trades, firms, assets. Ids start at 1, so each
    // next id below is one more than the rows added.
    ASSERT_RC_OK(upstream_generate({20, 500, 300, 6, 40}, 42));
    EXPECT_EQ(repl_next_id(upstream_table("Issue")), 21u);
    EXPECT_EQ(repl_next_id(upstream_table("Quote")), 501u);
    EXPECT_EQ(repl_next_id(upstream_table("Trade")), 301u);
    EXPECT_EQ(repl_next_id(upstream_table("Firm")), 7u);
    EXPECT_EQ(repl_next_id(upstream_table("Asset")), 41u);
    // Every row passed the table's checks on the way in; quotes and trades name generated issues
    // and firms, assets generated issues.
    repl_begintrans(REPL_TBL);
    Quote_rec q;
    ASSERT_TRUE(read_row("Quote", 17, &q));
    Issue_rec is;
    ASSERT_TRUE(read_row("Issue", q.issueID, &is)) << "quote 17 names issue " << q.issueID;
    EXPECT_STREQ(q.issue_name, is.name);
    Firm_rec f;
    ASSERT_TRUE(read_row("Firm", q.firmID, &f)) << "quote 17 names firm " << q.firmID;
    EXPECT_STREQ(q.firm_name, f.name);
    Asset_rec a;
    ASSERT_TRUE(read_row("Asset", 40, &a));
    // An asset row carries the name and code of its issue but no issue id, so the 20 generated
    // issues are searched for a row that matches both.
    bool named = false;
    for (uint32_t id = 1; id <= 20 && !named; ++id) {
        ASSERT_TRUE(read_row("Issue", id, &is));
        named = strcmp(is.name, a.name) == 0 && strcmp(is.ISIN, a.i_code) == 0;
    }
    EXPECT_TRUE(named) << "asset 40 holds " << a.name << " " << a.i_code;
    repl_rollback(REPL_TBL);
    const uint32_t first[] = {crc("Issue"), crc("Quote"), crc("Trade"), crc("Firm"), crc("Asset")};
    EXPECT_NE(first[1], 0u);

    // The same seed gives the same rows in a fresh engine (the moments are today's in both).
    stop();
    // The store is emptied while the engine is stopped, so the second run numbers its rows from 1
    // again and not after the first run's.
    memstore_reset_for_test();
    start("master", {&Firm_desc, &Issue_desc, &Quote_desc, &Trade_desc, &Asset_desc});
    ASSERT_RC_OK(upstream_generate({20, 500, 300, 6, 40}, 42));
    EXPECT_EQ(crc("Issue"), first[0]);
    EXPECT_EQ(crc("Quote"), first[1]);
    EXPECT_EQ(crc("Trade"), first[2]);
    EXPECT_EQ(crc("Firm"), first[3]);
    EXPECT_EQ(crc("Asset"), first[4]);
}

// Revisions are the thread: the adds take 1 and 2, then the update 3, the delete 4, the skip 5 and
// the remove 6. A publication without the word group leaves as one message with its changes packed
// inside, so three publish calls give three messages.
TEST_F(UpstreamTables, CompoundBytesAndTheTableFollowEachChange) {
    EXPECT_EQ(publish("add Firm name=F1; add Firm name=F2 trade_on_off=1"), "rev 2");
    EXPECT_EQ(publish("update Firm 1 trade_on_off=1; delete Firm 2; skip Firm"), "rev 5");
    Firm_rec f1;
    // Rebuilds row 1 as the first add left it (revision 1, trading flag 0 from the clear), since
    // the update message must carry the hash of exactly that row. It is hashed before f1 is
    // altered further down.
    Firm_desc.rec_clear(&f1);
    f1.id = 1;
    f1.rev = 1;
    strcpy(f1.name, "F1");
    const uint32_t hash_f1_rev1 = Firm_desc.rec_hash(&f1);
    EXPECT_EQ(publish("remove Firm 1"), "rev 6");

    const std::vector<SentMsg> sent = queue_recorder_take();
    ASSERT_EQ(sent.size(), 3u);
    for (const SentMsg& m : sent) {
        EXPECT_EQ(m.code, 0x8220) << "REPLC_ONLINE";
        EXPECT_EQ(m.address, "A@FIRM.ds");
        EXPECT_EQ(m.priority, 4);
    }
    Expect adds;
    Bytes add1 = Expect{}.text("Firm").b, add2 = add1;
    const Bytes r1 = firm_body(1, 1, "F1", 0), r2 = firm_body(2, 2, "F2", 1);
    add1.insert(add1.end(), r1.begin(), r1.end());
    add2.insert(add2.end(), r2.begin(), r2.end());
    adds.sub(0x8210, add1).sub(0x8210, add2);
    EXPECT_EQ(sent[0].body, adds.b);

    // Update: id, base revision, base checksum (record hash of the row before), new revision,
    // then the diff: mask 0x08 (trade_on_off, the fourth data column) and its value, and the
    // empty mask of the second group of columns.
    Bytes update =
        Expect{}.text("Firm").u32(1).u32(1).u32(hash_f1_rev1).u32(3).u8(0x08).u8(1).u8(0).b;
    Bytes del = Expect{}.text("Firm").u32(2).u32(2).u32(4).b;
    Bytes skip = Expect{}.text("Firm").u32(3).u32(0).u32(5).b;
    EXPECT_EQ(sent[1].body, Expect{}.sub(0x8211, update).sub(0x8212, del).sub(0x8213, skip).b);

    // Row 1 as the update left it: the remove is checked against the hash of revision 3, not of
    // the row first added.
    f1.rev = 3;
    f1.trade_on_off = 1;
    Bytes remove = Expect{}.text("Firm").u32(1).u32(3).u32(Firm_desc.rec_hash(&f1)).u32(6).b;
    EXPECT_EQ(sent[2].body, Expect{}.sub(0x8214, remove).b);

    // What stays: no row, the marker {2, 4}; the next revision 7.
    REPLTBL* t = upstream_table("Firm");
    EXPECT_EQ(rows(t), Strings{});
    // Row 2 was deleted and leaves its id and the delete's revision; row 1 was removed and leaves
    // no marker.
    EXPECT_EQ(markers(t), Strings{"2:4"});
    EXPECT_EQ(repl_next_rev(t), 7u);
    // With no rows left, the checksum is made of the one marker: id 2 plus revision 4 is 6.
    EXPECT_EQ(crc("Firm"), 2u + 4u);
}

// A group leaves as separate messages: begin, one for each change, end. The second address gets
// its full sequence after the first address's, with bodies of the same sizes.
TEST_F(UpstreamTables, GroupsTravelAsBeginChangesEnd) {
    upstream_publication p;
    std::string error;
    ASSERT_RC_OK(upstream_parse("group add Firm name=G1; add Firm name=G2", &p, &error));
    uint32_t rev = 0;
    ASSERT_RC_OK(upstream_publish(p, {"A@FIRM.ds", "B@FIRM.ds"}, &rev, &error)) << error;
    const std::vector<SentMsg> sent = queue_recorder_take();
    std::vector<std::string> seen;
    for (const SentMsg& m : sent) {
        char code[8];
        snprintf(code, sizeof code, "%04X", m.code);
        seen.push_back(m.address + " " + code + " " + std::to_string(m.body.size()));
    }
    // Both rows have names of two letters, so one size serves for both: 5 bytes for the table name
    // plus the row body.
    const std::string row = std::to_string(5 + firm_body(1, 1, "G1", 0).size());
    EXPECT_EQ(seen, (std::vector<std::string>{"A@FIRM.ds 8215 0", "A@FIRM.ds 8210 " + row,
                                              "A@FIRM.ds 8210 " + row, "A@FIRM.ds 8216 0",
                                              "B@FIRM.ds 8215 0", "B@FIRM.ds 8210 " + row,
                                              "B@FIRM.ds 8210 " + row, "B@FIRM.ds 8216 0"}));
    Bytes second = Expect{}.text("Firm").b;
    const Bytes r2 = firm_body(2, 2, "G2", 0);
    second.insert(second.end(), r2.begin(), r2.end());
    EXPECT_EQ(sent[2].body, second);
}

// Where a good add comes before the bad change, the add must be undone with it: the publication
// succeeds or fails as a whole.
TEST_F(UpstreamTables, AFailedChangeSendsNothingAndChangesNothing) {
    ASSERT_EQ(publish("add Firm name=F1"), "rev 1");
    // Drops the message of the setup row, so that the emptiness check in the loop sees what the
    // case itself sent.
    queue_recorder_take();
    const uint32_t before = crc("Firm");
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"add Firm name=F2; update Firm 7 trade_on_off=1",
         "ERROR Firm row 7: tbl: record not found"},
        {"add Firm name=F2; update Firm 1 name=F1", "ERROR update Firm 1: nothing changes"},
        {"add Firm name=F2; delete Firm 9", "ERROR Firm row 9: tbl: record not found"},
        {"add Firm trade_on_off=x", "ERROR Firm.trade_on_off='x': Invalid parameter"},
        {"add Firm deleted=xy", "ERROR Firm.deleted='xy': Invalid parameter"},
        {"add Firm create_moment=2026/13/01", "ERROR Firm.create_moment='2026/13/01': Invalid"},
        {"add Firm name=TOOLONGNAME", "ERROR Firm.name='TOOLONGNAME': Overflow"},
        {"add Quote price=-1", "ERROR Quote.price='-1': "},
    };
    for (const Case& c : cases) {
        const std::string answer = publish(c.text);
        // Compares the start of the answer alone: a case may stop where the text of the underlying
        // error begins, as the Quote price case does.
        EXPECT_EQ(answer.substr(0, strlen(c.error)), c.error) << c.text << " gave " << answer;
        EXPECT_TRUE(queue_recorder_take().empty()) << c.text;
        EXPECT_EQ(crc("Firm"), before) << c.text;
        // F1 took revision 1. An add of F2 that was not undone would have taken 2 and moved the
        // next one to 3.
        EXPECT_EQ(repl_next_rev(upstream_table("Firm")), 2u) << c.text;
    }
}

TEST_F(UpstreamTables, RandomChangesKeepTheChecksumTrue) {
    ASSERT_RC_OK(upstream_generate({10, 200, 50, 4, 20}, 3));
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        upstream_change drawn;
        std::string error;
        uint32_t rev = 0;
        ASSERT_RC_OK(upstream_publish_drawn(
            2, false,
            [&](size_t) -> const upstream_change& {
                // The variable lives outside the lambda because a reference to it is returned. The
                // next draw overwrites it, so the publisher must be done with one change before it
                // asks for another.
                drawn = upstream_random_change(3, rng);
                return drawn;
            },
            {"A@FIRM.ds"}, &rev, &error))
            << error;
    }
    // Two changes share a message since group is false, and there is one address: 300 messages,
    // not 600.
    EXPECT_EQ(queue_recorder_take().size(), 300u);
    for (REPLTBL* t : tables_) {
        // The checksum the replication server sends at the end of the output is the one of the
        // rows and markers: what a client that applied every change holds.
        ASSERT_EQ(t->outputs.size(), 1u);
        EXPECT_EQ(t->outputs[0]->crc, recomputed(t)) << t->desc->name;
        EXPECT_EQ(crc(t->desc->name), recomputed(t)) << t->desc->name;
    }
    // Generating 200 quotes uses revisions 1 to 200 and leaves 201 as the next. A higher one
    // proves that live changes reached the table; likewise 5 after 4 firms and 21 after 20 assets.
    EXPECT_GT(repl_next_rev(upstream_table("Quote")), 201u);
    EXPECT_GT(repl_next_rev(upstream_table("Firm")), 5u);
    EXPECT_GT(repl_next_rev(upstream_table("Asset")), 21u);
}

// In a layout, c stands for a text and 1 for a byte. The cases cover escaping (a newline becomes a
// backslash and an n, a backslash is doubled), an empty text, messages whose fields do not fit
// their code, and a code that gives no line.
TEST(UpstreamRecord, NotificationAndAlertLines) {
    struct Case {
        uint16_t code;
        const char* layout;
        const char* from;
        const char* expected;
    } cases[] = {
        {0x8701, "c", "A@FIRM.ds", "notify 0x8701 A@FIRM.ds Replication completed"},
        {0x8700, "c", "B@FIRM.ds", "notify 0x8700 B@FIRM.ds line one\\nline two \\\\ end"},
        {0x8702, "c", "A@FIRM.ds", "notify 0x8702 A@FIRM.ds "},
        {0x8340, "c1c", "A@FIRM.ds", "alert A@FIRM.ds repl 255 incorrect CRC"},
        {0x8340, "c", "A@FIRM.ds", "unreadable 0x8340 A@FIRM.ds"},
        {0x8701, "", "A@FIRM.ds", "unreadable 0x8701 A@FIRM.ds"},
        {0x8703, "c", "A@FIRM.ds", ""},
    };
    for (const Case& c : cases) {
        CoreMsg m(c.code, 5);
        ASSERT_RC_OK(m.set_address(c.from));
        const std::string layout = c.layout;
        // These two codes have texts of their own and are tested first, because their layout is
        // also c and would otherwise get the ordinary text.
        if (c.code == 0x8700) {
            ASSERT_RC_OK(msg_compose(m.get(), "c", "line one\nline two \\ end"));
        } else if (c.code == 0x8702) {
            ASSERT_RC_OK(msg_compose(m.get(), "c", ""));
        } else if (layout == "c1c") {
            ASSERT_RC_OK(msg_compose(m.get(), "c1c", "repl", uint8_t{255}, "incorrect CRC"));
        } else if (layout == "c") {
            // Code 0x8340 with a single text lacks the number and reason an alert line needs, so
            // it must come out as unreadable.
            ASSERT_RC_OK(
                msg_compose(m.get(), "c", c.code == 0x8340 ? "repl" : "Replication completed"));
        }
        EXPECT_EQ(upstream_record_line(m.get()), c.expected) << c.expected;
        // The return value is 1 for unreadable messages too; 0 is expected just where the line is
        // empty.
        EXPECT_EQ(upstream_record(m.get()), c.expected[0] != '\0' ? 1 : 0);
    }
}

}  // namespace
