// Online: one table subscription on the data server through the client library. The client sets
// the table, the columns, the key and a key range and calls Open; the snapshot rows and every
// later change then arrive as events (OnlineCallback, called by the module's callback in this
// object's apartment) and are mirrored in a recordset (online_recordset.cc). An open
// subscription has an entry in the module's subscription map (online_map.h), which keeps the
// object alive until Close. Every member runs on the object's apartment thread.
#pragma once

#include <string>

#include "com/ovelink/dabrix.h"
#include "com/ovelink/interval_timer.h"
#include "platform/com/errorinfo.h"
#include "platform/com/recordset.h"

class COnline : public ISupportErrorInfo,
                public IConnectionPointContainer,
                public IOnlineDispatch,
                public ComObjectRoot {
  public:
    static constexpr bool aggregatable = true;
    COM_DELEGATING_UNKNOWN
    COnline() : events_(this, IID__IOnlineEvents) {}
    ~COnline() override;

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
    HRESULT get_Interval(int32_t* pVal) override;
    HRESULT put_Interval(int32_t pVal) override;
    // The control that wraps this object: stored without a reference.
    HRESULT get_OnlineDO(IOnlineDO** pVal) override;
    HRESULT put_OnlineDO(IOnlineDO* pVal) override;
    // Opens the subscription: *pRes the subscription handle, 0 when it could not be opened (S_FALSE
    // when the scheme cannot be read, the table is not in it or a field names no column of it).
    // E_FAIL with error information when the table, the fields or the key is missing.
    HRESULT Open(int32_t ConnectionType, BSTR TableName, BSTR FieldNames, BSTR KeyField, BSTR FilterMin,
                 BSTR FilterMax, int32_t Sort, int32_t* pRes) override;
    // Closes this object's own subscription (the argument is not used).
    HRESULT Close(int32_t IDVeskConnect, VARIANT_BOOL* pRes) override;
    HRESULT GetDataMember(BSTR DataMember, VARIANT* ppRs) override;
    HRESULT GetRowset(IUnknown** ppRowset) override;
    HRESULT GetRowPosition(IUnknown** ppRowPos) override;
    HRESULT OnTimer() override;
    // A library event of the subscription: params is the token under which the module's callback
    // registered the event's data words for the time of its call (E_INVALIDARG for any other).
    HRESULT OnlineCallback(uint32_t type, int32_t params) override;

    HRESULT EnumConnectionPoints(IUnknown**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;
    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  protected:
    HRESULT final_construct() override;
    std::span<const InterfaceEntry> interface_table() override;

  private:
    HRESULT put_text(Bstr& field, BSTR value, const char16_t* name);
    void property_changed(const char16_t* name);
    void fire_error(int32_t id, std::u16string_view text);
    HRESULT build_column_texts(bool all, void* table_record);
    void on_row(uint32_t type, const uintptr_t* data);

    // The recordset mirror (online_recordset.cc).
    HRESULT AlterRecordset();
    HRESULT FormatRecordset(std::string_view format);
    HRESULT OpenRecordset();
    HRESULT AddRecordset(uint32_t record, const VARIANT& row);
    HRESULT DeleteRecordset(uint32_t record);
    HRESULT CloseRecordset();
    HRESULT filter_passes(uint32_t record, const VARIANT& row, bool* passes);
    static HRESULT set_row(IRecordset* set, uint32_t record, const VARIANT& row);
    bool empty_filter() const { return SysStringLen(filter_clause_.get()) == 0; }

    ConnectionPoint events_;
    ApartmentPtr home_;  // null for an object inside an aggregate: its events are dropped
    CIntervalTimer timer_;
    int32_t connection_type_ = 0;
    Bstr table_name_, field_names_, column_format_, key_field_, filter_min_, filter_max_;
    int32_t sort_ = 0;
    int32_t max_records_ = 0;
    int32_t row_count_ = 0;
    Bstr sort_clause_, filter_clause_;
    uint32_t handle_ = 0;
    int64_t column_count_ = -1;  // announced by the last format event; -1: the format text's items
    IOnlineDO* online_do_ = nullptr;
    ComPtr<IRecordset> main_, filter_;
};
