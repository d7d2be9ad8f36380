/*
 * Implements one-dimensional COM arrays as a small descriptor plus one zeroed heap block of
 * elements. Creation fixes the element type and size; element_at turns a caller's index into an
 * address, and copy_element and free_element hold the rules for duplicating and releasing each
 * type. Get, Put and Copy all go through copy_element, so each side owns its own texts and
 * VARIANTs. cLocks counts outstanding AccessData calls, and while it is above zero Put and Destroy
 * refuse to work.
 */
#include "platform/com/safearray.h"

#include <cstdlib>
#include <cstring>

namespace {

// The zero for other types doubles as the signal on which SafeArrayCreateVector refuses a type.
uint32_t element_size(VARTYPE vt) {
    switch (vt) {
        case VT_VARIANT: return sizeof(VARIANT);
        case VT_BSTR: return sizeof(BSTR);
        case VT_I4: return sizeof(int32_t);
        case VT_UI1: return 1;
        default: return 0;
    }
}

// The element's address, or null outside the bounds.
void* element_at(SAFEARRAY* psa, int32_t index) {
    // Computed in 64 bits so that extreme indexes cannot overflow. With lower bound -2 and 5
    // elements, index 0 gives offset 2, while index 3 gives offset 5 and is rejected.
    int64_t offset = int64_t(index) - psa->rgsabound[0].lLbound;
    if (offset < 0 || offset >= int64_t(psa->rgsabound[0].cElements)) return nullptr;
    return static_cast<char*>(psa->pvData) + offset * psa->cbElements;
}

void free_element(VARTYPE vt, void* element) {
    if (vt == VT_VARIANT)
        VariantClear(static_cast<VARIANT*>(element));
    else if (vt == VT_BSTR)
        SysFreeString(*static_cast<BSTR*>(element));
}

// Treats dest as raw memory: old content is overwritten without being freed, so callers pass fresh
// space.
HRESULT copy_element(VARTYPE vt, void* dest, const void* src) {
    switch (vt) {
        case VT_VARIANT: {
            auto* d = static_cast<VARIANT*>(dest);
            // VariantCopy clears its destination first, so the raw memory must hold a valid empty
            // VARIANT by then.
            VariantInit(d);
            return VariantCopy(d, static_cast<const VARIANT*>(src));
        }
        case VT_BSTR: {
            auto* s = static_cast<const char16_t* const*>(src);
            BSTR copy = nullptr;
            if (*s) {
                // The length comes from the BSTR itself, not from a terminator, so embedded nulls
                // survive.
                copy = SysAllocStringLen(*s, SysStringLen(*s));
                if (!copy) return E_OUTOFMEMORY;
            }
            *static_cast<BSTR*>(dest) = copy;
            return S_OK;
        }
        default: memcpy(dest, src, element_size(vt)); return S_OK;
    }
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lbound, uint32_t count) {
    uint32_t size = element_size(vt);
    if (size == 0) return nullptr;
    auto* psa = static_cast<SAFEARRAY*>(calloc(1, sizeof(SAFEARRAY)));
    if (!psa) return nullptr;
    // A count of 0 still allocates one slot, so a null result here means that memory ran out.
    psa->pvData = calloc(count ? count : 1, size);
    if (!psa->pvData) {
        free(psa);
        return nullptr;
    }
    psa->cDims = 1;
    psa->cbElements = size;
    psa->rgsabound[0] = {count, lbound};
    psa->vt = vt;
    return psa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    for (uint32_t i = 0; i < psa->rgsabound[0].cElements; ++i)
        free_element(psa->vt, static_cast<char*>(psa->pvData) + size_t(i) * psa->cbElements);
    free(psa->pvData);
    free(psa);
    return S_OK;
}

uint32_t SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound) {
    if (!psa || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = psa->rgsabound[0].lLbound;
    return S_OK;
}

// Lower bound 5 with 3 elements gives 7; an empty array gives one less than its lower bound.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound) {
    if (!psa || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = static_cast<int32_t>(int64_t(psa->rgsabound[0].lLbound) +
                                  int64_t(psa->rgsabound[0].cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (!psa || !vt) return E_INVALIDARG;
    *vt = psa->vt;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int32_t* index, void* value) {
    if (!psa || !index || !value) return E_INVALIDARG;
    void* element = element_at(psa, *index);
    if (!element) return DISP_E_BADINDEX;
    return copy_element(psa->vt, value, element);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int32_t* index, const void* value) {
    if (!psa || !index) return E_INVALIDARG;
    void* element = element_at(psa, *index);
    if (!element) return DISP_E_BADINDEX;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    // A BSTR element is passed as the text itself, the others by address.
    const void* source = value;
    // copy_element expects the address of a BSTR, hence &value. A null text is allowed here,
    // unlike a null pointer for the other types.
    if (psa->vt == VT_BSTR) source = &value;
    else if (!value) return E_INVALIDARG;
    alignas(VARIANT) char copy[sizeof(VARIANT)];
    // Copying before freeing leaves the old element intact if the copy fails, and lets value refer
    // to the very element being replaced.
    HRESULT h = copy_element(psa->vt, copy, source);
    if (FAILED(h)) return h;
    free_element(psa->vt, element);
    // The bytes carry ownership into the array, so the local copy must not be freed afterwards.
    memcpy(element, copy, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!psa) return E_INVALIDARG;
    SAFEARRAY* copy = SafeArrayCreateVector(psa->vt, psa->rgsabound[0].lLbound,
                                            psa->rgsabound[0].cElements);
    if (!copy) return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < psa->rgsabound[0].cElements; ++i) {
        size_t at = size_t(i) * psa->cbElements;
        HRESULT h = copy_element(psa->vt, static_cast<char*>(copy->pvData) + at,
                                 static_cast<char*>(psa->pvData) + at);
        // Elements not reached yet are still zero, so destroying the partly filled copy is valid.
        if (FAILED(h)) {
            SafeArrayDestroy(copy);
            return h;
        }
    }
    *out = copy;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (!psa || !data) return E_INVALIDARG;
    ++psa->cLocks;
    *data = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}
