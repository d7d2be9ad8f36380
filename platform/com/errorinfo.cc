/*
 * Keeps one error object per thread and builds such objects from text. com_report_error makes an
 * object, puts it in the calling thread's slot and hands back the caller's result; GetErrorInfo
 * later empties the slot. The slot owns one reference to what it holds.
 */
#include "platform/com/errorinfo.h"

#include "platform/com/object.h"

namespace {

class ErrorObject final : public IErrorInfo, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    void set(const IID& iid, std::u16string_view source, std::u16string_view description,
             ComErrorHelp help) {
        iid_ = iid;
        source_ = source;
        description_ = description;
        help_file_ = help.file;
        help_context_ = help.context;
    }
    HRESULT GetGUID(GUID* guid) override {
        if (!guid) return E_INVALIDARG;
        *guid = iid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return copy(source_, source); }
    HRESULT GetDescription(BSTR* description) override { return copy(description_, description); }
    HRESULT GetHelpFile(BSTR* file) override { return copy(help_file_, file); }
    HRESULT GetHelpContext(uint32_t* context) override {
        if (!context) return E_INVALIDARG;
        *context = help_context_;
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<ErrorObject, IErrorInfo>()};
        return table;
    }

  private:
    // Each call allocates a new BSTR, which the caller must free.
    static HRESULT copy(std::u16string_view text, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    IID iid_{};
    std::u16string source_;
    std::u16string description_;
    std::u16string help_file_;
    uint32_t help_context_ = 0;
};

// The thread's slot; released when the thread ends.
struct Slot {
    IErrorInfo* info = nullptr;
    ~Slot() {
        if (info) info->Release();
    }
};
thread_local Slot slot;

}  // namespace

HRESULT SetErrorInfo(uint32_t, IErrorInfo* info) {
    // Adding the new reference before dropping the old one keeps the object alive when info is
    // already in the slot.
    if (info) info->AddRef();
    IErrorInfo* old = std::exchange(slot.info, info);
    // Released only after the slot holds its new value, because the last release can run a
    // destructor that uses this slot again.
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(uint32_t, IErrorInfo** info) {
    if (!info) return E_INVALIDARG;
    *info = std::exchange(slot.info, nullptr);
    return *info ? S_OK : S_FALSE;
}

ComPtr<IErrorInfo> com_make_error_info(const IID& iid, std::u16string_view source,
                                       std::u16string_view description, ComErrorHelp help) {
    ComPtr<IErrorInfo> info = com_make<ErrorObject, IErrorInfo>();
    if (info) static_cast<ErrorObject*>(info.get())->set(iid, source, description, help);
    return info;
}

HRESULT com_report_error(std::u16string_view source, const IID& iid,
                         std::u16string_view description, HRESULT result, ComErrorHelp help) {
    ComPtr<IErrorInfo> info = com_make_error_info(iid, source, description, help);
    // If no object could be made, this passes null and empties the slot, so an older error is not
    // taken for this one. Otherwise the slot adds its own reference and the local one ends on
    // return.
    SetErrorInfo(0, info.get());
    return result;
}
