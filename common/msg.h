// COREMSG: the in-memory message of the system's own code (code, reply and routing data, a body
// of fields written and read by layout strings, common/layout.h), compound messages and the flat
// form. Plain functions without global state or locks; a message belongs to one thread at a time.
// A message owns its three texts and its body; whoever created it releases them (msg_free or
// msg_reset).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "common/layout.h"
#include "common/layout_args.h"
#include "common/result.h"

// Invariants: cursor <= length <= capacity; body is null exactly when capacity is 0. A message
// whose fields are all zero is empty. Texts are private copies; an empty text is held as null.
struct COREMSG {
    uint16_t code;
    uint32_t sendId;  // non-zero on a request that waits for a synchronous reply
    uint8_t priority;
    char* address;     // sender on receipt, destination when sending
    char* subaddress;  // second address part, copied from a request into its replies
    uint8_t* body;
    uint32_t length;  // bytes of the body in use
    uint32_t flags;   // MSG_FLAG_BROADCAST
    char* origin;     // second address of the record the message came from
    uint32_t capacity;
    uint32_t cursor;  // read position in the body
};

inline constexpr uint32_t MSG_FLAG_BROADCAST = 1;

// Housekeeping ---------------------------------------------------------------------------------

// Every field zero.
void msg_init(COREMSG* msg);

// Replace the text by a private copy; null or "" releases it and leaves null. 0, or ERR_NO_MEMORY:
// the old text is then released and the field left null. text may be the field's own text.
[[nodiscard]] core_result msg_set_address(COREMSG* msg, const char* text);
[[nodiscard]] core_result msg_set_subaddress(COREMSG* msg, const char* text);
[[nodiscard]] core_result msg_set_origin(COREMSG* msg, const char* text);

// The n bytes become the whole body and the cursor 0. The buffer is kept when n <= capacity and
// capacity - n <= 1024, otherwise replaced by one of exactly n bytes. Null data or n = 0 releases
// the body. 0, or ERR_NO_MEMORY with the body released. data may point into the body itself.
[[nodiscard]] core_result msg_set_body(COREMSG* msg, const void* data, uint32_t n);

// Length and cursor 0; the buffer and its capacity stay for the next composition.
void msg_clear_body(COREMSG* msg);

// Releases the three texts and the body (null; length, capacity and cursor 0); code, sendId,
// priority and flags keep their values.
void msg_free(COREMSG* msg);

// msg_free, then msg_init.
void msg_reset(COREMSG* msg);

// dst takes every field of src. dst must be empty: what it held is overwritten, not released.
// src keeps code, sendId, priority and flags and loses its texts and body.
void msg_move(COREMSG* dst, COREMSG* src);

// Cursor 0.
void msg_rewind(COREMSG* msg);

// Composing ------------------------------------------------------------------------------------

// Appends one field per code of layout (argument table in common/layout.h); the body grows in
// 256-byte steps. 0, or ERR_NO_MEMORY with the body released. A literal layout is checked against
// the argument types at compile time; wrap a layout built at run time in layout_unchecked(...).
template <class... A>
[[nodiscard]] core_result msg_compose(COREMSG* msg,
                                      layout_compose_string<std::type_identity_t<A>...> layout,
                                      A... args);

// Appends n bytes to the body for a writer that fills them itself (layout_put_int and the other
// straight writers of common/layout.h) and stores where they start in *field. 0, or ERR_NO_MEMORY
// (also for n above 4 GiB) with the body released and *field null.
[[nodiscard]] core_result msg_append(COREMSG* msg, size_t n, uint8_t** field);

// The va_list form of msg_compose.
[[nodiscard]] core_result msg_vcompose(COREMSG* msg, const char* layout, va_list args);

// Code '1', '2' or '4': reserves that many bytes at the end of the body and returns their offset.
// Any other code, or no memory (the body is then released), gives 0xFFFFFFFF. The reserved
// bytes hold nothing defined until msg_partial_end.
uint32_t msg_partial_begin(COREMSG* msg, char code);

// Stores the low 1, 2 or 4 bytes of value, little-endian, at offset (from msg_partial_begin with
// the same code). Another code, or an offset whose bytes do not lie in the body, stores nothing.
void msg_partial_end(COREMSG* msg, uint32_t offset, char code, uint32_t value);

