/*
 * Receives an object's events, prints them as lines on standard output and counts arrivals by id
 * for a script to consume. listen must run first, since it supplies the type information and the
 * apartment that Invoke wakes. One lock guards both counts.
 */
#include "tools/ovescript/event_printer.h"

#include <cstdio>

#include "tools/ovescript/value_text.h"

void EventPrinter::listen(std::string object, ComPtr<ITypeInfo> events, std::set<DISPID> printed) {
    object_ = std::move(object);
    script_ = com_current_apartment();
    events_ = std::move(events);
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(events_->GetTypeAttr(&attr))) {
        set_outgoing(attr->guid);
        events_->ReleaseTypeAttr(attr);
    }
    printed_ = std::move(printed);
}

DISPID EventPrinter::event_id(const std::string& name) const {
    std::u16string text = utf8_to_utf16(name);
    char16_t* names[] = {text.data()};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(events_->GetIDsOfNames(names, 1, &id))) return DISPID_UNKNOWN;
    return id;
}

// Consumes one outstanding arrival without waiting: after three arrivals and two takes, the next
// call succeeds and the following one returns false.
bool EventPrinter::take(DISPID id) {
    std::lock_guard guard(lock_);
    if (arrived_[id] == taken_[id]) return false;
    ++taken_[id];
    return true;
}

HRESULT EventPrinter::Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                             uint32_t*) {
    std::lock_guard guard(lock_);
    ++arrived_[id];
    com_apartment_wake(script_);
    // An empty set prints every event; one filtered out here is already counted, so take still
    // finds it.
    if (!printed_.empty() && !printed_.count(id)) return S_OK;
    Bstr name;
    std::string line = "event " + object_ + ".";
    if (SUCCEEDED(events_->GetDocumentation(id, name.out(), nullptr, nullptr, nullptr)))
        line += name.utf8();
    else
        line += "#" + std::to_string(id);
    line += "(";
    const uint32_t count = params ? params->cArgs : 0;
    for (uint32_t i = 0; i < count; ++i)  // back in declaration order
        line += (i ? ", " : "") + value_text(params->rgvarg[count - 1 - i]);
    line += ")\n";
    fputs(line.c_str(), stdout);
    fflush(stdout);
    return S_OK;
}
