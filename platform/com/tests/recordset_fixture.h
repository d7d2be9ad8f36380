// The recordset tests' fixture: an open recordset laid out as a subscription's mirror (the record
// id, a text, a double and an unsigned number) and helpers that add rows and walk them.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/recordset_object.h"

// For optional arguments that a caller leaves out; compare null_value(), which is a value to
// store.
inline Variant missing() {
    Variant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}
// VT_NULL is how a field holds no value, as in the row that fill() adds without a name.
inline Variant null_value() {
    Variant v;
    v.vt = VT_NULL;
    return v;
}

class RecordsetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        rs_ = make_recordset();
    }
    void TearDown() override {
        // The recordset has to be released before COM is shut down for this thread.
        rs_.reset();
        CoUninitialize();
    }

    // Laid out as a subscription's mirror: the record id, then the columns.
    static ComPtr<IRecordset> make_recordset() {
        ComPtr<IRecordset> rs;
        // EXPECT and not ASSERT here and in the other helpers that return something: ASSERT leaves
        // with a plain return, which compiles only in a void function.
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Recordset, nullptr, CLSCTX_INPROC_SERVER, IRecordset::iid, rs.out_void()));
        ComPtr<IFields> fields = get_fields(rs);
        struct Def {
            const char* name;
            int32_t type;
            int32_t size;
            int32_t attributes;
        };
        // The fields have to be in place before Open, because an open recordset refuses new ones.
        // Of the sizes only the one of Name counts: it limits the text to 10 characters.
        const Def defs[] = {{"_id_", adUnsignedBigInt, 0, adFldKeyColumn | adFldRowID},
                            {"Name", adChar, 10, adFldUnspecified},
                            {"Price", adDouble, 0, adFldUnspecified},
                            {"Qty", adUnsignedBigInt, 0, adFldUnspecified}};
        for (const Def& d : defs) {
            Bstr name{std::string_view(d.name)};
            Variant size(d.size), attributes(d.attributes);
            EXPECT_EQ(S_OK, fields->Append(name.get(), d.type, size, attributes)) << d.name;
        }
        Variant none = missing(), cursor(adOpenStatic), lock(adLockOptimistic), options(0);
        // No source and no connection are given, so the recordset opens empty on the fields
        // appended above.
        EXPECT_EQ(S_OK, rs->Open(none, none, cursor, lock, options));
        return rs;
    }
    static ComPtr<IFields> get_fields(const ComPtr<IRecordset>& rs) {
        ComPtr<IDispatch> d;
        EXPECT_EQ(S_OK, rs->get_Fields(d.out()));
        return d.as<IFields>();
    }
    static ComPtr<IField> field(const ComPtr<IRecordset>& rs, int32_t index) {
        ComPtr<IDispatch> d;
        Variant at(index);
        EXPECT_EQ(S_OK, get_fields(rs)->get_Item(at, d.out()));
        return d.as<IField>();
    }
    // Adds a row the way the mirror does: every value a text, the id a 32-bit integer.
    static HRESULT add(const ComPtr<IRecordset>& rs, int32_t id, const char* name, const char* price,
                       const char* qty) {
        // The new row becomes the current one, which is how field() below reaches it; Update then
        // completes it.
        HRESULT h = rs->AddNew();
        if (FAILED(h)) return h;
        // A null name becomes VT_NULL. price and qty must not be null, as a string_view cannot be
        // built from a null pointer.
        Variant values[] = {Variant(id), name ? Variant(std::string_view(name)) : null_value(),
                            Variant(std::string_view(price)), Variant(std::string_view(qty))};
        for (int32_t i = 0; i < 4; ++i) {
            h = field(rs, i)->put_Value(values[i]);
            if (FAILED(h)) return h;
        }
        return rs->Update();
    }
    // The record ids of the rows the cursor walks, in order.
    static std::vector<int> ids(const ComPtr<IRecordset>& rs) {
        std::vector<int> out;
        // Moves the recordset's own cursor and leaves it past the last row, so a caller that needs
        // a current row has to move again.
        EXPECT_EQ(S_OK, rs->MoveFirst());
        for (;;) {
            // Starts as true, so the loop ends if get_EOF fails without writing to it.
            VARIANT_BOOL eof = VARIANT_TRUE;
            EXPECT_EQ(S_OK, rs->get_EOF(&eof));
            if (eof) break;
            Variant v;
            EXPECT_EQ(S_OK, field(rs, 0)->get_Value(v.out()));
            // The id field is an unsigned 64-bit number, hence ullVal; the small ids of these
            // tests fit an int.
            out.push_back(static_cast<int>(v.ullVal));
            EXPECT_EQ(S_OK, rs->MoveNext());
        }
        return out;
    }
    static HRESULT set_filter(const ComPtr<IRecordset>& rs, const char* text) {
        Variant f{std::string_view(text)};
        return rs->put_Filter(f);
    }
    void fill() {
        // The id lists that the tests expect are worked out from these prices, quantities and
        // names, so a changed value here shifts them.
        ASSERT_EQ(S_OK, add(rs_, 1, "abc", "12.5", "1"));
        ASSERT_EQ(S_OK, add(rs_, 2, "ABD", "3", "7"));
        ASSERT_EQ(S_OK, add(rs_, 3, "zed", "25", "1"));
        ASSERT_EQ(S_OK, add(rs_, 4, "O'Brien", "10", "2"));
        ASSERT_EQ(S_OK, add(rs_, 5, nullptr, "0.5", "9"));
    }
    ComPtr<IRecordset> rs_;
};
