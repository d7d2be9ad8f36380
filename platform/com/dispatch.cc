/*
 * Serves type information from static descriptions and does the argument work behind IDispatch
 * calls. A library object makes a type object per request; each type object keeps its library
 * alive, and the library keeps its module locked. For a call, the helpers find positional
 * arguments in the reversed argument array, convert inputs to the wanted type, check output
 * arguments and later move results into them. A failed result is finally turned into exception
 * information. The descriptions are borrowed, not copied, so they must outlive the objects made
 * from them.
 */
#include "platform/com/dispatch.h"

#include <cctype>
#include <cstring>

#include "platform/com/errorinfo.h"

namespace {

// Compares without regard to case, for ASCII only, so "Count" matches "COUNT". Characters above
// 127 are refused before tolower sees them, because it is defined only for unsigned char values
// and EOF.
bool name_equals(const char* name, std::u16string_view text) {
    if (strlen(name) != text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] > 127 || tolower(static_cast<unsigned char>(name[i])) != tolower(text[i]))
            return false;
    return true;
}

// A null out means the caller does not want this text and counts as success. A null text becomes
// an empty string, so a null result can only mean that memory ran out.
HRESULT set_text(BSTR* out, const char* text) {
    if (!out) return S_OK;
    *out = bstr_from_utf8(text ? text : "");
    return *out ? S_OK : E_OUTOFMEMORY;
}

class TypeLib;

// Describes one type of a library. lib_ is a counted reference, so a caller may release the
// library and go on using this object; the library holds no reference back, so there is no cycle.
class TypeInfo final : public ITypeInfo, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    void init(ITypeLib* lib, const TypeLibDesc& lib_desc, uint32_t index) {
        lib_ = lib;
        lib_desc_ = &lib_desc;
        index_ = index;
        desc_ = &lib_desc.types[index];
        attr_.guid = desc_->guid;
        attr_.lcid = lib_desc.lcid;
        attr_.typekind = desc_->kind;
        attr_.cFuncs = static_cast<uint16_t>(desc_->members.size());
        attr_.cVars = static_cast<uint16_t>(desc_->constants.size());
        attr_.cImplTypes = static_cast<uint16_t>(desc_->implemented.size());
        attr_.wTypeFlags = desc_->flags;
        attr_.wMajorVerNum = lib_desc.major;
        attr_.wMinorVerNum = lib_desc.minor;
    }
    // Hands out a pointer to the member filled by init, not a copy. It is valid only while this
    // object lives, and ReleaseTypeAttr therefore has nothing to free.
    HRESULT GetTypeAttr(TYPEATTR** attr) override {
        if (!attr) return E_INVALIDARG;
        *attr = &attr_;
        return S_OK;
    }
    void ReleaseTypeAttr(TYPEATTR*) override {}
    HRESULT GetDocumentation(DISPID id, BSTR* name, BSTR* doc, uint32_t* help_context,
                             BSTR* help_file) override {
        const char* n = nullptr;
        const char* h = nullptr;
        // DISPID_UNKNOWN asks about the type itself. Any other id is looked up among the members,
        // and the first one with that dispid supplies the texts.
        if (id == DISPID_UNKNOWN) {
            n = desc_->name, h = desc_->help;
        } else {
            for (const MemberDesc& m : desc_->members)
                if (m.dispid == id) {
                    n = m.name, h = m.help;
                    break;
                }
            if (!n) return TYPE_E_ELEMENTNOTFOUND;
        }
        if (help_context) *help_context = 0;
        HRESULT r = set_text(name, n);
        if (SUCCEEDED(r)) r = set_text(doc, h);
        if (SUCCEEDED(r)) r = set_text(help_file, "");
        return r;
    }
    HRESULT GetIDsOfNames(char16_t** names, uint32_t count, DISPID* ids) override {
        return disp_ids_of_names(*desc_, names, count, ids);
    }
    HRESULT GetContainingTypeLib(ITypeLib** lib, uint32_t* index) override {
        if (index) *index = index_;
        if (lib) {
            *lib = lib_.get();
            // The raw pointer handed out needs a reference of its own, which the caller releases.
            lib_->AddRef();
        }
        return S_OK;
    }
    // A reference is the index of the implemented interface's description in the library.
    HRESULT GetRefTypeOfImplType(uint32_t index, HREFTYPE* ref) override {
        if (!ref) return E_INVALIDARG;
        if (index >= desc_->implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
        // The implemented interface is recorded by name, so its index is found by searching the
        // library. If the name belongs to types[3], the reference is 3, and GetRefTypeInfo can
        // pass it straight to GetTypeInfo.
        const char* name = desc_->implemented[index].name;
        for (size_t i = 0; i < lib_desc_->types.size(); ++i)
            if (strcmp(lib_desc_->types[i].name, name) == 0) {
                *ref = static_cast<HREFTYPE>(i);
                return S_OK;
            }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetImplTypeFlags(uint32_t index, int32_t* flags) override {
        if (!flags) return E_INVALIDARG;
        if (index >= desc_->implemented.size()) return TYPE_E_ELEMENTNOTFOUND;
        const ImplementedDesc& implemented = desc_->implemented[index];
        *flags = (implemented.is_default ? IMPLTYPEFLAG_FDEFAULT : 0) |
                 (implemented.is_source ? IMPLTYPEFLAG_FSOURCE : 0);
        return S_OK;
    }
    HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override { return lib_->GetTypeInfo(ref, info); }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<TypeInfo, ITypeInfo>()};
        return table;
    }

  private:
    ComPtr<ITypeLib> lib_;
    const TypeLibDesc* lib_desc_ = nullptr;
    const TypeDesc* desc_ = nullptr;
    uint32_t index_ = 0;
    TYPEATTR attr_{};
};

