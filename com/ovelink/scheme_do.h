// SchemeDO: the control that a form places to read the data server's table scheme as events, the
// same walk and the same events as Scheme (FoundTable, FoundColumn, SchemeCompleted or Error),
// fired on the control's thread before GetScheme returns. It keeps only its extent in the form's
// stored data and draws a labelled box. Apartment-threaded: called on its creator's thread only.
#pragma once

#include "com/ovelink/scheme.h"
#include "platform/com/control/control.h"
#include "platform/com/errorinfo.h"

class CSchemeDO final : public SchemeMembers, public ISupportErrorInfo, public ComControl {
  public:
    COM_DELEGATING_UNKNOWN
    CSchemeDO();
    ~CSchemeDO() override;

    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;
    // The control's one connection point: its events.
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;
    using SchemeMembers::Close;
    using ComControl::Close;

  protected:
    std::span<const InterfaceEntry> interface_table() override;
    std::span<const PropertyEntry> property_map() override;
    ConnectionPoint& event_point() override { return events_; }
    ConnectionPoint& scheme_events() override { return events_; }
    void draw(win_dc& dc, const win_rect& bounds) override;

  private:
    ConnectionPoint events_;
};
