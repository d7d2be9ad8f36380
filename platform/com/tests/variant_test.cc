/*
 * Checks the VARIANT conversions and copies, the length-counted BSTR texts and the SAFEARRAY
 * functions. Small makers build one VARIANT per type, and tables of cases run them through
 * VariantChangeType or VariantChangeTypeEx, comparing the result code, the new type and the value.
 * The remaining tests follow ownership: which copies stand on their own, who frees a text or an
 * array, and what a lock forbids.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/os/codepage.h"

namespace {

// Sets only the type tag; the caller fills the union member that goes with it.
Variant make(VARTYPE vt) {
    Variant v;
    v.vt = vt;
    return v;
}
Variant i4(int32_t x) { return Variant(x); }
Variant r8(double x) { return Variant(x); }
Variant text(const char* s) { return Variant(std::string_view(s)); }
// VARIANT_TRUE is -1, not 1, which is why true turns into "-1" and into the number -1 below.
Variant boolean(bool b) {
    Variant v = make(VT_BOOL);
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
// Takes the parts day by day as given, and the test fails if they do not form a date.
Variant date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    Variant v = make(VT_DATE);
    EXPECT_TRUE(date_from_parts({y, mo, d, h, mi, s}, v.date));
    return v;
}
// x is the raw scaled integer, in ten-thousandths: 123450 stands for 12.345.
Variant cy(int64_t x) {
    Variant v = make(VT_CY);
    v.cyVal.int64 = x;
    return v;
}
Variant ui8(uint64_t x) {
    Variant v = make(VT_UI8);
    v.ullVal = x;
    return v;
}

TEST(VariantText, ValuesToTextInTheLocaleForms) {
    struct Case {
        const char* what;
        Variant value;
        uint16_t flags;
        const char* expected;
    };
    // A date is a count of days from 30/12/1899, so a value on that day prints as a time alone and
    // one at midnight as a date alone. Doubles turn to exponent form when very large or small, as
    // with 1E+20 and 1E-05. The word "True" appears only with VARIANT_ALPHABOOL.
    Case cases[] = {
        {"int", i4(-42), 0, "-42"},
        {"double", r8(12.5), 0, "12.5"},
        {"double fraction", r8(0.1), 0, "0.1"},
        {"double big", r8(1e20), 0, "1E+20"},
        {"double small", r8(1e-5), 0, "1E-05"},
        {"double 15 digits", r8(123456789.123456), 0, "123456789.123456"},
        {"currency", cy(123450), 0, "12.345"},
        {"currency whole", cy(-20000), 0, "-2"},
        {"unsigned 64", ui8(18446744073709551615ull), 0, "18446744073709551615"},
        {"date and time", date(2026, 12, 13, 10, 20, 30), 0, "13/12/2026 10:20:30"},
        {"date alone", date(2026, 12, 13), 0, "13/12/2026"},
        {"time alone", date(1899, 12, 30, 7, 5, 0), 0, "07:05:00"},
        {"before 1899", date(1850, 1, 2, 6, 0, 0), 0, "02/01/1850 06:00:00"},
        {"true", boolean(true), 0, "-1"},
        {"false", boolean(false), 0, "0"},
        {"true alpha", boolean(true), VARIANT_ALPHABOOL, "True"},
        {"empty", make(VT_EMPTY), 0, ""},
    };
    for (Case& c : cases) {
        Variant out;
        // The locale is fixed to British English, so the day comes first whatever the machine's
        // settings.
        ASSERT_EQ(S_OK, VariantChangeTypeEx(&out, &c.value, LOCALE_EN_GB, c.flags, VT_BSTR)) << c.what;
        ASSERT_EQ(VT_BSTR, out.vt) << c.what;
        EXPECT_EQ(c.expected, bstr_to_utf8(out.bstrVal)) << c.what;
    }
}

TEST(VariantChange, NumbersDatesBooleansEmptyNull) {
    struct Case {
        const char* what;
        Variant value;
        VARTYPE to;
        HRESULT result;
        double expected;  // read back as a double when the change succeeds
    };
    // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, and the currency 25000, which
    // is 2.5, gives 2. A value outside the target's range is an overflow, while text that cannot
    // be read is a type mismatch. Empty counts as zero, but null and an empty text are refused.
    // For dates, 1 January 1900 at noon is day 2 and a half, hence 2.5.
    Case cases[] = {
        {"text to double", text("12.345678"), VT_R8, S_OK, 12.345678},
        {"text with blanks", text("  7 "), VT_I4, S_OK, 7},
        {"text exponent", text("1.5e3"), VT_I4, S_OK, 1500},
        {"text comma is not a point", text("123,45"), VT_R8, DISP_E_TYPEMISMATCH, 0},
        {"text garbage", text("12a"), VT_R8, DISP_E_TYPEMISMATCH, 0},
        {"empty text", text(""), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"half to even down", r8(2.5), VT_I4, S_OK, 2},
        {"half to even up", r8(3.5), VT_I4, S_OK, 4},
        {"negative half", r8(-2.5), VT_I2, S_OK, -2},
        {"byte overflow", i4(256), VT_UI1, DISP_E_OVERFLOW, 0},
        {"byte negative", i4(-1), VT_UI1, DISP_E_OVERFLOW, 0},
        {"short overflow", r8(40000), VT_I2, DISP_E_OVERFLOW, 0},
        {"long overflow", text("2147483648"), VT_I4, DISP_E_OVERFLOW, 0},
        {"unsigned long from text", text("4294967295"), VT_UI4, S_OK, 4294967295.0},
        {"big unsigned from text", text("18446744073709551615"), VT_UI8, DISP_E_OVERFLOW, 0},
        {"currency to long", cy(25000), VT_I4, S_OK, 2},
        {"double to currency", r8(1.23456), VT_CY, S_OK, 12346},
        {"true to long", boolean(true), VT_I4, S_OK, -1},
        {"number to bool", r8(0.5), VT_BOOL, S_OK, -1},
        {"zero to bool", i4(0), VT_BOOL, S_OK, 0},
        {"text true", text("TRUE"), VT_BOOL, S_OK, -1},
        {"text false", text("false"), VT_BOOL, S_OK, 0},
        {"text number to bool", text("-3"), VT_BOOL, S_OK, -1},
        {"empty to long", make(VT_EMPTY), VT_I4, S_OK, 0},
        {"empty to double", make(VT_EMPTY), VT_R8, S_OK, 0},
        {"empty to bool", make(VT_EMPTY), VT_BOOL, S_OK, 0},
        {"null to long", make(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"null to text", make(VT_NULL), VT_BSTR, DISP_E_TYPEMISMATCH, 0},
        {"text date to date", text("13/12/2026 10:20:30"), VT_DATE, S_OK, 0},
        {"year-first text to date", text("2026/12/13"), VT_DATE, S_OK, 0},
        {"impossible date", text("30/02/2026"), VT_DATE, DISP_E_TYPEMISMATCH, 0},
        {"date to double", date(1900, 1, 1, 12, 0, 0), VT_R8, S_OK, 2.5},
        {"double to date", r8(-1.25), VT_DATE, S_OK, -1.25},
        {"bad type", i4(1), VARTYPE(99), DISP_E_BADVARTYPE, 0},
    };
    for (Case& c : cases) {
        Variant out;
        ASSERT_EQ(c.result, VariantChangeType(&out, &c.value, 0, c.to)) << c.what;
        if (FAILED(c.result)) {
            EXPECT_EQ(VT_EMPTY, out.vt) << c.what << ": a failed change leaves the target";
            continue;
        }
        ASSERT_EQ(c.to, out.vt) << c.what;
        // The expected 0 in those rows is not compared; only the result and the type are checked
        // here.
        if (c.to == VT_DATE && c.value.vt == VT_BSTR) continue;  // checked below
        Variant back;
        ASSERT_EQ(S_OK, VariantChangeType(&back, &out, 0, VT_R8)) << c.what;
        // Expected currencies are written as raw units: 1.23456 is kept as 1.2346, and times 10000
        // that is 12346.
        if (c.to == VT_CY) back.dblVal *= 10000;
        EXPECT_DOUBLE_EQ(c.expected, back.dblVal) << c.what;
    }
}

TEST(VariantChange, TextDatesRoundTripToTheSameParts) {
    Variant value = text("13/12/2026 10:20:30");
    // Source and target are the same VARIANT, so the text must be fully read before the target is
    // overwritten.
    ASSERT_EQ(S_OK, VariantChangeType(&value, &value, 0, VT_DATE));
    DateParts p;
    ASSERT_TRUE(date_to_parts(value.date, p));
    EXPECT_EQ(2026, p.year);
    EXPECT_EQ(12, p.month);
    EXPECT_EQ(13, p.day);
    EXPECT_EQ(10, p.hour);
    EXPECT_EQ(20, p.minute);
    EXPECT_EQ(30, p.second);
    Variant year_first = text("2026/12/13 10:20:30");
    ASSERT_EQ(S_OK, VariantChangeType(&year_first, &year_first, 0, VT_DATE));
    // Day-first and year-first texts of one moment must give the same number.
    EXPECT_DOUBLE_EQ(value.date, year_first.date);
}

TEST(VariantCopy, CopiesOwnTextsAndByRefValues) {
    Variant a = text("abc");
    Variant b;
    ASSERT_EQ(S_OK, VariantCopy(&b, &a));
    // Separate pointers are needed because each VARIANT frees its own text.
    EXPECT_NE(a.bstrVal, b.bstrVal);
    EXPECT_EQ("abc", bstr_to_utf8(b.bstrVal));

    int32_t x = 7;
    Variant ref = make(VT_I4 | VT_BYREF);
    ref.plVal = &x;
    Variant value;
    // Follows the reference and stores the number itself, so the result's type no longer has the
    // VT_BYREF bit.
    ASSERT_EQ(S_OK, VariantCopyInd(&value, &ref));
    EXPECT_EQ(VT_I4, value.vt);
    EXPECT_EQ(7, value.lVal);
    ref.vt = VT_EMPTY;  // the reference owns nothing

    Variant unknown_type = make(VARTYPE(99));
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&unknown_type));
    // VariantClear refuses this type, so the tag is reset before the destructor runs.
    unknown_type.vt = VT_EMPTY;
}

TEST(Bstr, NullCountsAsEmptyAndZerosAreKept) {
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    SysFreeString(nullptr);
    // The zero in the middle belongs to the text, as the length is stored and not found by a
    // search for a terminator. Only the first three units are copied.
    const char16_t units[] = {u'a', 0, u'b', 0};
    Bstr s(SysAllocStringLen(units, 3));
    ASSERT_NE(nullptr, s.get());
    EXPECT_EQ(3u, SysStringLen(s.get()));
    EXPECT_EQ(std::u16string_view(units, 3), s.view());
    EXPECT_EQ(0, s.get()[3]) << "a terminator follows the units";
    // With no source the call still makes a text of the asked length, here two zero units.
    Bstr blank(SysAllocStringLen(nullptr, 2));
    EXPECT_EQ(std::u16string_view(u"\0\0", 2), blank.view());
    EXPECT_EQ("Привет", Bstr(std::string_view("Привет")).utf8());

    // A VT_BSTR whose pointer is null is a valid empty text and converts without an error.
    Variant null_text = make(VT_BSTR);
    Variant out;
    ASSERT_EQ(S_OK, VariantChangeType(&out, &null_text, 0, VT_BSTR));
    EXPECT_EQ(0u, SysStringLen(out.bstrVal));
}

// Texts leave for the ANSI code page (1251 by default) with each character it lacks replaced by
// the default character: a surrogate pair counts once, an unpaired surrogate once.
TEST(Bstr, AnsiTextTakesTheDefaultCharacterForWhatTheCodePageLacks) {
    // The expected bytes below hold only for this code page, so the test stops at once under
    // another.
    ASSERT_EQ(1251u, os_ansi_codepage());
    struct Case {
        std::u16string text;
        std::string ansi;
    } cases[] = {
        {u"\u041f\u0440\u0438", "\xCF\xF0\xE8"},
        {u"\u03A9mega", "?mega"},
        {u"a\U0001F600b", "a?b"},
        {std::u16string(u"x") + char16_t(0xD800) + u"y", "x?y"},
        {std::u16string(u"x") + char16_t(0xDC00), "x?"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        Bstr text{std::u16string_view(c.text)};
        EXPECT_EQ(c.ansi, bstr_to_ansi(text.get())) << c.ansi;
    }
    EXPECT_EQ("", bstr_to_ansi(nullptr));
}

TEST(SafeArray, BoundsElementsAndCopies) {
    // Three elements from a lower bound of -1 run to an upper bound of -1 + 3 - 1 = 1.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, -1, 3);
    ASSERT_NE(nullptr, psa);
    int32_t lo = 0, hi = 0;
    ASSERT_EQ(S_OK, SafeArrayGetLBound(psa, 1, &lo));
    ASSERT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &hi));
    EXPECT_EQ(-1, lo);
    EXPECT_EQ(1, hi);
    // Dimensions are numbered from 1, and a vector has just that one.
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(psa, 2, &lo));
    for (int32_t i = -1; i <= 1; ++i) {
        Variant v = text(std::to_string(i).c_str());
        // The array stores its own copy, so v can be freed at the end of each turn.
        ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &i, &v));
    }
    // The nearest indexes outside both bounds are refused for reading and for writing.
    for (int32_t bad : {-2, 2}) {
        Variant v;
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(psa, &bad, &v)) << bad;
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(psa, &bad, &v)) << bad;
    }
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(psa, &copy));
    int32_t at = 1;
    Variant repl = i4(9);
    // Overwrites "1" in the original only, so the copy must still give the old text.
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, &at, &repl));
    Variant got;
    ASSERT_EQ(S_OK, SafeArrayGetElement(copy, &at, &got));
    EXPECT_EQ("1", bstr_to_utf8(got.bstrVal)) << "the copy keeps its own elements";

    void* data = nullptr;
    // Access locks the array, and it cannot be destroyed until the matching SafeArrayUnaccessData.
    ASSERT_EQ(S_OK, SafeArrayAccessData(psa, &data));
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
    ASSERT_EQ(S_OK, SafeArrayUnaccessData(psa));

    Variant holder = make(VT_ARRAY | VT_VARIANT);
    // Ownership passes to holder here, so psa must not be destroyed by hand as copy is.
    holder.parray = psa;  // freed with the VARIANT
    EXPECT_EQ(S_OK, SafeArrayDestroy(copy));

    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 1);
    Bstr s(std::string_view("x"));
    int32_t zero = 0;
    // For BSTR elements the text itself is passed, not a pointer to it as with the VARIANT
    // elements above.
    ASSERT_EQ(S_OK, SafeArrayPutElement(texts, &zero, s.get()));
    BSTR out = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(texts, &zero, &out));
    EXPECT_EQ("x", bstr_to_utf8(out));
    // SafeArrayGetElement gave out a copy, which is the caller's to free.
    SysFreeString(out);
    EXPECT_EQ(S_OK, SafeArrayDestroy(texts));
    // An element type that arrays are not made for gives a null pointer, so callers must check the
    // result.
    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_DATE, 0, 1));
}

}  // namespace
