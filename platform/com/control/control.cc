/*
 * Implements the shared behaviour of an in-place control on top of the virtual parts a derived
 * class supplies: its drawing, property list, event point and pages. A container sets a site and
 * sinks, singly or through QuickActivate, and then DoVerb leads to activate, which creates a child
 * window whose stored data pointer leads window_proc back to the object for painting. Stock puts
 * go through put_stock, so the sinks can refuse before anything is stored, and dirty marking and
 * notifications follow. Loading and saving pass the object's own IDispatch and extent_ to the
 * property stream functions. The window and the references to the container are dropped together
 * in release_container.
 */
#include "platform/com/control/control.h"

#include <cstring>

#include "platform/window/window.h"

namespace {

// Shared by the storage forms of Load and Save; changing it would make storages already saved
// under this name fail to open.
constexpr const char16_t* kContents = u"Contents";

}  // namespace

// class_ is kept as a reference, so the ControlClass passed in must outlive the control.
ComControl::ComControl(const ControlClass& cls) : class_(cls), property_notify_(this, IID_IPropertyNotifySink) {}

// Repeating this after release_container does no harm: destroy_window returns at once when window_
// is 0.
ComControl::~ComControl() {
    destroy_window();
    property_notify_.clear();
}

// The window goes first because its data holds a raw pointer to this object. Clearing the slot
// lists makes all cookies handed out earlier invalid, so a later remove answers
// OLE_E_NOCONNECTION.
void ComControl::release_container() {
    destroy_window();
    site_.reset();
    view_sink_.reset();
    object_sinks_.slots.clear();
    data_sinks_.slots.clear();
    property_notify_.clear();
}

// ---- Sinks ----------------------------------------------------------------------------------

HRESULT ComControl::AdviseList::add(IAdviseSink* sink, uint32_t* cookie) {
    if (!sink || !cookie) return E_POINTER;
    // Reuses the first empty slot before growing. With cookies 1, 2 and 3 given out, remove(2)
    // empties slots[1], and the next add returns cookie 2 again; a caller must therefore forget a
    // cookie once it has removed it.
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) {
            slots[i] = sink;
            *cookie = static_cast<uint32_t>(i + 1);
            return S_OK;
        }
    }
    slots.emplace_back(sink);
    *cookie = static_cast<uint32_t>(slots.size());
    return S_OK;
}

HRESULT ComControl::AdviseList::remove(uint32_t cookie) {
    // Cookies start at 1, so 0 can mean no connection. The zero test must come first, since cookie
    // - 1 would wrap around and index far outside the vector.
    if (cookie == 0 || cookie > slots.size() || !slots[cookie - 1]) return OLE_E_NOCONNECTION;
    // The slot is emptied, not erased: erasing would shift the later sinks and change the meaning
    // of their cookies.
    slots[cookie - 1].reset();
    return S_OK;
}

// A change made while events are frozen is dropped, not queued; thawing does not report it later.
void ComControl::fire_on_changed(DISPID id) {
    if (events_frozen()) return;
    com_fire_property_changed(property_notify_, id);
}

// While frozen, the answer is true without asking, so the edit goes ahead. Otherwise the first
// S_FALSE ends the loop and later sinks are not asked; any other result, error codes included,
// counts as consent.
bool ComControl::request_edit(DISPID id) {
    if (events_frozen()) return true;
    for (const ComPtr<IUnknown>& sink : property_notify_.sinks()) {
        if (static_cast<IPropertyNotifySink*>(sink.get())->OnRequestEdit(id) == S_FALSE) return false;
    }
    return true;
}

void ComControl::redraw() {
    if (window_) win_invalidate(window_);
    // The temporary ComPtr holds its own reference, so the sink survives the call even if it
    // replaces view_sink_ through SetAdvise. Index -1 stands for the whole content.
    if (view_sink_) ComPtr<IAdviseSink>(view_sink_)->OnViewChange(DVASPECT_CONTENT, -1);
}

void ComControl::send_on_data_change() {
    // Works on a copy because a sink may call DAdvise or DUnadvise from inside OnDataChange, which
    // would change the vector during the loop. The copy also keeps each sink alive until the loop
    // ends.
    std::vector<ComPtr<IAdviseSink>> sinks = data_sinks_.slots;
    for (const auto& sink : sinks)
        if (sink) sink->OnDataChange();
}

HRESULT ComControl::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
    ConnectionPoint* points[] = {&property_notify_, &event_point()};
    return com_find_connection_point(points, iid, out);
}

// Counts nested freezes: after two freezes and one thaw the count is 1 and events stay frozen. A
// surplus thaw is ignored, so the count cannot go below zero and cancel a later freeze.
HRESULT ComControl::FreezeEvents(int32_t freeze) {
    if (freeze) {
        ++freeze_count_;
    } else if (freeze_count_ > 0) {
        --freeze_count_;
    }
    return S_OK;
}

