// The input glue over the engine: naming inputs from [inputs]. What the glue passes on to the
// online connections is tested with real subscribers in online_test.cc.
#include <gtest/gtest.h>

#include "server/online/dx.h"
#include "testing/repl_env.h"

namespace {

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

}  // namespace
