// The script tool's sink for one object's outgoing interface, whatever it is: it answers
// IDispatch and that interface, names each event it receives from the interface's type
// information, prints it as `event NAME.EVENT(arg, ...)` (all events, or only those asked for)
// and counts every event, printed or not, for the script's waits. Events arrive on the
// object's apartment thread; the counts are safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/com/apartment.h"
#include "platform/com/dispatch_sink.h"

class EventPrinter final : public DispatchSink {
  public:
    // Set before the sink is advised, on the script's thread: the object's name in the script,
    // the outgoing interface's description and the dispids to print (empty: all). Each event
    // wakes the script's apartment, so that a wait there sees it.
    void listen(std::string object, ComPtr<ITypeInfo> events, std::set<DISPID> printed);
    // The dispid of an event name of the interface; DISPID_UNKNOWN when it has none.
    DISPID event_id(const std::string& name) const;
    // Takes one arrival of event id not yet taken: false when there is none.
    bool take(DISPID id);

    HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, uint32_t* arg_err) override;

  private:
    std::string object_;
    ApartmentPtr script_;
    ComPtr<ITypeInfo> events_;
    std::set<DISPID> printed_;
    std::mutex lock_;
    std::map<DISPID, uint64_t> arrived_, taken_;
};
