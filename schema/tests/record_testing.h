// Test helpers for the record schema: a message that frees itself, the tables as a list, column
// lookup by name, random valid records and the empty value of each column type, all driven by the
// descriptors so that one helper serves every table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/msg.h"
#include "schema/tables.h"

using Bytes = std::vector<uint8_t>;

// A COREMSG released at the end of its scope.
struct Msg {
    COREMSG m;
    Msg() { msg_init(&m); }
    explicit Msg(const Bytes& body) {
        msg_init(&m);
        EXPECT_EQ(CORE_OK, msg_set_body(&m, body.data(), static_cast<uint32_t>(body.size())));
    }
    ~Msg() { msg_free(&m); }
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    COREMSG* get() { return &m; }
    Bytes body() const { return Bytes(m.body, m.body + m.length); }
    uint32_t unread() const { return m.length - m.cursor; }
};

// A record buffer of a table, aligned for any record structure; copies are independent.
struct Record {
    explicit Record(const table_desc& t, uint8_t fill = 0)
        : size(t.rec_size), words((size + 7) / 8) {
        memset(data(), fill, size);
    }
    void* get() { return words.data(); }
    const void* get() const { return words.data(); }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
    Bytes bytes() const { return Bytes(data(), data() + size); }
    uint32_t size;
    std::vector<uint64_t> words;
};

// Every table: the list's 26 in order, then ReplDeleted and ReplReg.
inline std::vector<const table_desc*> all_tables() {
    std::vector<const table_desc*> tables;
    for (const table_list_entry* e = table_list; e->desc != nullptr; ++e)
        tables.push_back(e->desc);
    tables.push_back(&ReplDeleted_desc);
    tables.push_back(&ReplReg_desc);
    return tables;
}

inline std::string table_name(const ::testing::TestParamInfo<const table_desc*>& info) {
    return info.param->name;
}

inline int column_count(const table_desc& t) {
    int n = 0;
    while (t.fields[n].name != nullptr)
        ++n;
    return n;
}

// The first column of diffs, emptiness and init group 0: 2, or 0 for the engine's own tables.
inline int first_data_column(const table_desc& t) {
    return &t == &ReplDeleted_desc || &t == &ReplReg_desc ? 0 : 2;
}

inline const field_desc& column(const table_desc& t, const char* name) {
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        if (strcmp(f->name, name) == 0) return *f;
    }
    ADD_FAILURE() << t.name << " has no column " << name;
    return t.fields[0];
}

inline int column_number(const table_desc& t, const char* name) {
    return static_cast<int>(&column(t, name) - t.fields);
}

inline const index_desc& index_named(const table_desc& t, const char* name) {
    for (const index_desc* i = t.indexes; i->name != nullptr; ++i) {
        if (strcmp(i->name, name) == 0) return *i;
    }
    ADD_FAILURE() << t.name << " has no index " << name;
    return t.indexes[0];
}

inline uint32_t prec_of(const field_desc& f) {
    return f.len << 16 | f.scale | (f.type == FIELD_S ? 0x8000u : 0u);
}

// Writes the empty value of the column's type into the record.
inline void put_empty(const field_desc& f, void* rec) {
    uint8_t* p = static_cast<uint8_t*>(rec) + f.offset;
    memset(p, 0, f.size);
    if (f.type == FIELD_A) p[0] = ' ';
    if (f.type == FIELD_S) p[0] = 0x80;
}

// Writes a random valid value of the column's type; texts are zero-filled after their terminator.
// With the shared generator of a test, columns often repeat values (short texts, small integers)
// so that index ties occur.
inline void put_random(const field_desc& f, void* rec, std::mt19937& rng) {
    uint8_t* p = static_cast<uint8_t*>(rec) + f.offset;
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    memset(p, 0, f.size);
    switch (f.type) {
        case FIELD_U:
        case FIELD_I: {
            const uint32_t v = pick(0, 3) == 0 ? pick(0, 2) : static_cast<uint32_t>(rng());
            memcpy(p, &v, f.size);
            break;
        }
        case FIELD_A:
            p[0] = static_cast<uint8_t>(pick(0, 1) ? pick('A', 'C') : pick(0x20, 0x7E));
            break;
        case FIELD_C:
        case FIELD_W: {
            const uint32_t n = pick(0, 2) == 0 ? pick(0, 2) : pick(0, f.len);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t ch = f.type == FIELD_W ? pick(1, 255)
                                    : pick(0, 1)      ? pick('A', 'C')
                                                      : pick(0x20, 0x7E);
                p[i] = static_cast<uint8_t>(ch);
            }
            break;
        }
        case FIELD_O: {
            const uint32_t n = pick(0, 2) == 0 ? pick(0, 2) : pick(0, f.len);
            for (uint32_t i = 0; i < n; ++i) {
                const char16_t u = static_cast<char16_t>(pick(1, 0xFFFF));
                memcpy(p + 2 * i, &u, 2);
            }
            break;
        }
        case FIELD_T: {
            if (pick(0, 4) == 0) break;  // null
            const uint16_t year =
                static_cast<uint16_t>(pick(0, 1) ? pick(2000, 2001) : pick(1900, 2999));
            memcpy(p, &year, 2);
            p[2] = static_cast<uint8_t>(pick(1, 12));
            p[3] = static_cast<uint8_t>(pick(1, 28));
            p[4] = static_cast<uint8_t>(pick(0, 23));
            p[5] = static_cast<uint8_t>(pick(0, 59));
            p[6] = static_cast<uint8_t>(pick(0, 59));
            p[7] = static_cast<uint8_t>(pick(0, 99));
            break;
        }
        case FIELD_D:
        case FIELD_S: {
            const bool small = pick(0, 2) == 0;
            for (uint32_t i = 0; i < f.len; ++i) {
                uint32_t digit = small && i + 1 < f.len ? 0 : pick(0, 9);
                if (i == 0 && f.type == FIELD_S) digit = small ? pick(7, 8) : pick(0, 15);
                p[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? digit << 4 : digit);
            }
            break;
        }
        default:
            ADD_FAILURE() << "column type " << static_cast<char>(f.type);
    }
}

