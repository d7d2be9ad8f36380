// The export and import file's layout (on disk: do not change; files of older versions are read).
// All integers are 32-bit unsigned little-endian; the checksum of bytes is h = 0, then for each
// byte h = rotl(h, 3) xor byte (hash_bytes).
//
//   file      = signature body_len body_crc dir_offset reserved hdr_crc section* directory
//   signature = "KVXexport"                    9 bytes, no terminator
//   body_len  = u32                            file length - 29
//   body_crc  = u32                            checksum of every byte from offset 29 on
//   dir_offset= u32                            absolute position of the directory
//   reserved  = u32                            written 0, ignored on reading
//   hdr_crc   = u32                            checksum of the 16 bytes at offsets 9 to 24
//   section   = header record* end             one per exported table, in export order
//   header    = message: "c4" table name, column count n, then n times "c144": column name,
//               type letter, length, scale (the table's columns in order)
//   record    = message: the record as the table's rec_compose writes it, in db_index order
//   end       = u32 0
//   directory = u32 N, then N messages; message k holds the "4c" entries (section offset, table
//               name) of tables 0 to k, so its last entry is table k's
//   message   = u32 L, then L bytes written by layout strings
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char IMPEX_SIGNATURE[] = "KVXexport";
inline constexpr size_t IMPEX_SIGNATURE_SIZE = 9;
inline constexpr size_t IMPEX_HEADER_SIZE = 29;       // signature and five u32
inline constexpr long IMPEX_HEADER_WORDS_AT = 9;      // offset of body_len
inline constexpr uint32_t IMPEX_MAX_MSG = 1048576;    // longest message read
inline constexpr uint32_t IMPEX_MAX_TABLES = 65536;   // most directory entries read
inline constexpr size_t IMPEX_FILE_BUFFER = 1 << 20;  // stdio buffer of the file
// The longest file the layout can describe: its positions and body_len are u32.
inline constexpr uint32_t IMPEX_MAX_FILE = UINT32_MAX;
