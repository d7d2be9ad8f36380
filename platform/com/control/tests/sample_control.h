// A small control over the control framework for its tests: the stock Caption and Enabled, and
// Name, Count and Secret kept as plain fields (Secret is stored as a secret). It draws its
// caption like the module's controls draw theirs. Each put is counted, so a test sees whether a
// load put anything.
#pragma once

#include "platform/com/control/control.h"
#include "platform/com/errorinfo.h"
#include "platform/com/control/tests/control_sample.h"

ComModule& sample_control_module();

class CSampleControl final : public ISampleControlDispatch, public ISupportErrorInfo, public ComControl {
  public:
    COM_DELEGATING_UNKNOWN
    CSampleControl();

    HRESULT put_Caption(BSTR pVal) override { return put_stock_caption(pVal); }
    HRESULT get_Caption(BSTR* pVal) override { return get_stock_caption(pVal); }
    HRESULT put_Enabled(VARIANT_BOOL pVal) override { return put_stock_enabled(pVal); }
    HRESULT get_Enabled(VARIANT_BOOL* pVal) override { return get_stock_enabled(pVal); }
    HRESULT get_Name(BSTR* pVal) override;
    HRESULT put_Name(BSTR pVal) override;
    HRESULT get_Count(int32_t* pVal) override;
    HRESULT put_Count(int32_t pVal) override;
    HRESULT get_Secret(BSTR* pVal) override;
    HRESULT put_Secret(BSTR pVal) override;
    HRESULT InterfaceSupportsErrorInfo(const IID&) override { return S_FALSE; }

    std::string name() const { return name_.utf8(); }
    std::string secret() const { return secret_.utf8(); }
    int32_t count() const { return count_; }
    int puts = 0;
    ConnectionPoint& events() { return events_; }
    using ComControl::extent;
    using ComControl::is_dirty;
    using ComControl::window;

  protected:
    std::span<const InterfaceEntry> interface_table() override;
    std::span<const PropertyEntry> property_map() override;
    ConnectionPoint& event_point() override { return events_; }
    void draw(win_dc& dc, const win_rect& bounds) override;
    std::span<const CLSID> property_pages() override;

  private:
    ConnectionPoint events_;
    Bstr name_, secret_;
    int32_t count_ = 0;
};
