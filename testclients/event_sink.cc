/*
 * Carries events from a COM object to the clients' handlers. make_event_sink builds a sink with
 * its handler map filled, advise_sink connects it, and from then on Invoke picks the handler by
 * dispid. Handlers read their arguments through event_long, event_text and print_row_values, which
 * hide the reversed argument order and turn missing or unconvertible values into 0 or "".
 */
#include "testclients/event_sink.h"

#include <cstdio>

#include "platform/com/activation.h"
#include "platform/com/connpoint.h"
#include "platform/com/safearray.h"

void EventSink::listen(const IID& outgoing, std::map<DISPID, Handler> handlers) {
    set_outgoing(outgoing);
    handlers_ = std::move(handlers);
}

HRESULT EventSink::Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                          uint32_t*) {
    auto it = handlers_.find(id);
    // Answers S_OK even without a handler, so the object firing the event sees no failure for ids
    // the client leaves out.
    if (it != handlers_.end() && params) it->second(*params);
    return S_OK;
}

ComPtr<IDispatch> make_event_sink(const IID& outgoing, std::map<DISPID, EventSink::Handler> handlers) {
    ComPtr<IDispatch> sink = com_make<EventSink, IDispatch>();
    // The downcast holds because com_make has just built this very EventSink; handlers are set
    // before anyone else can hold the sink.
    if (sink) static_cast<EventSink*>(sink.get())->listen(outgoing, std::move(handlers));
    return sink;
}

namespace {

// Argument i in declaration order (the arguments arrive last first), or null.
const VARIANT* argument(const DISPPARAMS& args, uint32_t i) {
    // With three arguments, i = 0 reads rgvarg[2] and i = 2 reads rgvarg[0]; i = 3 gives null.
    return i < args.cArgs ? &args.rgvarg[args.cArgs - 1 - i] : nullptr;
}

std::string text_of(const VARIANT& value) {
    Variant text;
    // VARIANT_NOVALUEPROP keeps the conversion from fetching an object's default property, so an
    // object does not become text that way.
    if (FAILED(VariantChangeType(&text, &value, VARIANT_NOVALUEPROP, VT_BSTR))) return "";
    return bstr_to_ansi(text.bstrVal);
}

}  // namespace

int32_t event_long(const DISPPARAMS& args, uint32_t i) {
    const VARIANT* v = argument(args, i);
    Variant number;
    if (!v || FAILED(VariantChangeType(&number, v, 0, VT_I4))) return 0;
    return number.lVal;
}

std::string event_text(const DISPPARAMS& args, uint32_t i) {
    const VARIANT* v = argument(args, i);
    return v ? text_of(*v) : "";
}

void print_row_values(const VARIANT& fields) {
    const VARIANT& value = (fields.vt & VT_BYREF) && fields.pvarVal ? *fields.pvarVal : fields;
    if (!(value.vt & VT_ARRAY) || !value.parray) return;
    int32_t low = 0, high = -1;
    if (FAILED(SafeArrayGetLBound(value.parray, 1, &low)) || FAILED(SafeArrayGetUBound(value.parray, 1, &high)))
        return;
    const int32_t count = high - low + 1;
    // Counts from the array's own lower bound: bounds 0 to 3 give count 4 and print indexes 1, 2
    // and 3. An element that cannot be read is left out without ending the row.
    for (int32_t i = 1; i < count; ++i) {
        Variant element;
        const int32_t index = low + i;
        if (FAILED(SafeArrayGetElement(value.parray, &index, static_cast<VARIANT*>(&element)))) continue;
        printf("\t%s", text_of(element).c_str());
    }
}

HRESULT create_by_progid(const char16_t* progid, const IID& iid, void** out) {
    CLSID clsid;
    HRESULT h = CLSIDFromProgID(progid, &clsid);
    if (FAILED(h)) {
        *out = nullptr;
        return h;
    }
    return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, out);
}

namespace {

HRESULT point_of(IUnknown* object, const IID& outgoing, ComPtr<IConnectionPoint>* point) {
    if (!object) return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    HRESULT h = object->QueryInterface(IConnectionPointContainer::iid, container.out_void());
    if (SUCCEEDED(h)) h = container->FindConnectionPoint(outgoing, point->out());
    return h;
}

}  // namespace

HRESULT advise_sink(IUnknown* object, const IID& outgoing, IUnknown* sink, uint32_t* cookie) {
    ComPtr<IConnectionPoint> point;
    HRESULT h = point_of(object, outgoing, &point);
    return SUCCEEDED(h) ? point->Advise(sink, cookie) : h;
}

HRESULT unadvise_sink(IUnknown* object, const IID& outgoing, uint32_t cookie) {
    ComPtr<IConnectionPoint> point;
    // The connection point is looked up anew, so outgoing must be the interface given to
    // advise_sink: a cookie means something only to the point that issued it.
    HRESULT h = point_of(object, outgoing, &point);
    return SUCCEEDED(h) ? point->Unadvise(cookie) : h;
}
