// The replication server: its answers to REPLS_START on every kind of node, the output engine's
// region pass (driven through the own-table output hooks), budgets, composite and packed forms,
// and what a failed request leaves behind. A small model client applies every answer and checks
// that each revision is covered once and that the checksum of REPLC_END is what it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/msg_holder.h"
#include "schema/tables.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repl_own_outputs.h"
#include "server/repl/repl_proto.h"
#include "server/repl/repls.h"
#include "server/repl/repls_detail.h"
#include "testing/repl_env.h"

namespace {

// Prints eight upper-case digits with leading zeros, so checksums and message codes look alike in
// the lines and in failed checks.
std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%08X", v);
    return text;
}

// What a client holds of one input, and the checks of the answers it applies.
struct Model {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> rows;  // id -> rev, hash
    std::map<uint32_t, uint32_t> markers;                    // id -> rev
    // The lowest revision no answer has covered yet; tests put it into the next request.
    // Everything below it counts as received, whether it came as a row, a marker or a skipped
    // range.
    uint32_t next = 1;
    bool complete = false;

    // Adds the hash of every row and id + rev of every marker, wrapping at 32 bits. A marker 3/3
    // adds 6, for example. The order of arrival does not matter, and the sum is worked out from
    // what was received, independently of the server's own count.
    uint32_t crc() const {
        uint32_t sum = 0;
        for (const auto& [id, row] : rows)
            sum += row.second;
        for (const auto& [id, rev] : markers)
            sum += id + rev;
        return sum;
    }
    // Does what the cut_rev of a REPLC_BEGIN tells a client: forget what lies at or below it. The
    // server sends the revision just below the lowest one it still holds, so whatever the client
    // has from there down no longer exists. With REPL_CUT_ALL the client starts afresh, and next
    // has to go back to 1 or the first cover() would report a gap.
    void cut(uint32_t cut_rev) {
        if (cut_rev == REPL_CUT_ALL) {
            rows.clear();
            markers.clear();
            next = 1;
            return;
        }
        // In rows the value is a pair of revision and hash, hence second.first; in markers the
        // value is the revision itself.
        std::erase_if(rows, [&](const auto& e) { return e.second.first <= cut_rev; });
        std::erase_if(markers, [&](const auto& e) { return e.second <= cut_rev; });
    }
    // Each revision must start exactly where the ones before ended.
    void cover(uint32_t low, uint32_t upper, const std::string& what) {
        EXPECT_EQ(next, low) << what << ": revisions must follow on without gap or overlap";
        EXPECT_LE(low, upper) << what;
        // Goes on from upper even when the check above failed, so one gap is reported once and not
        // again by every message after it.
        next = upper + 1;
    }
};

// Runs a server engine in the test process. A test starts it with serve(), sets table contents
// with fill(), builds a REPLS_START with request() and passes it to answer(), which returns the
// answers as lines. On the way decode() applies each answer to the Model of its input, so
// comparing lines also checks coverage and checksums.
class ReplServer : public ReplEnv {
  protected:
    // The hooks are removed last, because an engine that stops calls the destroy hook for its
    // outputs.
    void TearDown() override {
        ReplEnv::TearDown();
        repl_own_outputs_uninstall();
    }

    // Starts mode over the tables with the own-table outputs; the node's own client state is
    // made online (a master's is from the start).
    void serve(const char* mode, std::vector<const table_desc*> descs,
               const std::string& extra = "", repl_own_outputs_options options = {},
               bool construct = true) {
        // The hooks must be there before start(), which creates the outputs of each table through
        // them.
        repl_own_outputs_install(std::move(options));
        // The answers a message each in blocks of 1,000, unless a test says otherwise.
        std::string settings = extra;
        // A default is added only when the key is not in extra. It is appended directly, so extra
        // has to end with a newline when it is not empty.
        if (settings.find("msg_mode=") == std::string::npos) settings += "msg_mode=0\n";
        if (settings.find("max_records_to_post=") == std::string::npos)
            settings += "max_records_to_post=1000\n";
        start(mode, std::move(descs), settings, construct);
        // In the states REPL_REPLICATING and REPL_OFFLINE the server answers REPLC_SERVER_BUSY and
        // nothing else, so without this line no test would get any data.
        g_repl.client_state = REPL_ONLINE;
    }
    // Stops the engine and starts it again over the same tables with other settings.
    void restart(const char* mode, const std::string& extra,
                 repl_own_outputs_options options = {}) {
        // The descriptors are collected while the engine still runs, in the order of tables_, so
        // that indexes such as tables_[1] mean the same table after the restart.
        std::vector<const table_desc*> descs;
        for (REPLTBL* t : tables_)
            descs.push_back(t->desc);
        stop();
        // construct is false, so the tables keep their contents: a test can fill them once and
        // then ask under other settings.
        serve(mode, descs, extra, std::move(options), false);
    }

    // An empty record of t with id and rev.
    static std::vector<uint8_t> make_rec(const REPLTBL* t, uint32_t id, uint32_t rev) {
        // Every field but id and rev is cleared, so two records made with the same id and rev have
        // the same hash. held_below() relies on this to know the hash of a row that fill() stored.
        std::vector<uint8_t> rec(t->desc->rec_size);
        t->desc->rec_clear(rec.data());
        set_rec_id(rec.data(), id);
        set_rec_rev(rec.data(), rev);
        return rec;
    }
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    // A client that holds the rows and markers below from (as make_rec made them).
    static Model held_below(const REPLTBL* t, const Pairs& rows, const Pairs& marks,
                            uint32_t from) {
        // Stands for a client that had received every revision below from. With rows 1/1 and 2/2
        // and from 3, it holds both rows and its next is 3; the server then sends no row, and the
        // checksum of REPLC_END must still match.
        Model m;
        m.next = from;
        for (const auto& [id, rev] : rows) {
            if (rev < from) m.rows[id] = {rev, t->desc->rec_hash(make_rec(t, id, rev).data())};
        }
        for (const auto& [id, rev] : marks) {
            if (rev < from) m.markers[id] = rev;
        }
        return m;
    }

