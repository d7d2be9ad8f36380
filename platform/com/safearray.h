// SAFEARRAY: a one-dimensional array of VARIANT, BSTR, 32-bit integers or bytes with its own lower
// bound. The array owns its elements (texts, references); GetElement and PutElement copy.
// An array is used by one thread at a time; lock it while holding pointers into its data.
#pragma once

#include <cstdint>

#include "platform/com/variant.h"

struct SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
};

struct SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
    VARTYPE vt;  // element type
};

inline constexpr HRESULT DISP_E_ARRAYISLOCKED = hr(0x8002000D);

// A new array of count elements (empty VARIANTs, null texts, zeros) indexed from lbound; null for
// an element type other than VT_VARIANT, VT_BSTR, VT_I4, VT_UI1 or when memory runs out.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lbound, uint32_t count);
// Frees the array and its elements; DISP_E_ARRAYISLOCKED while locked (nothing is freed).
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// The number of dimensions (always 1; 0 for null).
uint32_t SafeArrayGetDim(SAFEARRAY* psa);
// Bounds of dimension dim (1); DISP_E_BADINDEX for another dim, E_INVALIDARG for null.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
// Copies element *index into value (a VARIANT*, BSTR*, int32_t* or uint8_t* by the element type;
// a VARIANT destination is overwritten, not cleared); DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int32_t* index, void* value);
// Stores a copy of value (VARIANT*, BSTR as char16_t*, int32_t*, uint8_t*) at *index, freeing
// what was there; DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int32_t* index, const void* value);
// A deep copy into *out (null on failure).
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
// Locks the array and gives its data; every AccessData is matched by UnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
