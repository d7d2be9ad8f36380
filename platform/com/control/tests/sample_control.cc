/*
 * Implements a small control whose state can be set, read back, drawn and persisted by the
 * framework base. The base asks for its interfaces, properties and pages through the overridden
 * table methods, while the property setters change plain fields and count each call. The tables
 * are built once and handed out as spans, so their storage has to outlive the caller's use of
 * them.
 */
#include "platform/com/control/tests/sample_control.h"

namespace {

const ControlClass kClass{&CLSID_SampleControl, &IID__ISampleControlEvents, &sample_control_typelib,
                          &sample_control_module, 132497};

}  // namespace

ComModule& sample_control_module() {
    // Built on first call, so it does not depend on the order in which static objects of other
    // files are constructed.
    static ComModule module;
    return module;
}

CSampleControl::CSampleControl() : ComControl(kClass), events_(this, IID__ISampleControlEvents) {}

std::span<const InterfaceEntry> CSampleControl::interface_table() {
    using C = CSampleControl;
    // IDispatch is answered through ISampleControl, which names the base to convert through.
    static const InterfaceEntry head[] = {com_entry<C, IDispatch, ISampleControl>(), com_entry<C, ISampleControl>(),
                                          com_entry<C, ISupportErrorInfo>(), com_entry<C, IConnectionPointContainer>()};
    static const auto control = control_interface_entries<C>();
    static const InterfaceEntry tail[] = {
        com_entry<C, ISpecifyPropertyPages>(),          com_entry<C, IQuickActivate>(),
        com_entry<C, IDataObject>(),                    com_entry<C, IProvideClassInfo, IProvideClassInfo2>(),
        com_entry<C, IProvideClassInfo2>(),
    };
    // Joined once from the three parts. The table is static because the returned span only points
    // into it.
    static const std::vector<InterfaceEntry> table = control_interface_table({head, control, tail});
    return table;
}

std::span<const PropertyEntry> CSampleControl::property_map() {
    // The order here is the order of values in the property stream, so moving a row makes existing
    // streams read wrongly. The final true on Secret marks it as a secret, which is saved as an
    // empty string.
    static const PropertyEntry map[] = {
        {u"_cx_cy", PropertyEntry::Kind::extent, 0},
        {u"Caption", PropertyEntry::Kind::dispid, DISPID_CAPTION},
        {u"Name", PropertyEntry::Kind::dispid, 1},
        {u"Count", PropertyEntry::Kind::dispid, 2},
        {u"Secret", PropertyEntry::Kind::dispid, 3, true},
        {u"Enabled", PropertyEntry::Kind::dispid, DISPID_ENABLED},
    };
    return map;
}

std::span<const CLSID> CSampleControl::property_pages() {
    static const CLSID pages[] = {CLSID_SampleControl};
    return pages;
}

void CSampleControl::draw(win_dc& dc, const win_rect& bounds) {
    dc.rectangle(bounds, WIN_COLOR_TEXT, WIN_COLOR_WINDOW);
    dc.text(bounds.x + bounds.width / 2, bounds.y + 2, "Sample: " + stock_caption().utf8(), win_align::center,
            WIN_COLOR_TEXT);
}

// Hands out a copy, which the caller frees.
HRESULT CSampleControl::get_Name(BSTR* pVal) {
    *pVal = SysCopyString(name_.get());
    return S_OK;
}
HRESULT CSampleControl::put_Name(BSTR pVal) {
    ++puts;
    name_ = Bstr(SysCopyString(pVal));  // a null name stays null
    // Of the three plain properties, only Name announces its change.
    fire_on_changed(1);
    return S_OK;
}
HRESULT CSampleControl::get_Count(int32_t* pVal) {
    *pVal = count_;
    return S_OK;
}
HRESULT CSampleControl::put_Count(int32_t pVal) {
    ++puts;
    count_ = pVal;
    return S_OK;
}
HRESULT CSampleControl::get_Secret(BSTR* pVal) {
    *pVal = SysCopyString(secret_.get());
    return S_OK;
}
HRESULT CSampleControl::put_Secret(BSTR pVal) {
    ++puts;
    secret_ = Bstr(bstr_view(pVal));
    return S_OK;
}
