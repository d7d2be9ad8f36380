/*
 * Runs the steps of a form script, one per call of run(), against a window that is created when
 * first needed. Controls from a place step and from a saved file both go through place(), which
 * enters them in controls_ by name and in order_ by placing order; the two must change together.
 * Each control's events go to an EventPrinter, which prints them and records them in seen_events_,
 * where wait-for looks. Waiting steps go through pump(), which dispatches messages until a
 * condition holds or time runs out.
 */
#include "tools/formhost/form.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/errorinfo.h"
#include "platform/com/safearray.h"
#include "platform/window/paint.h"
#include "tools/formhost/form_hooks.h"

namespace {

constexpr uintptr_t kPumpTimer = 1;
// Bounds how late an otherwise idle pump() notices its deadline or a condition that no message
// announces.
constexpr uint32_t kPumpPeriodMs = 20;

// Two uppercase digits a byte, high half first: {0x0A, 0xFF} gives "0AFF", which stays one word in
// a saved line.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) out += digits[b >> 4], out += digits[b & 15];
    return out;
}

// Appends to bytes, so "0AFF" adds 0x0A and 0xFF. A pair that does not parse leaves the earlier
// bytes behind; the result counts only when true is returned.
bool unhex(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (sscanf(text.c_str() + i, "%2X", &value) != 1) return false;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// GetErrorInfo takes the thread's error object away as it returns it, so call this once, straight
// after the failing call, or the description is lost.
std::string hresult_text(HRESULT h) {
    char text[32];
    snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(h));
    std::string out = text;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.out()) == S_OK && info) {
        Bstr description;
        info->GetDescription(description.out());
        if (!description.view().empty()) out += " (" + description.utf8() + ")";
    }
    return out;
}

// The name of a member of the type, or its dispid as a number.
std::string member_name(ITypeInfo* type, DISPID id) {
    Bstr name;
    if (type && SUCCEEDED(type->GetDocumentation(id, name.out(), nullptr, nullptr, nullptr))) return name.utf8();
    return std::to_string(id);
}

// Prints every event of one control's default outgoing interface as NAME.Event(args).
class EventPrinter final : public IDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    uint32_t AddRef() override { return outer_add_ref(); }
    uint32_t Release() override { return outer_release(); }
    // Must run before Advise, since Invoke() uses out_ and seen_ without a null check. Both are
    // borrowed from the Form, which has to outlive the connection.
    void init(std::string name, const IID& outgoing, ComPtr<ITypeInfo> type, std::ostream* out,
              std::multiset<std::string>* seen) {
        name_ = std::move(name), outgoing_ = outgoing, type_ = std::move(type), out_ = out, seen_ = seen;
    }
    HRESULT QueryInterface(const IID& iid, void** out) override {
        // A control may ask its sink for the outgoing interface itself. That iid is known only at
        // run time, so it cannot stand in the static interface table.
        if (iid == outgoing_ && out) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return outer_query_interface(iid, out);
    }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    // Handles one event from the control. An event whose name cannot be found is still printed and
    // recorded, under its dispid.
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        const std::string event = member_name(type_.get(), id);
        std::string line = name_ + "." + event + "(";
        // rgvarg holds the last argument first; with three arguments the loop reads indexes 2, 1,
        // 0 to print them in written order.
        for (uint32_t i = 0; params && i < params->cArgs; ++i)
            line += (i ? "," : "") + form_value_text(params->rgvarg[params->cArgs - 1 - i]);
        *out_ << line << ")\n" << std::flush;
        seen_->insert(name_ + "." + event);
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<EventPrinter, IDispatch>()};
        return table;
    }

  private:
    std::string name_;
    IID outgoing_{};
    ComPtr<ITypeInfo> type_;
    std::ostream* out_ = nullptr;
    std::multiset<std::string>* seen_ = nullptr;
};

