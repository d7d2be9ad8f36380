// The property frame: a modal window that shows the property pages of the given classes for a
// set of objects, one page at a time under a row of tabs, with OK, Cancel and Apply. Each page is
// made by its class id, given a site, the objects and its place, and activated when first shown.
// Apply (and OK) apply every dirty page in turn; a page that does not answer S_OK stops it there
// and is shown, and OK then leaves the frame open. Runs on the calling thread, which must be in a
// single-threaded apartment; its windows' messages are served meanwhile.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/control/proppage.h"

// What a frame answers besides the dialog messages: the window of the page shown, and showing
// page wparam (by its place in the frame; false for none there).
inline constexpr uint32_t PSM_SETCURSEL = WM_USER + 101;
inline constexpr uint32_t PSM_GETCURRENTPAGEHWND = WM_USER + 118;
// The frame's buttons and its row of tabs.
inline constexpr uint32_t ID_APPLY_NOW = 0x3021;
inline constexpr uint32_t ID_PAGE_TABS = 0x3020;

// Shows the frame, captioned "<caption> Properties", owned by owner (0: none) at x, y of the
// screen, until OK, Cancel or closing it; then the pages are deactivated and released. A page
// class that cannot be made, or whose page information cannot be read, is left out. S_OK when the
// frame was shown; the first failure when no page could be made; E_POINTER for missing arrays.
HRESULT OleCreatePropertyFrame(win_handle owner, int x, int y, const char16_t* caption,
                               uint32_t object_count, IUnknown** objects, uint32_t page_count,
                               const CLSID* pages, LCID lcid);
