// A property page whose window is a dialog of a module's window resources: the usual page
// behaviour (site, objects, dirty flag, window, page information from the template and the
// resources' string table). A page class derives from it, lists its interfaces, and handles its
// dialog's messages and Apply. Apartment-threaded: every member runs on the frame's thread.
#pragma once

#include <string>
#include <vector>

#include "platform/com/object.h"
#include "platform/com/control/proppage.h"
#include "platform/window/resources.h"

class DialogPropertyPage : public IPropertyPage, public ComObjectRoot {
  public:
    COM_DELEGATING_UNKNOWN

    // The most bytes a text read from one of the page's controls may hold.
    static constexpr size_t kMaxControlText = 4096;

    HRESULT SetPageSite(IPropertyPageSite* site) override;
    // Makes the dialog (hidden) as a child of parent and moves it to rect; S_OK even when the
    // window could not be made. E_UNEXPECTED while a window exists.
    HRESULT Activate(win_handle parent, const win_rect* rect, int32_t modal) override;
    HRESULT Deactivate() override;
    // The dialog's size in pixels (E_UNEXPECTED when the resources lack it) and the texts of the
    // title, document string and help file (null for a missing or empty string).
    HRESULT GetPageInfo(PROPPAGEINFO* info) override;
    HRESULT SetObjects(uint32_t count, IUnknown** objects) override;
    HRESULT Show(uint32_t command) override;
    HRESULT Move(const win_rect* rect) override;
    HRESULT IsPageDirty() override;
    HRESULT Help(const char16_t*) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(win_msg*) override { return E_NOTIMPL; }

  protected:
    // The page's dialog and string ids in res (0: the page has no such text).
    struct Texts {
        uint32_t dialog, title, doc_string, help_file;
    };
    DialogPropertyPage(const win_resources& res, Texts texts) : res_(res), texts_(texts) {}
    ~DialogPropertyPage() override;

    // A message of the page's dialog; non-zero when handled (for WM_INITDIALOG: the answer).
    virtual intptr_t on_message(uint32_t, uintptr_t, intptr_t) { return 0; }

    // Sets the dirty flag; a change is told to the site (dirty, or clean).
    void set_dirty(bool dirty);
    bool dirty() const { return dirty_; }
    win_handle window() const { return window_; }
    const std::vector<ComPtr<IUnknown>>& objects() const { return objects_; }
    // The text of the dialog's control id as UTF-8; false when there is no such control or its
    // text is longer than kMaxControlText.
    bool control_text(uint32_t id, std::string* text) const;

  private:
    static intptr_t dialog_proc(win_handle dialog, uint32_t m, uintptr_t wp, intptr_t lp);

    const win_resources& res_;
    const Texts texts_;
    ComPtr<IPropertyPageSite> site_;
    std::vector<ComPtr<IUnknown>> objects_;
    bool dirty_ = false;
    win_handle window_ = 0;
};