// ---- Object and in-place activation ---------------------------------------------------------

HRESULT ComControl::SetClientSite(IOleClientSite* site) {
    site_ = site;
    return S_OK;
}

// With no site set this succeeds and gives null. detach hands the reference of the temporary
// pointer to the caller, who must release it.
HRESULT ComControl::GetClientSite(IOleClientSite** site) {
    if (!site) return E_POINTER;
    *site = ComPtr<IOleClientSite>(site_).detach();
    return S_OK;
}

// The save option is ignored and nothing is saved here. Sinks get OnClose even when no window
// existed, from a copy of the list so that they may unadvise during the call.
HRESULT ComControl::Close(uint32_t) {
    InPlaceDeactivate();
    std::vector<ComPtr<IAdviseSink>> sinks = object_sinks_.slots;
    for (const auto& sink : sinks)
        if (sink) sink->OnClose();
    return S_OK;
}

HRESULT ComControl::DoVerb(int32_t verb, const win_msg*, IOleClientSite* site, int32_t, win_handle parent,
                           const win_rect* position) {
    switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE:
        case OLEIVERB_INPLACEACTIVATE:
            return activate(site, parent, position);
        case OLEIVERB_HIDE:
            // Hiding keeps window_, so a later show verb takes the short path in activate and does
            // not create a second window.
            if (window_) win_show(window_, SW_HIDE);
            return S_OK;
        default:
            return E_NOTIMPL;
    }
}

HRESULT ComControl::activate(IOleClientSite* site, win_handle parent, const win_rect* position) {
    // A null site leaves the earlier one in place; a different one becomes the client site from
    // now on, not just for this verb.
    if (site && site != site_.get()) site_ = site;
    // Already active: the window is only shown again, and parent and position are ignored.
    if (window_) {
        win_show(window_, SW_SHOW);
        return S_OK;
    }
    // The in-place interface is optional. Without it the caller must supply parent, and a missing
    // position leaves the default rectangle.
    ComPtr<IOleInPlaceSite> in_place = site_.as<IOleInPlaceSite>();
    win_rect where = position ? *position : win_rect{};
    if (in_place) {
        if (in_place->CanInPlaceActivate() != S_OK) return E_FAIL;
        in_place->OnInPlaceActivate();
        // The site fills in just what the caller left out; a parent or position passed to DoVerb
        // takes precedence.
        if (!parent) in_place->GetWindow(&parent);
        if (!position) {
            win_rect clip;
            in_place->GetWindowContext(&where, &clip);
        }
    }
    if (!parent) return E_INVALIDARG;
    parent_ = parent;
    position_ = where;
    win_create_params params;
    params.proc = &ComControl::window_proc;
    params.parent = parent;
    params.style = WS_CHILD | WS_VISIBLE;
    params.rect = where;
    // The window procedure is static, so the control's address travels as the creation parameter
    // and arrives as lparam of WM_CREATE.
    params.create_param = reinterpret_cast<intptr_t>(this);
    window_ = win_create(params);
    if (!window_) return E_FAIL;
    if (in_place) in_place->OnUIActivate();
    return S_OK;
}

intptr_t ComControl::window_proc(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    switch (message) {
        case WM_CREATE:
            win_set_data(window, lparam);
            return 0;
        case WM_PAINT: {
            // The pointer is null once destroy_window has cleared it, hence the test before
            // drawing. lparam carries the drawing context here, and the bounds start at 0,0
            // because drawing is relative to the window, not to its parent.
            auto* self = reinterpret_cast<ComControl*>(win_get_data(window));
            const win_rect r = win_get_rect(window);
            if (self) self->draw(*reinterpret_cast<win_dc*>(lparam), win_rect{0, 0, r.width, r.height});
            return 0;
        }
        default:
            return win_def_proc(window, message, wparam, lparam);
    }
}

void ComControl::destroy_window() {
    if (!window_) return;
    // Cleared before win_destroy so that a message sent during destruction cannot reach the
    // control through the stored pointer.
    win_set_data(window_, 0);
    win_destroy(window_);
    window_ = 0;
}

// The site is told only after the window is gone, and only if there was one, so repeated calls
// give a single OnInPlaceDeactivate.
HRESULT ComControl::InPlaceDeactivate() {
    if (!window_) return S_OK;
    destroy_window();
    if (ComPtr<IOleInPlaceSite> in_place = site_.as<IOleInPlaceSite>()) in_place->OnInPlaceDeactivate();
    return S_OK;
}

