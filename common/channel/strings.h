// Byte and string helpers of the channel library: hexadecimal text of bytes (the stored
// credentials' form), a heap copy, the signed-byte string hash and blank trimming. Plain functions
// without state, safe from any thread; the caller owns every buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes each of the count bytes as two upper-case hexadecimal digits, then a terminator:
// destination holds 2 * count + 1 bytes. count 0 writes the empty text.
void HexEncode(char* destination, const void* bytes, size_t count);

// Reads text as pairs of the digits '0' to '9' and 'A' to 'F' (upper case only), the first of each
// pair the high nibble, into destination (which holds strlen(text) / 2 bytes). Returns the number
// of bytes, 0 for the empty text, or -1 at the first other character or at a digit without its
// pair; the bytes decoded before the fault stay written.
int HexDecode(void* destination, const char* text);

// A heap copy of text, freed by the caller with free(); null for a null text or when no memory is
// left.
char* StrDup(const char* text);

// For each byte taken as a signed 8-bit value widened to 32 bits: hash = rotl(hash, 3) xor byte,
// starting at 0. 0 for the empty text.
uint32_t StrHash(const char* text);

// Copies source into destination (or works on destination in place when source is null) and cuts
// the trailing blanks; only ' ' is a blank. The buffers may overlap. Returns destination.
char* StrTrimRight(char* destination, const char* source);
// As StrTrimRight, and the leading blanks are skipped too.
char* StrTrim(char* destination, const char* source);
