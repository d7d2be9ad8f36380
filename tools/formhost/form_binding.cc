// The form host's data binding: `bind NAME rows [MEMBER]` binds a bound consumer to a placed
// data-source control's member (default "Online") and prints the rows it reads through the row
// set: once the source says its data is synchronized, and again after every row that changes
// later. A binding lasts until its control is removed from the form.
#include <map>
#include <memory>

#include "platform/com/bound_consumer.h"
#include "platform/com/control/control_interfaces.h"
#include "tools/formhost/form_hooks.h"

namespace {

// The source's events that say its rows are complete or changed.
enum : DISPID { kSynchronized = 107, kClear = 109, kAddRow = 111, kUpdateRow = 112, kDeleteRow = 113 };

// Sinks the control's events (its default outgoing interface, answered through IDispatch) and
// prints the consumer's rows when they change.
class RowPrinter final : public IDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    HRESULT QueryInterface(const IID& iid, void** out) override {
        // Events arrive through Invoke(), so the control's own event interface is answered with
        // this IDispatch once init() has set its iid.
        if (out && iid == outgoing_) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return outer_query_interface(iid, out);
    }
    uint32_t AddRef() override { return outer_add_ref(); }
    uint32_t Release() override { return outer_release(); }

    // Must run before Advise, since an event can reach consumer_ and out_ through print().
    // consumer is borrowed: the Binding holds the reference to it.
    void init(const std::string& name, const IID& outgoing, CBoundConsumer* consumer, std::ostream* out) {
        name_ = name;
        outgoing_ = outgoing;
        consumer_ = consumer;
        out_ = out;
    }
    // Reads the whole row set afresh, so one changed row prints all rows again. Three rows give a
    // "rows(3)" line with the columns, then three "row:" lines.
    void print() {
        std::vector<std::string> columns;
        std::vector<std::vector<std::string>> rows;
        if (FAILED(consumer_->read(&columns, &rows))) {
            *out_ << name_ << " rows: not bound\n" << std::flush;
            return;
        }
        *out_ << name_ << " rows(" << rows.size() << "): " << join(columns) << "\n";
        for (const auto& row : rows) *out_ << name_ << " row: " << join(row) << "\n";
        *out_ << std::flush;
    }

    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    // Row events count only between kSynchronized and the next kClear, which keeps a source that
    // is still filling from printing after each row. The sequence clear, add, add, synchronized,
    // update prints twice: at synchronized and at update.
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) override {
        if (id == kClear) synchronized_ = false;
        if (id == kSynchronized) synchronized_ = true;
        if (id == kSynchronized || (synchronized_ && (id == kAddRow || id == kUpdateRow || id == kDeleteRow))) print();
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {
            com_entry<RowPrinter, IDispatch>()};
        return table;
    }

  private:
    static std::string join(const std::vector<std::string>& items) {
        std::string text;
        for (size_t i = 0; i < items.size(); ++i) text += (i ? "|" : "") + items[i];
        return text;
    }

    std::string name_;
    IID outgoing_{};
    CBoundConsumer* consumer_ = nullptr;
    std::ostream* out_ = nullptr;
    bool synchronized_ = false;
};

// Owns a consumer and the printer that reads from it. A non-null point means the printer is
// advised, and the destructor relies on that.
struct Binding {
    ComPtr<DataSourceListener> consumer;
    ComPtr<IDispatch> printer;
    ComPtr<IConnectionPoint> point;
    uint32_t cookie = 0;

    ~Binding() {
        // Events are cut off before the consumer is unbound, so none of them makes the printer
        // read a consumer that has let go.
        if (point) point->Unadvise(cookie);
        if (consumer) static_cast<CBoundConsumer*>(consumer.get())->unbind();
    }
};

// The bindings of each placed control, by the control's identity.
std::multimap<IUnknown*, std::unique_ptr<Binding>>& bindings() {
    // A multimap, because one control can have several bindings. The keys hold no reference and
    // are only compared.
    static std::multimap<IUnknown*, std::unique_ptr<Binding>> all;
    return all;
}

// COM guarantees that asking an object for IUnknown gives the same pointer each time, whichever
// interface the caller holds, so the result can serve as a key.
ComPtr<IUnknown> identity(IUnknown* control) {
    ComPtr<IUnknown> unknown;
    control->QueryInterface(IID_IUnknown, unknown.out_void());
    return unknown;
}

}  // namespace

// Everything made on the way belongs to binding, so an early return releases it; only a finished
// binding enters the map.
int form_bind_consumer(IUnknown* control, const std::string& name, const std::vector<std::string>& consumer,
                       std::ostream& out) {
    if (consumer.empty() || consumer[0] != "rows" || consumer.size() > 2) {
        out << "bind " << name << ": the consumer is rows [MEMBER]\n";
        return 1;
    }
    ComPtr<DataSource> source;
    if (FAILED(control->QueryInterface(DataSource::iid, source.out_void()))) {
        out << "bind " << name << ": not a data source\n";
        return 1;
    }
    auto binding = std::make_unique<Binding>();
    CBoundConsumer* rows = nullptr;
    HRESULT h = CBoundConsumer::create(&rows);
    if (FAILED(h)) return 1;
    // From here binding owns the consumer, and rows is a plain pointer that is good only while
    // binding lives.
    binding->consumer = ComPtr<DataSourceListener>::adopt(rows);
    binding->printer = com_make<RowPrinter, IDispatch>(&h);
    if (!binding->printer) return 1;
    ComPtr<IProvideClassInfo2> info;
    ComPtr<IConnectionPointContainer> points;
    IID outgoing{};
    h = control->QueryInterface(IID_IProvideClassInfo2, info.out_void());
    if (SUCCEEDED(h)) h = info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &outgoing);
    // Comes before Advise, after which events may arrive. In the chain around it each step runs
    // only if the earlier ones succeeded, so h keeps the first failure.
    static_cast<RowPrinter*>(binding->printer.get())->init(name, outgoing, rows, &out);
    if (SUCCEEDED(h)) h = control->QueryInterface(IID_IConnectionPointContainer, points.out_void());
    if (SUCCEEDED(h)) h = points->FindConnectionPoint(outgoing, binding->point.out());
    if (SUCCEEDED(h)) h = binding->point->Advise(binding->printer.get(), &binding->cookie);
    if (FAILED(h)) {
        // Keeps the destructor from calling Unadvise with a cookie that was never given out.
        binding->point.reset();
        out << "bind " << name << ": its events cannot be followed\n";
        return 1;
    }
    const std::string member = consumer.size() == 2 ? consumer[1] : "Online";
    // Done after Advise, so an event fired during bind() is not missed. A failure here does not
    // fail the step: the binding is kept, and the rows are read when kSynchronized arrives.
    h = rows->bind(source.get(), utf8_to_utf16(member));
    out << "bind " << name << " rows " << member << (SUCCEEDED(h) ? ": bound" : ": waiting for the data") << "\n";
    if (SUCCEEDED(h)) static_cast<RowPrinter*>(binding->printer.get())->print();
    bindings().emplace(identity(control).get(), std::move(binding));
    return 0;
}

void form_unbind_consumers(IUnknown* control) {
    // Erases all bindings of the control, and each destructor disconnects its own; having none is
    // fine. The control must still be alive, because identity() calls it.
    bindings().erase(identity(control).get());
}
