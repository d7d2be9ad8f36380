// The interfaces between a control and its container: the object and its site, in-place
// activation with a window of the control's own, the view (drawing through the window layer's
// drawing context), control notifications, class information, quick activation, the data object,
// the property-page list and the advise sink. Positions are pixels in the parent window's
// coordinates; extents are HIMETRIC (0.01 mm). Plain declarations, safe from any thread.
#pragma once

#include <cstdint>

#include "platform/com/connpoint.h"
#include "platform/com/stream.h"
#include "platform/window/draw.h"

struct SIZEL {
    int32_t cx = 0, cy = 0;
};

// HIMETRIC units per inch and the window layer's pixels per inch.
inline constexpr int32_t HIMETRIC_PER_INCH = 2540;
inline constexpr int32_t PIXELS_PER_INCH = 96;
inline constexpr int32_t himetric_to_pixels(int32_t h) {
    return (h * PIXELS_PER_INCH + HIMETRIC_PER_INCH / 2) / HIMETRIC_PER_INCH;
}
inline constexpr int32_t pixels_to_himetric(int32_t p) {
    return (p * HIMETRIC_PER_INCH + PIXELS_PER_INCH / 2) / PIXELS_PER_INCH;
}

// Verbs of IOleObject::DoVerb.
inline constexpr int32_t OLEIVERB_PRIMARY = 0;
inline constexpr int32_t OLEIVERB_SHOW = -1;
inline constexpr int32_t OLEIVERB_HIDE = -3;
inline constexpr int32_t OLEIVERB_UIACTIVATE = -4;
inline constexpr int32_t OLEIVERB_INPLACEACTIVATE = -5;
inline constexpr int32_t OLEIVERB_PROPERTIES = -7;
inline constexpr uint32_t DVASPECT_CONTENT = 1;
inline constexpr uint32_t OLECLOSE_SAVEIFDIRTY = 0, OLECLOSE_NOSAVE = 1;
inline constexpr uint32_t VIEWSTATUS_OPAQUE = 1, VIEWSTATUS_SOLIDBKGND = 2;
inline constexpr uint32_t HITRESULT_OUTSIDE = 0, HITRESULT_HIT = 3;
inline constexpr uint32_t GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
inline constexpr HRESULT OLEOBJ_E_NOVERBS = hr(0x80040180);
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = hr(0x00040181);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = hr(0x80040003);
inline constexpr HRESULT OLE_E_NOCONNECTION = hr(0x80040004);
inline constexpr HRESULT DV_E_FORMATETC = hr(0x80040064);