HRESULT ComControl::SetObjectRects(const win_rect* position, const win_rect*) {
    if (!position) return E_POINTER;
    // Recorded even when no window exists, in which case the call still succeeds.
    position_ = *position;
    if (!window_) return S_OK;
    return win_move(window_, position_) ? S_OK : E_FAIL;
}

HRESULT ComControl::GetWindow(win_handle* window) {
    if (!window) return E_POINTER;
    *window = window_;
    return window_ ? S_OK : E_FAIL;
}

HRESULT ComControl::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

HRESULT ComControl::SetExtent(uint32_t aspect, const SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_NOTIMPL;
    // Compared before the assignment, so setting the same size again does not mark the control
    // dirty.
    if (size->cx != extent_.cx || size->cy != extent_.cy) set_dirty(true);
    extent_ = *size;
    return S_OK;
}

HRESULT ComControl::GetExtent(uint32_t aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_NOTIMPL;
    *size = extent_;
    return S_OK;
}

HRESULT ComControl::Advise(IAdviseSink* sink, uint32_t* cookie) { return object_sinks_.add(sink, cookie); }
HRESULT ComControl::Unadvise(uint32_t cookie) { return object_sinks_.remove(cookie); }

HRESULT ComControl::GetMiscStatus(uint32_t, uint32_t* status) {
    if (!status) return E_POINTER;
    *status = class_.misc_status;
    return S_OK;
}

// ---- View ------------------------------------------------------------------------------------

HRESULT ComControl::Draw(uint32_t aspect, int32_t, win_dc* dc, const win_rect* bounds) {
    if (!dc || !bounds) return E_INVALIDARG;
    if (aspect != DVASPECT_CONTENT) return E_NOTIMPL;
    draw(*dc, *bounds);
    return S_OK;
}

HRESULT ComControl::SetAdvise(uint32_t aspects, uint32_t flags, IAdviseSink* sink) {
    // There is one view sink: a new one replaces the old, and null removes it.
    view_sink_ = sink;
    view_aspects_ = aspects;
    view_flags_ = flags;
    return S_OK;
}

HRESULT ComControl::GetAdvise(uint32_t* aspects, uint32_t* flags, IAdviseSink** sink) {
    // Each output is optional; a null pointer skips that value.
    if (aspects) *aspects = view_aspects_;
    if (flags) *flags = view_flags_;
    if (sink) *sink = ComPtr<IAdviseSink>(view_sink_).detach();
    return S_OK;
}

HRESULT ComControl::GetExtent(uint32_t aspect, int32_t, SIZEL* size) { return GetExtent(aspect, size); }

HRESULT ComControl::GetViewStatus(uint32_t* status) {
    if (!status) return E_POINTER;
    *status = VIEWSTATUS_SOLIDBKGND | VIEWSTATUS_OPAQUE;
    return S_OK;
}

HRESULT ComControl::QueryHitPoint(uint32_t aspect, const win_rect* bounds, int32_t x, int32_t y, int32_t,
                                  uint32_t* result) {
    if (!bounds || !result) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    *result = bounds->contains(x, y) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
}

// ---- Persistence -----------------------------------------------------------------------------

ComPtr<IDispatch> ComControl::own_dispatch() {
    ComPtr<IDispatch> dispatch;
    inner_query_interface(IID_IDispatch, dispatch.out_void());
    return dispatch;
}

HRESULT ComControl::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = *class_.clsid;
    return S_OK;
}

HRESULT ComControl::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT ComControl::InitNew() {
    set_dirty(false);
    return S_OK;
}

HRESULT ComControl::InitNew(IStorage*) { return InitNew(); }

HRESULT ComControl::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    ComPtr<IDispatch> dispatch = own_dispatch();
    if (!dispatch) return E_NOINTERFACE;
    HRESULT h = property_stream_load(stream, property_map(), dispatch.get(), &extent_);
    // Cleared last, because a property set through put_stock during the load marks the control
    // dirty. After a failed load the flag is left as it stands.
    if (SUCCEEDED(h)) set_dirty(false);
    return h;
}

HRESULT ComControl::Save(IStream* stream, int32_t clear_dirty) {
    if (!stream) return E_POINTER;
    ComPtr<IDispatch> dispatch = own_dispatch();
    if (!dispatch) return E_NOINTERFACE;
    HRESULT h = property_stream_save(stream, property_map(), dispatch.get(), extent_);
    // A caller that saves a mere copy passes 0 and the control stays dirty.
    if (SUCCEEDED(h) && clear_dirty) set_dirty(false);
    return h;
}

HRESULT ComControl::Load(IStorage* storage) {
    if (!storage) return E_POINTER;
    ComPtr<IStream> stream;
    HRESULT h = storage->OpenStream(kContents, STGM_READ | STGM_SHARE_EXCLUSIVE, stream.out());
    return FAILED(h) ? h : Load(stream.get());
}

