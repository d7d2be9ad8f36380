// Record schema: the constant descriptors through which the data server handles any table (its
// columns, indexes and ten record operations) without naming a table's routines or record. The
// tables themselves are generated from schema/tables.def into "schema/tables.h". Descriptors are
// constant and readable from any thread; records, keys and messages belong to the caller, and no
// operation keeps state, allocates (beyond the message body growing) or logs.
//
// Record forms (on the wire and in the export file: do not change; peers compare them):
//   record  = column*                     every column in column order, by the table's layout
//   string column  = u/i/a: the integer in its width, little-endian ("1", "2", "4")
//           | c/w: the text and a 0 byte ("c")   o: 0xFFFE, the units, a 0 unit ("o")
//           | t: year u16 LE, month, day, hour, minute, second, hundredths ("t")
//           | d/s: the packed decimal's bytes, as many as the column's size ("%")
//   diff    = ( mask u8, column* )*       one mask per group of eight columns from the first data
//                                         column (2; plain tables 0), bit i = the group's column i,
//                                         then the new values of the columns whose bits are set
//   key     = key column*                 u: big-endian; a: the byte; c: the first len bytes;
//                                         t: year big-endian, then the six bytes; d: the bytes
//   hash    = h = rotl(h, 3) xor unit over every column's units in column order, from 0:
//             u the value; i and a sign-extended; t year, month, ..., hundredths; c/w/d/s each byte
//             of the column; o each of its first len + 1 bytes (the replication checksum's form)
#pragma once

#include <cstdint>
#include <string>

#include "common/msg.h"
#include "common/result.h"

// Column types: the letters the descriptors, the client library and subscribers use.
enum field_type : uint32_t {
    FIELD_U = 'u',  // unsigned integer of len (1, 2, 4) bytes; empty 0
    FIELD_I = 'i',  // signed integer of 1 byte; empty 0
    FIELD_A = 'a',  // one printable character; empty a space
    FIELD_B = 'b',  // length-prefixed bytes: known to the store and clients, in no table
    FIELD_C = 'c',  // printable text of at most len characters, terminated; empty all zero
    FIELD_W = 'w',  // 8-bit text of at most len non-zero bytes, terminated; empty all zero
    FIELD_O = 'o',  // UTF-16 text of at most len units, terminated; empty all zero
    FIELD_T = 't',  // DATETIME; empty null
    FIELD_D = 'd',  // ubcd of len digits, scale decimals; empty zero
    FIELD_S = 's',  // sbcd of len digits, scale decimals; empty signed zero (0x80, 0, ...)
};

// One column; a table's array ends with an entry whose members are all 0.
struct field_desc {
    const char* name;
    field_type type;
    uint32_t len;     // integer bytes, text characters or units, decimal digits; 0 for a and t
    uint32_t scale;   // decimals of a d or s column, else 0
    uint32_t offset;  // of the member in the record structure
    uint32_t size;    // bytes of the member
};

// The column's type text as clients read it, the typespec of common/typed.h: "a", "t", the
// letter and len ("c12", "u4"), or for decimals the letter, len, "." and scale ("d16.5").
inline std::string field_typespec(const field_desc& field) {
    std::string text(1, static_cast<char>(field.type));
    if (field.type == FIELD_A || field.type == FIELD_T) return text;
    text += std::to_string(field.len);
    if (field.type == FIELD_D || field.type == FIELD_S) text += "." + std::to_string(field.scale);
    return text;
}

// Compares two records on an index's columns in key order: negative, 0 or positive.
using key_compare_fn = int (*)(const void* a, const void* b);
// Writes the index's key of the record into key_len bytes at key.
using make_key_fn = void (*)(void* key, const void* rec);

inline constexpr int INDEX_MAX_COLUMNS = 10;

// One index; a table's array ends with an entry whose name is null and first column -1.
// For records that passed their checks, keys compared as unsigned bytes order like key_compare.
struct index_desc {
    const char* name;
    uint32_t unique;                    // 1: no two rows share a key
    int32_t fields[INDEX_MAX_COLUMNS];  // column numbers in key order, then -1
    uint32_t key_len;                   // bytes of the key make_key writes
    key_compare_fn key_compare;
    make_key_fn make_key;
};

// Reads a record from msg at its cursor by the layout string, copies texts (cut to their length,
// zero-filled) and decimals into it and checks every column. 0; ERR_MSG_FORMAT when the body ends
// early (integers and date-times read so far are stored, texts and decimals not); 0x80000700 + N
// for the first invalid column N. The cursor then stands after what was read.
using rec_parse_fn = core_result (*)(void* rec, COREMSG* msg);
// Appends the record by the layout string. 0, or ERR_NO_MEMORY (the body is then released).
using rec_compose_fn = core_result (*)(COREMSG* msg, const void* rec);
// The record hash (form above). Records that passed rec_check hash alike when rec_equal.
using rec_hash_fn = uint32_t (*)(const void* rec);
// 1 when every column, id and rev included, is equal (texts up to their terminator), else 0.
using rec_equal_fn = int (*)(const void* a, const void* b);
// Every byte 0, then every a column a space and every s column signed zero.
using rec_clear_fn = void (*)(void* rec);
// Checks the columns in order, zeroing every text after its terminator on the way; 0, or
// 0x80000700 + N for the first invalid column N (the columns before it are normalised).
using rec_check_fn = core_result (*)(void* rec);
// 1 when every column from the first data column on holds its empty value, else 0.
using rec_is_empty_fn = int (*)(const void* rec);
// Applies a diff from msg at its cursor: each column whose bit is set is read, stored and checked
// at once; bits past the last column are ignored; base is not read. 0, ERR_MSG_FORMAT or
// 0x80000700 + N; columns applied before an error stay applied.
using rec_parse_diff_fn = core_result (*)(void* rec, const void* base, COREMSG* msg);
// Appends the diff that turns old_rec into new_rec. 0, or the codec's ERR_NO_MEMORY.
using rec_compose_diff_fn = core_result (*)(COREMSG* msg, const void* new_rec, const void* old_rec);
// Sets the columns of init group `group` to their empty values and writes no other byte: group 0
// is every column from the first data column on, groups above 0 are the table's own; a group the
// table does not define changes nothing.
using rec_init_fn = void (*)(void* rec, uint32_t group);

struct table_desc {
    const char* name;
    uint32_t reserved;  // 0; copied with the descriptor, read by nothing
    uint32_t rec_size;  // bytes of the record structure
    const field_desc* fields;
    const index_desc* indexes;
    uint32_t db_index;  // index the database side keeps for a cached table; 0
    rec_parse_fn rec_parse;
    rec_compose_fn rec_compose;
    rec_hash_fn rec_hash;
    rec_equal_fn rec_equal;
    rec_clear_fn rec_clear;
    rec_check_fn rec_check;
    rec_is_empty_fn rec_is_empty;
    rec_parse_diff_fn rec_parse_diff;
    rec_compose_diff_fn rec_compose_diff;
    rec_init_fn rec_init;
};

// A table of the data server's list and the place where the data server keeps its open handle.
struct table_list_entry {
    const table_desc* desc;
    void** handle;
};
