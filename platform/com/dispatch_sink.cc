/*
 * Answers the run-time outgoing interface with the sink's own IDispatch pointer before the
 * ordinary lookup, whose fixed table lists only IDispatch.
 */
#include "platform/com/dispatch_sink.h"

std::span<const InterfaceEntry> DispatchSink::interface_table() {
    static const InterfaceEntry table[] = {com_entry<DispatchSink, IDispatch>()};
    return table;
}

HRESULT DispatchSink::QueryInterface(const IID& iid, void** out) {
    // A sink whose interface was not set still holds the null id, so IID_NULL must not match here.
    if (out && iid != IID_NULL && iid == outgoing_) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    return outer_query_interface(iid, out);
}
