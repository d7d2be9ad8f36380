/*
 * Carries out parsed steps against live COM objects. script_run hands the steps to a Runner, whose
 * run sends each one to the method for its kind and then pumps the apartment's messages, so that
 * events posted during a step are handled before the next. The methods share objects_, which maps
 * a script name to its object and event connection, and line_, which fail puts in the error line.
 * They look names up without checking them, because script_parse has already refused steps on
 * names that are not live and waits on objects that are not advised.
 */
#include "tools/ovescript/runner.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/connpoint.h"
#include "tools/ovescript/event_printer.h"
#include "tools/ovescript/value_text.h"

namespace {

struct ScriptObject {
    CLSID clsid{};
    ComPtr<IDispatch> dispatch;
    // Non-null only while advised: advise clears it again when the connection fails, so drop can
    // take a set point to mean that cookie is valid.
    ComPtr<IConnectionPoint> point;
    uint32_t cookie = 0;
    ComPtr<IDispatch> sink;  // an EventPrinter once advised
    // The cast holds because advise is the one place that sets sink, and it makes an EventPrinter.
    // Before advise this is null.
    EventPrinter* printer() const { return static_cast<EventPrinter*>(sink.get()); }
};

std::string hresult_text(HRESULT h) {
    char number[16];
    // Ten characters and the terminator fit the buffer: E_INVALIDARG becomes 0x80070057.
    snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(h));
    const char* name = com_result_text(h);
    return name ? std::string(number) + " (" + name + ")" : number;
}

class Runner {
  public:
    explicit Runner(std::string source) : source_(std::move(source)) {}
    ~Runner() {
        for (auto it = order_.rbegin(); it != order_.rend(); ++it) drop(*it);
    }

    bool run(const std::vector<ScriptStep>& steps) {
        for (const ScriptStep& step : steps) {
            line_ = step.line;
            if (!run_step(step)) return false;
            com_pump_messages();  // what the step's objects posted to this apartment
        }
        return true;
    }

  private:
    // Returns false so that a step can report and fail in one return statement; line_ must already
    // be that of the running step.
    bool fail(const std::string& message) {
        fprintf(stderr, "ovescript: %s:%d: %s\n", source_.c_str(), line_, message.c_str());
        return false;
    }

    bool run_step(const ScriptStep& step) {
        switch (step.kind) {
            case StepKind::create: return create(step);
            case StepKind::advise: return advise(step);
            case StepKind::put: return invoke(step, DISPATCH_PROPERTYPUT);
            case StepKind::get: return invoke(step, DISPATCH_PROPERTYGET);
            case StepKind::call: return invoke(step, DISPATCH_METHOD);
            case StepKind::wait: return wait(step);
            case StepKind::release:
                drop(step.object);
                return true;
        }
        return false;
    }

    bool create(const ScriptStep& step) {
        // Filled as a local and stored at the end, so a failed create leaves no half-made entry in
        // objects_.
        ScriptObject o;
        const std::u16string progid = utf8_to_utf16(step.member);
        HRESULT h = CLSIDFromProgID(progid.c_str(), &o.clsid);
        if (FAILED(h)) return fail("no class has the ProgID " + step.member + ": " + hresult_text(h));
        h = CoCreateInstance(o.clsid, nullptr, CLSCTX_ALL, IID_IDispatch, o.dispatch.out_void());
        if (FAILED(h)) return fail("cannot create " + step.member + ": " + hresult_text(h));
        // The class id goes along with the object, as source_interface needs it later to find the
        // class in the type library. The parser allows a name again only after its release, so the
        // name is not in order_ yet.
        objects_[step.object] = std::move(o);
        order_.push_back(step.object);
        return true;
    }

