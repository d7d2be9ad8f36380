/*
 * Joins the scheme walk of SchemeMembers to the form control behaviour of ComControl. The single
 * point events_ links the two: clients find it through FindConnectionPoint, and GetScheme fires
 * the walk's events on it. What the class adds itself is the list of interfaces, the stored extent
 * and the drawing.
 */
#include "com/ovelink/scheme_do.h"

#include "com/ovelink/module.h"

namespace {

const ControlClass kClass{&CLSID_SchemeDO, &IID__ISchemeEvents, &dabrix_typelib, &dabrix_module, 132497};

}  // namespace

HRESULT CSchemeDO_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CSchemeDO>(module, outer, iid, out);
}

CSchemeDO::CSchemeDO() : ComControl(kClass), events_(this, IID__ISchemeEvents) {}

CSchemeDO::~CSchemeDO() {
    // Done here and not left to the base class, because ComControl's destructor runs after events_
    // is destroyed and can no longer reach this class's overrides.
    release_container();
    events_.clear();
}

std::span<const InterfaceEntry> CSchemeDO::interface_table() {
    using C = CSchemeDO;
    // An entry with two interfaces offers the first by way of the second. IOleWindow, for example,
    // is a base of both IOleInPlaceObjectWindowless and IOleInPlaceActiveObject, so the path must
    // be named.
    static const InterfaceEntry table[] = {com_entry<C, IScheme>(),
                                           com_entry<C, IDispatch, IScheme>(),
                                           com_entry<C, ISupportErrorInfo>(),
                                           com_entry<C, IOleControl>(),
                                           com_entry<C, IOleObject>(),
                                           com_entry<C, IOleInPlaceObjectWindowless>(),
                                           com_entry<C, IOleInPlaceObject, IOleInPlaceObjectWindowless>(),
                                           com_entry<C, IOleWindow, IOleInPlaceObjectWindowless>(),
                                           com_entry<C, IOleInPlaceActiveObject>(),
                                           com_entry<C, IViewObjectEx>(),
                                           com_entry<C, IViewObject2, IViewObjectEx>(),
                                           com_entry<C, IViewObject, IViewObjectEx>(),
                                           com_entry<C, IPersistStreamInit>(),
                                           com_entry<C, IPersist, IPersistStreamInit>(),
                                           com_entry<C, IConnectionPointContainer>()};
    return table;
}

// Only the extent is kept.
std::span<const PropertyEntry> CSchemeDO::property_map() {
    static const PropertyEntry map[] = {{u"_cx_cy", PropertyEntry::Kind::extent, 0}};
    return map;
}

HRESULT CSchemeDO::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
    ConnectionPoint* points[] = {&events_};
    return com_find_connection_point(points, iid, out);
}

HRESULT CSchemeDO::InterfaceSupportsErrorInfo(const IID& iid) {
    return iid == IScheme::iid ? S_OK : S_FALSE;
}

void CSchemeDO::draw(win_dc& dc, const win_rect& bounds) {
    dc.rectangle(bounds, WIN_COLOR_TEXT, WIN_COLOR_WINDOW);
    // The x given is the middle of the text: bounds at 20,30 with width 160 put it at 100,32. It
    // follows the box, whose fill would cover it.
    dc.text(bounds.x + bounds.width / 2, bounds.y + 2, "Scheme", win_align::center, WIN_COLOR_TEXT);
}
