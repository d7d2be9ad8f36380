// Error information: an error object (source, description, interface) that a method leaves on
// its thread for the caller, ISupportErrorInfo to say which interfaces leave one, and helpers
// for objects to report an error. Each thread holds at most one error object; GetErrorInfo takes
// it (the thread's slot is then empty). A cross-apartment call carries the callee's error object
// back to the caller's thread (apartment.h).
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IErrorInfo : IUnknown {
    static constexpr IID iid = IID_IErrorInfo;
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* file) = 0;
    virtual HRESULT GetHelpContext(uint32_t* context) = 0;
};

struct ISupportErrorInfo : IUnknown {
    static constexpr IID iid = IID_ISupportErrorInfo;
    // S_OK when the interface's methods leave error information, else S_FALSE.
    virtual HRESULT InterfaceSupportsErrorInfo(const IID& iid) = 0;
};

// Replaces the thread's error object (null empties the slot). Always S_OK.
HRESULT SetErrorInfo(uint32_t reserved, IErrorInfo* info);
// Takes the thread's error object: S_OK with *info set, or S_FALSE with *info null when there is
// none.
HRESULT GetErrorInfo(uint32_t reserved, IErrorInfo** info);

// Where the help for an error is: a help file and the context in it (none: "" and 0).
struct ComErrorHelp {
    std::u16string_view file;
    uint32_t context = 0;
};

// A new error object.
ComPtr<IErrorInfo> com_make_error_info(const IID& iid, std::u16string_view source,
                                       std::u16string_view description, ComErrorHelp help = {});
// Leaves an error object on the thread (source: the text given, usually the class's ProgID) and
// returns result, so that a method can `return com_report_error(...)`.
HRESULT com_report_error(std::u16string_view source, const IID& iid,
                         std::u16string_view description, HRESULT result,
                         ComErrorHelp help = {});
