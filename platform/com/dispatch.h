// Late binding: IDispatch (members called by dispid with VARIANT arguments), the type
// descriptions that the generator emits for a module's interface description file (type
// libraries, interfaces with their members, enums, coclasses), ITypeLib and ITypeInfo over them,
// and the helpers that generated Invoke switches use to read and write arguments.
// Arguments arrive in reverse order: the last argument is rgvarg[0]; a property put's value is the
// named argument DISPID_PROPERTYPUT. Descriptions are constant tables, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/com/object.h"
#include "platform/com/variant.h"

using DISPID = int32_t;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;

struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

struct EXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    uint32_t dwHelpContext;
    void* pvReserved;
    void* pfnDeferredFillIn;
    HRESULT scode;
};

struct ITypeInfo;
struct ITypeLib;

struct IDispatch : IUnknown {
    static constexpr IID iid = IID_IDispatch;
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(const IID& iid, char16_t** names, uint32_t count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, uint32_t* arg_err) = 0;
};

struct IEnumVARIANT : IUnknown {
    static constexpr IID iid = IID_IEnumVARIANT;
    // Up to count items into items; *fetched (optional) their number; S_FALSE when fewer.
    virtual HRESULT Next(uint32_t count, VARIANT* items, uint32_t* fetched) = 0;
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** out) = 0;
};

// ---- Descriptions -------------------------------------------------------------------------

enum TYPEKIND : int32_t {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
    TKIND_MAX = 8,
};

// Type flags (a subset).
inline constexpr uint16_t TYPEFLAG_FAPPOBJECT = 0x1;
inline constexpr uint16_t TYPEFLAG_FCANCREATE = 0x2;
inline constexpr uint16_t TYPEFLAG_FHIDDEN = 0x10;
inline constexpr uint16_t TYPEFLAG_FCONTROL = 0x20;
inline constexpr uint16_t TYPEFLAG_FDUAL = 0x40;
inline constexpr uint16_t TYPEFLAG_FNONEXTENSIBLE = 0x80;
inline constexpr uint16_t TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr uint16_t TYPEFLAG_FAGGREGATABLE = 0x400;

enum class ParamFlag : uint8_t { in = 1, out = 2, retval = 4, optional = 8, hasdefault = 16 };
struct ParamDesc {
    const char* name;
    VARTYPE vt;  // VT_BYREF marks an out parameter's pointer
    uint8_t flags;
    int32_t default_value;  // with ParamFlag::hasdefault: what a left-out argument becomes
};

enum class MemberKind : uint8_t { method, propget, propput };
struct MemberDesc {
    const char* name;
    DISPID dispid;
    MemberKind kind;
    const char* help;
    std::span<const ParamDesc> params;
};

struct ConstantDesc {
    const char* name;
    int32_t value;
};

struct ImplementedDesc {
    const char* name;
    bool is_default;
    bool is_source;
};

struct TypeDesc {
    const char* name;
    TYPEKIND kind;
    GUID guid;
    const char* help;
    uint16_t flags;
    std::span<const MemberDesc> members;           // interfaces
    std::span<const ConstantDesc> constants;       // enums
    std::span<const ImplementedDesc> implemented;  // coclasses
};

struct TypeLibDesc {
    const char* name;
    GUID libid;
    uint16_t major, minor;
    LCID lcid;
    const char* help;
    std::span<const TypeDesc> types;  // in the library's order
};

// ---- ITypeLib / ITypeInfo over descriptions ------------------------------------------------

struct TYPEATTR {
    GUID guid;
    LCID lcid;
    TYPEKIND typekind;
    uint16_t cFuncs;
    uint16_t cVars;
    uint16_t cImplTypes;
    uint16_t wTypeFlags;
    uint16_t wMajorVerNum;
    uint16_t wMinorVerNum;
};

using HREFTYPE = uint32_t;
inline constexpr int32_t IMPLTYPEFLAG_FDEFAULT = 0x1;
inline constexpr int32_t IMPLTYPEFLAG_FSOURCE = 0x2;

