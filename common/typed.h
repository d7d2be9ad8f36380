// Typed text fields: one message body field written from text or read as text, by a typespec
// naming the field's column type. Plain functions over COREMSG without state or locks; a message
// belongs to one thread at a time, and the caller owns every buffer.
//
// typespec  field in the body            text
//   a       1 byte (code 1)              one printable character (0x20 to 0x7E)
//   cN      code c, at most N bytes      printable text
//   wN      code c, at most N bytes      any 8-bit text
//   oN      code o, at most N units      ANSI code-page text, converted to UTF-16
//   i1 i2 i4  code 1, 2, 4               signed decimal (an i2 reads back as 0 to 65535)
//   u1 u2 u4  code 1, 2, 4               unsigned decimal (a u4 reads back signed)
//   t       code t                       "YYYY/MM/DD hh:mm:ss.cc" (%.7t)
//   dP.S    (P + 1) / 2 bytes (code %)   ubcd of bcd_prec P << 16 | S
//   sP.S    (P + 1) / 2 bytes (code %)   sbcd of bcd_prec P << 16 | S | 0x8000
// N, P and S are decimal numbers; ".S" may be left out (scale 0). A decimal typespec needs 1 to
// 64 digits and a scale below them; any other is refused.
#pragma once

#include <cstdint>

#include "common/msg.h"
#include "common/result.h"

// Appends one field of the typespec's type, given as text; a null text appends the type's empty
// value (a blank, an empty text, the null date-time, zero). An integer text is read as a signed
// 32-bit number that saturates; a c or w text is cut to N bytes; a decimal text is cut at its
// first character that is neither a digit nor "." and rounded to the scale. 0; ERR_MSG_FORMAT for
// a text the type refuses (nothing is appended for that field); ERR_NO_MEMORY when the body could
// not grow (the body is then released). Another letter, or i/u of another width, appends nothing
// and gives 0.
[[nodiscard]] core_result msg_compose_text(COREMSG* msg, const char* typespec, const char* text);

// Reads the field at the cursor as text into out, at most size bytes with the terminator, and
// moves the cursor past it. Returns the bytes written including the terminator, or 0 when the
// field does not lie wholly in the rest of the body, or its value or text does not fit its type
// or out (a dP.S or sP.S field needs a size above P + 2). A size too small for the type gives the
// size it needs, without reading:
//   a: size 0 gives 2 (size 1 stores the character alone, without terminator, and gives 1)
//   cN, wN, oN: size 0 gives N + 3 (a longer cN or wN text is cut to size - 1 bytes)
//   integers: size below 12 gives 12;  t: below 23 gives 23;  dP.S, sP.S: size 0 gives 67
// Another letter reads and writes nothing and returns size. msg may be null for the size
// queries; a null msg has no field to read (0).
uint32_t msg_parse_text(COREMSG* msg, const char* typespec, char* out, uint32_t size);
