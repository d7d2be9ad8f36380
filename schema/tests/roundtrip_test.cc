// Random valid records of every table through every routine: compose and parse give the record
// back, a diff turns one record into another, hash and equality agree with oracles written from
// the column rules, short bodies fail cleanly, and keys compared as bytes order like their columns.

#include <cstring>
#include <string>

#include "schema/tests/record_testing.h"
#include "testing/rc.h"

namespace {

// Draws per test and table, and per index in the key test. That test needs at least one pair of
// equal keys among its draws, so a much smaller number could make it fail.
constexpr int kRounds = 60;

// Oracles over one column, from the column rules rather than the generated code.

uint32_t rotl3(uint32_t h) {
    return h << 3 | h >> 29;
}

// Folds the columns in descriptor order, rotating left by 3 before each xor, so order matters:
// one-byte numbers 1 then 2 give 1, then 8 ^ 2 = 10.
uint32_t oracle_hash(const table_desc& t, const void* rec) {
    uint32_t h = 0;
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        const uint8_t* p = static_cast<const uint8_t*>(rec) + f->offset;
        uint32_t v = 0;
        switch (f->type) {
            case FIELD_U:
                // Copies len bytes into a zeroed v, so one- and two-byte numbers enter the hash
                // zero-extended.
                memcpy(&v, p, f->len);
                h = rotl3(h) ^ v;
                break;
            case FIELD_I:
            case FIELD_A:
                // The byte is sign-extended before the xor: 0xFF enters as 0xFFFFFFFF, not as
                // 0xFF.
                h = rotl3(h) ^
                    static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[0])));
                break;
            case FIELD_T:
                // The year goes in as one 16-bit value and the other six bytes one by one, so a
                // moment takes seven rotations, not eight.
                h = rotl3(h) ^ static_cast<uint32_t>(p[0] | p[1] << 8);
                for (int k = 2; k < 8; ++k)
                    h = rotl3(h) ^ p[k];
                break;
            default: {
                const uint32_t n = f->type == FIELD_O ? f->len + 1 : f->size;
                // Bytes after a text's terminator are hashed too, so two equal texts hash alike
                // only when their tails are filled alike.
                for (uint32_t k = 0; k < n; ++k)
                    h = rotl3(h) ^ p[k];
            }
        }
    }
    return h;
}

// Compares texts up to their terminator and the other types by all their bytes. The diff test uses
// it to predict the mask bits.
bool oracle_equal(const field_desc& f, const void* a, const void* b) {
    const uint8_t* x = static_cast<const uint8_t*>(a) + f.offset;
    const uint8_t* y = static_cast<const uint8_t*>(b) + f.offset;
    if (f.type == FIELD_C || f.type == FIELD_W) {
        return std::string(reinterpret_cast<const char*>(x)) ==
               std::string(reinterpret_cast<const char*>(y));
    }
    if (f.type == FIELD_O) {
        for (uint32_t k = 0; k < f.size; k += 2) {
            // The mismatch test comes first, so at the next line both units are known to be equal
            // and checking x alone for the terminator is enough.
            if (x[k] != y[k] || x[k + 1] != y[k + 1]) return false;
            if (x[k] == 0 && x[k + 1] == 0) return true;
        }
        return true;
    }
    return memcmp(x, y, f.size) == 0;
}

// Returns exactly -1, 0 or 1, so that the result can be compared directly with sign() of
// key_compare and memcmp.
int oracle_key_order(const field_desc& f, const void* a, const void* b) {
    const uint8_t* x = static_cast<const uint8_t*>(a) + f.offset;
    const uint8_t* y = static_cast<const uint8_t*>(b) + f.offset;
    switch (f.type) {
        case FIELD_U: {
            uint32_t u = 0, v = 0;
            memcpy(&u, x, f.len);
            memcpy(&v, y, f.len);
            // A subtraction would wrap for distant values, such as 0x80000000 against 1; the two
            // comparisons cannot.
            return (u > v) - (u < v);
        }
        case FIELD_A:
            return sign(static_cast<int8_t>(x[0]) - static_cast<int8_t>(y[0]));
        case FIELD_C:
            return sign(
                strncmp(reinterpret_cast<const char*>(x), reinterpret_cast<const char*>(y), f.len));
        case FIELD_T: {
            // The year is stored low byte first, so memcmp would misplace it: 2047 is FF 07 and
            // 2048 is 00 08.
            const int year = (x[0] | x[1] << 8) - (y[0] | y[1] << 8);
            if (year != 0) return sign(year);
            // The remaining parts are single bytes from month down to hundredths, so byte order is
            // time order.
            return sign(memcmp(x + 2, y + 2, 6));
        }
        default:
            // Packed decimals hold their highest digits first, so byte order is numeric order. In
            // signed ones zero starts with the nibble 8 and lower values with a smaller one.
            return sign(memcmp(x, y, f.size));
    }
}

