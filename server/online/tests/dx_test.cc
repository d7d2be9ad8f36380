// The input glue over the engine: naming inputs from [inputs], fanning row changes out to the
// table's connections, the transaction events and the resend after a rollback.
#include <gtest/gtest.h>

#include "server/online/dx.h"
#include "server/online/online.h"
#include "testing/repl_env.h"

namespace {

// A connection that writes down what reaches it.
class RecordingConnection : public OnlineConnection {
  public:
    Strings events;
    void OnAdd(const void* rec) override { note("add", rec); }
    void OnUpdate(const void*, const void* rec) override { note("update", rec); }
    void OnDelete(const void* rec) override { note("delete", rec); }
    void OnReplBegin() override { events.push_back("replbegin"); }
    void OnReplEnd() override { events.push_back("replend"); }
    void Refresh() override { events.push_back("refresh"); }
    void OnTxnEvent(uint16_t code) override { events.push_back("txn " + std::to_string(code)); }

  private:
    void note(const char* what, const void* rec) {
        events.push_back(std::string(what) + " " +
                         std::to_string(*static_cast<const uint32_t*>(rec)));
    }
};

class InputGlue : public ReplEnv {
  protected:
    void SetUp() override {
        ReplEnv::SetUp();
        dx_install();
    }
    // The input name of each table ("-" for none).
    Strings inputs() const {
        Strings out;
        for (REPLTBL* t : tables_)
            out.push_back(t->input ? t->input->name : "-");
        return out;
    }
};

TEST_F(InputGlue, InputsAreNamedFromTheSettings) {
    struct Case {
        const char* inputs;
        Strings names;  // of Quote, Quote_hist, Trade
    };
    const Case cases[] = {
        {"equal_to_tables=1\nX=Trade\n", {"Quote", "Quote_hist", "Trade"}},
        {"Quotes=Quote,Quote_hist\n", {"Quotes", "-", "-"}},
        {"Quotes=Quote;Quote_hist\nQ2=Quote\nTrades= \t Trade ; x\n", {"Quotes", "-", "Trades"}},
        {"A=,;Quote_hist\nB=Trade_hist,Trade\nC=quote\n", {"-", "A", "-"}},
        {"equal_to_tables=0\n", {"-", "-", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        start("client", {&Quote_desc, &Quote_hist_desc, &Trade_desc},
              std::string("[inputs]\n") + c.inputs);
        EXPECT_EQ(c.names, inputs());
        for (REPLTBL* t : tables_)
            EXPECT_EQ(t->input != nullptr, dx_table_entry(t) != nullptr);
        stop();
        memstore_reset_for_test();
    }
}

TEST_F(InputGlue, AMasterHasNoInputs) {
    start("master", {&Quote_desc}, "[inputs]\nequal_to_tables=1\n");
    EXPECT_EQ(Strings{"-"}, inputs());
}

TEST_F(InputGlue, RowChangesReachTheTablesConnections) {
    start("client", {&Firm_desc, &Bond_desc}, "[inputs]\nequal_to_tables=1\n");
    RecordingConnection firm_conn, other;
    dx_table_entry(tables_[0])->Attach(&firm_conn);
    REPLTBL* t = tables_[0];
    repl_begintrans(REPL_TBL);
    Firm_rec a = firm(1, 1, "A"), a2 = firm(1, 2, "A");
    ASSERT_RC_OK(repli_add_rec(t, &a));
    ASSERT_RC_OK(real_update_rec_ex(t, 0, &a, &a2));
    ASSERT_RC_OK(repli_delete_rec(t, 0, &a2, 3));
    repl_glue_hooks()->on_replbegin(t);
    repl_glue_hooks()->on_replend(t);
    Bond_rec b{};
    Bond_desc.rec_clear(&b);
    b.id = b.rev = 4;
    ASSERT_RC_OK(repli_add_rec(tables_[1], &b));
    repl_commit(REPL_TBL);
    EXPECT_EQ((Strings{"add 1", "update 1", "delete 1", "replbegin", "replend"}), firm_conn.events);
    EXPECT_TRUE(other.events.empty());
    dx_table_entry(t)->Detach(&firm_conn);
}

TEST_F(InputGlue, ARollbackResendsAtTheNextBegin) {
    start("client", {&Firm_desc}, "[inputs]\nequal_to_tables=1\n");
    RecordingConnection c1, c2;
    repl_begintrans(REPL_TBL);
    repl_rollback(REPL_TBL);
    EXPECT_EQ(1, dx_rollback_mark());
    EXPECT_TRUE(c1.events.empty());
    std::string out = capture([] { repl_begintrans(REPL_TBL); });
    EXPECT_NE(std::string::npos, out.find("ds: beginrans after rollback - resending online data"));
    EXPECT_EQ(Strings{"refresh"}, c1.events);
    EXPECT_EQ(Strings{"refresh"}, c2.events);
    repl_commit(REPL_TBL);
    out = capture([] {
        repl_begintrans(REPL_TBL);
        repl_commit(REPL_TBL);
    });
    EXPECT_EQ(std::string::npos, out.find("resending"));

    // A commit after the rollback, without a begin between, clears the mark.
    repl_begintrans(REPL_TBL_QUEUE);
    repl_rollback(REPL_TBL);
    repl_commit(REPL_QUEUE);
    EXPECT_EQ(0, dx_rollback_mark());
    repl_begintrans(REPL_TBL);
    repl_commit(REPL_TBL);
    EXPECT_EQ(Strings{"refresh"}, c1.events);
}

TEST_F(InputGlue, TransactionEventsFollowTheSetting) {
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        start("client", {&Firm_desc}, "[online]\nsend_txn_events=" + std::to_string(on) + "\n");
        RecordingConnection c;
        repl_begintrans(REPL_TBL);
        repl_commit(REPL_TBL);
        repl_begintrans(REPL_TBL);
        repl_rollback(REPL_TBL);
        const Strings expected =
            on ? Strings{"txn 34334", "txn 34335", "txn 34334", "txn 34336"} : Strings{};
        EXPECT_EQ(expected, c.events);
        stop();
        memstore_reset_for_test();
    }
}

}  // namespace