// Wraps a library description and makes type objects on demand. It keeps its module locked from
// init until destruction, so the module stays in use while any type object still refers to the
// library.
class TypeLib final : public ITypeLib, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    ~TypeLib() override {
        // owner_ is null if init never ran, and then no lock was taken that would need undoing.
        if (owner_) owner_->unlock();
    }
    void init(const TypeLibDesc& desc, ComModule& owner) {
        desc_ = &desc;
        owner_ = &owner;
        owner.lock();
    }
    uint32_t GetTypeInfoCount() override { return static_cast<uint32_t>(desc_->types.size()); }
    HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) override {
        if (!info) return E_INVALIDARG;
        *info = nullptr;
        if (index >= desc_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
        HRESULT h;
        // Each call makes a new object, so two requests for the same index give different
        // pointers.
        ComPtr<ITypeInfo> made = com_make<TypeInfo, ITypeInfo>(&h);
        if (!made) return h;
        static_cast<TypeInfo*>(made.get())->init(this, *desc_, index);
        *info = made.detach();
        return S_OK;
    }
    HRESULT GetTypeInfoType(uint32_t index, TYPEKIND* kind) override {
        if (!kind) return E_INVALIDARG;
        if (index >= desc_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = desc_->types[index].kind;
        return S_OK;
    }
    HRESULT GetTypeInfoOfGuid(const GUID& guid, ITypeInfo** info) override {
        for (size_t i = 0; i < desc_->types.size(); ++i)
            if (desc_->types[i].guid == guid) return GetTypeInfo(static_cast<uint32_t>(i), info);
        if (info) *info = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* doc, uint32_t* help_context,
                             BSTR* help_file) override {
        const char* n;
        const char* h;
        // Index -1 stands for the library itself. Other negative values have to be excluded before
        // the cast to size_t, which would turn them into huge numbers.
        if (index == -1) {
            n = desc_->name, h = desc_->help;
        } else if (index >= 0 && size_t(index) < desc_->types.size()) {
            n = desc_->types[index].name, h = desc_->types[index].help;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        if (help_context) *help_context = 0;
        HRESULT r = set_text(name, n);
        if (SUCCEEDED(r)) r = set_text(doc, h);
        if (SUCCEEDED(r)) r = set_text(help_file, "");
        return r;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<TypeLib, ITypeLib>()};
        return table;
    }

  private:
    const TypeLibDesc* desc_ = nullptr;
    ComModule* owner_ = nullptr;
};

// The rgvarg index of positional argument pos, or -1 when the caller did not pass it.
int64_t positional_index(const DISPPARAMS* params, uint32_t pos) {
    // With three arguments of which one is named, the count is 2: position 0 is at index 2,
    // position 1 at index 1, and index 0 holds the named one. Null params give a count of 0, so
    // they end at the next line and are not dereferenced.
    uint32_t count = disp_positional_count(params);
    if (pos >= count) return -1;
    // Named arguments come first in rgvarg; positional ones follow in reverse order.
    return int64_t(params->cArgs) - 1 - pos;
}

// Positional argument pos, or null when the caller left it out (not passed, or passed as the
// VT_ERROR DISP_E_PARAMNOTFOUND that stands for a missing argument).
const VARIANT* positional_argument(const DISPPARAMS* params, uint32_t pos) {
    int64_t index = positional_index(params, pos);
    if (index < 0) return nullptr;
    const VARIANT* arg = &params->rgvarg[index];
    return arg->vt == VT_ERROR && arg->scode == DISP_E_PARAMNOTFOUND ? nullptr : arg;
}

}  // namespace

