// Property pages: a page shows and edits properties of the objects a property frame hands it
// (IPropertyPage), and tells the frame when it becomes dirty or clean (IPropertyPageSite). A page
// lives in the frame's apartment; its window is a child of the frame's. Windows are the window
// layer's (platform/window), rectangles in pixels of the parent's client area.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/window/draw.h"
#include "platform/window/window.h"

inline constexpr IID IID_IPropertyPageSite = make_guid("B196B28C-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IPropertyPage = make_guid("B196B28D-BAB4-101A-B69C-00AA00341D07");

// What GetPageInfo fills. The texts are new BSTRs the caller frees (null when the page has none).
struct PROPPAGEINFO {
    uint32_t cb = sizeof(PROPPAGEINFO);
    BSTR pszTitle = nullptr;
    win_size size;  // pixels
    BSTR pszDocString = nullptr;
    BSTR pszHelpFile = nullptr;
    uint32_t dwHelpContext = 0;
};

// OnStatusChange flags.
inline constexpr uint32_t PROPPAGESTATUS_DIRTY = 0x1;
inline constexpr uint32_t PROPPAGESTATUS_VALIDATE = 0x2;
inline constexpr uint32_t PROPPAGESTATUS_CLEAN = 0x4;

struct IPropertyPageSite : IUnknown {
    static constexpr IID iid = IID_IPropertyPageSite;
    virtual HRESULT OnStatusChange(uint32_t flags) = 0;
    virtual HRESULT GetLocaleID(LCID* lcid) = 0;
    virtual HRESULT GetPageContainer(IUnknown** container) = 0;
    // S_FALSE: the site did not take the keystroke.
    virtual HRESULT TranslateAccelerator(win_msg* msg) = 0;
};

struct IPropertyPage : IUnknown {
    static constexpr IID iid = IID_IPropertyPage;
    // Keeps the site (with a reference); null releases it. E_UNEXPECTED when a site is held.
    virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
    // Makes the page's window as a child of parent at rect (hidden until Show).
    virtual HRESULT Activate(win_handle parent, const win_rect* rect, int32_t modal) = 0;
    // Destroys the page's window.
    virtual HRESULT Deactivate() = 0;
    virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
    // Keeps the objects the page edits (with references); count 0 releases them.
    virtual HRESULT SetObjects(uint32_t count, IUnknown** objects) = 0;
    virtual HRESULT Show(uint32_t command) = 0;  // SW_SHOW or SW_HIDE
    virtual HRESULT Move(const win_rect* rect) = 0;
    // S_OK when dirty, S_FALSE when clean.
    virtual HRESULT IsPageDirty() = 0;
    // Puts the page's values into the objects. S_OK when every value was taken.
    virtual HRESULT Apply() = 0;
    virtual HRESULT Help(const char16_t* help_dir) = 0;
    virtual HRESULT TranslateAccelerator(win_msg* msg) = 0;
};