// Reads one column's value from a body, as a diff holds it.
core_result skip_column(COREMSG* m, const field_desc& f) {
    // The parsed values are dropped; the caller needs the moved cursor and the result code. Each
    // variable must match the width its format letter writes.
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    const char* text = nullptr;
    const char16_t* wide = nullptr;
    const void* bytes = nullptr;
    DATETIME dt{};
    switch (f.type) {
        case FIELD_U:
            return f.len == 4   ? msg_parse(m, "4", &d)
                   : f.len == 2 ? msg_parse(m, "2", &w)
                                : msg_parse(m, "1", &b);
        case FIELD_I:
        case FIELD_A:
            return msg_parse(m, "1", &b);
        case FIELD_C:
        case FIELD_W:
            return msg_parse(m, "c", &text);
        case FIELD_O:
            return msg_parse(m, "o", &wide);
        case FIELD_T:
            return msg_parse(m, "t", &dt);
        default:
            // Decimals have no terminator in the body, so the byte count has to come from the
            // descriptor.
            return msg_parse(m, "%", &bytes, f.size);
    }
}

class RoundTrip : public ::testing::TestWithParam<const table_desc*> {
  protected:
    const table_desc& t = *GetParam();
    // Seeded from the table name, so a failing round can be repeated with the same standard
    // library. GoogleTest builds a new fixture for each test, which restarts the sequence; an
    // extra draw in a test changes all its later records.
    std::mt19937 rng{static_cast<uint32_t>(std::hash<std::string>{}(GetParam()->name))};

    Record random() {
        Record r(t);
        fill_random(t, r.get(), rng);
        return r;
    }
};

TEST_P(RoundTrip, ComposeThenParseGivesTheRecordBack) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Record a = random();
        // rec_check takes a writable record, so a copy is kept to show that a valid one comes
        // through unchanged.
        const Record before = a;
        ASSERT_RC_OK(t.rec_check(a.get()));
        EXPECT_EQ(before.bytes(), a.bytes()) << "check changed a valid record";

        const Bytes body = compose(t, a.get());
        Msg m(body);
        // The filler makes any column byte that rec_parse leaves unwritten show up below,
        // including those after a text's terminator.
        Record b(t, 0xA5);
        ASSERT_RC_OK(t.rec_parse(b.get(), m.get()));
        EXPECT_EQ(0u, m.unread());
        expect_same_columns(t, a.get(), b.get());
        EXPECT_EQ(1, t.rec_equal(a.get(), b.get()));
        EXPECT_EQ(t.rec_hash(a.get()), t.rec_hash(b.get()));
        EXPECT_EQ(oracle_hash(t, a.get()), t.rec_hash(a.get()));
        EXPECT_EQ(body, compose(t, b.get()));

        if (round < 2) {  // every strict prefix of the body is too short
            // Starts at the empty body. The cost grows with the square of the body length, hence
            // the limit to two rounds.
            for (size_t n = 0; n < body.size(); ++n) {
                Msg part(Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(n)));
                Record c(t);
                ASSERT_RC(ERR_MSG_FORMAT, t.rec_parse(c.get(), part.get())) << n << " bytes";
            }
        }
    }
}

TEST_P(RoundTrip, DiffTurnsOneRecordIntoAnother) {
    const int first = first_data_column(t);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Record a = random();
        Record c = random();
        // Here each column is copied from a with a chance of 3 in 4, which leaves many mask bits
        // clear. In the other rounds most bits tend to be set.
        if (round % 3 == 0) {  // only a few columns differ
            for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
                if (rng() % 4 != 0) {
                    memcpy(c.data() + f->offset, a.data() + f->offset, f->size);
                }
            }
        }
        const Bytes diff = compose_diff(t, a.get(), c.get());

        // The mask bits name exactly the columns that differ, followed by their new values.
        Msg walk(diff);
        // Each group of eight columns is a mask byte followed directly by the values of its set
        // bits, before the next mask. With first = 2, column 10 is bit 0 of the second mask.
        for (int k = first; k < column_count(t); k += 8) {
            uint8_t mask = 0;
            ASSERT_RC_OK(msg_parse(walk.get(), "1", &mask));
            for (int bit = 0; bit < 8; ++bit) {
                if (k + bit >= column_count(t)) {
                    EXPECT_EQ(0, mask >> bit) << "bits past the last column";
                    break;
                }
                const field_desc& f = t.fields[k + bit];
                const bool differs = !oracle_equal(f, a.get(), c.get());
                EXPECT_EQ(differs, (mask >> bit & 1) != 0) << f.name;
                if (mask >> bit & 1) {
                    ASSERT_RC_OK(skip_column(walk.get(), f));
                }
            }
        }
        EXPECT_EQ(0u, walk.unread());

        // Starts as the old record, because columns whose bit is clear must keep their old value.
        Record target = c;
        Msg m(diff);
        ASSERT_RC_OK(t.rec_parse_diff(target.get(), nullptr, m.get()));
        EXPECT_EQ(0u, m.unread());
        for (int k = 0; k < column_count(t); ++k) {
            const field_desc& f = t.fields[k];
            // Columns before the first data column are not in the diff, so they still hold the
            // values of c.
            const Record& want = k < first ? c : a;
            EXPECT_TRUE(oracle_equal(f, want.get(), target.get())) << f.name;
        }
        // rec_equal and rec_hash also cover the leading columns, so these four-byte values are
        // copied from a before the whole records are compared.
        for (int k = 0; k < first; ++k)
            memcpy(target.data() + t.fields[k].offset, a.data() + t.fields[k].offset, 4);
        EXPECT_EQ(1, t.rec_equal(a.get(), target.get()));
        EXPECT_EQ(t.rec_hash(a.get()), t.rec_hash(target.get()));

        if (round < 2) {
            // Even the empty prefix must fail, since a diff without changes still has its mask
            // bytes.
            for (size_t n = 0; n < diff.size(); ++n) {
                Msg part(Bytes(diff.begin(), diff.begin() + static_cast<ptrdiff_t>(n)));
                Record r = c;
                ASSERT_RC(ERR_MSG_FORMAT, t.rec_parse_diff(r.get(), nullptr, part.get()))
                    << n << " bytes";
            }
        }
    }
}