// Appends sub as one sub-message of a compound body: layout "2d" with sub's code and body.
// 0, or ERR_NO_MEMORY with msg's body released.
[[nodiscard]] core_result msg_compound_add(COREMSG* msg, const COREMSG* sub);

// Reading --------------------------------------------------------------------------------------

// Reads one field per code of layout at the cursor and moves the cursor past it. 0, or
// ERR_MSG_FORMAT at the first field that does not lie wholly in the rest of the body: the fields
// before it are delivered, it delivers nothing (a `d` field whose bytes run out has delivered its
// length), and the cursor stays after the fields read before it. Reading an `o` field written in
// the other byte order swaps its bytes in the body (see layout_vparse). Delivered pointers point
// into the body and live until it is changed or released. Layout checking as msg_compose.
template <class... A>
[[nodiscard]] core_result msg_parse(COREMSG* msg,
                                    layout_parse_string<std::type_identity_t<A>...> layout,
                                    A... args);

// The va_list form of msg_parse.
[[nodiscard]] core_result msg_vparse(COREMSG* msg, const char* layout, va_list args);

// First empties sub with msg_reset. At the end of msg's body ERR_NOT_FOUND (the normal end of a
// loop over the sub-messages). Otherwise reads one sub-message ("2d"): sub gets its code and a
// private copy of its body, cursor 0. A truncated sub-message gives ERR_MSG_FORMAT, no memory
// ERR_NO_MEMORY; sub is then empty.
[[nodiscard]] core_result msg_compound_get(COREMSG* msg, COREMSG* sub);

// Copies -----------------------------------------------------------------------------------------

// dst becomes an independent copy of src, cursor included (texts duplicated, body copied into a
// buffer of exactly length bytes). dst must be empty: what it held is overwritten, not released.
// 0, or ERR_NO_MEMORY: dst then has no body (and no text that could not be copied).
[[nodiscard]] core_result msg_copy(COREMSG* dst, const COREMSG* src);

// dst takes src's code, sendId, priority, flags, texts, body and cursor through the setters (so
// dst's buffer is reused by the msg_set_body rule). 0, or the setter's error with dst reset.
[[nodiscard]] core_result msg_assign(COREMSG* dst, const COREMSG* src);

// msg_free(dst), then msg_move(dst, src).
void msg_move_assign(COREMSG* dst, COREMSG* src);

// Flat form ------------------------------------------------------------------------------------

// Bytes of the flat form of msg (format in common/msg.cc).
uint32_t msg_flat_size(const COREMSG* msg);

// Writes the flat form into a new block of exactly msg_flat_size bytes, stored in *bytes with its
// size in *size; the caller releases it with mem_realloc(*bytes, 0). 0, or ERR_NO_MEMORY with
// *bytes null and *size 0.
[[nodiscard]] core_result msg_to_flat(const COREMSG* msg, uint8_t** bytes, uint32_t* size);

// Sets code, sendId, priority, texts and body (cursor 0) from a flat form through the setters;
// flags are kept. 0; ERR_MSG_FORMAT when the bytes run out, ERR_NO_MEMORY when a setter fails:
// msg is then reset.
[[nodiscard]] core_result msg_from_flat(COREMSG* msg, const uint8_t* bytes, uint32_t size);

// -------------------------------------------------------------------------------------------------

namespace msg_detail {
// The C-variadic entries beneath the checked templates; arguments arrive normalised by layout_arg.
[[nodiscard]] core_result compose(COREMSG* msg, const char* layout, ...);
[[nodiscard]] core_result parse(COREMSG* msg, const char* layout, ...);
}  // namespace msg_detail

template <class... A>
core_result msg_compose(COREMSG* msg, layout_compose_string<std::type_identity_t<A>...> layout,
                        A... args) {
    return msg_detail::compose(msg, layout.text, layout_arg(args)...);
}

template <class... A>
core_result msg_parse(COREMSG* msg, layout_parse_string<std::type_identity_t<A>...> layout,
                      A... args) {
    return msg_detail::parse(msg, layout.text, layout_arg(args)...);
}
