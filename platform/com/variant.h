// VARIANT: a tagged value of the types automation clients pass (integers, doubles, currency,
// dates, booleans, texts, errors, object references, arrays, and references to them). A VARIANT
// owns what it holds (a BSTR, a reference, an array) unless VT_BYREF is set. Conversions follow
// the rules of locale 2057: "." as decimal point without grouping, dates as dd/mm/yyyy hh:mm:ss.
// The functions are safe from any thread on VARIANTs the caller does not share.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

using VARTYPE = uint16_t;
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
// Days since 1899-12-30; the fraction is the time of day (for negative days, of the day's start).
using DATE = double;
// Currency: the value times 10,000.
struct CY {
    int64_t int64;
};
using LCID = uint32_t;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;
inline constexpr LCID LOCALE_EN_GB = 2057;

struct VARIANT {
    VARTYPE vt;
    uint16_t reserved1, reserved2, reserved3;
    union {
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        int64_t llVal;
        uint64_t ullVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        void* byref;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        int32_t* plVal;
        VARIANT_BOOL* pboolVal;
    };
};
using VARIANTARG = VARIANT;

// Flags of VariantChangeType.
inline constexpr uint16_t VARIANT_NOVALUEPROP = 0x1;
inline constexpr uint16_t VARIANT_ALPHABOOL = 0x2;

// Makes v empty without looking at what it held.
void VariantInit(VARIANT* v);
// Frees what v holds and makes it empty. DISP_E_BADVARTYPE for a type this layer does not know
// (v is then left as it was).
HRESULT VariantClear(VARIANT* v);
// Clears dest and makes it a deep copy of src (a new BSTR, a new reference, a copied array).
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, but a VT_BYREF source is copied as the value it refers to.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Changes src into type vt and stores the result in dest (dest may be src). On failure dest is
// unchanged: DISP_E_TYPEMISMATCH (no such conversion, VT_NULL into anything but VT_NULL or
// VT_EMPTY, a text that is not a value of the type), DISP_E_OVERFLOW (out of range),
// DISP_E_BADVARTYPE. Objects are not asked for their default value. The locale is accepted for
// the callers' sake; every locale uses the 2057 forms.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, uint16_t flags,
                            VARTYPE vt);
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt);

// Date parts of a DATE (rounded to whole seconds) and back; false for values outside the years
// 100 to 9999 or invalid parts.
struct DateParts {
    int year, month, day, hour, minute, second;
};
bool date_to_parts(DATE d, DateParts& parts);
bool date_from_parts(const DateParts& parts, DATE& d);

// Owns one VARIANT: clears it when it goes.
class Variant : public VARIANT {
  public:
    Variant() { VariantInit(this); }
    explicit Variant(int32_t v) : Variant() { vt = VT_I4, lVal = v; }
    explicit Variant(double v) : Variant() { vt = VT_R8, dblVal = v; }
    explicit Variant(std::string_view utf8) : Variant() { vt = VT_BSTR, bstrVal = bstr_from_utf8(utf8); }
    explicit Variant(std::u16string_view text) : Variant() {
        vt = VT_BSTR, bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    }
    Variant(Variant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
    Variant& operator=(Variant&& other) noexcept {
        VariantClear(this);
        static_cast<VARIANT&>(*this) = other;
        VariantInit(&other);
        return *this;
    }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(this); }
    VARIANT* out() {
        VariantClear(this);
        return this;
    }
};
