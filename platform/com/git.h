// The Global Interface Table: an interface registered by one apartment can be fetched by any
// thread, which gets it directly in the same apartment (or the MTA) and as a proxy elsewhere.
// Cookies are 32-bit ids from a table, never addresses. A built-in class
// (CLSID_StdGlobalInterfaceTable); every instance shares the process's one table.
#pragma once

#include "platform/com/unknown.h"

struct IGlobalInterfaceTable : IUnknown {
    static constexpr IID iid = IID_IGlobalInterfaceTable;
    // Holds a reference to object's iid interface until revoked; *cookie names it.
    virtual HRESULT RegisterInterfaceInGlobal(IUnknown* object, const IID& iid, uint32_t* cookie) = 0;
    // Releases the registration (in the registering apartment); E_INVALIDARG for an unknown cookie.
    virtual HRESULT RevokeInterfaceFromGlobal(uint32_t cookie) = 0;
    // The registered object's iid interface for the calling apartment; E_INVALIDARG for an unknown
    // cookie, E_NOINTERFACE when no proxy is known for iid.
    virtual HRESULT GetInterfaceFromGlobal(uint32_t cookie, const IID& iid, void** out) = 0;
};