    // The class's source interface (the default one, else the first) from the type information
    // of the object's own interface.
    bool source_interface(const std::string& name, ScriptObject& o, ComPtr<ITypeInfo>* events) {
        // Goes from the object's interface to the library that contains it, and there to the class
        // with the object's CLSID; only the class description tells which interfaces are outgoing.
        ComPtr<ITypeInfo> own;
        ComPtr<ITypeLib> lib;
        ComPtr<ITypeInfo> coclass;
        TYPEATTR* attr = nullptr;
        if (FAILED(o.dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, own.out())) || !own ||
            FAILED(own->GetContainingTypeLib(lib.out(), nullptr)) ||
            FAILED(lib->GetTypeInfoOfGuid(o.clsid, coclass.out())) || FAILED(coclass->GetTypeAttr(&attr)))
            return fail(name + " describes no class, so its events are unknown");
        // Copied out first, since attr must not be read once it is released.
        const uint32_t count = attr->cImplTypes;
        coclass->ReleaseTypeAttr(attr);
        int32_t chosen = -1;
        for (uint32_t i = 0; i < count; ++i) {
            int32_t flags = 0;
            if (FAILED(coclass->GetImplTypeFlags(i, &flags)) || !(flags & IMPLTYPEFLAG_FSOURCE)) continue;
            // The first source interface is kept until a default one replaces it. With flags 0,
            // FSOURCE, FSOURCE|FDEFAULT, index 0 is skipped, 1 is chosen, then 2 takes over and
            // ends the search.
            if (chosen < 0 || (flags & IMPLTYPEFLAG_FDEFAULT)) chosen = static_cast<int32_t>(i);
            if (flags & IMPLTYPEFLAG_FDEFAULT) break;
        }
        HREFTYPE ref = 0;
        // chosen is still -1 when the class has no source interface, which is how an object
        // without events ends up here.
        if (chosen < 0 || FAILED(coclass->GetRefTypeOfImplType(static_cast<uint32_t>(chosen), &ref)) ||
            FAILED(coclass->GetRefTypeInfo(ref, events->out())))
            return fail(name + " has no events");
        return true;
    }

    bool advise(const ScriptStep& step) {
        ScriptObject& o = objects_[step.object];
        ComPtr<ITypeInfo> events;
        if (!source_interface(step.object, o, &events)) return false;
        TYPEATTR* attr = nullptr;
        if (FAILED(events->GetTypeAttr(&attr))) return fail(step.object + " has no events");
        // A copy, because the attributes are released before the connection point is looked up by
        // this id.
        const IID outgoing = attr->guid;
        events->ReleaseTypeAttr(attr);

        HRESULT h;
        ComPtr<IDispatch> sink = com_make<EventPrinter, IDispatch>(&h);
        if (!sink) return fail("no sink: " + hresult_text(h));
        auto* printer = static_cast<EventPrinter*>(sink.get());
        // The first listen supplies the type information that event_id needs to turn names into
        // dispids; the second, below, sets the filter made from them. Both must come before
        // Advise, after which events can arrive.
        printer->listen(step.object, events, {});
        std::set<DISPID> printed;
        for (const std::string& e : step.events) {
            const DISPID id = printer->event_id(e);
            // A misspelt event fails here, before anything is connected, so there is nothing to
            // undo.
            if (id == DISPID_UNKNOWN) return fail(step.object + " has no event " + e);
            printed.insert(id);
        }
        // When the step names no events the set is empty, which the printer takes as all of them.
        printer->listen(step.object, events, printed);

        ComPtr<IConnectionPointContainer> container = o.dispatch.as<IConnectionPointContainer>(&h);
        if (!container) return fail(step.object + " offers no connection points: " + hresult_text(h));
        h = container->FindConnectionPoint(outgoing, o.point.out());
        if (SUCCEEDED(h)) h = o.point->Advise(sink.get(), &o.cookie);
        if (FAILED(h)) {
            // FindConnectionPoint may have succeeded with Advise failing; without the reset, drop
            // would call Unadvise with a cookie that was not given out.
            o.point.reset();
            return fail("cannot advise " + step.object + ": " + hresult_text(h));
        }
        // Kept so that wait can ask this same printer for arrivals.
        o.sink = sink;
        return true;
    }

    // The argument v; an out argument refers to *holder, which receives its value.
    static Variant argument(const ScriptValue& v, const std::map<std::string, ScriptObject>& objects,
                            Variant* holder) {
        Variant out;
        switch (v.kind) {
            // The object writes through this pointer during Invoke, so holder must stay in place
            // until the call is over.
            case ScriptValue::out:
                out.vt = VT_BYREF | VT_VARIANT;
                out.pvarVal = holder;
                break;
            // The narrowing loses nothing: parse_value refuses integers outside the 32-bit range.
            case ScriptValue::integer: out = Variant(static_cast<int32_t>(v.integer_value)); break;
            case ScriptValue::real: out = Variant(v.real_value); break;
            case ScriptValue::text: out = Variant(std::string_view(v.text_value)); break;
            case ScriptValue::boolean:
                out.vt = VT_BOOL;
                // VARIANT_TRUE is -1, not 1, so the C++ bool cannot be stored as it is.
                out.boolVal = v.boolean_value ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case ScriptValue::empty: break;
            case ScriptValue::null: out.vt = VT_NULL; break;
            // A VT_DISPATCH variant owns a reference to its object, hence the AddRef; without it,
            // clearing the variant would take away the reference held in objects.
            case ScriptValue::object: {
                IDispatch* d = objects.at(v.text_value).dispatch.get();
                d->AddRef();
                out.vt = VT_DISPATCH;
                out.pdispVal = d;
                break;
            }
        }
        return out;
    }

    bool invoke(const ScriptStep& step, uint16_t flags) {
        ScriptObject& o = objects_[step.object];
        const std::string target = step.object + "." + step.member;
        std::u16string name = utf8_to_utf16(step.member);
        char16_t* names[] = {name.data()};
        DISPID id = DISPID_UNKNOWN;
        HRESULT h = o.dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(h)) return fail(step.object + " has no member " + step.member + ": " + hresult_text(h));

        std::vector<Variant> args;  // last argument first
        // Sized once and not resized afterwards, because the out arguments keep pointers into it.
        std::vector<Variant> outs(step.values.size());  // the out arguments' values, in script order
        // IDispatch takes arguments in reverse. For "call o.SendExt 0 1 &why &severity", args
        // holds &severity, &why, 1, 0, while why is received in outs[2] and severity in outs[3].
        for (size_t i = step.values.size(); i-- > 0;)
            args.push_back(argument(step.values[i], objects_, &outs[i]));
        DISPID put_id = DISPID_PROPERTYPUT;
        DISPPARAMS params{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
        // A property put must pass its new value as the argument named DISPID_PROPERTYPUT. That is
        // args[0], the only one, as the parser gives a put exactly one value.
        if (flags == DISPATCH_PROPERTYPUT) {
            params.rgdispidNamedArgs = &put_id;
            params.cNamedArgs = 1;
        }
        Variant result;
        EXCEPINFO excep{};
        uint32_t arg_err = 0;
        h = o.dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                               flags == DISPATCH_PROPERTYPUT ? nullptr : &result, &excep, &arg_err);
        // The caller owns the three strings in excep, so the description is copied before they are
        // freed. Without an exception they stay null from the initialisation, which SysFreeString
        // accepts.
        const std::string description = bstr_to_utf8(excep.bstrDescription);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        // Here h says only that the object raised an error; its own code is in scode.
        if (h == DISP_E_EXCEPTION) {
            return fail(target + " failed: " + hresult_text(excep.scode) +
                        (description.empty() ? "" : ": " + description));
        }
        if (FAILED(h)) return fail(target + " failed: " + hresult_text(h));
        // A get prints its value even when it is Empty; a call prints a result only when it gave
        // one.
        if (flags != DISPATCH_PROPERTYPUT && (flags == DISPATCH_PROPERTYGET || result.vt != VT_EMPTY)) {
            printf("%s = %s\n", target.c_str(), value_text(result).c_str());
        }
        for (size_t i = 0; i < step.values.size(); ++i)
            if (step.values[i].kind == ScriptValue::out)
                printf("%s = %s\n", step.values[i].text_value.c_str(), value_text(outs[i]).c_str());
        // Brings the lines out before the next step, which may be a long wait, even when standard
        // output is a pipe.
        fflush(stdout);
        return true;
    }

    // Dispatches this apartment's messages until the event has arrived once more than the waits
    // before took, or the time is up.
    bool wait(const ScriptStep& step) {
        // Not null, since the parser accepts a wait only on an advised object.
        EventPrinter* printer = objects_[step.object].printer();
        const DISPID id = printer->event_id(step.member);
        if (id == DISPID_UNKNOWN) return fail(step.object + " has no event " + step.member);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(step.seconds);
        bool arrived = false;
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        const ApartmentPtr apartment = com_current_apartment();
        // The message loop may sleep with nothing arriving, so this thread wakes the apartment at
        // the deadline to have the condition below tested again.
        std::thread timer([&] {
            std::unique_lock guard(lock);
            cv.wait_until(guard, deadline, [&] { return done; });
            com_apartment_wake(apartment);
        });
        com_message_loop([&] {
            // take uses up an arrival, so it is not called again once it has succeeded. It is
            // tried before the clock, so an event counted right at the deadline still satisfies
            // the wait.
            arrived = arrived || printer->take(id);
            return arrived || std::chrono::steady_clock::now() >= deadline;
        });
        {
            // Set under the lock so that the timer cannot test done, miss the notification and
            // then sleep on until the deadline.
            std::lock_guard guard(lock);
            done = true;
        }
        cv.notify_one();
        // The thread uses lock, cv and done by reference, so it must end before they go out of
        // scope.
        timer.join();
        if (!arrived) return fail("no " + step.object + "." + step.member + " within " + std::to_string(step.seconds) + " s");
        return true;
    }

    void drop(const std::string& name) {
        auto it = objects_.find(name);
        if (it == objects_.end()) return;
        ScriptObject& o = it->second;
        // Disconnects while the object and the sink are both still held; the references go only
        // afterwards.
        if (o.point) o.point->Unadvise(o.cookie);
        o.point.reset();
        o.sink.reset();
        o.dispatch.reset();
        objects_.erase(it);
        std::erase(order_, name);
    }

    std::string source_;
    int line_ = 0;
    // Looked up with operator[], which would add an empty entry for an unknown name; the parser's
    // checks keep that from happening.
    std::map<std::string, ScriptObject> objects_;
    std::vector<std::string> order_;  // creation order
};

}  // namespace

bool script_run(const std::vector<ScriptStep>& steps, const std::string& source) {
    // A local, so its destructor has finished before main reaches CoUninitialize.
    Runner runner(source);
    return runner.run(steps);
}
