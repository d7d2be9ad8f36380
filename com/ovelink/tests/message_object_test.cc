// The message objects as a client meets them: their empty values, the cuts of integer and text
// puts, and the decimal and date puts with their failures (which keep the field).
#include <string>

#include "com/ovelink/tests/connection_fixture.h"
#include "com/ovelink/tests/message_values.h"
#include "platform/com/errorinfo.h"

namespace {

Variant text(const char* utf8) { return Variant(std::string_view(utf8)); }

// A VT_DATE counts days from 30 December 1899, with the time of day as the fraction, so 0.5 is
// noon on day zero.
Variant date_value(double days) {
    Variant v;
    v.vt = VT_DATE;
    v.date = days;
    return v;
}

using MessageObjectTest = ApartmentModuleTest;

// The text a property of a new object reads.
std::string empty_text(const MsgProperty& p, bool order_leave) {
    // The result must match the property's get character for character. A binding without a case
    // here falls through to "?", which shows up as a mismatch in the calling test.
    switch (p.binding) {
        case MsgBinding::byte: return "32";
        case MsgBinding::integer: return order_leave ? "1" : "0";
        case MsgBinding::text: return "";
        case MsgBinding::decimal: {
            // The low 15 bits of prec give the number of decimals and the top bit is masked off. A
            // count of 5 gives "0.00000", while 0 gives a plain "0" with no point.
            const uint32_t scale = p.prec & 0x7FFF;
            return scale ? "0." + std::string(scale, '0') : "0";
        }
        case MsgBinding::date: return "0000/00/00 00:00:00";
    }
    return "?";
}

// A new object reads its record's empty values: 0, the empty text, a blank (32), zero with the
// format's decimals and the null date; a new order's Leave is 1.
TEST_F(MessageObjectTest, NewObjectsReadTheEmptyValues) {
    for (const MessageClass& c : kMessageClasses) {
        ComPtr<IDispatch> object = create<IDispatch>(c.clsid);
        ASSERT_TRUE(object) << c.name;
        // The index n doubles as the DISPID, so the table's properties must stand in dispid order.
        for (size_t n = 0; n < c.properties.size(); ++n) {
            const MsgProperty& p = c.properties[n];
            // Class and property name must both match; an integer property called Leave in another
            // class is still expected to read 0.
            const bool order_leave =
                std::string(c.name) == "GMsgOrder" && std::string(p.name) == "Leave";
            const std::string expected = empty_text(p, order_leave);
            EXPECT_EQ(expected, dispatch_get(object.get(), static_cast<DISPID>(n))) << c.name << "." << p.name;
        }
        // Automation clients ask this interface whether the error info belongs to the interface
        // they called, so the class must answer S_OK for its own interface and S_FALSE for a
        // different one.
        ComPtr<ISupportErrorInfo> errors;
        ASSERT_EQ(S_OK, object->QueryInterface(ISupportErrorInfo::iid, errors.out_void()));
        EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(c.iid)) << c.name;
        EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(IID_IDispatch)) << c.name;
    }
}

TEST_F(MessageObjectTest, IntegerAndTextPutsCutWithoutError) {
    ComPtr<IGMsgOrder> order = create<IGMsgOrder>(CLSID_GMsgOrder);
    ComPtr<IGMsgTrade> trade = create<IGMsgTrade>(CLSID_GMsgTrade);
    ASSERT_TRUE(order && trade);
    int32_t value = 0;
    // Only the low 8 bits stay: 300 - 256 = 44.
    EXPECT_EQ(S_OK, trade->put_Status(300));
    trade->get_Status(&value);
    EXPECT_EQ(44, value);
    // The field keeps 16 bits and reads back unsigned, so -1 (0xFFFF) comes out as 65535, while
    // the Id below returns -1 unchanged.
    EXPECT_EQ(S_OK, order->put_Leave(-1));
    order->get_Leave(&value);
    EXPECT_EQ(65535, value);
    EXPECT_EQ(S_OK, trade->put_Id(-1));
    trade->get_Id(&value);
    EXPECT_EQ(-1, value);

    struct TextCase {
        const char16_t* put;  // null: a null BSTR
        const char* read;
    } texts[] = {
        {u"ABCDEFGHIJ", "ABCDEFG"},
        {nullptr, ""},
        {u"\u03A9mega", "?mega"},  // not in code page 1251: the default character
        {u"\u0410\u0411", "\u0410\u0411"},
    };
    // The same trade serves all cases in order, so the empty read after the null BSTR shows that
    // null clears the "ABCDEFG" left by the case before.
    for (const TextCase& t : texts) {
        Bstr put(t.put ? SysAllocString(t.put) : nullptr);
        EXPECT_EQ(S_OK, trade->put_Issue_name(put.get())) << t.read;
        Bstr read;
        EXPECT_EQ(S_OK, trade->get_Issue_name(read.out()));
        EXPECT_EQ(t.read, read.utf8());
    }
}

