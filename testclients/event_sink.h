// The dispatch sinks of the console test clients: a sink answers IDispatch and one outgoing
// interface, and passes each incoming Invoke to the handler of its dispid (a dispid without a
// handler is ignored). Handlers run on whatever thread the object fires on and print to standard
// output. Also: creation by ProgID, advising, and reading event arguments.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/com/dispatch_sink.h"

class EventSink final : public DispatchSink {
  public:
    using Handler = std::function<void(const DISPPARAMS& args)>;

    // Made with com_make; the outgoing interface and the handlers are set before advising.
    void listen(const IID& outgoing, std::map<DISPID, Handler> handlers);

    HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, uint32_t* arg_err) override;

  private:
    std::map<DISPID, Handler> handlers_;
};

// A new sink for outgoing with handlers (one reference, the caller's).
ComPtr<IDispatch> make_event_sink(const IID& outgoing, std::map<DISPID, EventSink::Handler> handlers);

// Argument i of an event (0 = first declared) as a 32-bit number, and as text in the ANSI code
// page.
int32_t event_long(const DISPPARAMS& args, uint32_t i);
std::string event_text(const DISPPARAMS& args, uint32_t i);
// The values of a row array from index 1 on, each as "\t%s" (no line end); nothing for a
// VARIANT that holds no array or fewer than two elements.
void print_row_values(const VARIANT& fields);

// Creates the class of progid (any kind of server) for iid. The result of the creation.
HRESULT create_by_progid(const char16_t* progid, const IID& iid, void** out);
// Advises sink on object's connection point for outgoing; *cookie names the connection.
HRESULT advise_sink(IUnknown* object, const IID& outgoing, IUnknown* sink, uint32_t* cookie);
HRESULT unadvise_sink(IUnknown* object, const IID& outgoing, uint32_t cookie);
