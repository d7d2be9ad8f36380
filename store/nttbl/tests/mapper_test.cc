// Field mappers: the kinds chosen by [db/fields], their column types and both conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/bcd.h"
#include "common/dt.h"
#include "common/ini.h"
#include "testing/log_env.h"
#include "store/nttbl/tfld.h"
#include "store/xdb/xdb.h"
#include "testing/rc.h"

namespace {

// Checks field mappers by sending a field's bytes into a column and back. A test first calls use,
// which names one mapper kind for each key below and loads the choice with InitMappers; trip then
// creates the mapper for a field descriptor, makes a column of the type it reports and converts
// both ways. Tests compare the type, the column's content and the returned bytes. The column lives
// in the fixture's list_, so a Trip's col is to be read before the next trip.
constexpr const char* kKeys[] = {"a",  "b",  "c",  "c_long", "d",  "s", "u4",    "u2",
                                 "u1", "i4", "i2", "i1",     "t", "o", "o_long"};

class Mappers : public LogEnv {
  protected:
    void SetUp() override {
        LogEnv::SetUp();
        // The trace sink is a member of the fixture, so TearDown has to unhook it before the
        // fixture is destroyed.
        XDBSetTrace(&sink_);
    }
    void TearDown() override {
        XDBSetTrace(nullptr);
        LogEnv::TearDown();
    }
    // Every field type served by kind.
    core_result use(const std::string& kind) {
        // All keys are written, even those a test does not need, because InitMappers fails on the
        // first one missing.
        std::string ini = "[db/fields]\n";
        for (const char* k : kKeys)
            ini += std::string(k) + "=" + kind + "\n";
        // Drops the settings of an earlier use, so one test can go through several kinds.
        ini_cleanup();
        EXPECT_RC_OK(ini_startup(write("ds.ini", ini).c_str(), INI_QUIET));
        return InitMappers();
    }
    // A column of the mapper's type, written from field and read back into a fresh field.
    struct Trip {
        std::string type;
        XCol* col;
        std::string back;
    };
    // Needs a successful use or InitMappers before it, since CreateMapper picks the mapper by the
    // loaded configuration. The field must hold fd.size bytes.
    Trip trip(const field_desc& fd, const void* field) {
        auto mapper = CreateMapper(&fd);
        Trip t;
        mapper->GetColumnType(t.type);
        // The column gets a dummy name and the mapper's own type, for example "x:d10.2".
        list_.Parse(XCOL_PARAM, (std::string("x:") + t.type).c_str());
        t.col = &list_[0];
        mapper->FieldToColumn(static_cast<const uint8_t*>(field), *t.col);
        // Filled with 0xEE, so a byte that ColumnToField fails to write shows up in the
        // comparison.
        std::string back(fd.size, '\xEE');
        mapper->ColumnToField(*t.col, reinterpret_cast<uint8_t*>(back.data()));
        t.back = back;
        return t;
    }
    // Swallows the trace output and reports each flag as 0.
    class Sink : public XDBTrace {
        int GetFlag(const char*, int) override { return 0; }
        void SetFlag(const char*, int) override {}
        void Print(const char*, va_list) override {}
    } sink_;
    XColList list_{nullptr};
};

// Takes an explicit length, so zero bytes inside a field are compared too.
std::string bytes(const void* p, size_t n) {
    return std::string(static_cast<const char*>(p), n);
}

TEST_F(Mappers, IntegersKeepTheirBytes) {
    struct Case {
        const char* kind;
        field_desc fd;
        uint32_t value;
        const char* type;
        const char* text;  // the column as text
    };
    // With int_int the column's text may differ from the field's value: a signed 2-byte 0xFFFF
    // reads 65535 and an unsigned 4-byte 0xFFFFFFFF reads -1, yet the bytes come back the same.
    // The decimal and double kinds carry the value itself, so a signed byte 0xFF reads -1. The
    // last text is rounded to six digits, but the double behind it is exact.
    const Case cases[] = {
        {"int_int", {"f", FIELD_U, 2, 0, 0, 2}, 65535, "u", "65535"},
        {"int_int", {"f", FIELD_I, 2, 0, 0, 2}, 0xFFFF, "i", "65535"},
        {"int_int", {"f", FIELD_U, 4, 0, 0, 4}, 0xFFFFFFFF, "u", "-1"},
        {"int_decimal", {"f", FIELD_U, 4, 0, 0, 4}, 4294967295u, "d10.0", "4294967295"},
        {"int_decimal", {"f", FIELD_I, 4, 0, 0, 4}, static_cast<uint32_t>(-5), "d10.0", "-5"},
        {"int_decimal", {"f", FIELD_U, 1, 0, 0, 1}, 200, "d10.0", "200"},
        // Through a double: only the field's own bytes are read and written.
        {"int_double", {"f", FIELD_U, 1, 0, 0, 1}, 200, "r", "200"},
        {"int_double", {"f", FIELD_I, 1, 0, 0, 1}, 0xFF, "r", "-1"},
        {"int_double", {"f", FIELD_U, 2, 0, 0, 2}, 65535, "r", "65535"},
        {"int_double", {"f", FIELD_U, 4, 0, 0, 4}, 4294967295u, "r", "4.29497e+09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + static_cast<char>(c.fd.type) +
                     std::to_string(c.fd.len));
        ASSERT_RC_OK(use(c.kind));
        uint8_t field[4] = {};
        // Copies the low bytes of value, which relies on little-endian order: 200 in a 1-byte
        // field is the single byte 200.
        memcpy(field, &c.value, c.fd.size);
        const Trip t = trip(c.fd, field);
        EXPECT_EQ(c.type, t.type);
        EXPECT_EQ(c.text, std::string(t.col->GetString()));
        EXPECT_EQ(bytes(field, c.fd.size), t.back);
    }
}

TEST_F(Mappers, NullColumnsAndEmptyValues) {
    const field_desc text{"name", FIELD_C, 7, 0, 0, 8};
    const field_desc moment{"moment", FIELD_T, 0, 0, 0, 8};
    const char empty[8] = {};
    DATETIME null_dt;
    dt_clear(&null_dt);
    // char_null stores an empty text as NULL and reads NULL back as an empty text. Plain char
    // stores it as an empty string and throws when it meets a NULL.
    ASSERT_RC_OK(use("char_null"));
    Trip t = trip(text, empty);
    EXPECT_TRUE(t.col->IsNull());
    EXPECT_EQ(bytes(empty, 8), t.back);
    ASSERT_RC_OK(use("char"));
    t = trip(text, empty);
    EXPECT_FALSE(t.col->IsNull());
    t.col->SetNull();
    auto mapper = CreateMapper(&text);
    char field[8];
    EXPECT_THROW(mapper->ColumnToField(*t.col, reinterpret_cast<uint8_t*>(field)), XDBEx);
    ASSERT_RC_OK(use("datetime"));
    // A cleared date-time becomes NULL and comes back cleared.
    t = trip(moment, &null_dt);
    EXPECT_TRUE(t.col->IsNull());
    EXPECT_EQ(bytes(&null_dt, 8), t.back);
    const DATETIME dt = {2999, 12, 31, 23, 59, 59, 99};
    t = trip(moment, &dt);
    SQL_TIMESTAMP_STRUCT ts;
    t.col->GetTime(&ts);
    // The ODBC fraction counts billionths of a second and DATETIME counts hundredths, so 99
    // becomes 99 * 10,000,000.
    EXPECT_EQ(990000000u, ts.fraction);
    EXPECT_EQ(bytes(&dt, 8), t.back);
    ASSERT_RC_OK(use("datetime_char"));
    t = trip(moment, &dt);
    // The text form is 22 characters: 10 for the date, a space and 11 for the time with
    // hundredths.
    EXPECT_EQ("c22", t.type);
    EXPECT_STREQ("2999/12/31 23:59:59.99", t.col->GetString());
    EXPECT_EQ(bytes(&dt, 8), t.back);
}

TEST_F(Mappers, TextsDecimalsAndTheirColumnTypes) {
    struct Case {
        const char* kind;
        field_desc fd;
        std::string value;
        const char* type;
    };
    // Lengths in the column types differ by kind: unicode and unicode_binary use the field's full
    // size in bytes, while text_binary uses its length without the terminator, 5 of 6. The
    // unicode_binary value begins with an unpaired surrogate, which a binary column must hand back
    // unchanged. The single blank must survive as well.
    const Case cases[] = {
        {"unicode", {"w", FIELD_O, 10, 0, 0, 22}, std::string("P\0r\0", 4) + std::string(18, '\0'),
         "o22"},
        {"unicode_binary", {"w", FIELD_O, 3, 0, 0, 8}, std::string("\x00\xD8\x41\0\0\0\0\0", 8),
         "b8"},
        {"text_binary", {"t", FIELD_W, 5, 0, 0, 6}, std::string("\xC0\xFF\0\0\0\0", 6), "b5"},
        {"c1", {"a", FIELD_A, 0, 0, 0, 1}, " ", "c1"},
        {"ubcd_decimal", {"d", FIELD_D, 10, 2, 0, 5}, std::string("\x00\x01\x23\x45\x67", 5),
         "d10.2"},
        {"bcd_binary", {"d", FIELD_D, 16, 5, 0, 8}, std::string("\x99\x99\0\0\0\0\0\x01", 8),
         "b8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_RC_OK(use(c.kind));
        const Trip t = trip(c.fd, c.value.data());
        EXPECT_EQ(c.type, t.type);
        EXPECT_EQ(c.value, t.back);
    }
    ASSERT_RC_OK(use("ubcd_decimal"));
    const std::string d = std::string("\x00\x01\x23\x45\x67", 5);
    // The returned Trip is a temporary, but col points into list_, so it is still valid here.
    EXPECT_STREQ("12345.67", trip({"d", FIELD_D, 10, 2, 0, 5}, d.data()).col->GetString());
    for (const char* kind : {"sbcd_decimal", "sbcd_double"}) {
        SCOPED_TRACE(kind);
        ASSERT_RC_OK(use(kind));
        const field_desc s{"s", FIELD_S, 26, 2, 0, 13};
        uint8_t v[13];
        // The precision word holds the digit count in its upper half and the scale below: 26
        // digits, 2 of them decimals, packed in 13 bytes.
        ASSERT_RC_OK(bcd_from_text(v, (26 << 16) | 2 | BCD_SIGNED, "-1234.5"));
        const Trip t = trip(s, v);
        EXPECT_EQ(bytes(v, 13), t.back);
        // Both names have 'd' at position 5, so position 6 tells decimal from double. The decimal
        // column keeps the scale and prints -1234.50; the double drops the last zero.
        EXPECT_STREQ(kind[5] == 'd' && kind[6] == 'e' ? "-1234.50" : "-1234.5", t.col->GetString());
    }
}

TEST_F(Mappers, ListsAndTheirDescriptors) {
    std::string ini = "[db/fields]\n";
    for (const char* k : kKeys)
        ini += std::string(k) + "=" + (k[0] == 'd' ? "ubcd_decimal" : "int_int") + "\n";
    ASSERT_RC_OK(ini_startup(write("ds.ini", ini).c_str(), INI_QUIET));
    ASSERT_RC_OK(InitMappers());
    const field_desc fields[] = {{"id", FIELD_U, 4, 0, 0, 4},
                                 {"price", FIELD_D, 10, 2, 4, 5},
                                 {"qty", FIELD_U, 2, 0, 10, 2},
                                 {nullptr, FIELD_U, 0, 0, 0, 0}};
    // Entries are positions in fields, ended by -1. The key is qty, then id, so BuildKey must
    // follow the index's order and not the table's, and BuildNonKey is left with price.
    index_desc index{};
    index.fields[0] = 2;
    index.fields[1] = 0;
    index.fields[2] = -1;
    TFieldMapperList all, key, nonkey;
    all.BuildAll(fields);
    key.BuildKey(fields, &index);
    nonkey.BuildNonKey(fields, &index);
    EXPECT_EQ("id:u, price:d10.2, qty:u", all.Descriptor());
    EXPECT_EQ("qty:u, id:u", key.Descriptor());
    EXPECT_EQ("price:d10.2", nonkey.Descriptor());
    // The arguments are the text before each column, the text after it, the separator and whether
    // the name goes between. Without names, "?" alone gives one parameter mark per column.
    EXPECT_EQ("[qty]=? and [id]=?", key.ColumnList("[", "]=?", " and ", true));
    EXPECT_EQ("?, ?, ?", all.ColumnList("?", "", ", ", false));
}

TEST_F(Mappers, ConfigurationErrors) {
    std::string ini = "[db/fields]\n";
    // Mapper names are case-sensitive: "Char" for u2 is refused although "char" is accepted for
    // the keys before it.
    for (const char* k : kKeys)
        ini += std::string(k) + "=" + (std::string(k) == "u2" ? "Char" : "char") + "\n";
    ASSERT_RC_OK(ini_startup(write("ds.ini", ini).c_str(), INI_QUIET));
    std::string out = capture([] { EXPECT_RC(ERR_INVALID_PARAM, InitMappers()); });
    EXPECT_NE(std::string::npos, out.find("tfld: cannot find mapper 'Char' for field type 'u2'\n"));
    ini_cleanup();
    ASSERT_RC_OK(ini_startup(write("ds.ini", "[db/fields]\na=char\n").c_str(), INI_QUIET));
    out = capture([] { EXPECT_RC(ERR_NOT_FOUND, InitMappers()); });
    // Only a is configured, so the lookup stops at b, the next key.
    EXPECT_NE(std::string::npos, out.find("cannot get mapperName for field type 'b'"));
}

}  // namespace