TEST_P(RoundTrip, EqualityFollowsEveryColumn) {
    for (int round = 0; round < kRounds; ++round) {
        const Record a = random();
        Record b = a;
        EXPECT_EQ(1, t.rec_equal(a.get(), b.get()));
        EXPECT_EQ(t.rec_hash(a.get()), t.rec_hash(b.get()));
        const field_desc& f = t.fields[rng() % static_cast<uint32_t>(column_count(t))];
        // put_random often repeats values, so it draws again until the column really differs;
        // otherwise the expected 0 would be wrong.
        do {
            put_random(f, b.get(), rng);
        } while (oracle_equal(f, a.get(), b.get()));
        EXPECT_EQ(0, t.rec_equal(a.get(), b.get())) << f.name;
        EXPECT_EQ(0, t.rec_equal(b.get(), a.get())) << f.name;
    }
}

TEST_P(RoundTrip, KeysOrderAsTheirColumns) {
    for (const index_desc* i = t.indexes; i->name != nullptr; ++i) {
        SCOPED_TRACE(i->name);
        int ties = 0;
        for (int round = 0; round < kRounds; ++round) {
            const Record a = random();
            Record b = random();
            // Share a leading part of the key so that later columns decide.
            int shared = static_cast<int>(rng() % INDEX_MAX_COLUMNS);
            // A negative entry ends a key with fewer than INDEX_MAX_COLUMNS columns. If shared
            // reaches past the last one, the whole key is copied and the pair ties.
            for (int k = 0; k < shared && i->fields[k] >= 0; ++k) {
                const field_desc& f = t.fields[i->fields[k]];
                memcpy(b.data() + f.offset, a.data() + f.offset, f.size);
            }
            int want = 0;
            // The first differing column decides; the loop stops there, so later columns cannot
            // override it.
            for (int k = 0; k < INDEX_MAX_COLUMNS && i->fields[k] >= 0 && want == 0; ++k)
                want = oracle_key_order(t.fields[i->fields[k]], a.get(), b.get());
            ties += want == 0;
            EXPECT_EQ(want, sign(i->key_compare(a.get(), b.get())));
            EXPECT_EQ(-want, sign(i->key_compare(b.get(), a.get())));
            EXPECT_EQ(0, i->key_compare(a.get(), a.get()));
            const Bytes ka = make_key(*i, a.get());
            const Bytes kb = make_key(*i, b.get());
            // The stored key must sort with plain memcmp exactly as key_compare sorts the records.
            EXPECT_EQ(want, sign(memcmp(ka.data(), kb.data(), i->key_len)));
        }
        // Without a tie, the equal case of this index would have gone untested.
        EXPECT_GT(ties, 0) << "no equal keys drawn";
    }
}

TEST_P(RoundTrip, ClearedRecordsTravel) {
    // Both records start random, so rec_clear and then rec_parse have to overwrite old values
    // rather than find zeros.
    Record a = random();
    t.rec_clear(a.get());
    Msg m(compose(t, a.get()));
    Record b = random();
    ASSERT_RC_OK(t.rec_parse(b.get(), m.get()));
    expect_same_columns(t, a.get(), b.get());
    EXPECT_EQ(1, t.rec_is_empty(b.get()));
}

// Runs each test once per table. GoogleTest requires the generated names to be unique, so two
// tables must not share a name.
INSTANTIATE_TEST_SUITE_P(Schema, RoundTrip, ::testing::ValuesIn(all_tables()), table_name);

}  // namespace