    // Replaces a table's content by rows and markers with the given {id, rev} and sets its next
    // revision.
    void fill(REPLTBL* t, const Pairs& rows, const Pairs& marks, uint32_t next_rev) {
        // Emptying and filling happen in one transaction. The rows go first, then the markers, so
        // markers that the removal might leave are unregistered too.
        repl_begintrans(REPL_TBL);
        // A snapshot may hold just a part of the ids, so snapshots are taken from the start again
        // until one comes back empty. got begins at 1 merely to enter the loop.
        for (uint32_t got = 1; got;) {
            CTBL_SNAPSHOT snap{};
            ASSERT_RC_OK(repl_snapshot_ids(t, 0, nullptr, nullptr, 0, 0, &snap));
            got = snap.count;
            for (uint32_t k = 0; k < got; ++k) {
                // The row to remove is found by its id, so a zeroed record with the id set is
                // enough. rec1 is the table's own buffer and is overwritten for each row.
                memset(t->rec1.get(), 0, t->desc->rec_size);
                set_rec_id(t->rec1.get(), static_cast<uint32_t*>(snap.data)[k]);
                ASSERT_RC_OK(repli_remove_rec(t, 0, t->rec1.get()));
            }
            repl_free_snapshot(&snap);
        }
        // markers() gives texts of the form id:rev, and std::stoul stops at the colon: "3:3"
        // yields the id 3.
        for (const std::string& m : markers(t))
            ASSERT_RC_OK(repli_unregister_deleted(t, std::stoul(m), 0));
        for (const auto& [id, rev] : rows)
            ASSERT_RC_OK(repli_add_rec(t, make_rec(t, id, rev).data()));
        for (const auto& [id, rev] : marks)
            ASSERT_RC_OK(repli_register_deleted(t, id, rev));
        // Set by hand because it may lie above the last revision used. Rows at 5 and 9 with next
        // revision 12 leave 10 and 11 without any row or marker, which the server has to report as
        // skipped.
        t->nextRev = next_rev;
        repl_commit(REPL_TBL);
        // Discards whatever the changes themselves sent, so that answer() later sees the messages
        // of its own request alone.
        queue_recorder_take();
    }

    struct Input {
        std::string name;
        uint32_t next_rev;
        std::string group_deps;
    };
    // A REPLS_START from "KID.ds" with this server's version and life unless given.
    static CoreMsg request(const std::vector<Input>& inputs, uint32_t version = SCHEMA_VERSION,
                           uint32_t life = repl_life()) {
        // The default life is read at each call, not once, so a request made after a restart
        // carries the life the engine has then.
        CoreMsg m(REPLS_START, 4);
        EXPECT_RC_OK(m.set_address("KID.ds"));
        EXPECT_RC_OK(repl_compose_start_head(m.get(), {version, life, 1}));
        for (const Input& in : inputs)
            EXPECT_RC_OK(repl_compose_start_input(
                m.get(), {in.name.c_str(), in.next_rev, in.group_deps.c_str()}));
        return m;
    }

    // Hands the request to the engine's router and returns what was sent to the requester, as
    // lines; applies the answers to the models of their inputs (made on first use, starting at the
    // requested next revision).
    // The sizes of the bodies sent go to *sizes when given.
    Strings answer(CoreMsg req, std::vector<size_t>* sizes = nullptr) {
        // A result of 1 means that the router took the message. That holds for refused and
        // unreadable requests too, which give an empty list of lines.
        EXPECT_EQ(1, repl_on_message(req.get()));
        Strings lines;
        for (const SentMsg& sent : queue_recorder_take()) {
            // What the node's own replication client sends meanwhile is no answer.
            if (sent.address != repl_sender(req.get())) continue;
            EXPECT_EQ(REPL_ANSWER_PRIORITY, sent.priority);
            if (sizes) sizes->push_back(sent.body.size());
            // The message is rebuilt from its code and the recorded bytes, so decode() parses just
            // what a client would receive.
            CoreMsg m(sent.code, 0);
            EXPECT_RC_OK(
                msg_set_body(m.get(), sent.body.data(), static_cast<uint32_t>(sent.body.size())));
            lines.push_back(decode(m.get()));
        }
        return lines;
    }

