/*
 * Drives one hosted control through a fixed sequence: place() creates it, connects the site,
 * initialises or loads it, sizes it, hooks up notifications and then activates it. The control
 * calls back into the same object for its window and rectangle, both answered from parent_ and
 * rect_. control_ marks whether there is anything to take down, so remove() serves failed
 * placement, an explicit call and the destructor alike.
 */
#include "platform/com/control/control_site.h"

#include "platform/com/activation.h"

std::span<const InterfaceEntry> ControlSite::interface_table() {
    using C = ControlSite;
    static const InterfaceEntry table[] = {
        com_entry<C, IOleClientSite>(),
        com_entry<C, IOleInPlaceSite>(),
        com_entry<C, IOleWindow, IOleInPlaceSite>(),
        com_entry<C, IAdviseSink>(),
        com_entry<C, IPropertyNotifySink>(),
    };
    return table;
}

ControlSite::~ControlSite() { remove(); }

HRESULT ControlSite::place(const CLSID& clsid, win_handle parent, const win_rect& rect, IStream* stored,
                           ComPtr<ControlSite>* out) {
    if (!out) return E_POINTER;
    HRESULT h;
    ComPtr<IOleClientSite> made = com_make<ControlSite, IOleClientSite>(&h);
    if (!made) return h;
    ComPtr<ControlSite> site(static_cast<ControlSite*>(made.get()));
    // Set before the control exists, because activation can call GetWindow and GetWindowContext
    // back, and these answer from the two fields.
    site->parent_ = parent;
    site->rect_ = rect;
    h = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, site->control_.out_void());
    ComPtr<IOleObject> object = site->control_.as<IOleObject>();
    if (SUCCEEDED(h) && !object) h = E_NOINTERFACE;
    if (SUCCEEDED(h)) h = object->SetClientSite(made.get());
    if (SUCCEEDED(h)) {
        ComPtr<IPersistStreamInit> persist = site->control_.as<IPersistStreamInit>();
        if (persist) h = stored ? persist->Load(stored) : persist->InitNew();
    }
    // Only a newly started control gets its extent from the rectangle; one loaded from stored is
    // left with what Load gave it.
    if (SUCCEEDED(h) && !stored) {
        const SIZEL extent{pixels_to_himetric(rect.width), pixels_to_himetric(rect.height)};
        h = object->SetExtent(DVASPECT_CONTENT, &extent);
    }
    if (SUCCEEDED(h)) {
        // Both notifications are optional: a control lacking either interface, or refusing the
        // advise, is still activated. They are connected before the verb so that changes during
        // activation are heard.
        if (ComPtr<IViewObject> view = site->control_.as<IViewObject>())
            view->SetAdvise(DVASPECT_CONTENT, 0, static_cast<IAdviseSink*>(site.get()));
        if (ComPtr<IConnectionPointContainer> points = site->control_.as<IConnectionPointContainer>()) {
            if (SUCCEEDED(points->FindConnectionPoint(IID_IPropertyNotifySink, site->notify_point_.out())))
                site->notify_point_->Advise(static_cast<IPropertyNotifySink*>(site.get()), &site->notify_cookie_);
        }
        h = object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, made.get(), 0, parent, &rect);
    }
    if (FAILED(h)) {
        site->remove();
        return h;
    }
    *out = site;
    return S_OK;
}

void ControlSite::remove() {
    // Makes a second call harmless, such as the destructor's after an explicit remove(). control_
    // is reset last because the steps before it still query it.
    if (!control_) return;
    if (notify_point_) notify_point_->Unadvise(notify_cookie_);
    notify_point_.reset();
    if (ComPtr<IViewObject> view = control_.as<IViewObject>()) view->SetAdvise(DVASPECT_CONTENT, 0, nullptr);
    if (ComPtr<IOleObject> object = control_.as<IOleObject>()) {
        object->Close(OLECLOSE_NOSAVE);
        object->SetClientSite(nullptr);
    }
    control_.reset();
}

HRESULT ControlSite::GetWindow(win_handle* window) {
    if (!window) return E_POINTER;
    *window = parent_;
    return S_OK;
}

HRESULT ControlSite::GetWindowContext(win_rect* position, win_rect* clip) {
    if (!position || !clip) return E_POINTER;
    *position = rect_;
    *clip = rect_;
    return S_OK;
}

HRESULT ControlSite::OnPosRectChange(const win_rect* position) {
    if (!position) return E_POINTER;
    // Stored first, so the new rectangle is kept even when the control has no in-place object to
    // tell. Position and clip are the same rectangle here, as in GetWindowContext.
    rect_ = *position;
    ComPtr<IOleInPlaceObject> in_place = control_.as<IOleInPlaceObject>();
    return in_place ? in_place->SetObjectRects(&rect_, &rect_) : S_OK;
}

void ControlSite::OnViewChange(uint32_t, int32_t) {
    if (parent_) win_invalidate(parent_);
}

HRESULT ControlSite::OnChanged(DISPID id) {
    if (on_changed) on_changed(id);
    return S_OK;
}
