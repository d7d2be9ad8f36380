/*
 * Clears and copies VARIANTs by their type tag, which alone tells what the union holds; known_type
 * refuses tags outside the supported set. VariantCopyInd turns a by-reference source into a
 * temporary plain value and hands it to VariantCopy. That function duplicates what the source owns
 * and calls VariantClear on the destination before storing the copy.
 */
#include "platform/com/variant.h"

#include <cstring>

#include "platform/com/safearray.h"
#include "platform/com/unknown.h"

namespace {

bool known_type(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY) return base == VT_VARIANT || base == VT_BSTR || base == VT_I4 || base == VT_UI1;
    switch (base) {
        case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
        case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL:
        case VT_UNKNOWN: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8:
        case VT_UI8: case VT_INT: case VT_UINT:
            return true;
        // A VARIANT directly inside a VARIANT is accepted by reference only.
        case VT_VARIANT: return (vt & VT_BYREF) != 0;
        default: return false;
    }
}

}  // namespace

void VariantInit(VARIANT* v) {
    memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!known_type(v->vt)) return DISP_E_BADVARTYPE;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            HRESULT h = SafeArrayDestroy(v->parray);
            // On failure v keeps its tag and array pointer.
            if (FAILED(h)) return h;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
            if (v->punkVal) reinterpret_cast<IUnknown*>(v->punkVal)->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!known_type(src->vt)) return DISP_E_BADVARTYPE;
    if (dest == src) return S_OK;
    // Starts as a bitwise copy; the branches below duplicate or add a reference to what is owned,
    // so by-reference and plain values need nothing more.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            if (src->parray) {
                HRESULT h = SafeArrayCopy(src->parray, &copy.parray);
                if (FAILED(h)) return h;
            }
        } else if (src->vt == VT_BSTR) {
            if (src->bstrVal) {
                copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
                if (!copy.bstrVal) return E_OUTOFMEMORY;
            }
        } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
            if (src->punkVal) reinterpret_cast<IUnknown*>(src->punkVal)->AddRef();
        }
    }
    // Done once the copy is complete, so a failure above leaves dest untouched and src may refer
    // to something dest owns.
    HRESULT h = VariantClear(dest);
    if (FAILED(h)) {
        VariantClear(&copy);
        return h;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
    VARTYPE vt = src->vt & ~VT_BYREF;
    if (vt == VT_VARIANT) return VariantCopy(dest, src->pvarVal);
    if (!known_type(src->vt) || !src->byref) return DISP_E_BADVARTYPE;
    // Borrows the pointee and is therefore not cleared here; VariantCopy makes the duplicate that
    // dest owns.
    VARIANT value;
    VariantInit(&value);
    value.vt = vt;
    // Width of the pointee: for VT_BYREF | VT_I2 the memcpy reads 2 bytes, as 8 would run past the
    // caller's variable.
    size_t size = (vt & VT_ARRAY) || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH
                      ? sizeof(void*)
                  : vt == VT_I1 || vt == VT_UI1                              ? 1
                  : vt == VT_I2 || vt == VT_UI2 || vt == VT_BOOL             ? 2
                  : vt == VT_I4 || vt == VT_UI4 || vt == VT_INT || vt == VT_UINT ||
                          vt == VT_R4 || vt == VT_ERROR
                      ? 4
                      : 8;
    memcpy(&value.llVal, src->byref, size);
    return VariantCopy(dest, &value);
}