    // One answer as a line, applied to the model of its input.
    std::string decode(COREMSG* m) {
        // Answers about the whole request become short words here and touch no model. Composite
        // and compressed forms are unwrapped and their parts come back through decode(), so an
        // input's messages are checked in the same way in every form.
        switch (m->code) {
            case REPLC_SERVER_BUSY:
                return "BUSY";
            case REPLC_CONTINUE_REPL:
                return "CONTINUE";
            case REPLC_WRONG_VERSION:
            case REPLC_WRONG_LIFE: {
                uint32_t v = 0;
                EXPECT_RC_OK(repl_parse_value(m, &v));
                return std::string(m->code == REPLC_WRONG_LIFE ? "WRONG_LIFE " : "WRONG_VERSION ") +
                       std::to_string(v);
            }
            case REPLC_UNKNOWN_INPUT: {
                // The overlong name sent by one of the tests is replaced by a fixed text, which
                // keeps its expected line short.
                const char* name = "";
                EXPECT_RC_OK(repl_parse_name(m, &name));
                return std::string("UNKNOWN ") + (strlen(name) > 20 ? "(long name)" : name);
            }
            case REPLC_COMPOSITE_MSG:
                return "COMPOSITE[" + decode_compound(m) + "]";
            case REPLC_COMPRESSED_MSG: {
                // length is the size after unpacking, which is what the line shows. The tests can
                // therefore name the exact size at which packing begins, whatever the packed size
                // is.
                const void* data = nullptr;
                uint32_t length = 0;
                EXPECT_RC_OK(repl_parse_compressed(m, &data, &length));
                // The unpacked bytes are the body of a composite, so they are put into a message
                // of that code and split like one that was sent unpacked.
                CoreMsg composite(REPLC_COMPOSITE_MSG, 0);
                EXPECT_RC_OK(msg_set_body(composite.get(), data, length));
                return "COMPRESSED(" + std::to_string(length) + ")[" +
                       decode_compound(composite.get()) + "]";
            }
            default:
                return decode_output_msg(m);
        }
    }
    std::string decode_compound(COREMSG* m) {
        std::string out;
        CoreMsg sub;
        while (msg_compound_get(m, sub.get()) == CORE_OK)
            out += (out.empty() ? "" : ", ") + decode(sub.get());
        return out;
    }
    std::string decode_output_msg(COREMSG* m) {
        const char* name = "";
        EXPECT_RC_OK(repl_parse_name(m, &name));
        // The name was read just to choose the model. The parsers below read the body from its
        // beginning, name included, so the message has to be rewound first.
        msg_rewind(m);
        const std::string input = name;
        // A model made here starts at revision 1. A test whose first request begins higher has to
        // set the model beforehand, or cover() reports a gap.
        Model& model = models_[input];
        const std::string what = input + " " + hex(m->code);
        switch (m->code) {
            case REPLC_BEGIN: {
                repl_begin b{};
                EXPECT_RC_OK(repl_parse_begin(m, &b));
                model.complete = false;
                model.cut(b.cut_rev);
                return "BEGIN " + input +
                       " cut=" + (b.cut_rev == REPL_CUT_ALL ? "ALL" : std::to_string(b.cut_rev)) +
                       (*b.group_deps ? std::string(" deps=") + b.group_deps : "");
            }
            case REPLC_ROW: {
                // Steps over the name again, because rec_parse() expects the message to stand at
                // the first field of the record.
                EXPECT_RC_OK(repl_parse_name(m, &name));
                REPLTBL* t = nullptr;
                REPLOUTPUT* o = nullptr;
                // A REPLC_ROW does not describe its record, so the layout is taken from the table
                // behind the output of that name.
                EXPECT_EQ(1, repls_find_output(input.c_str(), &t, &o));
                std::vector<uint8_t> rec(t->desc->rec_size);
                EXPECT_RC_OK(t->desc->rec_parse(rec.data(), m));
                const uint32_t id = rec_id(rec.data()), rev = rec_rev(rec.data());
                model.cover(rev, rev, what);
                // An id is either a row or a marker. Leaving the old marker would count the id
                // twice in crc(); a REPLC_DELETED_ROW does the reverse and removes the row.
                model.markers.erase(id);
                model.rows[id] = {rev, t->desc->rec_hash(rec.data())};
                return "ROW " + input + " " + std::to_string(id) + "/" + std::to_string(rev);
            }
            case REPLC_DELETED_ROW:
            case REPLC_SKIPPED: {
                repl_pair p{};
                EXPECT_RC_OK(repl_parse_pair(m, &p));
                if (m->code == REPLC_SKIPPED) {
                    // A skipped range moves next forward and changes nothing the model holds.
                    model.cover(p.first, p.second, what);
                    return "SKIPPED " + input + " " + std::to_string(p.first) + "-" +
                           std::to_string(p.second);
                }
                model.cover(p.second, p.second, what);
                model.rows.erase(p.first);
                model.markers[p.first] = p.second;
                return "DELETED " + input + " " + std::to_string(p.first) + "/" +
                       std::to_string(p.second);
            }
            case REPLC_DELETE_ROW_SEQ: {
                repl_delete_seq s{};
                EXPECT_RC_OK(repl_parse_delete_seq(m, &s));
                // Ids and revisions run in step: 5/10x2 covers the revisions 10 to 11 and leaves
                // the markers 5/10 and 6/11.
                model.cover(s.rev, s.rev + s.count - 1, what);
                for (uint32_t k = 0; k < s.count; ++k) {
                    model.rows.erase(s.id + k);
                    model.markers[s.id + k] = s.rev + k;
                }
                return "SEQ " + input + " " + std::to_string(s.id) + "/" + std::to_string(s.rev) +
                       "x" + std::to_string(s.count);
            }
            case REPLC_END_BLOCK:
                return "END_BLOCK " + input;
            case REPLC_END: {
                repl_end e{};
                EXPECT_RC_OK(repl_parse_end(m, &e));
                model.complete = true;
                // Compares the server's sum with one built from all the answers so far, so a lost
                // row, a row sent although the client should have dropped it, or a stale marker
                // shows up here even when the lines look right.
                EXPECT_EQ(hex(model.crc()), hex(e.crc)) << what << ": checksum of what it holds";
                REPLTBL* t = nullptr;
                REPLOUTPUT* o = nullptr;
                // At REPLC_END the client must have covered everything up to the table's nextRev -
                // 1, including a tail of revisions that no row or marker uses. Without such an
                // output there is nothing to compare with.
                if (repls_find_output(input.c_str(), &t, &o)) {
                    EXPECT_EQ(t->nextRev, model.next) << what << ": next revision at the end";
                }
                return "END " + input;
            }
            // An unexpected code becomes a line of its own, so the comparison in the test fails
            // instead of the message going unnoticed.
            default:
                return "msg " + hex(m->code);
        }
    }

    // Requests input until it is complete (at most rounds requests); the lines of every round.
    std::vector<Strings> replicate(const std::string& input, int rounds) {
        // Plays a client that begins with nothing and asks again from its next revision after
        // every answer. The limit on the rounds makes a server that never completes the input fail
        // the test rather than hang it.
        std::vector<Strings> out;
        models_[input] = Model{};
        for (int i = 0; i < rounds && !models_[input].complete; ++i)
            out.push_back(answer(request({{input, models_[input].next, ""}})));
        EXPECT_TRUE(models_[input].complete) << input << " not complete after " << rounds;
        return out;
    }

    // Keyed by input name and kept between requests and restarts, as a client keeps its tables.
    // After a fill() that changes what the client should hold, the test has to replace the model
    // itself.
    std::map<std::string, Model> models_;
};