// A random valid record: every column random, the padding between columns random too.
inline void fill_random(const table_desc& t, void* rec, std::mt19937& rng) {
    auto* bytes = static_cast<uint8_t*>(rec);
    for (uint32_t i = 0; i < t.rec_size; ++i)
        bytes[i] = static_cast<uint8_t>(rng());
    for (const field_desc* f = t.fields; f->name != nullptr; ++f)
        put_random(*f, rec, rng);
}

inline Record random_record(const table_desc& t, uint32_t seed) {
    std::mt19937 rng(seed);
    Record r(t);
    fill_random(t, r.get(), rng);
    return r;
}

inline Bytes column_bytes(const field_desc& f, const void* rec) {
    const uint8_t* p = static_cast<const uint8_t*>(rec) + f.offset;
    return Bytes(p, p + f.size);
}

// The bytes of every column of two records are identical (padding ignored).
inline void expect_same_columns(const table_desc& t, const void* a, const void* b) {
    for (const field_desc* f = t.fields; f->name != nullptr; ++f)
        EXPECT_EQ(column_bytes(*f, a), column_bytes(*f, b)) << t.name << "." << f->name;
}

inline Bytes compose(const table_desc& t, const void* rec) {
    Msg m;
    EXPECT_EQ(CORE_OK, t.rec_compose(m.get(), rec));
    return m.body();
}

inline Bytes compose_diff(const table_desc& t, const void* new_rec, const void* old_rec) {
    Msg m;
    EXPECT_EQ(CORE_OK, t.rec_compose_diff(m.get(), new_rec, old_rec));
    return m.body();
}

inline Bytes make_key(const index_desc& i, const void* rec) {
    Bytes key(i.key_len + 1, 0xEE);
    i.make_key(key.data(), rec);
    EXPECT_EQ(0xEE, key.back()) << i.name << " wrote past its key length";
    key.pop_back();
    return key;
}

inline int sign(int v) {
    return (v > 0) - (v < 0);
}

// Appends one column of the record in its rec_compose form.
inline void compose_column(COREMSG* m, const field_desc& f, const void* rec) {
    const uint8_t* p = static_cast<const uint8_t*>(rec) + f.offset;
    core_result rc = CORE_OK;
    uint32_t v = 0;
    switch (f.type) {
        case FIELD_U:
        case FIELD_I:
        case FIELD_A:
            memcpy(&v, p, f.type == FIELD_U ? f.len : 1);
            rc = f.type == FIELD_U && f.len == 4   ? msg_compose(m, "4", v)
                 : f.type == FIELD_U && f.len == 2 ? msg_compose(m, "2", v)
                                                   : msg_compose(m, "1", v);
            break;
        case FIELD_C:
        case FIELD_W:
            rc = msg_compose(m, "c", reinterpret_cast<const char*>(p));
            break;
        case FIELD_O:
            rc = msg_compose(m, "o", reinterpret_cast<const char16_t*>(p));
            break;
        case FIELD_T:
            rc = msg_compose(m, "t", reinterpret_cast<const DATETIME*>(p));
            break;
        default:
            rc = msg_compose(m, "%", p, f.size);
    }
    EXPECT_EQ(CORE_OK, rc);
}

// The rec_compose form of the record with column `name` replaced by `value`, a text of the
// column's kind (std::string for c and w, std::u16string for o).
template <class Text>
Bytes compose_with(const table_desc& t, const void* rec, const char* name, const Text& value) {
    Msg m;
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        if (strcmp(f->name, name) != 0) {
            compose_column(m.get(), *f, rec);
        } else if constexpr (std::is_same_v<Text, std::u16string>) {
            EXPECT_EQ(CORE_OK, msg_compose(m.get(), "o", value.c_str()));
        } else {
            EXPECT_EQ(CORE_OK, msg_compose(m.get(), "c", value.c_str()));
        }
    }
    return m.body();
}
