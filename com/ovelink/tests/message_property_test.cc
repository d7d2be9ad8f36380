// The 155 properties of the seven message classes, one table-driven test: every property is bound
// to the field of the same number in the record's description (offset and bytes from
// com/txmsg/messages.def), a put writes exactly that field's bytes, a get reads it back, a bad value
// leaves the old bytes; and the module's object answers the same property by name through
// IDispatch with the same texts.
#include <string>
#include <vector>

#include "com/ovelink/tests/connection_fixture.h"
#include "com/ovelink/tests/message_values.h"

namespace {

std::string property_name_of(const char* field) {
    std::string name = field;
    if (name != "type") name[0] = static_cast<char>(toupper(name[0]));
    return name;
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

using MessagePropertyTest = ApartmentModuleTest;

TEST_F(MessagePropertyTest, EveryPropertyWritesItsFieldAndReadsItBack) {
    size_t count = 0;
    for (const MessageClass& c : kMessageClasses) {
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
            FieldValue e = widest_value(f);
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
