// A container's site for one control on a form: it creates the control by class id, gives it
// the site, starts it new or loads it from stored data, sets its extent from its rectangle and
// activates it in place as a child of the form's window; it hears the control's property changes
// and view changes, and takes the control down again. One site per placed control; used on the
// form's thread only.
#pragma once

#include <functional>

#include "platform/com/control/control_interfaces.h"
#include "platform/com/control/persist.h"

class ControlSite final : public IOleClientSite,
                          public IOleInPlaceSite,
                          public IAdviseSink,
                          public IPropertyNotifySink,
                          public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    ControlSite() = default;
    ~ControlSite() override;

    // Places a new control of the class at rect in parent: stored (null: none) is a stream of the
    // control's property stream to load instead of starting it new. *out is the site on success;
    // on failure nothing stays.
    static HRESULT place(const CLSID& clsid, win_handle parent, const win_rect& rect, IStream* stored,
                         ComPtr<ControlSite>* out);
    // Takes the control down: deactivates and closes it, and lets go of it.
    void remove();

    IUnknown* control() const { return control_.get(); }
    win_handle parent() const { return parent_; }
    const win_rect& rect() const { return rect_; }
    // Told of every property the control says changed.
    std::function<void(DISPID)> on_changed;

    // IOleClientSite
    HRESULT SaveObject() override { return S_OK; }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(int32_t) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
    // IOleInPlaceSite
    HRESULT GetWindow(win_handle* window) override;
    HRESULT ContextSensitiveHelp(int32_t) override { return E_NOTIMPL; }
    HRESULT CanInPlaceActivate() override { return S_OK; }
    HRESULT OnInPlaceActivate() override { return S_OK; }
    HRESULT OnUIActivate() override { return S_OK; }
    HRESULT GetWindowContext(win_rect* position, win_rect* clip) override;
    HRESULT OnUIDeactivate(int32_t) override { return S_OK; }
    HRESULT OnInPlaceDeactivate() override { return S_OK; }
    HRESULT OnPosRectChange(const win_rect* position) override;
    // IAdviseSink
    void OnDataChange() override {}
    void OnViewChange(uint32_t, int32_t) override;
    void OnSave() override {}
    void OnClose() override {}
    // IPropertyNotifySink
    HRESULT OnChanged(DISPID id) override;
    HRESULT OnRequestEdit(DISPID) override { return S_OK; }

  protected:
    std::span<const InterfaceEntry> interface_table() override;

  private:
    ComPtr<IUnknown> control_;
    ComPtr<IConnectionPoint> notify_point_;
    uint32_t notify_cookie_ = 0;
    win_handle parent_ = 0;
    win_rect rect_;
};
