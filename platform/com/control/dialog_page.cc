/*
 * Ties a page object to its dialog window through the window's data value. Activate passes the
 * page as the creation parameter, dialog_proc stores it on WM_INITDIALOG, and later messages are
 * routed from there to on_message. window_ is the shared state: Show, Move and Activate check it,
 * and Deactivate returns it to 0 so the page can be activated again.
 */
#include "platform/com/control/dialog_page.h"

#include "platform/window/dialog.h"

namespace {

// A string of the resources as a new BSTR; null when there is none or it is empty.
BSTR resource_text(const win_resources& res, uint32_t id) {
    // Id 0 means no text and skips the lookup. A non-null result is a new string that passes to
    // the receiver of the page information.
    const char* text = id != 0 ? win_load_string(res, id) : nullptr;
    return text != nullptr && *text != 0 ? bstr_from_utf8(text) : nullptr;
}

}  // namespace

DialogPropertyPage::~DialogPropertyPage() {
    if (window_ != 0) win_destroy(window_);
}

intptr_t DialogPropertyPage::dialog_proc(win_handle dialog, uint32_t m, uintptr_t wp, intptr_t lp) {
    if (m == WM_INITDIALOG) {
        auto* page = reinterpret_cast<DialogPropertyPage*>(lp);
        win_set_data(dialog, lp);
        // Set here because win_create_dialog has not returned yet: the page's WM_INITDIALOG
        // handler can already use window() and control_text().
        page->window_ = dialog;
        return page->on_message(m, wp, lp);
    }
    auto* page = reinterpret_cast<DialogPropertyPage*>(win_get_data(dialog));
    // Messages arriving before WM_INITDIALOG, or after Deactivate has cleared the data, find no
    // page and are answered 0.
    return page != nullptr ? page->on_message(m, wp, lp) : 0;
}

HRESULT DialogPropertyPage::SetPageSite(IPropertyPageSite* site) {
    if (site == nullptr) {
        site_.reset();
        return S_OK;
    }
    // A page holds one site at a time; the frame must pass null before giving another.
    if (site_) return E_UNEXPECTED;
    site_ = site;
    return S_OK;
}

HRESULT DialogPropertyPage::Activate(win_handle parent, const win_rect* rect, int32_t) {
    if (rect == nullptr) return E_POINTER;
    if (window_ != 0) return E_UNEXPECTED;
    const win_handle made =
        win_create_dialog(res_, texts_.dialog, parent, dialog_proc, reinterpret_cast<intptr_t>(this));
    if (made != 0) {
        window_ = made;
        win_move(made, *rect);
    }
    return S_OK;
}

HRESULT DialogPropertyPage::Deactivate() {
    if (window_ != 0) {
        // Cleared before the destroy, so messages sent while the window goes down no longer reach
        // on_message.
        win_set_data(window_, 0);
        win_destroy(window_);
        window_ = 0;
    }
    return S_OK;
}

HRESULT DialogPropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    if (info == nullptr) return E_POINTER;
    const win_dialog_template* tmpl = win_find_dialog(res_, texts_.dialog);
    if (tmpl == nullptr) return E_UNEXPECTED;
    // The template measures in dialog units, which depend on its font, so the base units of that
    // font are needed to get pixels.
    const win_rect size = win_dialog_to_pixels(win_rect{0, 0, tmpl->cx, tmpl->cy},
                                               win_dialog_base_units(tmpl->font, tmpl->points));
    info->size = win_size{size.width, size.height};
    info->pszTitle = resource_text(res_, texts_.title);
    info->pszDocString = resource_text(res_, texts_.doc_string);
    info->pszHelpFile = resource_text(res_, texts_.help_file);
    info->dwHelpContext = 0;
    return S_OK;
}

HRESULT DialogPropertyPage::SetObjects(uint32_t count, IUnknown** objects) {
    if (count > 0 && objects == nullptr) return E_POINTER;
    // The new list is complete before it replaces the old one. A count of 0 is valid with null
    // objects and empties the list.
    std::vector<ComPtr<IUnknown>> kept;
    for (uint32_t i = 0; i < count; ++i) kept.emplace_back(objects[i]);
    objects_ = std::move(kept);
    return S_OK;
}

HRESULT DialogPropertyPage::Show(uint32_t command) {
    if (window_ == 0) return E_UNEXPECTED;
    win_show(window_, int(command));
    return S_OK;
}

HRESULT DialogPropertyPage::Move(const win_rect* rect) {
    if (rect == nullptr) return E_POINTER;
    if (window_ == 0) return E_UNEXPECTED;
    win_move(window_, *rect);
    return S_OK;
}

HRESULT DialogPropertyPage::IsPageDirty() {
    // Both answers are success codes, so a caller has to compare with S_OK instead of using
    // SUCCEEDED.
    return dirty_ ? S_OK : S_FALSE;
}

void DialogPropertyPage::set_dirty(bool dirty) {
    // Repeats are dropped: set_dirty(true) twice tells the site once. The flag is stored before
    // the call, so a site asking IsPageDirty from inside it gets the new value.
    if (dirty_ == dirty) return;
    dirty_ = dirty;
    if (site_) {
        site_->OnStatusChange(dirty ? PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE
                                    : PROPPAGESTATUS_CLEAN);
    }
}

bool DialogPropertyPage::control_text(uint32_t id, std::string* text) const {
    const win_handle control = win_child(window_, id);
    if (window_ == 0 || control == 0) return false;
    const intptr_t length = win_send(control, WM_GETTEXTLENGTH);
    if (length < 0 || size_t(length) > kMaxControlText) return false;
    // One byte more for the terminator: a length of 5 gives a 6-byte buffer, cut back to the count
    // actually read. *text is written only on success.
    std::string buffer(size_t(length) + 1, '\0');
    const intptr_t got =
        win_send(control, WM_GETTEXT, buffer.size(), reinterpret_cast<intptr_t>(buffer.data()));
    if (got < 0 || got > length) return false;
    buffer.resize(size_t(got));
    *text = std::move(buffer);
    return true;
}
