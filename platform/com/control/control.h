// The base of every control: the object, in-place activation with a window of the control's own,
// the view, control notifications, persistence to a stream and to a storage's "Contents" stream
// in the standard property stream, class information, quick activation, the data object, the
// property-page list, the property-notify connection point with change requests and
// notifications, and the stock properties. A control class derives from it and from its own dual
// interface, lists its interfaces in interface_table(), and gives its property list, its event
// point and its drawing. Apartment-threaded: every member runs on the thread that created the
// control, which also owns its window.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/com/control/control_interfaces.h"
#include "platform/com/control/persist.h"
#include "platform/com/control/property_stream.h"

// Stock property dispids.
inline constexpr DISPID DISPID_FILLCOLOR = -510;
inline constexpr DISPID DISPID_ENABLED = -514;
inline constexpr DISPID DISPID_TABSTOP = -516;
inline constexpr DISPID DISPID_CAPTION = -518;

using OLE_COLOR = uint32_t;

// What a control class tells the base about itself (a constant of the class).
struct ControlClass {
    const CLSID* clsid;
    const IID* events;            // the default outgoing interface
    const TypeLibDesc* typelib;   // holds the coclass
    ComModule& (*module)();       // the module of the type library
    uint32_t misc_status;         // OLEMISC_* bits the class registers
};

// The entries of the control interfaces that every control answers, in this order.
template <class C>
std::array<InterfaceEntry, 12> control_interface_entries() {
    return {com_entry<C, IPersistStreamInit>(),
            com_entry<C, IPersist, IPersistStreamInit>(),
            com_entry<C, IViewObjectEx>(),
            com_entry<C, IViewObject2, IViewObjectEx>(),
            com_entry<C, IViewObject, IViewObjectEx>(),
            com_entry<C, IOleInPlaceObjectWindowless>(),
            com_entry<C, IOleInPlaceObject, IOleInPlaceObjectWindowless>(),
            com_entry<C, IOleWindow, IOleInPlaceObjectWindowless>(),
            com_entry<C, IOleInPlaceActiveObject>(),
            com_entry<C, IOleControl>(),
            com_entry<C, IOleObject>(),
            com_entry<C, IPersistStorage>()};
}

// An interface table made of runs of entries, in order.
inline std::vector<InterfaceEntry> control_interface_table(std::initializer_list<std::span<const InterfaceEntry>> runs) {
    std::vector<InterfaceEntry> table;
    for (std::span<const InterfaceEntry> run : runs) table.insert(table.end(), run.begin(), run.end());
    return table;
}

// The extent of a new control: two inches square.
inline constexpr SIZEL kDefaultControlExtent{2 * HIMETRIC_PER_INCH, 2 * HIMETRIC_PER_INCH};

