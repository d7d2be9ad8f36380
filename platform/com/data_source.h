// Data binding between a data source (a control that offers rows) and its consumers: the source
// names its data members and hands out, per member, a row position, a row set or a recordset;
// consumers register a listener to hear when a member's data is made anew and must be bound again.
// Calls are made on the source's apartment thread.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

using DataMember = BSTR;

inline constexpr IID IID_DataSourceListener = make_guid("7C0FFAB2-CD84-11D0-949A-00A0C91110ED");
inline constexpr IID IID_DataSource = make_guid("7C0FFAB3-CD84-11D0-949A-00A0C91110ED");

struct DataSourceListener : IUnknown {
    static constexpr IID iid = IID_DataSourceListener;
    virtual HRESULT dataMemberChanged(DataMember member) = 0;
    virtual HRESULT dataMemberAdded(DataMember member) = 0;
    virtual HRESULT dataMemberRemoved(DataMember member) = 0;
};

struct DataSource : IUnknown {
    static constexpr IID iid = IID_DataSource;
    // The member's data as interface iid (a new reference in *out).
    virtual HRESULT getDataMember(DataMember member, const IID& iid, IUnknown** out) = 0;
    // The name of member index (a new BSTR in *name).
    virtual HRESULT getDataMemberName(int32_t index, DataMember* name) = 0;
    virtual HRESULT getDataMemberCount(int32_t* count) = 0;
    virtual HRESULT addDataSourceListener(DataSourceListener* listener) = 0;
    virtual HRESULT removeDataSourceListener(DataSourceListener* listener) = 0;
};
