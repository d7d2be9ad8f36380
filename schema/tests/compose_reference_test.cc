// Every table's rec_compose against a reference driven by the descriptors: each column composed
// by compose_column, with msg_compose and its one-code layout string (the routine as it was
// before the composers wrote the fields straight). Both must give the same bytes, on an empty body
// and after bytes already there, for random rows, cleared rows and texts that fill their columns.

#include <cstring>
#include <string>

#include "schema/tests/record_testing.h"

namespace {

// Composes rec both ways after prefix and expects the same body.
void expect_same_compose(const table_desc& t, const void* rec, const Bytes& prefix,
                         const std::string& what) {
    SCOPED_TRACE(std::string(t.name) + ": " + what);
    Msg got(prefix), want(prefix);
    ASSERT_EQ(CORE_OK, t.rec_compose(got.get(), rec));
    for (const field_desc* f = t.fields; f->name != nullptr; ++f)
        compose_column(want.get(), *f, rec);
    EXPECT_EQ(want.body(), got.body());
}

// Every text column filled to its length (terminator last), the rest of rec as it was.
void fill_texts(const table_desc& t, void* rec) {
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        uint8_t* p = static_cast<uint8_t*>(rec) + f->offset;
        if (f->type == FIELD_C || f->type == FIELD_W) {
            memset(p, 'x', f->size - 1);
            p[f->size - 1] = 0;
        } else if (f->type == FIELD_O) {
            for (uint32_t i = 0; i < f->len; ++i) {
                const char16_t unit = static_cast<char16_t>(0x0410 + i);
                memcpy(p + 2 * i, &unit, 2);
            }
            memset(p + 2 * f->len, 0, 2);
        }
    }
}

class ComposeReference : public ::testing::TestWithParam<const table_desc*> {};

TEST_P(ComposeReference, RowsComposeAsTheirColumnsOneByOne) {
    const table_desc& t = *GetParam();
    const Bytes none, some(300, 0x5A);  // past one growth step of the body
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        Record row = random_record(t, seed);
        expect_same_compose(t, row.get(), none, "row " + std::to_string(seed));
        expect_same_compose(t, row.get(), some, "row " + std::to_string(seed) + " after bytes");
        fill_texts(t, row.get());
        expect_same_compose(t, row.get(), none, "full texts " + std::to_string(seed));
    }
    Record cleared(t);
    t.rec_clear(cleared.get());
    expect_same_compose(t, cleared.get(), none, "cleared");
    expect_same_compose(t, cleared.get(), Bytes(255, 1), "cleared after 255 bytes");
}

INSTANTIATE_TEST_SUITE_P(EveryTable, ComposeReference, ::testing::ValuesIn(all_tables()),
                         table_name);

}  // namespace
