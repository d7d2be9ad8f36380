// The binding of a message object's properties to the fields of its record: each property reads
// and writes its field in place (offset and bytes from the generated tables of
// gen_message_properties.py). Plain functions over the caller's record, no state; a put that fails
// leaves the field as it was.
#pragma once

#include <cstdint>

#include "common/bcd.h"
#include "platform/com/variant.h"

// How a property's automation type meets its field.
enum class MsgBinding : uint8_t {
    byte,     // unsigned char: the field's one byte
    integer,  // int: an unsigned field of 1, 2 or 4 bytes (little-endian)
    text,     // BSTR: a terminated 8-bit text of `size` bytes in the thread's ANSI code page
    decimal,  // VARIANT: a packed decimal of format `prec`, as text
    date,     // VARIANT: a DATETIME, as text "YYYY/MM/DD hh:mm:ss"
};

struct MsgProperty {
    const char* name;  // the property's name
    uint32_t offset;   // of the field in the record
    uint32_t size;     // the field's bytes
    MsgBinding binding;
    bcd_prec prec;  // decimals only
};

// Gets: S_OK, or E_POINTER for a null pVal. A byte reads the field's byte, an integer the field
// zero-extended, a text a new BSTR of the field up to its terminator; a decimal a VT_BSTR of
// bcd_to_text with the format's own scale (0.00000, 12.50000, -3.25), a date a VT_BSTR of "%t"
// (0000/00/00 00:00:00 for null). The caller frees what it receives.
HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, uint8_t* pVal);
HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, int32_t* pVal);
HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, BSTR* pVal);
HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, VARIANT* pVal);

// Puts. A byte stores the byte; an integer its low 1, 2 or 4 bytes (higher bits dropped); a text
// (null counts as empty) is converted to the ANSI code page, each character it lacks becoming the
// code page's default character, and copied with at most size - 1 bytes, terminated and
// zero-filled. These never fail.
// A decimal is changed to text (VariantChangeTypeEx, locale 2057) and parsed by bcd_from_text; a
// date is taken as a year-first text, or changed to text (dd/mm/yyyy[ hh:mm:ss]) and reordered,
// and parsed by dt_from_text. The change's failure code (DISP_E_TYPEMISMATCH for VT_NULL), or
// E_INVALIDARG for a text that does not parse, does not fit the format, or (a changed date) is too
// short to hold a day, month and year; the field is then unchanged.
HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, uint8_t value);
HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, int32_t value);
HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, BSTR value);
HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, const VARIANT& value);