struct ITypeInfo : IUnknown {
    static constexpr IID iid = IID_ITypeInfo;
    // *attr stays valid until ReleaseTypeAttr.
    virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
    // The member's (or, for DISPID_UNKNOWN, the type's) name and help string; null out
    // parameters are skipped. TYPE_E_ELEMENTNOTFOUND for an unknown dispid.
    virtual HRESULT GetDocumentation(DISPID id, BSTR* name, BSTR* doc, uint32_t* help_context,
                                     BSTR* help_file) = 0;
    // Dispids of a member name (case-insensitive) and of its parameters by name.
    virtual HRESULT GetIDsOfNames(char16_t** names, uint32_t count, DISPID* ids) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib** lib, uint32_t* index) = 0;
    // A coclass's index-th implemented interface: a reference to its description (for
    // GetRefTypeInfo) and its flags (IMPLTYPEFLAG_*). TYPE_E_ELEMENTNOTFOUND outside the count.
    virtual HRESULT GetRefTypeOfImplType(uint32_t index, HREFTYPE* ref) = 0;
    virtual HRESULT GetImplTypeFlags(uint32_t index, int32_t* flags) = 0;
    // The description a reference names, from the same library.
    virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
};

struct ITypeLib : IUnknown {
    static constexpr IID iid = IID_ITypeLib;
    virtual uint32_t GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) = 0;
    virtual HRESULT GetTypeInfoType(uint32_t index, TYPEKIND* kind) = 0;
    virtual HRESULT GetTypeInfoOfGuid(const GUID& guid, ITypeInfo** info) = 0;
    // For index -1 the library's own name and help string. TYPE_E_ELEMENTNOTFOUND outside.
    virtual HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* doc, uint32_t* help_context,
                                     BSTR* help_file) = 0;
};

// A type library object over constant descriptions that belong to module (locked while the
// object or any type information from it lives, so the module stays loaded).
HRESULT com_load_type_lib(const TypeLibDesc& desc, ComModule& module, ITypeLib** out);

// ---- What generated Invoke switches use ----------------------------------------------------

// The in-argument at position pos (0 = first declared) of a call declaring count parameters,
// changed to vt (VT_VARIANT: copied as it is). A missing optional argument gives VT_ERROR
// DISP_E_PARAMNOTFOUND for VARIANT, else the type's empty value. Failures: DISP_E_PARAMNOTOPTIONAL,
// DISP_E_TYPEMISMATCH (with *arg_err the argument's index in rgvarg).
HRESULT disp_in(const DISPPARAMS* params, uint32_t pos, VARTYPE vt, bool optional, VARIANT& out,
                uint32_t* arg_err);
// As disp_in for an optional argument with a default: a left-out argument is default_value
// changed to vt.
HRESULT disp_in_default(const DISPPARAMS* params, uint32_t pos, VARTYPE vt, int32_t default_value,
                        VARIANT& out, uint32_t* arg_err);
// The property put value (named DISPID_PROPERTYPUT, or the last argument) changed to vt.
HRESULT disp_put_value(const DISPPARAMS* params, VARTYPE vt, VARIANT& out, uint32_t* arg_err);
// The by-reference out argument at position pos: a VARIANT whose type is VT_BYREF|vt or
// VT_BYREF|VT_VARIANT. Null (and DISP_E_PARAMNOTFOUND) when absent; DISP_E_TYPEMISMATCH for
// another type.
HRESULT disp_out(const DISPPARAMS* params, uint32_t pos, VARTYPE vt, VARIANT** out, uint32_t* arg_err);
// Stores value (whose ownership moves) into an out argument found by disp_out, freeing what it
// held; a null target frees value.
void disp_store_out(VARIANT* target, VARIANT& value);
// The positional argument count without the property put value.
uint32_t disp_positional_count(const DISPPARAMS* params);

// What the generated IDispatch members of a dual interface use: one type description; the
// description at type_index of lib; and the result of a member, which becomes DISP_E_EXCEPTION
// with excep filled from the thread's error information when the member failed and the caller
// asked for exception details.
HRESULT disp_type_info_count(uint32_t* count);
HRESULT disp_type_info(const TypeLibDesc& lib, ComModule& module, uint32_t type_index, uint32_t index,
                       ITypeInfo** info);
HRESULT disp_finish(HRESULT result, EXCEPINFO* excep);

// Dispids of names from an interface description (case-insensitive); DISP_E_UNKNOWNNAME with
// DISPID_UNKNOWN for each unknown name.
HRESULT disp_ids_of_names(const TypeDesc& type, char16_t** names, uint32_t count, DISPID* ids);
