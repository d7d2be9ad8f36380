/*
 * Reads the module's type library once, when the object is created, and keeps one text per type
 * description. Each text is the documented name with a suffix for its kind, so an enum named Color
 * becomes "Color [ENUM]". The getters then serve those stored texts by count, by index and through
 * an enumerator.
 */
#include "com/ovelink/objects.h"

#include "com/ovelink/module.h"
#include "platform/com/enumerator.h"

namespace {

const char16_t* kind_suffix(TYPEKIND kind) {
    switch (kind) {
        case TKIND_ENUM: return u" [ENUM]";
        case TKIND_RECORD: return u" [RECORD]";
        case TKIND_MODULE: return u" [MODULE]";
        case TKIND_INTERFACE: return u" [INTERFACE]";
        case TKIND_DISPATCH: return u" [DISPATCH]";
        case TKIND_COCLASS: return u" [COCLASS]";
        case TKIND_ALIAS: return u" [ALIAS]";
        case TKIND_UNION: return u" [UNION]";
        case TKIND_MAX: return u" [MAX]";
        default: return u"";
    }
}

}  // namespace

HRESULT CObjects_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CObjects>(module, outer, iid, out);
}

CObjects::~CObjects() {
    // A VARIANT has no destructor of its own, so the vector alone would leak the strings.
    for (VARIANT& v : items_) VariantClear(&v);
}

std::span<const InterfaceEntry> CObjects::interface_table() {
    static const InterfaceEntry table[] = {com_entry<CObjects, IObjects>(),
                                           com_entry<CObjects, IDispatch, IObjects>()};
    return table;
}

HRESULT CObjects::final_construct() {
    ComPtr<ITypeLib> lib;
    HRESULT h = com_load_type_lib(dabrix_typelib, dabrix_module(), lib.out());
    if (FAILED(h)) return h;
    uint32_t count = lib->GetTypeInfoCount();
    // assign overwrites the elements without freeing their strings, so any earlier ones are
    // cleared first.
    for (VARIANT& v : items_) VariantClear(&v);
    items_.assign(count, VARIANT{});
    count_ = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        Bstr name;
        h = lib->GetDocumentation(static_cast<int32_t>(i), name.out(), nullptr, nullptr, nullptr);
        if (FAILED(h)) return h;
        TYPEKIND kind;
        h = lib->GetTypeInfoType(i, &kind);
        if (FAILED(h)) return h;
        std::u16string text(name.view());
        text += kind_suffix(kind);
        items_[i].vt = VT_BSTR;
        items_[i].bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        // The element is then a VT_BSTR with a null string, which VariantClear accepts, so the
        // destructor can clean up a partly filled vector.
        if (!items_[i].bstrVal) return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CObjects::get_Count(int32_t* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = count_;
    return S_OK;
}

HRESULT CObjects::get_Item(int32_t Index, VARIANT* pVal) {
    if (!pVal) return E_POINTER;
    VariantInit(pVal);
    pVal->vt = VT_UNKNOWN;
    pVal->punkVal = nullptr;
    // Indexes are 1-based: with three items, 1 to 3 read items_[0] to items_[2]. A bad index
    // leaves the caller a null VT_UNKNOWN.
    if (Index < 1 || Index > count_) return E_INVALIDARG;
    return VariantCopy(pVal, &items_[Index - 1]);
}

HRESULT CObjects::get__NewEnum(IUnknown** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    ComPtr<IEnumVARIANT> enumerator;
    HRESULT h = com_make_variant_enumerator(items_.data(), items_.size(), enumerator.out());
    if (FAILED(h)) return h;
    *pVal = enumerator.detach();
    return S_OK;
}
