// Scheme: reads the data server's table scheme through the client library, as the process's
// Connection has set the library up, and fires it as events: FoundTable per table, FoundColumn per
// column, then SchemeCompleted (or one Error when no scheme could be read). It keeps no state; any
// apartment may call it, and a walk fires its events on the calling thread before GetScheme returns.
#pragma once

#include "com/ovelink/dabrix.h"
#include "platform/com/errorinfo.h"

class CScheme : public ISupportErrorInfo,
                public IConnectionPointContainer,
                public ISchemeDispatch,
                public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    CScheme() : events_(this, IID__ISchemeEvents) {}
    ~CScheme() override;

    // Not offered: *pRes false and E_NOTIMPL.
    HRESULT Open(VARIANT_BOOL* pRes) override;
    // Not offered: E_NOTIMPL, *pRes untouched.
    HRESULT Close(VARIANT_BOOL* pRes) override;
    // Walks a fresh scheme from the library: *pRes true when one was read (also an empty one),
    // false after the Error event. Always S_OK.
    HRESULT GetScheme(VARIANT_BOOL* pRes) override;

    HRESULT EnumConnectionPoints(IUnknown**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;
    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  protected:
    std::span<const InterfaceEntry> interface_table() override;

  private:
    ConnectionPoint events_;
};

// Walks a fresh scheme from the library and fires it on events: FoundTable per table, FoundColumn
// per column, SchemeCompleted after the scheme was handed back; true then. Without a scheme one
// Error event and false. Every event reaches every sink of events before the walk goes on. Scheme
// and the SchemeDO control walk alike.
bool WalkScheme(ConnectionPoint& events);
