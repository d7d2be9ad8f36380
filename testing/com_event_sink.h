// A dispatch sink for the object layer's tests: it records every event it is given (dispid,
// arguments as texts in declaration order, the thread it arrived on) and answers QueryInterface
// for IDispatch and for the outgoing interface Outgoing. Safe from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"

// A small number naming the calling thread (1, 2, ... in order of first use).
inline int32_t thread_number() {
    static std::atomic<int32_t> next{1};
    thread_local int32_t number = next++;
    return number;
}

template <const IID& Outgoing>
class ComEventSink final : public IDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    struct Event {
        DISPID id;
        std::string args;  // "a,b,c"; an array argument as "[x|y]"
        int32_t thread;
    };
    std::vector<Event> events() {
        std::lock_guard guard(lock_);
        return events_;
    }
    // The events with dispid id, as "args" texts.
    std::vector<std::string> args_of(DISPID id) {
        std::vector<std::string> out;
        for (const Event& e : events())
            if (e.id == id) out.push_back(e.args);
        return out;
    }
    std::atomic<int> count{0};

    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        std::string args;
        for (uint32_t i = params->cArgs; i-- > 0;) {  // back in declaration order
            args += (args.empty() ? "" : ",") + text_of(params->rgvarg[i]);
        }
        {
            std::lock_guard guard(lock_);
            events_.push_back({id, args, thread_number()});
        }
        ++count;
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<ComEventSink, IDispatch>(),
                                               {&Outgoing, [](ComObjectRoot* o) -> IUnknown* {
                                                    return static_cast<IDispatch*>(static_cast<ComEventSink*>(o));
                                                }}};
        return table;
    }

  private:
    static std::string text_of(const VARIANT& v);

    std::mutex lock_;
    std::vector<Event> events_;
};

template <const IID& Outgoing>
std::string ComEventSink<Outgoing>::text_of(const VARIANT& v) {
    if (v.vt == (VT_ARRAY | VT_VARIANT)) {
        std::string text = "[";
        int32_t low = 0, high = -1;
        SafeArrayGetLBound(v.parray, 1, &low);
        SafeArrayGetUBound(v.parray, 1, &high);
        for (int32_t i = low; i <= high; ++i) {
            Variant element;
            SafeArrayGetElement(v.parray, &i, static_cast<VARIANT*>(&element));
            text += (i == low ? "" : "|") + text_of(element);
        }
        return text + "]";
    }
    if (v.vt == VT_ERROR) return "error " + std::to_string(v.scode);
    Variant text;
    VariantChangeType(&text, &v, 0, VT_BSTR);
    return bstr_to_utf8(text.bstrVal);
}