inline constexpr IID IID_IOleClientSite = make_guid("00000118-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleWindow = make_guid("00000114-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceSite = make_guid("00000119-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceObject = make_guid("00000113-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceObjectWindowless = make_guid("1C2056CC-5EF4-101B-8BC8-00AA003E3B29");
inline constexpr IID IID_IOleInPlaceActiveObject = make_guid("00000117-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleControl = make_guid("B196B288-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IOleObject = make_guid("00000112-0000-0000-C000-000000000046");
inline constexpr IID IID_IAdviseSink = make_guid("0000010F-0000-0000-C000-000000000046");
inline constexpr IID IID_IViewObject = make_guid("0000010D-0000-0000-C000-000000000046");
inline constexpr IID IID_IViewObject2 = make_guid("00000127-0000-0000-C000-000000000046");
inline constexpr IID IID_IViewObjectEx = make_guid("3AF24292-0C96-11CE-A0CF-00AA00600AB8");
inline constexpr IID IID_IProvideClassInfo = make_guid("B196B283-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IProvideClassInfo2 = make_guid("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
inline constexpr IID IID_IQuickActivate = make_guid("CF51ED10-62FE-11CF-BF86-00A0C9034836");
inline constexpr IID IID_IDataObject = make_guid("0000010E-0000-0000-C000-000000000046");
inline constexpr IID IID_ISpecifyPropertyPages = make_guid("B196B28B-BAB4-101A-B69C-00AA00341D07");

// Told by a control of changes a container shows or keeps.
struct IAdviseSink : IUnknown {
    static constexpr IID iid = IID_IAdviseSink;
    virtual void OnDataChange() = 0;
    virtual void OnViewChange(uint32_t aspect, int32_t index) = 0;
    virtual void OnSave() = 0;
    virtual void OnClose() = 0;
};

// The container's side of one embedded object.
struct IOleClientSite : IUnknown {
    static constexpr IID iid = IID_IOleClientSite;
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(int32_t show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;
};

struct IOleWindow : IUnknown {
    static constexpr IID iid = IID_IOleWindow;
    // The window of the object (or site); E_FAIL when it has none.
    virtual HRESULT GetWindow(win_handle* window) = 0;
    virtual HRESULT ContextSensitiveHelp(int32_t enter) = 0;
};

// The container's side of in-place activation: the parent window and the object's rectangles.
struct IOleInPlaceSite : IOleWindow {
    static constexpr IID iid = IID_IOleInPlaceSite;
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    virtual HRESULT GetWindowContext(win_rect* position, win_rect* clip) = 0;
    virtual HRESULT OnUIDeactivate(int32_t undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT OnPosRectChange(const win_rect* position) = 0;
};

struct IOleInPlaceObject : IOleWindow {
    static constexpr IID iid = IID_IOleInPlaceObject;
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    virtual HRESULT SetObjectRects(const win_rect* position, const win_rect* clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;
};

struct IOleInPlaceObjectWindowless : IOleInPlaceObject {
    static constexpr IID iid = IID_IOleInPlaceObjectWindowless;
    // A message for a windowless object; S_FALSE when it did not handle it.
    virtual HRESULT OnWindowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* result) = 0;
    virtual HRESULT GetDropTarget(IUnknown** target) = 0;
};

struct IOleInPlaceActiveObject : IOleWindow {
    static constexpr IID iid = IID_IOleInPlaceActiveObject;
    // S_FALSE when the message is not an accelerator of the object.
    virtual HRESULT TranslateAccelerator(const win_msg* message) = 0;
    virtual HRESULT OnFrameWindowActivate(int32_t activate) = 0;
    virtual HRESULT OnDocWindowActivate(int32_t activate) = 0;
    virtual HRESULT ResizeBorder(const win_rect* border) = 0;
    virtual HRESULT EnableModeless(int32_t enable) = 0;
};

struct IOleControl : IUnknown {
    static constexpr IID iid = IID_IOleControl;
    virtual HRESULT GetControlInfo(void* info) = 0;
    virtual HRESULT OnMnemonic(const win_msg* message) = 0;
    virtual HRESULT OnAmbientPropertyChange(DISPID id) = 0;
    // Counted: while the count is above zero the control fires no events and asks no sink.
    virtual HRESULT FreezeEvents(int32_t freeze) = 0;
};

struct IOleObject : IUnknown {
    static constexpr IID iid = IID_IOleObject;
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetHostNames(const char16_t* container_app, const char16_t* container_object) = 0;
    // Deactivates the object and destroys its window.
    virtual HRESULT Close(uint32_t save_option) = 0;
    // Runs a verb; parent and position give where an activated object puts its window.
    virtual HRESULT DoVerb(int32_t verb, const win_msg* message, IOleClientSite* site, int32_t index,
                           win_handle parent, const win_rect* position) = 0;
    virtual HRESULT Update() = 0;
    virtual HRESULT IsUpToDate() = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT SetExtent(uint32_t aspect, const SIZEL* size) = 0;
    virtual HRESULT GetExtent(uint32_t aspect, SIZEL* size) = 0;
    virtual HRESULT Advise(IAdviseSink* sink, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
    virtual HRESULT GetMiscStatus(uint32_t aspect, uint32_t* status) = 0;
};

// Drawing: the object draws its content into dc within bounds (in dc's coordinates).
struct IViewObject : IUnknown {
    static constexpr IID iid = IID_IViewObject;
    virtual HRESULT Draw(uint32_t aspect, int32_t index, win_dc* dc, const win_rect* bounds) = 0;
    virtual HRESULT Freeze(uint32_t aspect, int32_t index, uint32_t* cookie) = 0;
    virtual HRESULT Unfreeze(uint32_t cookie) = 0;
    // One sink told of view changes (null removes it).
    virtual HRESULT SetAdvise(uint32_t aspects, uint32_t flags, IAdviseSink* sink) = 0;
    virtual HRESULT GetAdvise(uint32_t* aspects, uint32_t* flags, IAdviseSink** sink) = 0;
};

struct IViewObject2 : IViewObject {
    static constexpr IID iid = IID_IViewObject2;
    virtual HRESULT GetExtent(uint32_t aspect, int32_t index, SIZEL* size) = 0;
};

struct IViewObjectEx : IViewObject2 {
    static constexpr IID iid = IID_IViewObjectEx;
    virtual HRESULT GetRect(uint32_t aspect, win_rect* rect) = 0;
    virtual HRESULT GetViewStatus(uint32_t* status) = 0;
    // Whether the point (in bounds' coordinates) hits the object.
    virtual HRESULT QueryHitPoint(uint32_t aspect, const win_rect* bounds, int32_t x, int32_t y,
                                  int32_t close_hint, uint32_t* result) = 0;
};

struct IProvideClassInfo : IUnknown {
    static constexpr IID iid = IID_IProvideClassInfo;
    // The type information of the object's coclass.
    virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;
};

struct IProvideClassInfo2 : IProvideClassInfo {
    static constexpr IID iid = IID_IProvideClassInfo2;
    // GUIDKIND_DEFAULT_SOURCE_DISP_IID: the default outgoing interface; E_INVALIDARG otherwise.
    virtual HRESULT GetGUID(uint32_t kind, GUID* guid) = 0;
};

// What a container hands a control in one call instead of several.
struct QACONTAINER {
    IOleClientSite* client_site = nullptr;
    IAdviseSink* advise_sink = nullptr;
    IPropertyNotifySink* property_notify_sink = nullptr;
    IUnknown* event_sink = nullptr;  // advised on the control's default outgoing interface
};
// What the control answers.
struct QACONTROL {
    uint32_t misc_status = 0;
    uint32_t view_status = 0;
    uint32_t event_cookie = 0;
    uint32_t property_notify_cookie = 0;
};

struct IQuickActivate : IUnknown {
    static constexpr IID iid = IID_IQuickActivate;
    virtual HRESULT QuickActivate(const QACONTAINER* container, QACONTROL* control) = 0;
    virtual HRESULT SetContentExtent(const SIZEL* size) = 0;
    virtual HRESULT GetContentExtent(SIZEL* size) = 0;
};

// The data object: a control offers no data formats; containers advise on it to learn that the
// control's data changed.
struct IDataObject : IUnknown {
    static constexpr IID iid = IID_IDataObject;
    virtual HRESULT GetData(uint32_t format, IStream** data) = 0;
    virtual HRESULT QueryGetData(uint32_t format) = 0;
    virtual HRESULT DAdvise(uint32_t format, uint32_t flags, IAdviseSink* sink, uint32_t* cookie) = 0;
    virtual HRESULT DUnadvise(uint32_t cookie) = 0;
};

// A list of GUIDs allocated with CoTaskMemAlloc; the receiver frees elements with CoTaskMemFree.
struct CAUUID {
    uint32_t cElems = 0;
    GUID* pElems = nullptr;
};
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* block);

struct ISpecifyPropertyPages : IUnknown {
    static constexpr IID iid = IID_ISpecifyPropertyPages;
    // The class ids of the object's property pages, in order.
    virtual HRESULT GetPages(CAUUID* pages) = 0;
};
