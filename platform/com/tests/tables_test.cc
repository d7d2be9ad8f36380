// The tables the layer offers modules: the string table, the texts of results and the tokens
// that stand for addresses crossing into an apartment.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/recordset_object.h"
#include "platform/com/safearray.h"
#include "platform/com/tests/sample_object.h"
#include "platform/com/token_table.h"

namespace {

// A lookup that fails returns false and leaves the caller's text alone, so a default can be set
// beforehand.
TEST(Strings, TheModulesTableByIdAndNothingForAnUnknownId) {
    std::u16string text = u"kept";
    EXPECT_TRUE(com_load_string(sample_strings, 1002, &text));
    EXPECT_EQ(u"Sample value is empty", text);
    EXPECT_TRUE(com_load_string(sample_strings, 101, &text));
    EXPECT_EQ(u"Meridel.Sample", text);
    text = u"kept";
    EXPECT_FALSE(com_load_string(sample_strings, 102, &text));
    EXPECT_EQ(u"kept", text);
    // Id 101 was found above, so the empty table is the reason for this failure.
    EXPECT_FALSE(com_load_string({}, 101, &text));
}

TEST(ResultTexts, EveryResultOfTheLayerHasOneAndOthersNone) {
    // Success codes are in the list too: S_OK and S_FALSE must have a text.
    for (HRESULT h : {E_FAIL, E_POINTER, E_INVALIDARG, E_NOINTERFACE, CLASS_E_CLASSNOTAVAILABLE,
                      DISP_E_TYPEMISMATCH, DISP_E_ARRAYISLOCKED, RPC_E_DISCONNECTED, RS_E_OBJECT_CLOSED,
                      CONNECT_E_NOCONNECTION, S_OK, S_FALSE}) {
        const char* text = com_result_text(h);
        ASSERT_NE(nullptr, text) << std::hex << h;
        EXPECT_NE('\0', text[0]);
    }
    EXPECT_STREQ("Type mismatch", com_result_text(DISP_E_TYPEMISMATCH));
    // An unknown result gives a null pointer, not a general text, so callers must check before
    // they print it.
    EXPECT_EQ(nullptr, com_result_text(hr(0x80041234)));
    EXPECT_EQ(nullptr, com_result_text(2));
}

TEST(Tokens, AValueIsReachedOnlyWhileItsScopeLives) {
    int value = 0, other = 0;
    int32_t token = 0;
    {
        // The scope registers the address for as long as it lives, and only the number crosses
        // over.
        ComTokenScope scope(&value);
        token = scope.token();
        EXPECT_GT(token, 0);
        EXPECT_EQ(&value, com_token_value(token));
        ComTokenScope second(&other);
        EXPECT_NE(token, second.token());
        EXPECT_EQ(&other, com_token_value(second.token()));
        // Any other number reaches nothing: not the address, not a neighbour.
        for (int32_t made_up : {0, -1, token + 1000, static_cast<int32_t>(reinterpret_cast<uintptr_t>(&value))}) {
            // A made-up number can by chance be the second scope's live token, which rightly
            // reaches a value.
            if (made_up != second.token()) {
                EXPECT_EQ(nullptr, com_token_value(made_up)) << made_up;
            }
        }
    }
    EXPECT_EQ(nullptr, com_token_value(token));

    // Scopes on several threads at once never share a token.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread registers an address of its own, so a token shared by two live scopes
            // would lead to the wrong one.
            int mine = 0;
            for (int i = 0; i < 500; ++i) {
                ComTokenScope scope(&mine);
                if (com_token_value(scope.token()) != &mine) ++wrong;
            }
        });
    }
    // The count is read only after all 2000 scopes have come and gone.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
