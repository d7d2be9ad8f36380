// The 155 properties of the seven message classes, one table-driven test: every property is bound
// to the field of the same number in the record's description (offset and bytes from
// com/txmsg/messages.def), a put writes exactly that field's bytes, a get reads it back, a bad value
// leaves the old bytes; and the module's object answers the same property by name through
// IDispatch with the same texts.
#include <cstring>
#include <string>
#include <vector>

#include "com/ovelink/dabrix.h"
#include "com/ovelink/message_properties.h"
#include "com/ovelink/tests/connection_fixture.h"
#include "common/bcd.h"
#include "common/dt.h"

namespace {

struct ClassCase {
    const char* record;
    CLSID clsid;
    std::span<const MsgProperty> properties;
};

const ClassCase kClasses[] = {
    {"MsgTrade", CLSID_GMsgTrade, MsgTrade_properties},
    {"MsgTradeSingle", CLSID_GMsgTradeSingle, MsgTradeSingle_properties},
    {"MsgOrder", CLSID_GMsgOrder, MsgOrder_properties},
    {"MsgAssetOut", CLSID_GMsgAssetOut, MsgAssetOut_properties},
    {"MsgQuoteS", CLSID_GMsgQuoteS, MsgQuoteS_properties},
    {"MsgLimit", CLSID_GMsgLimit, MsgLimit_properties},
    {"MsgRepoQuotes", CLSID_GMsgRepoQuotes, MsgRepoQuotes_properties},
};

const txmsg_desc& record_desc(const char* name) {
    for (const txmsg_desc& d : txmsg_list)
        if (strcmp(d.name, name) == 0) return d;
    ADD_FAILURE() << "no record " << name;
    return txmsg_list[0];
}

std::string property_name_of(const char* field) {
    std::string name = field;
    if (name != "type") name[0] = static_cast<char>(toupper(name[0]));
    return name;
}

// A value of the property's widest form, the bytes the field must then hold and the text a get
// gives; and a value the put must refuse (VT_EMPTY: the binding has none).
struct Expectation {
    Variant value;
    std::vector<uint8_t> bytes;
    std::string text;
    Variant bad;
    HRESULT bad_result = S_OK;
};

Expectation expect_for(const field_desc& f) {
    Expectation e;
    switch (f.type) {
        case FIELD_A:
            e.value = Variant(int32_t{'Z'});
            e.bytes = {'Z'};
            e.text = "90";
            break;
        case FIELD_U: {
            // The lowest int: its low bytes are 00 00 00 80, so a narrow field keeps zeros; a
            // second pattern shows the bits that remain.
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

// The property's text as a client reads it (a byte or int as its number).
std::string text_of(VARIANT& v) {
    Variant shown;
    EXPECT_EQ(S_OK, VariantChangeType(&shown, &v, 0, VT_BSTR));
    return bstr_to_utf8(shown.bstrVal);
}

HRESULT dispatch_put(IDispatch* object, DISPID id, VARIANT value) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS args{&value, &named, 1, 1};
    return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &args, nullptr, nullptr, nullptr);
}

std::string dispatch_get(IDispatch* object, DISPID id) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant result;
    EXPECT_EQ(S_OK, object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.out(),
                                   nullptr, nullptr));
    return text_of(result);
}

// The binding's get of any type, as a client's text.
std::string binding_get(const MsgProperty& p, const uint8_t* record) {
    Variant v;
    switch (p.binding) {
        case MsgBinding::byte: {
            uint8_t b = 0;
            EXPECT_EQ(S_OK, msgprop_get(p, record, &b));
            return std::to_string(b);
        }
        case MsgBinding::integer: {
            int32_t i = 0;
            EXPECT_EQ(S_OK, msgprop_get(p, record, &i));
            return std::to_string(i);
        }
        case MsgBinding::text: {
            BSTR text = nullptr;
            EXPECT_EQ(S_OK, msgprop_get(p, record, &text));
            return Bstr(text).utf8();
        }
        default: EXPECT_EQ(S_OK, msgprop_get(p, record, v.out())); return text_of(v);
    }
}

HRESULT binding_put(const MsgProperty& p, uint8_t* record, const VARIANT& value) {
    switch (p.binding) {
        case MsgBinding::byte: return msgprop_put(p, record, static_cast<uint8_t>(value.lVal));
        case MsgBinding::integer: return msgprop_put(p, record, value.lVal);
        case MsgBinding::text: return msgprop_put(p, record, value.bstrVal);
        default: return msgprop_put(p, record, value);
    }
}

using MessagePropertyTest = ApartmentModuleTest;

TEST_F(MessagePropertyTest, EveryPropertyWritesItsFieldAndReadsItBack) {
    size_t count = 0;
    for (const ClassCase& c : kClasses) {
        const txmsg_desc& d = record_desc(c.record);
        ComPtr<IDispatch> object = create<IDispatch>(c.clsid);
        ASSERT_TRUE(object) << c.record;
        size_t fields = 0;
        while (d.fields[fields].name) ++fields;
        ASSERT_EQ(fields, c.properties.size()) << c.record;
        for (size_t n = 0; n < fields; ++n, ++count) {
            const field_desc& f = d.fields[n];
            const MsgProperty& p = c.properties[n];
            const std::string where = std::string(c.record) + "." + f.name;
            SCOPED_TRACE(where);
            // The property of dispid n is field n, by name and place.
            EXPECT_EQ(property_name_of(f.name), p.name);
            EXPECT_EQ(f.offset, p.offset);
            EXPECT_EQ(f.size, p.size);
            std::u16string wide = utf8_to_utf16(p.name);
            char16_t* names[] = {wide.data()};
            DISPID id = -1;
            ASSERT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
            EXPECT_EQ(static_cast<DISPID>(n), id);

            // A put into an empty record changes the field's bytes and nothing else.
            std::vector<uint8_t> record(d.size);
            d.clear(record.data());
            const std::vector<uint8_t> before = record;
            Expectation e = expect_for(f);
            ASSERT_EQ(S_OK, binding_put(p, record.data(), e.value));
            for (size_t i = 0; i < record.size(); ++i) {
                if (i >= p.offset && i < p.offset + p.size) {
                    EXPECT_EQ(e.bytes[i - p.offset], record[i]) << "byte " << i;
                } else {
                    EXPECT_EQ(before[i], record[i]) << "byte " << i;
                }
            }
            const std::string got = binding_get(p, record.data());
            EXPECT_EQ(e.text, got);
            if (e.bad.vt != VT_EMPTY) {
                const std::vector<uint8_t> kept = record;
                EXPECT_EQ(e.bad_result, binding_put(p, record.data(), e.bad));
                EXPECT_EQ(kept, record);
                Variant null_value;
                null_value.vt = VT_NULL;
                EXPECT_EQ(DISP_E_TYPEMISMATCH, binding_put(p, record.data(), null_value));
                EXPECT_EQ(kept, record);
            }

            // The module's object gives the same through IDispatch.
            ASSERT_EQ(S_OK, dispatch_put(object.get(), id, e.value));
            EXPECT_EQ(got, dispatch_get(object.get(), id));
            if (e.bad.vt != VT_EMPTY) {
                EXPECT_EQ(e.bad_result, dispatch_put(object.get(), id, e.bad));
                EXPECT_EQ(got, dispatch_get(object.get(), id));
            }
        }
    }
    EXPECT_EQ(155u, count);
}

}  // namespace
