// Bounded text copies, checks of fixed-size text fields, the tokenizer and the byte hash.
// UTF-16 texts are char16_t. Plain functions without state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

// Copies at most n - 1 bytes of src, always terminates, and zero-fills the rest of the n bytes;
// n = 0 writes nothing. Returns dst.
char* text_ncopy(char* dst, const char* src, size_t n);
// The same for UTF-16 units.
char16_t* wide_ncopy(char16_t* dst, const char16_t* src, size_t n);
// Copies a UTF-16 text with its terminator. Returns dst.
char16_t* wide_copy(char16_t* dst, const char16_t* src);
// Units before the terminator.
size_t wide_len(const char16_t* w);
// Compares unit by unit as unsigned numbers: -1, 0 or 1.
int wide_cmp(const char16_t* a, const char16_t* b);

// 1 when 0x20 <= ch <= 0x7E.
inline int char_is_printable(int ch) {
    return ch >= 0x20 && ch <= 0x7E;
}
// 1 when every byte of the text is printable.
int text_is_printable(const char* text);

// The n bytes must hold a 0 byte; every byte after the first 0 is set to 0.
// 0, or ERR_INVALID_PARAM when there is no 0 byte.
[[nodiscard]] core_result text_check_w(char* buf, size_t n);
// As text_check_w, and every byte before the first 0 must be printable.
[[nodiscard]] core_result text_check_c(char* buf, size_t n);
// As text_check_w for n UTF-16 units.
[[nodiscard]] core_result wide_check_o(char16_t* buf, size_t n);

// Removes leading, trailing or both kinds of blanks (bytes up to 0x20) in place. Return text.
char* text_ltrim(char* text);
char* text_rtrim(char* text);
char* text_trim(char* text);

// Tokenizer over a text changed in place. *state holds the position to go on from (null at the
// end); a byte in both sets is a separator. Returns the token, or null when none is left.
char* text_token(char** state, const char* separators, const char* blanks);

// Folds n bytes into the 32-bit hash h: for each byte, h = rotl(h, 3) xor byte.
void hash_bytes(uint32_t* h, const void* data, size_t n);

// One step of the record hash for a value: h = rotl(h, 3) xor v.
inline void hash_step(uint32_t* h, uint32_t v) {
    *h = ((*h << 3) | (*h >> 29)) ^ v;
}

// Small readers kept with the module: a u32 or u16 read from any address (no alignment needed),
// a heap copy of a text (caller frees with free(); null when no memory is left), and a character
// code plus 32 (an upper-case ASCII letter's lower-case form).
uint32_t u32_at(const void* p);
uint16_t u16_at(const void* p);
char* text_dup(const char* text);
int char_plus_32(int ch);