HRESULT ComControl::Save(IStorage* storage, int32_t) {
    if (!storage) return E_POINTER;
    ComPtr<IStream> stream;
    // STGM_CREATE replaces a stream left by an earlier save instead of failing on it.
    HRESULT h = storage->CreateStream(kContents, STGM_WRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, stream.out());
    // Passes 1 for clear_dirty, so a successful save to a storage leaves the control not dirty,
    // whatever the second argument was.
    return FAILED(h) ? h : Save(stream.get(), 1);
}

// ---- Class information, quick activation, data, pages -----------------------------------------

HRESULT ComControl::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    ComPtr<ITypeLib> lib;
    HRESULT h = com_load_type_lib(*class_.typelib, class_.module(), lib.out());
    return FAILED(h) ? h : lib->GetTypeInfoOfGuid(*class_.clsid, info);
}

HRESULT ComControl::GetGUID(uint32_t kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    *guid = *class_.events;
    return S_OK;
}

HRESULT ComControl::QuickActivate(const QACONTAINER* container, QACONTROL* control) {
    if (!container || !control) return E_POINTER;
    *control = QACONTROL{};
    // The site is set before any sink is advised. Sinks that are null are skipped, which leaves
    // their cookies at 0 and an existing view sink untouched.
    SetClientSite(container->client_site);
    if (container->advise_sink) SetAdvise(DVASPECT_CONTENT, 0, container->advise_sink);
    if (container->property_notify_sink)
        property_notify_.Advise(container->property_notify_sink, &control->property_notify_cookie);
    if (container->event_sink) event_point().Advise(container->event_sink, &control->event_cookie);
    control->misc_status = class_.misc_status;
    return GetViewStatus(&control->view_status);
}

HRESULT ComControl::SetContentExtent(const SIZEL* size) { return SetExtent(DVASPECT_CONTENT, size); }
HRESULT ComControl::GetContentExtent(SIZEL* size) { return GetExtent(DVASPECT_CONTENT, size); }

HRESULT ComControl::DAdvise(uint32_t, uint32_t, IAdviseSink* sink, uint32_t* cookie) {
    return data_sinks_.add(sink, cookie);
}
HRESULT ComControl::DUnadvise(uint32_t cookie) { return data_sinks_.remove(cookie); }

HRESULT ComControl::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    std::span<const CLSID> list = property_pages();
    // Set before the early returns, so an empty list or a failed allocation leaves the caller with
    // a count of 0 and a null pointer.
    pages->cElems = 0;
    pages->pElems = nullptr;
    if (list.empty()) return S_OK;
    // The block passes to the caller, who frees it with CoTaskMemFree. A GUID takes 16 bytes, so
    // two pages need 32.
    auto* elements = static_cast<GUID*>(CoTaskMemAlloc(list.size() * sizeof(GUID)));
    if (!elements) return E_OUTOFMEMORY;
    std::memcpy(elements, list.data(), list.size() * sizeof(GUID));
    pages->cElems = static_cast<uint32_t>(list.size());
    pages->pElems = elements;
    return S_OK;
}

// ---- Stock properties ------------------------------------------------------------------------

HRESULT ComControl::get_stock_caption(BSTR* value) {
    if (!value) return E_POINTER;
    *value = SysCopyString(caption_.get());
    return S_OK;
}
HRESULT ComControl::put_stock_caption(BSTR value) {
    // The assignment sits in the lambda so that put_stock runs it only after the sinks agree; on a
    // refusal the old caption stays and the caller gets S_FALSE, which SUCCEEDED still accepts.
    return put_stock(DISPID_CAPTION, [&] { caption_ = Bstr(bstr_view(value)); });
}
HRESULT ComControl::get_stock_enabled(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    *value = enabled_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT ComControl::put_stock_enabled(VARIANT_BOOL value) {
    // Any nonzero value counts as true and is kept as a bool, so putting 1 reads back as
    // VARIANT_TRUE, which is -1.
    return put_stock(DISPID_ENABLED, [&] { enabled_ = value != VARIANT_FALSE; });
}
HRESULT ComControl::get_stock_tab_stop(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    *value = tab_stop_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT ComControl::put_stock_tab_stop(VARIANT_BOOL value) {
    return put_stock(DISPID_TABSTOP, [&] { tab_stop_ = value != VARIANT_FALSE; });
}
HRESULT ComControl::get_stock_fill_color(OLE_COLOR* value) {
    if (!value) return E_POINTER;
    *value = fill_color_;
    return S_OK;
}
HRESULT ComControl::put_stock_fill_color(OLE_COLOR value) {
    // There is no comparison with the old value: putting the same colour again still marks the
    // control dirty, notifies and redraws.
    return put_stock(DISPID_FILLCOLOR, [&] { fill_color_ = value; });
}