// Every call makes a separate library object with its own lock on the module. The caller owns the
// reference in out.
HRESULT com_load_type_lib(const TypeLibDesc& desc, ComModule& module, ITypeLib** out) {
    if (!out) return E_INVALIDARG;
    HRESULT h;
    ComPtr<ITypeLib> lib = com_make<TypeLib, ITypeLib>(&h);
    if (!lib) return h;
    static_cast<TypeLib*>(lib.get())->init(desc, module);
    *out = lib.detach();
    return S_OK;
}

// Requires cNamedArgs to be no larger than cArgs, since the subtraction is unsigned.
uint32_t disp_positional_count(const DISPPARAMS* params) {
    if (!params) return 0;
    return params->cArgs - params->cNamedArgs;
}

// Like disp_in, but a missing argument takes default_value converted to vt: a default of 1 becomes
// VARIANT_TRUE for VT_BOOL and "1" for VT_BSTR.
HRESULT disp_in_default(const DISPPARAMS* params, uint32_t pos, VARTYPE vt, int32_t default_value,
                        VARIANT& out, uint32_t* arg_err) {
    VariantInit(&out);
    if (positional_argument(params, pos)) return disp_in(params, pos, vt, true, out, arg_err);
    Variant given(default_value);
    return vt == VT_VARIANT ? VariantCopy(&out, &given) : VariantChangeType(&out, &given, 0, vt);
}

