// A property-notify sink for tests: it records the property changes it is told of and the edits
// it is asked about, and refuses edits while `refuse` is set.
#pragma once

#include <vector>

#include "platform/com/connpoint.h"

class RecordingNotifySink final : public IPropertyNotifySink, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    HRESULT OnChanged(DISPID id) override {
        changed.push_back(id);
        return S_OK;
    }
    HRESULT OnRequestEdit(DISPID id) override {
        requested.push_back(id);
        return refuse ? S_FALSE : S_OK;
    }
    std::vector<DISPID> changed, requested;
    bool refuse = false;

    // A new sink advised on object's property-notify point (empty when that fails).
    static ComPtr<IPropertyNotifySink> advised(IUnknown* object, RecordingNotifySink** sink) {
        ComPtr<IPropertyNotifySink> made = com_make<RecordingNotifySink, IPropertyNotifySink>();
        ComPtr<IConnectionPointContainer> points;
        ComPtr<IConnectionPoint> point;
        uint32_t cookie = 0;
        if (FAILED(object->QueryInterface(IID_IConnectionPointContainer, points.out_void())) ||
            FAILED(points->FindConnectionPoint(IID_IPropertyNotifySink, point.out())) ||
            FAILED(point->Advise(made.get(), &cookie)))
            return {};
        *sink = static_cast<RecordingNotifySink*>(made.get());
        return made;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<RecordingNotifySink, IPropertyNotifySink>()};
        return table;
    }
};