class ComControl : public IOleObject,
                   public IOleInPlaceObjectWindowless,
                   public IOleInPlaceActiveObject,
                   public IOleControl,
                   public IViewObjectEx,
                   public IPersistStreamInit,
                   public IPersistStorage,
                   public IProvideClassInfo2,
                   public IQuickActivate,
                   public IDataObject,
                   public ISpecifyPropertyPages,
                   public IConnectionPointContainer,
                   public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    // IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT SetHostNames(const char16_t*, const char16_t*) override { return S_OK; }
    HRESULT Close(uint32_t save_option) override;
    // PRIMARY, SHOW, UIACTIVATE and INPLACEACTIVATE activate the control in place (its window
    // is made a child of parent at position, or where the site's in-place interface says);
    // HIDE hides the window. Other verbs: E_NOTIMPL.
    HRESULT DoVerb(int32_t verb, const win_msg* message, IOleClientSite* site, int32_t index, win_handle parent,
                   const win_rect* position) override;
    HRESULT Update() override { return S_OK; }
    HRESULT IsUpToDate() override { return S_OK; }
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT SetExtent(uint32_t aspect, const SIZEL* size) override;
    HRESULT GetExtent(uint32_t aspect, SIZEL* size) override;
    HRESULT Advise(IAdviseSink* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    HRESULT GetMiscStatus(uint32_t aspect, uint32_t* status) override;

    // IOleWindow (of both in-place interfaces), IOleInPlaceObject(Windowless)
    HRESULT GetWindow(win_handle* window) override;
    HRESULT ContextSensitiveHelp(int32_t) override { return E_NOTIMPL; }
    HRESULT InPlaceDeactivate() override;
    HRESULT UIDeactivate() override { return S_OK; }
    // Moves the window to position (the window is made anew there).
    HRESULT SetObjectRects(const win_rect* position, const win_rect* clip) override;
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }
    // The control always has a window: no message is handled here (S_FALSE).
    HRESULT OnWindowMessage(uint32_t, uintptr_t, intptr_t, intptr_t*) override { return S_FALSE; }
    HRESULT GetDropTarget(IUnknown**) override { return E_NOTIMPL; }

    // IOleInPlaceActiveObject
    HRESULT TranslateAccelerator(const win_msg*) override { return S_FALSE; }
    HRESULT OnFrameWindowActivate(int32_t) override { return S_OK; }
    HRESULT OnDocWindowActivate(int32_t) override { return S_OK; }
    HRESULT ResizeBorder(const win_rect*) override { return S_OK; }
    HRESULT EnableModeless(int32_t) override { return S_OK; }

    // IOleControl
    HRESULT GetControlInfo(void*) override { return E_NOTIMPL; }
    HRESULT OnMnemonic(const win_msg*) override { return E_NOTIMPL; }
    HRESULT OnAmbientPropertyChange(DISPID) override { return S_OK; }
    HRESULT FreezeEvents(int32_t freeze) override;

    // IViewObject, IViewObject2, IViewObjectEx
    HRESULT Draw(uint32_t aspect, int32_t index, win_dc* dc, const win_rect* bounds) override;
    HRESULT Freeze(uint32_t, int32_t, uint32_t*) override { return E_NOTIMPL; }
    HRESULT Unfreeze(uint32_t) override { return E_NOTIMPL; }
    HRESULT SetAdvise(uint32_t aspects, uint32_t flags, IAdviseSink* sink) override;
    HRESULT GetAdvise(uint32_t* aspects, uint32_t* flags, IAdviseSink** sink) override;
    HRESULT GetExtent(uint32_t aspect, int32_t index, SIZEL* size) override;
    HRESULT GetRect(uint32_t, win_rect*) override { return E_NOTIMPL; }
    HRESULT GetViewStatus(uint32_t* status) override;
    HRESULT QueryHitPoint(uint32_t aspect, const win_rect* bounds, int32_t x, int32_t y, int32_t close_hint,
                          uint32_t* result) override;

    // IPersist (of both), IPersistStreamInit, IPersistStorage
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, int32_t clear_dirty) override;
    HRESULT GetSizeMax(uint64_t*) override { return E_NOTIMPL; }
    HRESULT InitNew() override;
    HRESULT InitNew(IStorage* storage) override;
    // The property stream in the storage's stream "Contents".
    HRESULT Load(IStorage* storage) override;
    HRESULT Save(IStorage* storage, int32_t same_as_load) override;
    HRESULT SaveCompleted(IStorage*) override { return S_OK; }
    HRESULT HandsOffStorage() override { return S_OK; }

    // IProvideClassInfo2
    HRESULT GetClassInfo(ITypeInfo** info) override;
    HRESULT GetGUID(uint32_t kind, GUID* guid) override;

    // IQuickActivate
    HRESULT QuickActivate(const QACONTAINER* container, QACONTROL* control) override;
    HRESULT SetContentExtent(const SIZEL* size) override;
    HRESULT GetContentExtent(SIZEL* size) override;

    // IDataObject: no formats (DV_E_FORMATETC); advise sinks are told of every data change.
    HRESULT GetData(uint32_t, IStream**) override { return DV_E_FORMATETC; }
    HRESULT QueryGetData(uint32_t) override { return DV_E_FORMATETC; }
    HRESULT DAdvise(uint32_t format, uint32_t flags, IAdviseSink* sink, uint32_t* cookie) override;
    HRESULT DUnadvise(uint32_t cookie) override;

    // ISpecifyPropertyPages
    HRESULT GetPages(CAUUID* pages) override;

    // IConnectionPointContainer: the property-notify point, then the control's event point.
    HRESULT EnumConnectionPoints(IUnknown**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;

  protected:
    explicit ComControl(const ControlClass& cls);
    ~ComControl() override;

    // The control's part.
    virtual std::span<const PropertyEntry> property_map() = 0;
    virtual ConnectionPoint& event_point() = 0;
    // Draws the control's content within bounds.
    virtual void draw(win_dc& dc, const win_rect& bounds) = 0;
    virtual std::span<const CLSID> property_pages() { return {}; }

    // Tells every property-notify sink that the property changed (unless events are frozen).
    void fire_on_changed(DISPID id);
    // Asks every property-notify sink whether the property may change (unless events are
    // frozen): false as soon as one answers S_FALSE.
    bool request_edit(DISPID id);
    bool events_frozen() const { return freeze_count_ > 0; }
    bool is_dirty() const { return dirty_; }
    void set_dirty(bool dirty) { dirty_ = dirty; }
    // Draws the window again and tells the view sink.
    void redraw();
    // Tells the data advise sinks that the control's data changed.
    void send_on_data_change();
    // The stock-property put: asks the sinks (S_FALSE when one refuses), stores, marks dirty,
    // notifies the change, redraws and signals the data change.
    template <class Store>
    HRESULT put_stock(DISPID id, Store&& store) {
        if (!request_edit(id)) return S_FALSE;
        store();
        set_dirty(true);
        fire_on_changed(id);
        redraw();
        send_on_data_change();
        return S_OK;
    }
    HRESULT get_stock_caption(BSTR* value);
    HRESULT put_stock_caption(BSTR value);
    HRESULT get_stock_enabled(VARIANT_BOOL* value);
    HRESULT put_stock_enabled(VARIANT_BOOL value);
    HRESULT get_stock_tab_stop(VARIANT_BOOL* value);
    HRESULT put_stock_tab_stop(VARIANT_BOOL value);
    HRESULT get_stock_fill_color(OLE_COLOR* value);
    HRESULT put_stock_fill_color(OLE_COLOR value);
    const Bstr& stock_caption() const { return caption_; }

    win_handle window() const { return window_; }
    const SIZEL& extent() const { return extent_; }
    // Releases the sinks and the site; a control's final release calls it before its own parts go.
    void release_container();

  private:
    struct AdviseList {
        std::vector<ComPtr<IAdviseSink>> slots;  // cookie = index + 1
        HRESULT add(IAdviseSink* sink, uint32_t* cookie);
        HRESULT remove(uint32_t cookie);
    };
    static intptr_t window_proc(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
    HRESULT activate(IOleClientSite* site, win_handle parent, const win_rect* position);
    void destroy_window();
    ComPtr<IDispatch> own_dispatch();

    const ControlClass& class_;
    ConnectionPoint property_notify_;
    ComPtr<IOleClientSite> site_;
    ComPtr<IAdviseSink> view_sink_;
    uint32_t view_aspects_ = 0, view_flags_ = 0;
    AdviseList object_sinks_, data_sinks_;
    win_handle window_ = 0;
    win_handle parent_ = 0;
    win_rect position_;
    SIZEL extent_ = kDefaultControlExtent;
    bool dirty_ = false;
    int freeze_count_ = 0;
    Bstr caption_{std::u16string_view(u"")};
    bool enabled_ = true;
    bool tab_stop_ = true;
    OLE_COLOR fill_color_ = 0x0000FF00;
};