// The type information of an interface of the control's type library.
ComPtr<ITypeInfo> type_of(IUnknown* control, const IID& iid) {
    ComPtr<IProvideClassInfo> info;
    control->QueryInterface(IID_IProvideClassInfo, info.out_void());
    ComPtr<ITypeInfo> cls, out;
    ComPtr<ITypeLib> lib;
    uint32_t index = 0;
    // Each call needs what the one before it filled in. If a link is missing the result stays
    // null, and member_name() falls back to numbers.
    if (info && SUCCEEDED(info->GetClassInfo(cls.out())) && SUCCEEDED(cls->GetContainingTypeLib(lib.out(), &index)))
        lib->GetTypeInfoOfGuid(iid, out.out());
    return out;
}

}  // namespace

std::string form_value_text(const VARIANT& value) {
    // References are resolved first because the tests below compare plain types: VT_BYREF | VT_I4
    // pointing at 5 comes out as "5".
    if (value.vt & VT_BYREF) {
        Variant plain;
        return SUCCEEDED(VariantCopyInd(&plain, &value)) ? form_value_text(plain) : "?";
    }
    if (value.vt == (VT_ARRAY | VT_VARIANT)) {
        // These are the bounds of an empty array, whose text is "[]". Both bounds are inclusive
        // and the lower need not be 0: 1 to 3 gives three items, with no separator before item 1.
        int32_t low = 0, high = -1;
        SafeArrayGetLBound(value.parray, 1, &low);
        SafeArrayGetUBound(value.parray, 1, &high);
        std::string out = "[";
        for (int32_t i = low; i <= high; ++i) {
            Variant item;
            SafeArrayGetElement(value.parray, &i, &item);
            out += (i > low ? "|" : "") + form_value_text(item);
        }
        return out + "]";
    }
    // Must precede the conversion below, which would ask an object for its default property and
    // print that value instead.
    if (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN) return "(object)";
    if (value.vt == VT_EMPTY) return "";
    Variant text;
    // VARIANT_ALPHABOOL turns booleans into words such as "True" rather than "-1".
    if (FAILED(VariantChangeType(&text, &value, VARIANT_ALPHABOOL, VT_BSTR))) return "?";
    return bstr_to_utf8(text.bstrVal);
}

Form::~Form() {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) remove(*it);
    // The window goes last, because the control sites were placed on it.
    if (form_) win_destroy(form_);
}

// Only the first successful call has an effect: a form step after a place step succeeds but keeps
// the 640 by 480 window.
bool Form::ensure_form(int width, int height, const std::string& caption) {
    if (form_) return true;
    win_create_params params;
    params.proc = win_def_proc;
    params.text = caption;
    params.style = WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    params.rect = win_rect{0, 0, width, height};
    form_ = win_create(params);
    // Without this timer pump() could stay blocked waiting for a message after its time is up.
    if (form_) win_set_timer(form_, kPumpTimer, kPumpPeriodMs);
    return form_ != 0;
}

// The pointer stays good while other controls come and go, as map entries do not move; it ends
// with this control's own removal.
Form::Placed* Form::find(const std::string& name, std::ostream& err) {
    auto found = controls_.find(name);
    if (found != controls_.end()) return &found->second;
    err << "no control named " << name << "\n";
    return nullptr;
}

