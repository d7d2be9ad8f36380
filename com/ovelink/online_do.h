// OnlineDO: the control that subscribes a form to one table of the data server. It owns an Online
// of its own, forwards the subscription members to it, re-fires the Online's events as its own
// (through an event relay), keeps the settings in the form's stored data, and is a data
// source whose one member, "Online", is the Online's recordset mirror with its row set and row
// position. Apartment-threaded: every call and every event arrives on the creator's thread.
// Data-source listeners are held with a reference until they remove themselves or the control goes.
#pragma once

#include <map>
#include <memory>

#include "com/ovelink/dabrix.h"
#include "platform/com/control/control.h"
#include "platform/com/data_source.h"
#include "platform/com/errorinfo.h"

class EventRelay;

class COnlineDO final : public IOnlineDODispatch, public ISupportErrorInfo, public DataSource, public ComControl {
  public:
    COM_DELEGATING_UNKNOWN
    COnlineDO();
    ~COnlineDO() override;
    using ComControl::Close;

    HRESULT put_Enabled(VARIANT_BOOL pVal) override { return put_stock_enabled(pVal); }
    HRESULT get_Enabled(VARIANT_BOOL* pVal) override { return get_stock_enabled(pVal); }
    HRESULT put_TabStop(VARIANT_BOOL pVal) override { return put_stock_tab_stop(pVal); }
    HRESULT get_TabStop(VARIANT_BOOL* pVal) override { return get_stock_tab_stop(pVal); }
    HRESULT put_Caption(BSTR pVal) override { return put_stock_caption(pVal); }
    HRESULT get_Caption(BSTR* pVal) override { return get_stock_caption(pVal); }
    HRESULT put_FillColor(uint32_t pVal) override { return put_stock_fill_color(pVal); }
    HRESULT get_FillColor(uint32_t* pVal) override { return get_stock_fill_color(pVal); }

    // Forwarded to the Online; a put then notifies the property-notify sinks with its dispid.
    HRESULT get_ConnectionType(int32_t* pVal) override;
    HRESULT put_ConnectionType(int32_t pVal) override;
    HRESULT get_TableName(BSTR* pVal) override;
    HRESULT put_TableName(BSTR pVal) override;
    HRESULT get_FieldNames(BSTR* pVal) override;
    HRESULT put_FieldNames(BSTR pVal) override;
    HRESULT get_KeyField(BSTR* pVal) override;
    HRESULT put_KeyField(BSTR pVal) override;
    HRESULT get_FilterMin(BSTR* pVal) override;
    HRESULT put_FilterMin(BSTR pVal) override;
    HRESULT get_FilterMax(BSTR* pVal) override;
    HRESULT put_FilterMax(BSTR pVal) override;
    HRESULT get_Sort(int32_t* pVal) override;
    HRESULT put_Sort(int32_t pVal) override;
    HRESULT get_MaxRecords(int32_t* pVal) override;
    HRESULT put_MaxRecords(int32_t pVal) override;
    HRESULT get_SortClause(BSTR* pVal) override;
    HRESULT put_SortClause(BSTR pVal) override;
    HRESULT get_FilterClause(BSTR* pVal) override;
    HRESULT put_FilterClause(BSTR pVal) override;
    HRESULT Open(int32_t ConnectionType, BSTR TableName, BSTR FieldNames, BSTR KeyField, BSTR FilterMin,
                 BSTR FilterMax, int32_t Sort, int32_t* pRes) override;
    HRESULT Close(int32_t IDVeskConnect, VARIANT_BOOL* pRes) override;
    HRESULT GetDataMember(BSTR DataMember, VARIANT* ppRs) override;
    // The inner Online, with a reference for the caller.
    HRESULT GetOnline(IOnline** ppOnl) override;

    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

    // The one data member "Online" (any name is taken for it).
    HRESULT getDataMember(DataMember member, const IID& iid, IUnknown** out) override;
    HRESULT getDataMemberName(int32_t index, DataMember* name) override;
    HRESULT getDataMemberCount(int32_t* count) override;
    // A listener is held (once) with a reference; null is refused with E_POINTER.
    HRESULT addDataSourceListener(DataSourceListener* listener) override;
    HRESULT removeDataSourceListener(DataSourceListener* listener) override;

  protected:
    HRESULT final_construct() override;
    std::span<const InterfaceEntry> interface_table() override;
    std::span<const PropertyEntry> property_map() override;
    ConnectionPoint& event_point() override { return events_; }
    void draw(win_dc& dc, const win_rect& bounds) override;
    std::span<const CLSID> property_pages() override;

  private:
    template <class T>
    HRESULT forward_put(HRESULT (IOnline::*put)(T), T value, DISPID id);
    // Tells every listener, in ascending pointer order, that member changed.
    void tell_listeners(BSTR member);

    ConnectionPoint events_;
    ComPtr<IOnline> online_;
    std::unique_ptr<EventRelay> sink_;  // re-fires the Online's events
    std::map<DataSourceListener*, ComPtr<DataSourceListener>> listeners_;  // ordered by pointer
};
