// Scheme: reads the data server's table scheme through the client library, as the process's
// Connection has set the library up, and fires it as events: FoundTable per table, FoundColumn per
// column, then SchemeCompleted (or one Error when no scheme could be read). It keeps no state; any
// apartment may call it, and a walk fires its events on the calling thread before GetScheme returns.
#pragma once

#include "com/ovelink/dabrix.h"
#include "platform/com/errorinfo.h"

// IScheme's members over a walk fired on the class's event point, the same in Scheme and SchemeDO.
class SchemeMembers : public ISchemeDispatch {
  public:
    // Not offered: *pRes false and E_NOTIMPL.
    HRESULT Open(VARIANT_BOOL* pRes) override;
    // Not offered: E_NOTIMPL, *pRes untouched.
    HRESULT Close(VARIANT_BOOL* pRes) override;
    // Walks a fresh scheme from the library: *pRes true when one was read (also an empty one),
    // false after the Error event. Always S_OK.
    HRESULT GetScheme(VARIANT_BOOL* pRes) override;

  protected:
    // The point the walk's events are fired on.
    virtual ConnectionPoint& scheme_events() = 0;
};

class CScheme : public ISupportErrorInfo,
                public IConnectionPointContainer,
                public SchemeMembers,
                public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    CScheme() : events_(this, IID__ISchemeEvents) {}
    ~CScheme() override;

    HRESULT EnumConnectionPoints(IUnknown**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;
    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  protected:
    std::span<const InterfaceEntry> interface_table() override;
    ConnectionPoint& scheme_events() override { return events_; }

  private:
    ConnectionPoint events_;
};