TEST_F(MessageObjectTest, DecimalPutsParseOrKeepTheField) {
    ComPtr<IGMsgTrade> trade = create<IGMsgTrade>(CLSID_GMsgTrade);
    ASSERT_TRUE(trade);
    Variant null_value;
    null_value.vt = VT_NULL;
    // Extra decimals are rounded, not cut: 12.345678 reads 12.34568. A comma works as the decimal
    // point, and an empty text counts as zero. Text that does not parse gives E_INVALIDARG, but a
    // VT_NULL is refused for its type.
    struct Case {
        Variant value;
        HRESULT result;
        const char* read;  // after a put of "1" first
    } cases[] = {
        {text("12.345678"), S_OK, "12.34568"},
        {Variant(12.5), S_OK, "12.50000"},
        {text("123,45"), S_OK, "123.45000"},
        {text(""), S_OK, "0.00000"},
        {text("1 2"), E_INVALIDARG, "1.00000"},
        {text("1.2.3"), E_INVALIDARG, "1.00000"},
        {text("123456789012"), E_INVALIDARG, "1.00000"},  // 12 integer digits: overflow
        {std::move(null_value), DISP_E_TYPEMISMATCH, "1.00000"},
    };
    for (Case& c : cases) {
        // Resetting to 1 makes a refused put visible: without it "1 2" would read the 0.00000 left
        // by the case before.
        ASSERT_EQ(S_OK, trade->put_Price(text("1")));
        EXPECT_EQ(c.result, trade->put_Price(c.value)) << c.read;
        Variant read;
        EXPECT_EQ(S_OK, trade->get_Price(read.out()));
        // The price comes back as text, which is what preserves its trailing zeros.
        EXPECT_EQ(VT_BSTR, read.vt);
        EXPECT_EQ(c.read, text_of(read));
    }
}

TEST_F(MessageObjectTest, DatePutsParseOrKeepTheField) {
    ComPtr<IGMsgTrade> trade = create<IGMsgTrade>(CLSID_GMsgTrade);
    ASSERT_TRUE(trade);
    DateParts parts{2026, 12, 13, 10, 20, 30};
    DATE with_time = 0, day_only = 0;
    ASSERT_TRUE(date_from_parts(parts, with_time));
    parts = {2026, 12, 13, 0, 0, 0};
    ASSERT_TRUE(date_from_parts(parts, day_only));
    Variant null_value;
    null_value.vt = VT_NULL;
    // No successful case reads this value, so finding it after a put means the field was left
    // alone.
    const char* kept = "2001/02/03 04:05:06";
    // Unlike a decimal, a date refuses the empty text, and also the null date's own text, so what
    // a new object reads cannot be put back. The day is checked against its month: 30 February
    // fails.
    struct Case {
        Variant value;
        HRESULT result;
        const char* read;
    } cases[] = {
        {date_value(with_time), S_OK, "2026/12/13 10:20:30"},
        {date_value(day_only), S_OK, "2026/12/13 00:00:00"},
        {text("2026/12/13"), S_OK, "2026/12/13 00:00:00"},
        {text("13/12/2026"), E_INVALIDARG, kept},
        {text(""), E_INVALIDARG, kept},
        {text("0000/00/00 00:00:00"), E_INVALIDARG, kept},
        {text("2026/02/30"), E_INVALIDARG, kept},
        // Values whose text is too short to hold a day, month and year.
        {Variant(int32_t{5}), E_INVALIDARG, kept},
        {date_value(0.5), E_INVALIDARG, kept},
        {std::move(null_value), DISP_E_TYPEMISMATCH, kept},
    };
    for (Case& c : cases) {
        // This put also covers text with a time of day, which the successful text case in the
        // table lacks.
        ASSERT_EQ(S_OK, trade->put_Delivery_date(text(kept)));
        EXPECT_EQ(c.result, trade->put_Delivery_date(c.value)) << c.read;
        Variant read;
        EXPECT_EQ(S_OK, trade->get_Delivery_date(read.out()));
        // Several cases share the same expected text, so the message prints the input to tell them
        // apart.
        EXPECT_EQ(c.read, text_of(read)) << text_of(c.value);
    }
}

}  // namespace