// Fixes the order of the checks: the node's own state first, then the version, then the life. An
// offline node answers BUSY even to a wrong version, and a request with both values wrong hears
// about the version. The refusals carry the server's own value, and no CONTINUE follows them.
TEST_F(ReplServer, BusyWrongVersionAndWrongLifeTravelAlone) {
    life_ = 5;
    serve("root", {&Bond_desc});
    struct Case {
        const char* what;
        uint32_t state, version, life;
        Strings expected;
    };
    const Case cases[] = {
        {"own replication running", REPL_REPLICATING, SCHEMA_VERSION, 5, {"BUSY"}},
        {"offline, and a wrong version", REPL_OFFLINE, 79, 5, {"BUSY"}},
        {"wrong version", REPL_ONLINE, 79, 5, {"WRONG_VERSION 80"}},
        {"wrong version and life", REPL_ONLINE, 81, 6, {"WRONG_VERSION 80"}},
        {"wrong life", REPL_ONLINE, SCHEMA_VERSION, 6, {"WRONG_LIFE 5"}},
        {"right version and life", REPL_ONLINE, SCHEMA_VERSION, 5, {"CONTINUE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_repl.client_state = c.state;
        // Emptied for each case, so that events found afterwards come from a transaction of this
        // request.
        g_glue_events.clear();
        EXPECT_EQ(c.expected, answer(request({}, c.version, c.life)));
        // Only a request that passed the checks opens a transaction.
        EXPECT_EQ(c.expected[0] == "CONTINUE", !g_glue_events.empty());
    }
}

// Uses start() instead of serve(), so no output hooks are installed and every name is unknown. A
// master or root says so for each input and ends with CONTINUE, while an intermediate node passes
// the request to its parent and answers nothing itself.
TEST_F(ReplServer, TheDataServerOffersNoOutputs) {
    struct Case {
        const char* mode;
        Strings two_inputs;
        const char* forward;
    };
    const Case cases[] = {
        {"master", {"UNKNOWN Quote", "UNKNOWN Trade", "CONTINUE"}, nullptr},
        {"root", {"UNKNOWN Quote", "UNKNOWN Trade", "CONTINUE"}, nullptr},
        {"inter", {}, "forward ROOT.ds"},
    };
    // The tables are made in the first round; the other modes start over the same ones.
    bool construct = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        start(c.mode, {&Bond_desc}, "", construct);
        construct = false;
        g_repl.client_state = REPL_ONLINE;
        ASSERT_TRUE(tables_[0]->outputs.empty());
        queue_recorder_calls();
        EXPECT_EQ(c.two_inputs, answer(request({{"Quote", 1, ""}, {"Trade", 7, "x"}})));
        const auto calls = queue_recorder_calls();
        if (c.forward) {
            EXPECT_EQ(std::vector<std::string>{c.forward}, calls);
        } else {
            EXPECT_TRUE(calls.empty());
        }
        // An empty request meets no unknown input: answered on every node.
        EXPECT_EQ(Strings{"CONTINUE"}, answer(request({})));
        EXPECT_TRUE(queue_recorder_calls().empty());
        stop();
    }
}

// The request is taken, since answer() checks for the result 1, but it is neither answered nor
// forwarded; the log line is its one trace.
TEST_F(ReplServer, AClientOnlyNodeServesNobody) {
    start("client", {&Bond_desc});
    g_repl.client_state = REPL_ONLINE;
    queue_recorder_calls();
    const std::string log = capture([&] {
        EXPECT_EQ(Strings{}, answer(request({{"Quote", 1, ""}})));
    });
    EXPECT_NE(
        std::string::npos,
        log.find("repls(KID.ds/): replication request ignored: this node has no server role"));
    EXPECT_TRUE(queue_recorder_calls().empty());
}

// With one known name among the two, the node serves that one and says nothing to the client about
// Quote. The request goes up only when it knows none of the names.
TEST_F(ReplServer, AnIntermediateNodeForwardsOnlyWhenItOffersNone) {
    serve("inter", {&Bond_desc});
    fill(tables_[0], {{1, 1}}, {}, 2);
    queue_recorder_calls();
    EXPECT_EQ((Strings{"BEGIN Bond cut=0", "ROW Bond 1/1", "END Bond", "CONTINUE"}),
              answer(request({{"Quote", 1, ""}, {"Bond", 1, ""}})));
    EXPECT_TRUE(queue_recorder_calls().empty());
    const std::string log = capture([&] {
        EXPECT_EQ(Strings{}, answer(request({{"Quote", 1, ""}})));
    });
    EXPECT_NE(std::string::npos,
              log.find("repls(KID.ds/): skipping replication of unknown output 'Quote'"));
    EXPECT_EQ(std::vector<std::string>{"forward ROOT.ds"}, queue_recorder_calls());
}

// The server walks rows and markers together in order of revision and fills the gaps with skipped
// ranges. In the first case the lowest revision held is 5, so the cut is 4; revisions 1-4, 6-8 and
// 10-11 have no owner and are sent as ranges. Markers join into a sequence when both id and
// revision rise by one: 5/10 and 6/11 do, 9/12 does not.
TEST_F(ReplServer, RegionPassCoversEveryRevisionOnce) {
    serve("master", {&Bond_desc});
    REPLTBL* t = tables_[0];
    struct Case {
        const char* what;
        Pairs rows, markers;
        uint32_t next_rev, from;
        Strings expected;
    };
    const Case cases[] = {
        {"rows at 5 and 9 of 11",
         {{1, 5}, {2, 9}},
         {},
         12,
         1,
         {"BEGIN Bond cut=4", "SKIPPED Bond 1-4", "ROW Bond 1/5", "SKIPPED Bond 6-8",
          "ROW Bond 2/9", "SKIPPED Bond 10-11", "END Bond", "CONTINUE"}},
        {"a run of markers, a single one, a row",
         {{3, 13}},
         {{5, 10}, {6, 11}, {9, 12}},
         14,
         10,
         {"BEGIN Bond cut=9", "SEQ Bond 5/10x2", "DELETED Bond 9/12", "ROW Bond 3/13", "END Bond",
          "CONTINUE"}},
        {"markers whose ids do not follow on",
         {},
         {{7, 20}, {9, 21}},
         22,
         20,
         {"BEGIN Bond cut=19", "DELETED Bond 7/20", "DELETED Bond 9/21", "END Bond", "CONTINUE"}},
        {"markers whose ids and revisions follow on",
         {},
         {{7, 20}, {8, 21}},
         22,
         20,
         {"BEGIN Bond cut=19", "SEQ Bond 7/20x2", "END Bond", "CONTINUE"}},
        {"a run broken by a row",
         {{4, 22}},
         {{7, 20}, {8, 21}, {9, 23}},
         24,
         20,
         {"BEGIN Bond cut=19", "SEQ Bond 7/20x2", "ROW Bond 4/22", "DELETED Bond 9/23", "END Bond",
          "CONTINUE"}},
        {"an empty new table", {}, {}, 1, 1, {"BEGIN Bond cut=ALL", "END Bond", "CONTINUE"}},
        {"an empty table that had rows",
         {},
         {},
         5,
         1,
         {"BEGIN Bond cut=4", "SKIPPED Bond 1-4", "END Bond", "CONTINUE"}},
        {"a client that holds everything",
         {{1, 1}, {2, 2}},
         {},
         3,
         3,
         {"BEGIN Bond cut=0", "END Bond", "CONTINUE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fill(t, c.rows, c.markers, c.next_rev);
        // The model must hold what a client at c.from would hold already, or the checksum at the
        // end could not match.
        models_["Bond"] = held_below(t, c.rows, c.markers, c.from);
        EXPECT_EQ(c.expected, answer(request({{"Bond", c.from, ""}})));
        EXPECT_TRUE(models_["Bond"].complete);
        EXPECT_EQ(recomputed(t), t->outputs[0]->crc);
    }
    // A client ahead of the server gets no range whose lower end lies above its upper end.
    fill(t, {{1, 1}, {2, 2}}, {}, 3);
    CoreMsg ahead = request({{"Bond", 50, ""}});
    EXPECT_EQ(1, repl_on_message(ahead.get()));
    std::vector<uint16_t> codes;
    for (const SentMsg& sent : queue_recorder_take())
        codes.push_back(sent.code);
    // The table ends at revision 2, so a range starting at 50 would be 50-2. No REPLC_SKIPPED may
    // appear between begin and end.
    EXPECT_EQ((std::vector<uint16_t>{REPLC_BEGIN, REPLC_END, REPLC_CONTINUE_REPL}), codes);
}

// Truncation used to zero the input's checksum only: an output kept the sum of the removed rows
// and sent it at REPLC_END.
TEST_F(ReplServer, ATruncatedTableIsSentWithTheChecksumOfWhatRemains) {
    serve("master", {&Bond_desc});
    REPLTBL* t = tables_[0];
    fill(t, {{1, 1}, {2, 2}}, {{3, 3}}, 4);
    // Truncation leaves a single marker that stands for everything removed. With nextID and
    // nextRev both 4 it is 4/4, so the cut is 3, revisions 1 to 3 are skipped and the checksum is
    // 4 + 4 = 8.
    t->nextID = 4;
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repl_truncate_table(t));
    repl_commit(REPL_TBL);
    queue_recorder_take();
    EXPECT_EQ(recomputed(t), t->outputs[0]->crc);
    EXPECT_EQ((std::vector<Strings>{{"BEGIN Bond cut=3", "SKIPPED Bond 1-3", "DELETED Bond 4/4",
                                     "END Bond", "CONTINUE"}}),
              replicate("Bond", 1));
}

TEST_F(ReplServer, BudgetsEndBlocksThatTheNextRequestContinues) {
    // The budget of three is shared by all inputs of a request. In the first answer Bond uses it
    // up and Limit does not even get a BEGIN; in the second, Bond needs one item and the rest is
    // left for Limit.
    serve("master", {&Bond_desc, &Limit_desc}, "max_records_to_post=3\n");
    fill(tables_[0], {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {}, 5);
    models_["Bond"] = Model{};
    EXPECT_EQ((Strings{"BEGIN Bond cut=0", "ROW Bond 1/1", "ROW Bond 2/2", "ROW Bond 3/3",
                       "END_BLOCK Bond", "CONTINUE"}),
              answer(request({{"Bond", 1, ""}, {"Limit", 1, ""}})));
    EXPECT_EQ((Strings{"BEGIN Bond cut=0", "ROW Bond 4/4", "END Bond", "BEGIN Limit cut=ALL",
                       "END Limit", "CONTINUE"}),
              answer(request({{"Bond", 4, ""}, {"Limit", 1, ""}})));

    // Rows and markers interleaved: the pass ends when either list used the whole budget, and
    // every handled item counts, so the next input gets nothing in this cycle.
    fill(tables_[0], {{1, 1}, {3, 3}, {5, 5}, {7, 7}}, {{2, 2}, {4, 4}, {6, 6}}, 8);
    models_["Bond"] = Model{};
    // The rows 1, 3 and 5 use up the row list, with the markers 2 and 4 handled in between. The
    // block therefore holds five items although the budget is three, and the next request starts
    // at 6.
    EXPECT_EQ((Strings{"BEGIN Bond cut=0", "ROW Bond 1/1", "DELETED Bond 2/2", "ROW Bond 3/3",
                       "DELETED Bond 4/4", "ROW Bond 5/5", "END_BLOCK Bond", "CONTINUE"}),
              answer(request({{"Bond", 1, ""}, {"Limit", 1, ""}})));
    EXPECT_EQ(
        (Strings{"BEGIN Bond cut=0", "DELETED Bond 6/6", "ROW Bond 7/7", "END Bond", "CONTINUE"}),
        answer(request({{"Bond", 6, ""}})));
}

TEST_F(ReplServer, TwoLargeInputsCompleteOverSeveralCycles) {
    serve("master", {&Bond_desc, &Limit_desc}, "max_records_to_post=10\n");
    Pairs rows;
    for (uint32_t i = 1; i <= 15; ++i)
        rows.push_back({i, i});
    fill(tables_[0], rows, {}, 16);
    fill(tables_[1], rows, {}, 16);
    // First cycle: ten rows of the first input, nothing of the second.
    const Strings first = answer(request({{"Bond", 1, ""}, {"Limit", 1, ""}}));
    // BEGIN, ten rows, END_BLOCK and CONTINUE make 13 lines; nothing is sent about Limit.
    ASSERT_EQ(13u, first.size());
    EXPECT_EQ("END_BLOCK Bond", first[11]);
    EXPECT_EQ("CONTINUE", first[12]);
    int cycles = 1;
    while (cycles < 10 && !(models_["Bond"].complete && models_["Limit"].complete)) {
        std::vector<Input> inputs;
        // Complete inputs are left out of the next request and the others go on from their own
        // next revision, so part of the budget passes to Limit once Bond needs less than ten. In
        // the third cycle Limit's last ten rows use the budget exactly, so its REPLC_END comes in
        // a fourth cycle without rows.
        for (const char* name : {"Bond", "Limit"}) {
            if (!models_[name].complete) inputs.push_back({name, models_[name].next, ""});
        }
        const Strings lines = answer(request(inputs));
        EXPECT_EQ("CONTINUE", lines.back());
        ++cycles;
    }
    EXPECT_TRUE(models_["Bond"].complete);
    EXPECT_TRUE(models_["Limit"].complete);
    EXPECT_EQ(4, cycles);  // 10 of Bond; 5 of Bond and 5 of Limit; 10 of Limit; Limit's end
}

// A row the filter drops must still be covered, or the client would see a gap in the revisions.
// The model never receives rows 2 and 4, so the checksum of REPLC_END has to leave them out as
// well.
TEST_F(ReplServer, RowsTheFilterDropsBecomeSkippedRanges) {
    repl_own_outputs_options options;
    options.drop = [](const COREMSG*, const REPLTBL*, const void* rec) {
        return rec_rev(rec) == 7 || rec_rev(rec) == 9;
    };
    serve("master", {&Bond_desc}, "", options);
    fill(tables_[0], {{1, 6}, {2, 7}, {3, 8}, {4, 9}}, {{5, 10}}, 11);
    const std::string log = capture([&] {
        EXPECT_EQ((Strings{"BEGIN Bond cut=5", "SKIPPED Bond 1-5", "ROW Bond 1/6",
                           "SKIPPED Bond 7-7", "ROW Bond 3/8", "SKIPPED Bond 9-9",
                           "DELETED Bond 5/10", "END Bond", "CONTINUE"}),
                  answer(request({{"Bond", 1, ""}})));
    });
    EXPECT_NE(std::string::npos, log.find("repls(KID.ds/): empty record(Bond,id 2,rev 7)"));

    // A dropped row at the end of a cut-off pass is covered before the block ends.
    restart("master", "max_records_to_post=2\n", options);
    Model& model = models_["Bond"];
    ASSERT_TRUE(model.complete);
    // Takes the model back to a client that has everything below revision 8: row 1/6 stays, while
    // row 3/8 and marker 5/10 are still to come.
    model.next = 8;
    model.rows.erase(3);
    model.markers.erase(5);
    EXPECT_EQ((Strings{"BEGIN Bond cut=5", "ROW Bond 3/8", "SKIPPED Bond 9-9", "END_BLOCK Bond",
                       "CONTINUE"}),
              answer(request({{"Bond", 8, ""}})));
    EXPECT_EQ((Strings{"BEGIN Bond cut=5", "DELETED Bond 5/10", "END Bond", "CONTINUE"}),
              answer(request({{"Bond", 10, ""}})));
}

// When the dependencies in the request differ from the server's, the requested revision 6 is
// ignored: the client is told to drop everything and gets all revisions from 1. With equal
// dependencies the request is taken as it stands, and 7 leaves nothing to send.
TEST_F(ReplServer, ChangedGroupDependenciesReplicateFromTheStart) {
    repl_own_outputs_options options;
    options.group_deps = [](const REPLTBL*) { return std::string("grp=2"); };
    serve("master", {&Bond_desc}, "", options);
    fill(tables_[0], {{1, 4}, {2, 6}}, {}, 7);
    models_["Bond"].next = 6;
    EXPECT_EQ((Strings{"BEGIN Bond cut=ALL deps=grp=2", "SKIPPED Bond 1-3", "ROW Bond 1/4",
                       "SKIPPED Bond 5-5", "ROW Bond 2/6", "END Bond", "CONTINUE"}),
              answer(request({{"Bond", 6, "grp=1"}})));
    EXPECT_EQ((Strings{"BEGIN Bond cut=3 deps=grp=2", "END Bond", "CONTINUE"}),
              answer(request({{"Bond", 7, "grp=2"}})));
}

TEST_F(ReplServer, CompositeAndPackedFormsAtTheSizeThreshold) {
    // An empty table's composite: BEGIN (6 + 5 + 4 + deps + 1) and END (6 + 5 + 4): 31 + deps,
    // at most 4126 with dependencies of 4095 characters.
    static size_t deps_size = 0;
    repl_own_outputs_options options;
    options.group_deps = [](const REPLTBL*) { return std::string(deps_size, 'g'); };
    serve("master", {&Bond_desc}, "msg_mode=1\n", options);
    // The messages of an input travel inside the composite, but the notice about an unknown input
    // is a message of its own.
    EXPECT_EQ((Strings{"COMPOSITE[BEGIN Bond cut=ALL, END Bond]", "UNKNOWN News", "CONTINUE"}),
              answer(request({{"Bond", 1, ""}, {"News", 1, ""}})));

    struct Case {
        const char* min_size;
        size_t body;
        const char* form;
    };
    // Packing starts when the body reaches the setting, so 4095 bytes stay plain and 4096 are
    // packed. Both 0 and -1 turn packing off.
    const Case cases[] = {
        {"4096", 4095, "COMPOSITE["},        {"4096", 4096, "COMPRESSED(4096)["},
        {"4096", 4126, "COMPRESSED(4126)["}, {"-1", 4126, "COMPOSITE["},
        {"0", 4126, "COMPOSITE["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.min_size) + " " + std::to_string(c.body));
        restart("master", std::string("msg_mode=1\nmsg_min_size_to_compress=") + c.min_size + "\n",
                options);
        // 31 bytes of the body are fixed, so a body of 4096 bytes needs 4065 characters of
        // dependencies. The hook reads deps_size when it is called, which lets one hook serve all
        // cases.
        deps_size = c.body - 31;
        const std::string deps(deps_size, 'g');
        const Strings lines = answer(request({{"Bond", 1, deps}}));
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(0u, lines[0].find(c.form)) << lines[0].substr(0, 60);
        EXPECT_NE(std::string::npos, lines[0].find("END Bond]"));
        EXPECT_EQ("CONTINUE", lines[1]);
    }
    // The variable is static and would otherwise carry the last size into a repeated run of this
    // test in the same process.
    deps_size = 0;
}

// Rows wide enough that the record budget would make a composite far past its byte bound: each
// block ends at the bound, a row past it at most, and the client's next requests carry the rest,
// every revision once. (The bound is lowered here: under the sanitizers a composite of the real
// bound, 16 MiB, takes minutes to build, as the body grows in steps of 256 bytes.)
TEST_F(ReplServer, ACompositeOfWideRowsEndsItsBlockAtTheByteBound) {
    serve("master", {&News_desc}, "msg_mode=1\nmax_records_to_post=16000\n");
    // Makes sure that the engine runs with the real bound before the test replaces it with a lower
    // one.
    ASSERT_EQ(kReplsCompositeBytes, g_repls.composite_bytes);
    g_repls.composite_bytes = 64 * 1024;
    REPLTBL* t = tables_[0];
    constexpr uint32_t kRows = 100;
    std::vector<uint8_t> rec = make_rec(t, 1, 1);
    auto* news = reinterpret_cast<News_rec*>(rec.data());
    // The last character of the body stays zero, so the text remains terminated.
    std::fill(std::begin(news->body), std::end(news->body) - 1, u'n');
    // The rows are added directly because fill() can only store empty records, which are not wide.
    repl_begintrans(REPL_TBL);
    for (uint32_t i = 1; i <= kRows; ++i) {
        set_rec_id(rec.data(), i);
        set_rec_rev(rec.data(), i);
        ASSERT_RC_OK(repli_add_rec(t, rec.data()));
    }
    t->nextRev = kRows + 1;
    repl_commit(REPL_TBL);
    queue_recorder_take();

    models_["News"] = Model{};
    int blocks = 0;
    for (; blocks < 20 && !models_["News"].complete; ++blocks) {
        std::vector<size_t> sizes;
        const Strings lines = answer(request({{"News", models_["News"].next, ""}}), &sizes);
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("CONTINUE", lines[1]);
        // The lower limit shows that a block is well filled before it ends. The upper one leaves
        // room for the single row that may pass the bound.
        EXPECT_GE(sizes[0], 32u * 1024) << "block " << blocks;
        EXPECT_LE(sizes[0], 64u * 1024 + 8200) << "block " << blocks;
    }
    EXPECT_TRUE(models_["News"].complete);
    // The budget of 16000 records would let all 100 rows into one block, so several blocks prove
    // that the byte bound ended them.
    EXPECT_GE(blocks, 5);
}

// The first output is answered in full before the second one fails, so its messages already exist
// at that moment. None of them may go out, in either message mode, and the failure must not leak
// into the next answer.
TEST_F(ReplServer, AFailedRequestSendsNothingAndLeavesNothingBehind) {
    for (const char* msg_mode : {"0", "1"}) {
        SCOPED_TRACE(std::string("msg_mode ") + msg_mode);
        if (tables_.empty()) {
            serve("master", {&Bond_desc, &Limit_desc}, std::string("msg_mode=") + msg_mode + "\n");
        } else {
            restart("master", std::string("msg_mode=") + msg_mode + "\n");
        }
        // A row and a marker with the same revision: the second output's pass fails after the
        // first output was answered.
        fill(tables_[0], {{1, 1}}, {}, 2);
        fill(tables_[1], {{1, 5}}, {{2, 5}}, 6);
        // Kept to show that the failed pass leaves the output's checksum as it was.
        const uint32_t crc = tables_[1]->outputs[0]->crc;
        const std::string log = capture([&] {
            EXPECT_EQ(Strings{}, answer(request({{"Bond", 1, ""}, {"Limit", 1, ""}})));
        });
        EXPECT_NE(std::string::npos,
                  log.find("repls: incorrect db state: table Limit has both real and deleted "
                           "records with rev 5"));
        EXPECT_NE(std::string::npos,
                  log.find("repls(KID.ds/): error processing REPLS_START: REPLS_START: at exit"));
        EXPECT_FALSE(g_repls.collecting);
        EXPECT_EQ(crc, tables_[1]->outputs[0]->crc);

        // The next request is answered whole, with nothing of the failed one.
        fill(tables_[1], {{1, 5}}, {}, 6);
        // In the second round the models still hold Bond as complete with next at 2, and sending
        // revision 1 again would count as an overlap.
        models_.clear();
        const Strings bond = msg_mode[0] == '1'
                                 ? Strings{"COMPOSITE[BEGIN Bond cut=0, ROW Bond 1/1, END Bond]"}
                                 : Strings{"BEGIN Bond cut=0", "ROW Bond 1/1", "END Bond"};
        Strings expected = bond;
        expected.push_back("CONTINUE");
        EXPECT_EQ(expected, answer(request({{"Bond", 1, ""}})));
    }
}

TEST_F(ReplServer, UnreadableRequestsAreLoggedAndNotAnswered) {
    serve("master", {&Bond_desc});
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;  // after a good head
        const char* line;
    };
    const Case cases[] = {
        {"truncated sub-message", {0, 0, 9, 0, 0, 0, 'B'}, "REPLS_START: msg_compound_get"},
        {"sub-message without its fields",
         {0, 0, 5, 0, 0, 0, 'B', 'o', 'n', 'd', 0},
         "REPLS_START: cannot get outputName, nextRev, groupDependencies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreMsg req = request({{"Bond", 1, ""}});
        // Clearing the body keeps the code and the address, so just the part after the head is
        // damaged and the log can still name the requester.
        msg_clear_body(req.get());
        ASSERT_RC_OK(repl_compose_start_head(req.get(), {SCHEMA_VERSION, repl_life(), 1}));
        ASSERT_RC_OK(msg_compose(req.get(), "%", static_cast<const void*>(c.tail.data()),
                                 static_cast<uint32_t>(c.tail.size())));
        const std::string log = capture([&] { EXPECT_EQ(Strings{}, answer(std::move(req))); });
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    }
    CoreMsg short_head(REPLS_START, 4);
    ASSERT_RC_OK(short_head.set_address("KID.ds"));
    // The head has three fields: version, life and retry. Here the last one is missing, so parsing
    // already fails in the head.
    ASSERT_RC_OK(msg_compose(short_head.get(), "44", SCHEMA_VERSION, 0u));
    const std::string log = capture([&] { EXPECT_EQ(Strings{}, answer(std::move(short_head))); });
    EXPECT_NE(std::string::npos, log.find("error processing REPLS_START: REPLS_START: at exit"));
}

TEST_F(ReplServer, RepeatedAndOverlongNamesInOneRequest) {
    serve("master", {&Bond_desc});
    fill(tables_[0], {{1, 1}}, {}, 2);
    std::string log = capture([&] {
        // Sending the input twice would break the coverage check as well, since revision 1 would
        // arrive a second time.
        EXPECT_EQ((Strings{"BEGIN Bond cut=0", "ROW Bond 1/1", "END Bond", "CONTINUE"}),
                  answer(request({{"Bond", 1, ""}, {"Bond", 1, ""}})));
    });
    EXPECT_NE(std::string::npos,
              log.find("repls(KID.ds/): output 'Bond' requested twice; repetition skipped"));

    const std::string long_name(REPL_NAME_MAX + 1, 'B');
    log = capture([&] {
        // A name that is too long is treated as unknown, so the client gets an answer for it and
        // is not left waiting.
        EXPECT_EQ((Strings{"UNKNOWN (long name)", "CONTINUE"}),
                  answer(request({{long_name, 1, ""}})));
    });
    EXPECT_NE(std::string::npos,
              log.find("repls(KID.ds/): output name of 256 characters refused (at most 255)"));
    // The log gives the length of the refused name but not its text.
    EXPECT_EQ(std::string::npos, log.find(long_name));

    // On an intermediate node such a name is one it does not offer: the request goes up.
    restart("inter", "");
    queue_recorder_calls();
    EXPECT_EQ(Strings{}, answer(request({{long_name, 1, ""}})));
    EXPECT_EQ(std::vector<std::string>{"forward ROOT.ds"}, queue_recorder_calls());
}

// The request still has KID.ds as its address, but a request passed on by other nodes names its
// origin, and the answers must go there. It is handed to the router directly because the recorded
// address is what is being checked.
TEST_F(ReplServer, AnswersGoToTheOriginWithTheSubaddress) {
    serve("master", {&Bond_desc});
    CoreMsg req = request({});
    ASSERT_RC_OK(msg_set_origin(req.get(), "GRANDKID.ds"));
    ASSERT_RC_OK(msg_set_subaddress(req.get(), "sub"));
    EXPECT_EQ(1, repl_on_message(req.get()));
    const auto sent = queue_recorder_take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("GRANDKID.ds", sent[0].address);
    EXPECT_EQ(REPLC_CONTINUE_REPL, sent[0].code);
    EXPECT_EQ(REPL_ANSWER_PRIORITY, sent[0].priority);
    // Other codes of the server's range are not taken.
    CoreMsg other(REPLS_START_SUB, 4);
    EXPECT_EQ(0, repl_on_message(other.get()));
}

// The capacity is the length plus a tenth of it, rounded up, plus 12: for 100 bytes 100 + 10 + 12
// = 122. The result is wider than 32 bits, so even the largest length gives its true value and the
// growing function can refuse it.
TEST_F(ReplServer, PackingBufferSizeIsComputedWithoutOverflow) {
    serve("master", {&Bond_desc});
    // Starts without a buffer, so that the capacities checked below come from this test's calls
    // alone.
    g_repls.packing.reset();
    g_repls.packing_capacity = 0;
    EXPECT_EQ(122u, repls_packing_capacity(100));
    EXPECT_EQ(0xFFFFFFFFull + 0x1999999Aull + 12, repls_packing_capacity(0xFFFFFFFF));
    ASSERT_RC_OK(repls_grow_packing(100));
    EXPECT_EQ(122u, g_repls.packing_capacity);
    // In 32 bits 0xF0000000 + 0x18000000 + 12 wraps to 0x0800000C: the copy would overrun.
    EXPECT_RC(ERR_OVERFLOW, repls_grow_packing(0xF0000000));
    // A refused size leaves the earlier buffer and its capacity in place.
    EXPECT_EQ(122u, g_repls.packing_capacity);
    ASSERT_RC_OK(repls_grow_packing(50));
    EXPECT_EQ(122u, g_repls.packing_capacity);  // the buffer only grows
}

// Output hooks that make one output per table and write down what the record layer tells them.
Strings g_output_events;
// None of these functions changes an output's checksum. What the test finds in crc is therefore
// the work of the record layer, and the events show which hook it called for which row.
struct RecordingOutputs {
    static void create(REPLTBL* t) {
        auto o = std::make_unique<REPLOUTPUT>();
        o->name = std::string("out_") + t->desc->name;
        t->outputs.push_back(std::move(o));
    }
    static void destroy(REPLTBL*, REPLOUTPUT* o) { note("destroy", o, nullptr); }
    // Reports empty dependencies, which must be written as a terminated text.
    static int info(REPLOUTPUT*, const COREMSG*, char* deps) {
        deps[0] = 0;
        return 1;
    }
    // Leaves the result flag as the caller set it, so this hook drops no row.
    static void filter(const COREMSG*, REPLOUTPUT*, const void*, int*) {}
    static uint32_t crc(const COREMSG*, REPLOUTPUT* o) { return o->crc; }
    static void count(REPLTBL*, REPLOUTPUT* o, const void* rec) { note("count", o, rec); }
    static void add(REPLTBL*, REPLOUTPUT* o, const void* rec) { note("add", o, rec); }
    // Records the id of the new record and ignores the old one.
    static void update(REPLTBL*, REPLOUTPUT* o, const void*, const void* rec) {
        note("update", o, rec);
    }
    static void del(REPLTBL*, REPLOUTPUT* o, const void* rec) { note("delete", o, rec); }
    static void remove(REPLTBL*, REPLOUTPUT* o, const void* rec) { note("remove", o, rec); }
    // destroy passes no record, so its event ends with the name of the output.
    static void note(const char* what, REPLOUTPUT* o, const void* rec) {
        g_output_events.push_back(std::string(what) + " " + o->name +
                                  (rec ? " " + std::to_string(rec_id(rec)) : ""));
    }
};
// The functions are matched to the fields by position. count, add, del and remove have the same
// signature, so swapping two of them would compile and show only in the recorded events.
constexpr repl_output_hooks kRecordingOutputs = {
    RecordingOutputs::create, RecordingOutputs::destroy, RecordingOutputs::info,
    RecordingOutputs::filter, RecordingOutputs::crc,     RecordingOutputs::count,
    RecordingOutputs::add,    RecordingOutputs::update,  RecordingOutputs::del,
    RecordingOutputs::remove};

TEST_F(ReplServer, OutputChecksumsFollowEveryChangeAndRollback) {
    // Installed before start(), so that the engine creates its outputs with these hooks. serve()
    // is avoided because it would install the own-table outputs instead.
    const repl_output_hooks* before = repl_install_output_hooks(&kRecordingOutputs);
    start("root", {&Bond_desc});
    REPLTBL* t = tables_[0];
    ASSERT_EQ(1u, t->outputs.size());
    REPLOUTPUT* o = t->outputs[0].get();
    g_output_events.clear();
    fill(t, {{1, 1}, {2, 2}, {3, 3}}, {}, 4);
    repl_begintrans(REPL_TBL);
    Bond_rec r;
    Bond_desc.rec_clear(&r);
    r.id = 2;
    r.rev = 4;
    r.issueID = 99;
    // The stored record is read back whole and not just by id, since the checksum contains a hash
    // of the full record that the update has to replace.
    const Bond_rec stored = [&] {
        Bond_rec k;
        Bond_desc.rec_clear(&k);
        k.id = 2;
        int32_t found = 0;
        EXPECT_RC_OK(repl_get_rec(t, 0, &k, &found));
        return k;
    }();
    ASSERT_RC_OK(real_update_rec_ex(t, 0, &stored, &r));
    Bond_rec key;
    Bond_desc.rec_clear(&key);
    key.id = 1;
    // Row 1 is deleted with revision 5 while row 3 is simply removed. The record layer reports the
    // two through different hooks.
    ASSERT_RC_OK(repli_delete_rec(t, 0, &key, 5));
    key.id = 3;
    ASSERT_RC_OK(repli_remove_rec(t, 0, &key));
    repl_commit(REPL_TBL);
    EXPECT_EQ((Strings{"add out_Bond 1", "add out_Bond 2", "add out_Bond 3", "update out_Bond 2",
                       "delete out_Bond 1", "remove out_Bond 3"}),
              g_output_events);
    EXPECT_EQ(recomputed(t), o->crc);
    // The output passes every row, so its checksum has to equal that of the table's input.
    EXPECT_EQ(t->input->crc, o->crc);

    const uint32_t committed = o->crc;
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repli_register_deleted(t, 30, 30));
    // The marker 30/30 adds 30 + 30 at once, before the commit; the rollback then has to take it
    // out again.
    EXPECT_EQ(committed + 60, o->crc);
    repl_rollback(REPL_TBL);
    EXPECT_EQ(committed, o->crc);

    // A new start counts every row for each output and sums the same checksum.
    g_output_events.clear();
    stop();
    EXPECT_EQ(Strings{"destroy out_Bond"}, g_output_events);
    g_output_events.clear();
    start("root", {&Bond_desc}, "", false);
    // Row 2 is the only row left. Markers bring no count event, yet they have to be in the
    // checksum for it to equal the committed one.
    EXPECT_EQ(Strings{"count out_Bond 2"}, g_output_events);
    EXPECT_EQ(committed, tables_[0]->outputs[0]->crc);
    stop();
    // The engine is stopped before the earlier hooks return, so the outputs made by these hooks
    // are destroyed by them too.
    repl_install_output_hooks(before);
}

}  // namespace
