// Every table's rec_compose against a reference driven by the descriptors: each column composed
// with msg_compose and its one-code layout string (the routine as it was before the composers
// wrote the fields straight). Both must give the same bytes, on an empty body and after bytes
// already there, for random rows, cleared rows and texts that fill their columns.

#include <cstring>
#include <string>

#include "schema/tests/record_testing.h"

namespace {

core_result reference_compose(const table_desc& t, const void* rec, COREMSG* msg) {
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        const uint8_t* p = static_cast<const uint8_t*>(rec) + f->offset;
        uint32_t value = 0;
        memcpy(&value, p, f->type == FIELD_U ? f->len : 1);
        core_result rc = CORE_OK;
        switch (f->type) {
            case FIELD_U:
                rc = f->len == 4   ? msg_compose(msg, "4", value)
                     : f->len == 2 ? msg_compose(msg, "2", value)
                                   : msg_compose(msg, "1", value);
                break;
            case FIELD_I:
            case FIELD_A:
                rc = msg_compose(msg, "1", value);
                break;
            case FIELD_C:
            case FIELD_W:
                rc = msg_compose(msg, "c", reinterpret_cast<const char*>(p));
                break;
            case FIELD_O:
                rc = msg_compose(msg, "o", reinterpret_cast<const char16_t*>(p));
                break;
            case FIELD_T:
                rc = msg_compose(msg, "t", reinterpret_cast<const DATETIME*>(p));
                break;
            default:
                rc = msg_compose(msg, "%", static_cast<const void*>(p), f->size);
                break;
        }
        if (rc != CORE_OK) return rc;
    }
    return CORE_OK;
}

// Composes rec both ways after prefix and expects the same body.
void expect_same_compose(const table_desc& t, const void* rec, const Bytes& prefix,
                         const std::string& what) {
    SCOPED_TRACE(std::string(t.name) + ": " + what);
    Msg got(prefix), want(prefix);
    ASSERT_EQ(CORE_OK, t.rec_compose(got.get(), rec));
    ASSERT_EQ(CORE_OK, reference_compose(t, rec, want.get()));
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
