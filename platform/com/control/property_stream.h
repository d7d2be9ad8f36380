// The controls' standard property stream: a version word, then each property of the control's
// property list in order, the extent as two raw words and every other property as a serialized
// VARIANT read and written through the control's IDispatch by dispid. Loading reads and checks
// the whole stream before it puts anything, so a refused stream changes nothing.
//
// On the wire (little-endian; do not change):
//   stream  := version:u32 (0x00000900; a larger one is refused) property*
//   extent  := cx:u32 cy:u32                                     (HIMETRIC, raw)
//   variant := vt:u16 value
//   value   := <none>                         VT_EMPTY, VT_NULL
//            | 1 byte                         VT_I1, VT_UI1
//            | 2 bytes                        VT_I2, VT_UI2, VT_BOOL
//            | 4 bytes                        VT_I4, VT_UI4, VT_INT, VT_UINT, VT_R4, VT_ERROR
//            | 8 bytes                        VT_I8, VT_UI8, VT_R8, VT_CY, VT_DATE
//            | count:u32 unit[count / 2]      VT_BSTR: count in bytes with the terminating 0
//                                             unit; 0 for a null string
#pragma once

#include <span>

#include "platform/com/control/control_interfaces.h"

inline constexpr uint32_t kPropertyStreamVersion = 0x00000900;  // on the wire: do not change

struct PropertyEntry {
    enum class Kind : uint8_t { extent, dispid };
    const char16_t* name;
    Kind kind;
    DISPID dispid;
    // A secret (a password): always written as an empty string, whatever the control holds.
    bool secret = false;
};

// Writes the stream: the extent given, the other properties got through dispatch.
// A property whose get fails ends the save with that HRESULT; a value of a type that has no
// serialized form gives DISP_E_BADVARTYPE.
HRESULT property_stream_save(IStream* stream, std::span<const PropertyEntry> entries, IDispatch* dispatch,
                             const SIZEL& extent);

// Reads the stream from its position and, only when all of it reads well, stores the extent in
// *extent and puts each property through dispatch in order (the first failing put's HRESULT is
// returned; the puts before it stay). A version above kPropertyStreamVersion gives E_FAIL; a
// stream that ends early, a string count that is odd, has no room for its terminator or passes
// the end of the stream, or an unknown type gives STG_E_READFAULT; in these cases nothing is put
// and *extent is unchanged.
HRESULT property_stream_load(IStream* stream, std::span<const PropertyEntry> entries, IDispatch* dispatch,
                             SIZEL* extent);

// One VARIANT in its serialized form (the stream's `variant`).
HRESULT property_write_variant(IStream* stream, const VARIANT& value);
// Reads one serialized VARIANT into *value (cleared first); at most `limit` bytes are read.
HRESULT property_read_variant(IStream* stream, uint64_t limit, VARIANT* value);