// Converts a positional argument into out, which the caller has to clear afterwards. The caller's
// own argument is left unchanged.
HRESULT disp_in(const DISPPARAMS* params, uint32_t pos, VARTYPE vt, bool optional, VARIANT& out,
                uint32_t* arg_err) {
    VariantInit(&out);
    int64_t index = positional_index(params, pos);
    const VARIANT* arg = positional_argument(params, pos);
    if (!arg) {
        if (!optional) return DISP_E_PARAMNOTOPTIONAL;
        // A missing VARIANT gets the standard marker for an omitted argument, so the method can
        // tell it from an empty value.
        if (vt == VT_VARIANT) {
            out.vt = VT_ERROR;
            out.scode = DISP_E_PARAMNOTFOUND;
        } else {
            out.vt = vt;
        }
        return S_OK;
    }
    // VariantCopyInd follows a by-reference argument, so out holds the value itself and not a
    // pointer into the caller's memory.
    HRESULT h = vt == VT_VARIANT ? VariantCopyInd(&out, arg) : VariantChangeType(&out, arg, 0, vt);
    if (FAILED(h)) {
        // Reports the index in rgvarg, not the position: for the first of two positional arguments
        // that is 1. Overflow keeps its own code, and other failures become a type mismatch.
        if (arg_err) *arg_err = static_cast<uint32_t>(index);
        return h == DISP_E_OVERFLOW ? h : DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

HRESULT disp_put_value(const DISPPARAMS* params, VARTYPE vt, VARIANT& out, uint32_t* arg_err) {
    VariantInit(&out);
    if (!params || params->cArgs == 0) return DISP_E_PARAMNOTOPTIONAL;
    // A property put passes the new value as a named argument, and named arguments come first, so
    // it is at index 0 even when the property also has index arguments.
    const VARIANT* arg = &params->rgvarg[0];
    HRESULT h = vt == VT_VARIANT ? VariantCopyInd(&out, arg) : VariantChangeType(&out, arg, 0, vt);
    if (FAILED(h)) {
        if (arg_err) *arg_err = 0;
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// Finds where a result is to go, without copying: out points at the caller's argument. When the
// argument was not passed, out is null, which disp_store_out accepts.
HRESULT disp_out(const DISPPARAMS* params, uint32_t pos, VARTYPE vt, VARIANT** out, uint32_t* arg_err) {
    *out = nullptr;
    int64_t index = positional_index(params, pos);
    if (index < 0) return DISP_E_PARAMNOTFOUND;
    VARIANT* arg = &params->rgvarg[index];
    // For VT_I4 this accepts a pointer to a 32-bit integer or a pointer to a VARIANT; a plain
    // VT_I4 has nowhere to store the result.
    if (arg->vt != (VT_BYREF | vt) && arg->vt != (VT_BYREF | VT_VARIANT)) {
        if (arg_err) *arg_err = static_cast<uint32_t>(index);
        return DISP_E_TYPEMISMATCH;
    }
    *out = arg;
    return S_OK;
}

// Moves value into the target and leaves value empty, so the caller must not free it again. Apart
// from a VARIANT target, nothing is converted: value must already have the target's type.
void disp_store_out(VARIANT* target, VARIANT& value) {
    if (!target) {
        // With nowhere to store it, the value is freed here, since the caller has given it up
        // either way.
        VariantClear(&value);
        return;
    }
    if (target->vt == (VT_BYREF | VT_VARIANT)) {
        // What the caller's VARIANT held is freed before being overwritten, and the plain
        // assignment then takes over any string or interface in value.
        VariantClear(target->pvarVal);
        *target->pvarVal = value;
        VariantInit(&value);
        return;
    }
    VARTYPE vt = target->vt & ~VT_BYREF;
    switch (vt) {
        case VT_BSTR:
            // The slot may already hold a string, so it has to contain a valid BSTR or null on
            // entry. The interface case below relies on the same.
            SysFreeString(*target->pbstrVal);
            *target->pbstrVal = value.bstrVal;
            break;
        case VT_UNKNOWN: case VT_DISPATCH: {
            auto** slot = static_cast<IUnknown**>(target->byref);
            if (*slot) (*slot)->Release();
            *slot = value.punkVal;
            break;
        }
        case VT_I1: case VT_UI1: memcpy(target->byref, &value.bVal, 1); break;
        case VT_I2: case VT_UI2: case VT_BOOL: memcpy(target->byref, &value.iVal, 2); break;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR:
            memcpy(target->byref, &value.lVal, 4);
            break;
        // The remaining types are copied as eight bytes, which suits VT_R8, VT_CY and VT_DATE.
        default: memcpy(target->byref, &value.llVal, 8); break;
    }
    // VariantInit and not VariantClear, because clearing would free the string or interface the
    // target now owns.
    VariantInit(&value);
}

// The first name is a member and the others are parameters of that member, whose ids are their
// positions. For a member with parameters A and B, asking for the member and B gives its dispid
// and 1.
HRESULT disp_ids_of_names(const TypeDesc& type, char16_t** names, uint32_t count, DISPID* ids) {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    const MemberDesc* member = nullptr;
    std::u16string_view first(names[0]);
    for (const MemberDesc& m : type.members)
        if (name_equals(m.name, first)) {
            member = &m;
            break;
        }
    HRESULT result = S_OK;
    ids[0] = member ? member->dispid : DISPID_UNKNOWN;
    if (!member) result = DISP_E_UNKNOWNNAME;
    // An unknown name does not stop the loop, so every id is filled in and the caller can see
    // which names failed. Without a member, all the parameter names are unknown.
    for (uint32_t i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        if (member) {
            for (size_t p = 0; p < member->params.size(); ++p)
                if (name_equals(member->params[p].name, std::u16string_view(names[i])))
                    ids[i] = static_cast<DISPID>(p);
        }
        if (ids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
    }
    return result;
}

HRESULT disp_type_info_count(uint32_t* count) {
    if (!count) return E_INVALIDARG;
    *count = 1;
    return S_OK;
}

HRESULT disp_type_info(const TypeLibDesc& lib, ComModule& module, uint32_t type_index, uint32_t index,
                       ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    // Only index 0 exists, in agreement with the count of 1 from disp_type_info_count.
    if (index != 0) return DISP_E_BADINDEX;
    ComPtr<ITypeLib> typelib;
    HRESULT h = com_load_type_lib(lib, module, typelib.out());
    if (FAILED(h)) return h;
    // The library reference held here ends on return, but the type object has its own.
    return typelib->GetTypeInfo(type_index, info);
}

// Turns a failure into DISP_E_EXCEPTION with the details in excep. Success, or a null excep,
// passes the result through, so a caller without excep still sees the real code.
HRESULT disp_finish(HRESULT result, EXCEPINFO* excep) {
    if (SUCCEEDED(result) || !excep) return result;
    // Overwrites without freeing, so excep must not hold strings that still need to be released.
    memset(excep, 0, sizeof *excep);
    excep->scode = result;
    ComPtr<IErrorInfo> error;
    if (GetErrorInfo(0, error.out()) == S_OK) {
        error->GetSource(&excep->bstrSource);
        error->GetDescription(&excep->bstrDescription);
        // GetErrorInfo takes the error object off the thread, so it is put back for callers that
        // read it there.
        SetErrorInfo(0, error.get());
    }
    return DISP_E_EXCEPTION;
}