// Enters the control in controls_ and order_ only at the end, so a failure leaves both unchanged.
// Missing type information or events are no failure; the control is then placed with less output.
// The name must not be in use. stored is null for a new control, else its saved state, positioned
// at the start.
HRESULT Form::place(const std::string& name, const std::string& progid, const win_rect& rect, IStream* stored) {
    CLSID clsid;
    HRESULT h = CLSIDFromProgID(utf8_to_utf16(progid).c_str(), &clsid);
    if (FAILED(h)) return h;
    if (!ensure_form(640, 480, "Form")) return E_FAIL;
    Placed placed;
    placed.progid = progid;
    h = ControlSite::place(clsid, form_, rect, stored, &placed.site);
    if (FAILED(h)) return h;
    IUnknown* control = placed.site->control();
    ComPtr<IDispatch> dispatch;
    control->QueryInterface(IID_IDispatch, dispatch.out_void());
    ComPtr<ITypeInfo> own;
    if (dispatch) dispatch->GetTypeInfo(0, 0, own.out());
    // own is captured by value to keep the type information alive with the handler, while this is
    // a plain pointer, so the handler must not run after the Form is gone.
    placed.site->on_changed = [this, name, own](DISPID id) {
        out_ << name << " changed " << member_name(own.get(), id) << "\n";
    };
    // Every event of the control's default outgoing interface is printed.
    ComPtr<IProvideClassInfo2> info;
    control->QueryInterface(IID_IProvideClassInfo2, info.out_void());
    IID outgoing{};
    ComPtr<IConnectionPointContainer> points;
    control->QueryInterface(IID_IConnectionPointContainer, points.out_void());
    // The order matters: FindConnectionPoint looks for the interface id that GetGUID has just
    // filled in.
    if (info && points && SUCCEEDED(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &outgoing)) &&
        SUCCEEDED(points->FindConnectionPoint(outgoing, placed.event_point.out()))) {
        ComPtr<IDispatch> printer = com_make<EventPrinter, IDispatch>();
        static_cast<EventPrinter*>(printer.get())->init(name, outgoing, type_of(control, outgoing), &out_, &seen_events_);
        // events is set only after a successful Advise; remove() takes it as the sign that
        // event_cookie is valid.
        if (SUCCEEDED(placed.event_point->Advise(printer.get(), &placed.event_cookie))) placed.events = printer;
    }
    controls_[name] = std::move(placed);
    order_.push_back(name);
    return S_OK;
}

// Disconnects the printer before the site is taken down, and erases the entry last because placed
// refers into it. An unknown name is ignored.
void Form::remove(const std::string& name) {
    auto found = controls_.find(name);
    if (found == controls_.end()) return;
    Placed& placed = found->second;
    if (placed.events) placed.event_point->Unadvise(placed.event_cookie);
    placed.site->remove();
    controls_.erase(found);
    std::erase(order_, name);
}

