#include "com/ovelink/message_property.h"

#include <cstring>
#include <string>

#include "common/dt.h"
#include "common/fmt.h"
#include "common/text.h"

namespace {

// Locale of the texts that decimals and dates become (dd/mm/yyyy, "." as decimal point).
constexpr LCID kTextLocale = LOCALE_EN_GB;
// Units of the dd/mm/yyyy that a changed date value begins with.
constexpr size_t kDayMonthYear = 10;
// Units of the year-first text at most: "yyyy/mm/dd hh:mm:ss".
constexpr size_t kYearFirst = 19;

HRESULT text_variant(const char* text, VARIANT* out) {
    VariantInit(out);
    out->vt = VT_BSTR;
    out->bstrVal = bstr_from_ansi(text);
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

// The year-first form of a dd/mm/yyyy[ hh:mm:ss] text: yyyy/mm/dd and the time part as it
// stands. False for a text too short to hold the day, month and year.
bool reorder_date_text(std::u16string_view t, std::u16string* out) {
    if (t.size() < kDayMonthYear) return false;
    *out = std::u16string(t.substr(6, 4)) + u'/' + std::u16string(t.substr(3, 2)) + u'/' +
           std::u16string(t.substr(0, 2));
    *out += t.substr(kDayMonthYear, kYearFirst - kDayMonthYear);
    return true;
}

}  // namespace

HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, uint8_t* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = record[p.offset];
    return S_OK;
}

HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, int32_t* pVal) {
    if (!pVal) return E_POINTER;
    uint32_t value = 0;
    for (uint32_t i = p.size; i-- > 0;)
        value = value << 8 | record[p.offset + i];
    *pVal = static_cast<int32_t>(value);
    return S_OK;
}

HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, BSTR* pVal) {
    if (!pVal) return E_POINTER;
    const char* field = reinterpret_cast<const char*>(record + p.offset);
    *pVal = bstr_from_ansi(std::string_view(field, strnlen(field, p.size)));
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT msgprop_get(const MsgProperty& p, const uint8_t* record, VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    if (p.binding == MsgBinding::date) {
        DATETIME dt;
        memcpy(&dt, record + p.offset, sizeof dt);
        char text[30];
        core_snprintf(text, sizeof text, "%t", &dt);
        return text_variant(text, pVal);
    }
    char text[80];  // the widest format: 63 digits, sign, point and terminator
    bcd_to_text(text, record + p.offset, p.prec, -1, 0);
    return text_variant(text, pVal);
}

HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, uint8_t value) {
    record[p.offset] = value;
    return S_OK;
}

HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (uint32_t i = 0; i < p.size; ++i, bits >>= 8)
        record[p.offset + i] = static_cast<uint8_t>(bits);
    return S_OK;
}

HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, BSTR value) {
    const std::string text = bstr_to_ansi(value);
    text_ncopy(reinterpret_cast<char*>(record + p.offset), text.c_str(), p.size);
    return S_OK;
}

HRESULT msgprop_put(const MsgProperty& p, uint8_t* record, const VARIANT& value) {
    Variant given, text;
    HRESULT h = VariantCopyInd(&given, &value);
    if (FAILED(h)) return h;
    if (p.binding == MsgBinding::decimal) {
        h = VariantChangeTypeEx(&text, &given, kTextLocale, 0, VT_BSTR);
        if (FAILED(h)) return h;
        uint8_t parsed[32];
        if (p.size > sizeof parsed) return E_INVALIDARG;
        if (bcd_from_text(parsed, p.prec, bstr_to_ansi(text.bstrVal).c_str()) != CORE_OK)
            return E_INVALIDARG;
        memcpy(record + p.offset, parsed, p.size);
        return S_OK;
    }
    // A text is year first already; any other value becomes dd/mm/yyyy[ hh:mm:ss] first.
    std::u16string year_first;
    if (given.vt == VT_BSTR) {
        year_first = bstr_view(given.bstrVal);
    } else {
        h = VariantChangeTypeEx(&text, &given, kTextLocale, 0, VT_BSTR);
        if (FAILED(h)) return h;
        if (!reorder_date_text(bstr_view(text.bstrVal), &year_first)) return E_INVALIDARG;
    }
    DATETIME parsed;
    const Bstr wide(year_first);
    if (dt_from_text(&parsed, bstr_to_ansi(wide.get()).c_str()) != CORE_OK) return E_INVALIDARG;
    memcpy(record + p.offset, &parsed, sizeof parsed);
    return S_OK;
}
