// The message classes as the tests see them: each class with its record and generated property
// table, the widest value of each field's property (the bytes it leaves in the field and the text
// a get gives back) and a value its put must refuse, and late-bound puts and gets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "com/ovelink/dabrix.h"
#include "com/ovelink/message_properties.h"
#include "com/txmsg/codes.h"
#include "common/bcd.h"
#include "common/dt.h"

struct MessageClass {
    const char* name;    // the coclass
    const char* record;  // its structure in messages.def
    CLSID clsid;
    IID iid;
    std::span<const MsgProperty> properties;
};

inline const MessageClass kMessageClasses[] = {
    {"GMsgTrade", "MsgTrade", CLSID_GMsgTrade, IID_IGMsgTrade, MsgTrade_properties},
    {"GMsgTradeSingle", "MsgTradeSingle", CLSID_GMsgTradeSingle, IID_IGMsgTradeSingle,
     MsgTradeSingle_properties},
    {"GMsgOrder", "MsgOrder", CLSID_GMsgOrder, IID_IGMsgOrder, MsgOrder_properties},
    {"GMsgAssetOut", "MsgAssetOut", CLSID_GMsgAssetOut, IID_IGMsgAssetOut, MsgAssetOut_properties},
    {"GMsgQuoteS", "MsgQuoteS", CLSID_GMsgQuoteS, IID_IGMsgQuoteS, MsgQuoteS_properties},
    {"GMsgLimit", "MsgLimit", CLSID_GMsgLimit, IID_IGMsgLimit, MsgLimit_properties},
    {"GMsgRepoQuotes", "MsgRepoQuotes", CLSID_GMsgRepoQuotes, IID_IGMsgRepoQuotes,
     MsgRepoQuotes_properties},
};

inline const txmsg_desc& record_desc(const char* name) {
    for (const txmsg_desc& d : txmsg_list)
        if (strcmp(d.name, name) == 0) return d;
    ADD_FAILURE() << "no record " << name;
    return txmsg_list[0];
}

inline const txmsg_codes& record_codes(const char* name) {
    for (const txmsg_codes& c : txmsg_code_list)
        if (c.name == name) return c;
    ADD_FAILURE() << "no codes of " << name;
    return txmsg_code_list[0];
}

// A value of the property's widest form, the bytes the field must then hold and the text a get
// gives; and a value the put must refuse with bad_result (VT_EMPTY: the binding has none).
struct FieldValue {
    Variant value;
    std::vector<uint8_t> bytes;
    std::string text;
    Variant bad;
    HRESULT bad_result = S_OK;
};

inline FieldValue widest_value(const field_desc& f) {
    FieldValue e;
    switch (f.type) {
        case FIELD_A:
            e.value = Variant(int32_t{'Z'});
            e.bytes = {'Z'};
            e.text = "90";
            break;
        case FIELD_U: {
            // The lowest int (11 characters as text); a narrow field keeps the low bits of a
            // pattern, at its widest too.
            const int32_t v = f.len == 4 ? INT32_MIN : 0x12345678;
            e.value = Variant(v);
            uint32_t bits = static_cast<uint32_t>(v);
            for (uint32_t i = 0; i < f.len; ++i, bits >>= 8) e.bytes.push_back(uint8_t(bits));
            const uint32_t kept = f.len == 4 ? uint32_t(v) : uint32_t(v) & ((1u << (8 * f.len)) - 1);
            e.text = std::to_string(static_cast<int32_t>(kept));
            break;
        }
        case FIELD_C:
        case FIELD_W: {
            // One character more than the field holds: cut to size - 1 bytes, terminated.
            std::string text(f.size, 'q');
            text[0] = 'A';
            e.value = Variant(std::string_view(text));
            e.text = text.substr(0, f.size - 1);
            e.bytes.assign(e.text.begin(), e.text.end());
            e.bytes.push_back(0);
            break;
        }
        case FIELD_D:
        case FIELD_S: {
            const bcd_prec prec = (f.len << 16) | f.scale | (f.type == FIELD_S ? 0x8000u : 0u);
            // A signed format's first digit runs from -8 to 7: its widest text is a negative one.
            std::string digits = f.type == FIELD_S ? "-7" + std::string(f.len - f.scale - 1, '9')
                                                   : std::string(f.len - f.scale, '9');
            if (f.scale) digits += "." + std::string(f.scale, '9');
            e.value = Variant(std::string_view(digits));
            e.text = digits;
            e.bytes.resize(f.size);
            EXPECT_EQ(CORE_OK, bcd_from_text(e.bytes.data(), prec, digits.c_str()));
            // One integer digit too many: the conversion overflows, the field keeps its value.
            const std::string wide = "1" + std::string(f.len - f.scale, '0');
            e.bad = Variant(std::string_view(wide));
            e.bad_result = E_INVALIDARG;
            break;
        }
        case FIELD_T: {
            e.value = Variant(std::string_view("2999/12/31 23:59:59"));
            e.text = "2999/12/31 23:59:59";
            DATETIME dt{2999, 12, 31, 23, 59, 59, 0};
            e.bytes.resize(sizeof dt);
            memcpy(e.bytes.data(), &dt, sizeof dt);
            // An impossible date parses as far as the day and must not be stored.
            e.bad = Variant(std::string_view("2026/02/30"));
            e.bad_result = E_INVALIDARG;
            break;
        }
        default: ADD_FAILURE() << f.name << " has no property binding";
    }
    return e;
}

// A value as a client reads it (a byte or int as its number).
inline std::string text_of(const VARIANT& v) {
    Variant shown;
    EXPECT_EQ(S_OK, VariantChangeType(&shown, &v, 0, VT_BSTR));
    return bstr_to_utf8(shown.bstrVal);
}

inline HRESULT dispatch_put(IDispatch* object, DISPID id, VARIANT value) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS args{&value, &named, 1, 1};
    return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &args, nullptr, nullptr, nullptr);
}

inline std::string dispatch_get(IDispatch* object, DISPID id) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant result;
    EXPECT_EQ(S_OK, object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.out(),
                                   nullptr, nullptr));
    return text_of(result);
}

// The binding's put of the value, whatever the property's type.
inline HRESULT binding_put(const MsgProperty& p, uint8_t* record, const VARIANT& value) {
    switch (p.binding) {
        case MsgBinding::byte: return msgprop_put(p, record, static_cast<uint8_t>(value.lVal));
        case MsgBinding::integer: return msgprop_put(p, record, value.lVal);
        case MsgBinding::text: return msgprop_put(p, record, value.bstrVal);
        default: return msgprop_put(p, record, value);
    }
}

// The record of class c with every field at its widest, as a cleared record takes the puts.
inline std::vector<uint8_t> widest_record(const MessageClass& c) {
    const txmsg_desc& d = record_desc(c.record);
    std::vector<uint8_t> record(d.size);
    d.clear(record.data());
    for (size_t n = 0; n < c.properties.size(); ++n)
        EXPECT_EQ(S_OK, binding_put(c.properties[n], record.data(), widest_value(d.fields[n]).value));
    return record;
}

// Puts every property of object at its widest, late-bound.
inline void put_widest(IDispatch* object, const MessageClass& c) {
    const txmsg_desc& d = record_desc(c.record);
    for (size_t n = 0; n < c.properties.size(); ++n)
        EXPECT_EQ(S_OK, dispatch_put(object, static_cast<DISPID>(n), widest_value(d.fields[n]).value))
            << c.name << "." << c.properties[n].name;
}
