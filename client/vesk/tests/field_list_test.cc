// The field-list parser: names and values lists filled into a message's body in scheme order.
#include "client/vesk/field_list.h"

#include <gtest/gtest.h>

#include <string>

#include "client/vesk/report.h"
#include "client/vesk/tests/msg_def.h"
#include "common/msg_holder.h"

namespace vesk_testing {
namespace {

// The tests run vesk_fill_fields on a fresh message with a names list and a values list, then
// check its result and the error text it left. The accepted cases also read the whole body back
// through the same definition, so fields that were not named are checked too. The error text
// outlives a call, so it is cleared before each one, and no error reads as an empty string here.
std::string error_text() {
    const char* e = vesk_error_text();
    return e != nullptr ? e : "";
}

TEST(FieldList, FillsNamedFieldsAndDefaultsTheRest) {
    // max_qty ends in qty so that a search by substring would be caught, and the cases name fields
    // in another order than the definition's.
    TestMsgDef order(
        "MsgOrder", 22,
        {{"price", "d12.2"}, {"qty", "u4"}, {"max_qty", "u4"}, {"note", "c20"}, {"side", "a"}});
    // The blank at the end is the default of side itself, not a separator: once side is given as
    // S, the expected text ends in "side=S".
    const std::string defaults = "price=0.00 qty=0 max_qty=0 note= side= ";
    struct Case {
        const char* names;
        const char* values;
        std::string body;   // the fields read back
        const char* error;  // the report left ("" for none)
    } cases[] = {
        {"price,qty", "10.5,   3", "price=10.50 qty=3 max_qty=0 note= side= ", ""},
        {" price ,\tqty", "10.5,\t3", "price=10.50 qty=3 max_qty=0 note= side= ", ""},
        {"qty,price", "3,10.5", "price=10.50 qty=3 max_qty=0 note= side= ", ""},
        // Escapes: a comma inside a value, a backslash kept, a lone one at the end dropped.
        {"note,side", "a\\,b,S", "price=0.00 qty=0 max_qty=0 note=a,b side=S", ""},
        {"note", "a\\\\b", "price=0.00 qty=0 max_qty=0 note=a\\b side= ", ""},
        {"note", "x\\", "price=0.00 qty=0 max_qty=0 note=x side= ", ""},
        // Whole words only: qty is not found inside max_qty.
        {"max_qty", "7", "price=0.00 qty=0 max_qty=7 note= side= ", ""},
        {"max_qty,qty", "7,8", "price=0.00 qty=8 max_qty=7 note= side= ", ""},
        {nullptr, nullptr, defaults, ""},
        {"", "", defaults, ""},
        // Values left over are reported, and the message goes on.
        {"qty", "3,4, 5", "price=0.00 qty=3 max_qty=0 note= side= ",
         "Unusable last values in message \"MsgOrder\": 4, 5"},
        {"", "4", defaults, "Unusable last values in message \"MsgOrder\": 4"},
    };
    for (const Case& c : cases) {
        // The lists may be null here, and a std::string cannot be built from a null pointer.
        SCOPED_TRACE(std::string(c.names ? c.names : "(null)") + " / " +
                     (c.values ? c.values : "(null)"));
        vesk_clear_error();
        CoreMsg msg;
        // Holds for the cases with an error text too: values left over are reported but do not
        // make the call fail.
        EXPECT_TRUE(vesk_fill_fields(order.def(), msg.get(), c.names, c.values));
        EXPECT_EQ(c.body, order.Read(msg.get()));
        EXPECT_EQ(c.error, error_text());
    }
}

TEST(FieldList, RefusesUndefinedCorruptAndUnknown) {
    // Errors about a value quote the field with its type, as in "qty u4", while unknown names are
    // listed together, joined by a comma without the blank that followed it in the input.
    TestMsgDef order("MsgOrder", 22, {{"price", "d12.2"}, {"qty", "u4"}, {"max_qty", "u4"}});
    struct Case {
        const char* names;
        const char* values;
        const char* error;
    } cases[] = {
        {"qty", "", "Undefined value for field \"qty u4\" of message \"MsgOrder\""},
        {"qty", "  \t", "Undefined value for field \"qty u4\" of message \"MsgOrder\""},
        {"price,qty", "1", "Undefined value for field \"qty u4\" of message \"MsgOrder\""},
        {"price,qty", "1,,", "Undefined value for field \"qty u4\" of message \"MsgOrder\""},
        {"price", "abc", "Corrupt value: abc for field \"price d12.2\" of message \"MsgOrder\""},
        {"price", "1234567890123",
         "Corrupt value: 1234567890123 for field \"price d12.2\" of message \"MsgOrder\""},
        {"qty,bogus", "1,2", "Unknown fields in message \"MsgOrder\": bogus"},
        {"Qty", "1", "Unknown fields in message \"MsgOrder\": Qty"},  // case-sensitive
        {"xqty, qty_2,qty", "1,2,3", "Unknown fields in message \"MsgOrder\": xqty,qty_2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.names) + " / " + c.values);
        vesk_clear_error();
        CoreMsg msg;
        // Only the result and the error are checked, so these cases promise nothing about the body
        // after a refusal.
        EXPECT_FALSE(vesk_fill_fields(order.def(), msg.get(), c.names, c.values));
        EXPECT_EQ(c.error, error_text());
    }
}

TEST(FieldList, UnknownNamesAreCutTo1023Characters) {
    TestMsgDef order("MsgOrder", 22, {{"qty", "u4"}});
    const std::string names(2000, 'n');
    vesk_clear_error();
    CoreMsg msg;
    EXPECT_FALSE(vesk_fill_fields(order.def(), msg.get(), names.c_str(), "1"));
    const std::string prefix = "Unknown fields in message \"MsgOrder\": ";
    // The limit covers the whole text, prefix included, and one place is kept for the terminating
    // zero. At 1023 characters the prefix takes 38, which leaves 985 of the 2000 letters.
    EXPECT_EQ(prefix + std::string(kLibraryErrorSize - 1 - prefix.size(), 'n'), error_text());
}

}  // namespace
}  // namespace vesk_testing
