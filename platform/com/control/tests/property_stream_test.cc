// The standard property stream: its bytes, each VARIANT form read back, and corrupt streams
// refused before anything reaches the control.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/apartment.h"
#include "platform/com/control/tests/sample_control.h"
#include "testing/property_bytes.h"

namespace {

// Gives each test a fresh control inside an initialized apartment. sample_ is a plain pointer into
// the object that control_ keeps alive, so it is valid only until TearDown.
class PropertyStream : public ::testing::Test {
  protected:
    void SetUp() override {
        CoInitialize(nullptr);
        control_ = com_make<CSampleControl, IUnknown>(nullptr, sample_control_module());
        ASSERT_TRUE(control_);
        sample_ = static_cast<CSampleControl*>(control_.as<ISampleControl>().get());
    }
    void TearDown() override {
        // The control must go before the apartment does, and the member would otherwise be
        // released only when the fixture is destroyed.
        control_.reset();
        CoUninitialize();
    }
    ComPtr<IUnknown> control_;
    CSampleControl* sample_ = nullptr;
};

// The bytes a save writes, field by field; the secret is written empty.
TEST_F(PropertyStream, SavedBytesAreTheLayout) {
    ComPtr<ISampleControl> c = control_.as<ISampleControl>();
    c->put_Caption(Bstr(std::u16string_view(u"Ab")).get());
    c->put_Name(nullptr);
    c->put_Count(-2);
    // The secret is set to real text so that the empty string expected below proves it was
    // withheld, not merely unset.
    c->put_Secret(Bstr(std::u16string_view(u"hidden")).get());
    c->put_Enabled(VARIANT_FALSE);
    ComPtr<IStream> stream;
    ASSERT_EQ(com_create_memory_stream(stream.out()), S_OK);
    ASSERT_EQ(control_.as<IPersistStreamInit>()->Save(stream.get(), 1), S_OK);

    std::vector<uint8_t> want;
    // The layout carries no property names: a version, the two extent values, then the values in
    // property map order, which are Caption, Name, Count, Secret and Enabled. Reordering the map
    // would change these bytes.
    put_u32(want, 0x900);
    put_u32(want, 5080), put_u32(want, 5080);
    put_text(want, u"Ab");
    put_u16(want, VT_BSTR), put_u32(want, 0);  // a null string
    put_u16(want, VT_I4), put_u32(want, uint32_t(-2));
    put_text(want, u"");
    put_u16(want, VT_BOOL), put_u16(want, 0);
    EXPECT_EQ(bytes_of(stream.get()), want);
}

// Every form the stream carries reads back as written.
TEST_F(PropertyStream, VariantsReadBackAsWritten) {
    struct Case {
        VARTYPE vt;
        int64_t bits;
    } cases[] = {{VT_EMPTY, 0}, {VT_NULL, 0},  {VT_UI1, 0xAB},          {VT_I2, -5},
                 {VT_BOOL, -1}, {VT_I4, -7},   {VT_UI4, 0xFFFFFFFE},    {VT_R8, 0x400921FB54442D18},
                 {VT_CY, 12345}, {VT_ERROR, 0x80020004}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        VARIANT in;
        VariantInit(&in);
        in.vt = c.vt;
        // llVal spans the whole eight-byte value, so one assignment fills whichever member the
        // type uses.
        in.llVal = c.bits;
        ComPtr<IStream> stream;
        ASSERT_EQ(com_create_memory_stream(stream.out()), S_OK);
        ASSERT_EQ(property_write_variant(stream.get(), in), S_OK);
        // The write left the position at the end, so reading has to start over from the beginning.
        stream->Seek(0, STREAM_SEEK_SET, nullptr);
        Variant out;
        ASSERT_EQ(property_read_variant(stream.get(), 64, &out), S_OK);
        EXPECT_EQ(out.vt, c.vt);
        // Two bytes of the stream are the type and the rest is the value. Only that many bytes are
        // compared, because a shorter form such as VT_I2 does not carry the upper part of llVal.
        const int size = bytes_of(stream.get()).size() - 2;
        EXPECT_EQ(std::memcmp(&out.llVal, &in.llVal, size), 0);
    }
    // An interface pointer has no stream form, so the write itself is refused.
    VARIANT unknown;
    VariantInit(&unknown);
    unknown.vt = VT_DISPATCH;
    ComPtr<IStream> stream;
    ASSERT_EQ(com_create_memory_stream(stream.out()), S_OK);
    EXPECT_EQ(property_write_variant(stream.get(), unknown), DISP_E_BADVARTYPE);
}

// A stream whose counts or types do not fit what it holds is refused whole: nothing is put and
// the extent stays.
TEST_F(PropertyStream, CorruptStreamIsRefusedWithoutChange) {
    // Ends after the Caption, so whatever a case appends next is read as the Name.
    auto head = [] {
        std::vector<uint8_t> b;
        put_u32(b, 0x900);
        put_u32(b, 100), put_u32(b, 200);
        put_text(b, u"Cap");
        return b;
    };
    // Supplies a valid Count of 9, an empty Secret and a false Enabled, so that a case using it is
    // wrong only in what came before.
    auto tail = [](std::vector<uint8_t> b) {
        put_u16(b, VT_I4), put_u32(b, 9);
        put_text(b, u"");
        put_u16(b, VT_BOOL), put_u16(b, 0);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        HRESULT result;
    };
    std::vector<Case> cases;
    {
        auto b = head();
        put_u16(b, VT_BSTR), put_u32(b, 0xFFFFFFF0);  // far past the end
        cases.push_back({"count past the end", tail(b), STG_E_READFAULT});
    }
    {
        auto b = head();
        // All five bytes are present, so only the odd count is at fault: characters take two bytes
        // each.
        put_u16(b, VT_BSTR), put_u32(b, 5), put_u16(b, 'x'), put_u16(b, 0), b.push_back(0);
        cases.push_back({"odd count", tail(b), STG_E_READFAULT});
    }
    {
        auto b = head();
        // The count is in bytes and includes the terminator. Here four bytes hold x and y, so the
        // last character is not the zero it has to be.
        put_u16(b, VT_BSTR), put_u32(b, 4), put_u16(b, 'x'), put_u16(b, 'y');
        cases.push_back({"no terminator", tail(b), STG_E_READFAULT});
    }
    {
        auto b = head();
        // Name and Count are valid and the damage comes only at Secret. A loader that put values
        // while reading would already have counted two puts here.
        put_text(b, u"Name");
        put_u16(b, VT_I4), put_u32(b, 9);
        put_u16(b, VT_BSTR), put_u32(b, 40), put_u16(b, 'x');  // the last string runs out
        cases.push_back({"last count past the end", b, STG_E_READFAULT});
    }
    {
        auto b = head();
        put_u16(b, VT_DISPATCH), put_u32(b, 0), put_u32(b, 0);
        cases.push_back({"unknown type", tail(b), STG_E_READFAULT});
    }
    {
        auto b = head();
        // Drops the last three bytes of the Caption, so the stream ends inside its first string.
        b.resize(b.size() - 3);
        cases.push_back({"cut short", b, STG_E_READFAULT});
    }
    {
        auto b = head();
        // The version is stored low byte first, so changing byte 1 turns 0x900 into 0xA00. The
        // rest is well formed, hence E_FAIL and not a read fault.
        b[1] = 0x0A;  // version 0xA00
        put_text(b, u"Name");
        cases.push_back({"newer version", tail(b), E_FAIL});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SIZEL before = sample_->extent();
        ComPtr<IStream> stream = stream_of(c.bytes);
        EXPECT_EQ(control_.as<IPersistStreamInit>()->Load(stream.get()), c.result);
        // puts counts Name, Count and Secret only. The extent and the stock Caption bypass that
        // counter and are checked separately.
        EXPECT_EQ(sample_->puts, 0);
        EXPECT_EQ(sample_->extent().cx, before.cx);
        Bstr caption;
        control_.as<ISampleControl>()->get_Caption(caption.out());
        EXPECT_EQ(caption.utf8(), "");
    }
    // The same stream, whole, loads.
    auto b = head();
    put_text(b, u"Name");
    ComPtr<IStream> stream = stream_of(tail(b));
    ASSERT_EQ(control_.as<IPersistStreamInit>()->Load(stream.get()), S_OK);
    EXPECT_EQ(sample_->name(), "Name");
    EXPECT_EQ(sample_->count(), 9);
    EXPECT_EQ(sample_->extent().cx, 100);
    EXPECT_EQ(sample_->extent().cy, 200);
}

}  // namespace