// True only when done held; a null done can only end in false. done is tested before the clock, so
// with ms = 0 messages are still pumped once and the condition is tested once.
bool Form::pump(std::chrono::milliseconds ms, const std::function<bool()>& done) {
    // The form's timer wakes the loop at least every period.
    if (!ensure_form(640, 480, "Form")) return false;
    const auto until = std::chrono::steady_clock::now() + ms;
    for (;;) {
        com_pump_messages();
        if (done && done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        win_msg message;
        if (!win_get_message(&message)) return false;
        win_dispatch(message);
    }
}

// Calls a member by name. Arguments come in written order and are passed as text, which leaves
// conversion to the control.
HRESULT Form::invoke(Placed& placed, const std::string& member, uint16_t flags, std::vector<std::string> args,
                     VARIANT* result) {
    ComPtr<IDispatch> dispatch;
    HRESULT h = placed.site->control()->QueryInterface(IID_IDispatch, dispatch.out_void());
    if (FAILED(h)) return h;
    std::u16string wide = utf8_to_utf16(member);
    char16_t* names[] = {wide.data()};
    DISPID id = DISPID_UNKNOWN;
    h = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(h)) return h;
    std::vector<Variant> values(args.size());
    for (size_t i = 0; i < args.size(); ++i) {  // the last argument first
        // For {a, b, c}, i = 0 fills slot 2 and i = 2 fills slot 0.
        values[args.size() - 1 - i] = Variant(std::string_view(args[i]));
    }
    // These are shallow copies that share the strings owned by values, so values must live until
    // Invoke returns.
    std::vector<VARIANT> raw(values.begin(), values.end());
    // A property put has to mark the new value as a named argument. Named arguments come first in
    // rgvarg, and the value, last in args, is at index 0 after the reversal.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{raw.data(), flags == DISPATCH_PROPERTYPUT ? &named : nullptr,
                      static_cast<uint32_t>(raw.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    // Clears what an earlier call left, so that hresult_text() does not attach an old description
    // to a new failure.
    SetErrorInfo(0, nullptr);
    return dispatch->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

// Gathers the whole text in memory first, so a control that cannot be saved ends the step before
// any file is touched.
int Form::save(const std::string& path, std::ostream& err) {
    std::ostringstream text;
    const win_rect form = win_get_rect(form_);
    text << "form " << form.width << " " << form.height << "\n";
    for (const std::string& name : order_) {
        Placed& placed = controls_[name];
        ComPtr<IPersistStreamInit> persist;
        ComPtr<IStream> stream;
        HRESULT h = placed.site->control()->QueryInterface(IID_IPersistStreamInit, persist.out_void());
        if (SUCCEEDED(h)) h = com_create_memory_stream(stream.out());
        if (SUCCEEDED(h)) h = persist->Save(stream.get(), 1);
        if (FAILED(h)) {
            err << "cannot save " << name << ": " << hresult_text(h) << "\n";
            return 1;
        }
        uint64_t size = 0;
        // Seeking to the end gives the length of the state; without the seek back, Read would
        // start at the end and find nothing.
        stream->Seek(0, STREAM_SEEK_END, &size);
        stream->Seek(0, STREAM_SEEK_SET, nullptr);
        std::vector<uint8_t> bytes(size);
        stream->Read(bytes.data(), static_cast<uint32_t>(size), nullptr);
        const win_rect& r = placed.site->rect();
        // load() splits this line at white space and expects the same order, so the two must
        // change together.
        text << "control " << name << " " << placed.progid << " " << r.x << " " << r.y << " " << r.width << " "
             << r.height << " " << hex(bytes) << "\n";
    }
    // The form file is its only copy: written whole beside it, then put in its place.
    const std::string temporary = path + ".tmp";
    {
        // The enclosing block closes the file before it is renamed.
        std::ofstream file(temporary, std::ios::trunc);
        file << text.str();
        // Writes are buffered, so a failure such as a full disk may show only after the flush,
        // while the old file is still in place.
        file.flush();
        if (!file) {
            err << "cannot write " << temporary << "\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        err << "cannot write " << path << "\n";
        return 1;
    }
    out_ << "saved " << path << "\n";
    return 0;
}

// Opens the file before removing anything, so an unreadable path leaves the form as it was. A
// later failure stops at that line and keeps the controls loaded up to there.
int Form::load(const std::string& path, std::ostream& err) {
    std::ifstream file(path);
    if (!file) {
        err << "cannot read " << path << "\n";
        return 1;
    }
    while (!order_.empty()) remove(order_.back());
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string kind, name, progid, data;
        win_rect r;
        words >> kind;
        if (kind == "form") {
            words >> r.width >> r.height;
            ensure_form(r.width, r.height, "Form");
            continue;
        }
        words >> name >> progid >> r.x >> r.y >> r.width >> r.height >> data;
        std::vector<uint8_t> bytes;
        // The stream state covers all fields at once: a missing word or a malformed number makes
        // words false. Other kinds of line, blank ones included, are refused.
        if (kind != "control" || !words || !unhex(data, bytes)) {
            err << path << ": bad line: " << line << "\n";
            return 1;
        }
        ComPtr<IStream> stream;
        HRESULT h = com_create_memory_stream(stream.out());
        if (SUCCEEDED(h)) h = stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
        // Writing left the position at the end, and the control has to read from the start.
        if (SUCCEEDED(h)) h = stream->Seek(0, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(h)) h = place(name, progid, r, stream.get());
        if (FAILED(h)) {
            err << "cannot load " << name << ": " << hresult_text(h) << "\n";
            return 1;
        }
    }
    out_ << "loaded " << path << "\n";
    return 0;
}

// w must hold at least the step's name, as w[0] is read unchecked.
int Form::run(const std::vector<std::string>& w, std::ostream& err) {
    const std::string& step = w[0];
    // count includes the step's own word, so "form WIDTH HEIGHT" needs 3.
    auto need = [&](size_t count, const char* usage) {
        if (w.size() >= count) return true;
        err << "usage: " << usage << "\n";
        return false;
    };
    if (step == "form") {
        if (!need(3, "form WIDTH HEIGHT [CAPTION]")) return 1;
        return ensure_form(std::stoi(w[1]), std::stoi(w[2]), w.size() > 3 ? w[3] : "Form") ? 0 : 1;
    }
    if (step == "place") {
        if (!need(7, "place NAME PROGID X Y WIDTH HEIGHT")) return 1;
        // place() does not check this itself; a repeated name would replace the entry in controls_
        // but stand twice in order_.
        if (controls_.count(w[1])) {
            err << "a control named " << w[1] << " is placed already\n";
            return 1;
        }
        const win_rect r{std::stoi(w[3]), std::stoi(w[4]), std::stoi(w[5]), std::stoi(w[6])};
        HRESULT h = place(w[1], w[2], r, nullptr);
        if (FAILED(h)) {
            err << "cannot place " << w[2] << ": " << hresult_text(h) << "\n";
            return 1;
        }
        out_ << "placed " << w[1] << " (" << w[2] << ")\n";
        return 0;
    }
    if (step == "put" || step == "get" || step == "call") {
        // At least three words also keeps w.begin() + 3 below within range; exactly three give an
        // empty argument list.
        if (!need(step == "put" ? 4 : 3, "put NAME PROPERTY VALUE | get NAME PROPERTY | call NAME METHOD [ARG...]"))
            return 1;
        Placed* placed = find(w[1], err);
        if (!placed) return 1;
        const uint16_t flags = step == "put" ? DISPATCH_PROPERTYPUT
                               : step == "get" ? DISPATCH_PROPERTYGET
                                               : DISPATCH_METHOD;
        Variant result;
        HRESULT h = invoke(*placed, w[2], flags, std::vector<std::string>(w.begin() + 3, w.end()), &result);
        if (FAILED(h)) {
            err << w[1] << "." << w[2] << " failed: " << hresult_text(h) << "\n";
            return 1;
        }
        if (step == "get") out_ << w[1] << "." << w[2] << " = " << form_value_text(result) << "\n";
        if (step == "call") out_ << w[1] << "." << w[2] << " -> " << form_value_text(result) << "\n";
        return 0;
    }
    if (step == "wait") {
        if (!need(2, "wait MS")) return 1;
        // The result is ignored because, without a condition, running out of time is the normal
        // end.
        pump(std::chrono::milliseconds(std::stoi(w[1])), nullptr);
        return 0;
    }
    if (step == "wait-for") {
        // need() comes first because find() reads w[1].
        if (!need(3, "wait-for NAME EVENT [MS]") || !find(w[1], err)) return 1;
        // Must match the key that EventPrinter records.
        const std::string key = w[1] + "." + w[2];
        const int ms = w.size() > 3 ? std::stoi(w[3]) : 10000;
        // Nothing takes entries out of seen_events_, so an event from before this step satisfies
        // it in the first round.
        if (pump(std::chrono::milliseconds(ms), [&] { return seen_events_.count(key) > 0; })) return 0;
        err << "no " << key << " within " << ms << " ms\n";
        return 1;
    }
    if (step == "remove") {
        if (!need(2, "remove NAME") || !find(w[1], err)) return 1;
        remove(w[1]);
        out_ << "removed " << w[1] << "\n";
        return 0;
    }
    if (step == "png") {
        if (!need(2, "png FILE")) return 1;
        if (!ensure_form(640, 480, "Form") || !win_write_png(form_, w[1])) {
            err << "cannot write " << w[1] << "\n";
            return 1;
        }
        out_ << "wrote " << w[1] << "\n";
        return 0;
    }
    if (step == "save") return need(2, "save FILE") ? save(w[1], err) : 1;
    if (step == "load") return need(2, "load FILE") ? load(w[1], err) : 1;
    if (step == "bind" || step == "pages") {
        if (!need(2, "bind NAME CONSUMER [ARG...] | pages NAME [STEP...]")) return 1;
        Placed* placed = find(w[1], err);
        if (!placed) return 1;
        // For "bind Grid1 rows Online" this is {"rows", "Online"}.
        const std::vector<std::string> rest(w.begin() + 2, w.end());
        return step == "bind" ? form_bind_consumer(placed->site->control(), w[1], rest, out_)
                              : form_open_pages(form_, placed->site->control(), w[1], rest, out_);
    }
    err << "unknown step: " << step << "\n";
    return 1;
}
