/*
 * Runs a modal property dialog over a set of page objects. OleCreatePropertyFrame makes the pages,
 * gives each the shared site and the objects, and passes them to a Frame, whose create builds the
 * dialog, the tab row and the buttons. Messages arrive at two static procedures, which find the
 * Frame through the window's data and hand the work to command, select or paint_tabs. A page gets
 * its window only when select first reaches it. At the end the pages are deactivated first, then
 * let go of the objects and the site.
 */
#include "platform/com/control/propframe.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/window/controls.h"
#include "platform/window/dialog.h"
#include "platform/window/draw.h"
#include "platform/window/resources.h"

namespace {

constexpr const char* kFont = "MS Sans Serif";
constexpr int kPoints = 8;

// The site the frame gives each page.
class FrameSite final : public IPropertyPageSite, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    HRESULT OnStatusChange(uint32_t) override { return S_OK; }
    HRESULT GetLocaleID(LCID* lcid) override {
        if (lcid == nullptr) return E_POINTER;
        *lcid = lcid_;
        return S_OK;
    }
    HRESULT GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(win_msg*) override { return S_FALSE; }

    // OleCreatePropertyFrame sets this before handing the site to a page; GetLocaleID then reports
    // it.
    LCID lcid_ = LOCALE_USER_DEFAULT;

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<FrameSite, IPropertyPageSite>()};
        return table;
    }
};

struct FramePage {
    ComPtr<IPropertyPage> page;
    std::string title;
    win_size size;
    win_handle window = 0;  // made by the page when first shown
    bool active = false;
};

// Needs at least one page, since current_ indexes pages_ unchecked. Its address is kept in the
// windows' data for their procedures, so it cannot be copied and must stay alive as long as the
// windows do.
class Frame {
  public:
    explicit Frame(std::vector<FramePage> pages) : pages_(std::move(pages)) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // Makes the frame's window with its tabs and buttons and shows the first page; 0 on failure.
    win_handle create(win_handle owner, int x, int y, const std::string& caption);
    // Deactivates every page that was activated.
    void deactivate();

  private:
    static intptr_t frame_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp);
    static intptr_t tabs_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp);
    intptr_t command(uint32_t id);
    bool select(size_t index);
    bool apply();
    void paint_tabs(win_dc& dc);

    std::vector<FramePage> pages_;
    size_t current_ = 0;
    win_handle window_ = 0, tabs_ = 0;
    win_rect page_rect_;
    std::vector<int> tab_edges_;  // the right edge of each tab in the row
};

win_handle Frame::create(win_handle owner, int x, int y, const std::string& caption) {
    const win_size base = win_dialog_base_units(kFont, kPoints);
    const win_rect unit = win_dialog_to_pixels(win_rect{4, 4, 50, 14}, base);
    const int margin = unit.x;
    const int tab_height = unit.height + 2;
    const win_size button{unit.width, unit.height};
    win_size pages;
    for (const FramePage& p : pages_) {
        pages.width = std::max(pages.width, p.size.width);
        pages.height = std::max(pages.height, p.size.height);
    }
    pages.width = std::max(pages.width, 3 * button.width + 2 * margin);
    const int width = margin + pages.width + margin;
    const int height = margin + tab_height + pages.height + 2 * margin + button.height + margin;
    // The template is in dialog units: rounded up, so the pixels above fit.
    const auto units = [](int pixels, int per, int base_size) {
        // With a base width of 6, 100 pixels become (400 + 5) / 6 = 67 units, which cover 100
        // pixels; rounding down would give 66 units, only 99 pixels.
        return (pixels * per + base_size - 1) / base_size;
    };
    const win_dialog_template tmpl{
        0, caption.c_str(), kFont, kPoints, units(x, 4, base.width), units(y, 8, base.height),
        units(width, 4, base.width), units(height, 8, base.height),
        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, nullptr, 0};
    // The Frame travels as the dialog's creation parameter; frame_proc stores it when
    // WM_INITDIALOG arrives.
    window_ = win_create_dialog_indirect(tmpl, nullptr, owner, frame_proc,
                                         reinterpret_cast<intptr_t>(this));
    if (window_ == 0) return 0;
    // The real client area is read back, as rounding up can make it larger than planned; the
    // buttons are placed from its right and bottom edges.
    const win_rect client = win_client_rect(window_);

    win_create_params tabs;
    tabs.proc = tabs_proc;
    tabs.parent = window_;
    tabs.id = ID_PAGE_TABS;
    tabs.style = WS_CHILD | WS_VISIBLE;
    tabs.rect = win_rect{margin, margin, pages.width, tab_height};
    tabs.create_param = reinterpret_cast<intptr_t>(this);
    tabs_ = win_create(tabs);
    // tabs_proc finds the Frame through this data and has none before this line, hence its null
    // checks.
    win_set_data(tabs_, reinterpret_cast<intptr_t>(this));
    page_rect_ = win_rect{margin, margin + tab_height, pages.width, pages.height};

    const struct {
        uint32_t id;
        const char* text;
    } buttons[] = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}, {ID_APPLY_NOW, "&Apply"}};
    // A right-aligned row with gaps of half a margin: in a client 249 wide, with margin 6 and
    // buttons 75 wide, the first starts at 249 - 6 - 225 - 6 = 12 and the last ends at 243.
    int left = client.width - margin - 3 * button.width - 2 * (margin / 2);
    for (const auto& b : buttons) {
        win_create_params p;
        p.proc = win_control_proc("button");
        p.parent = window_;
        p.id = b.id;
        p.text = b.text;
        p.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (b.id == IDOK ? BS_DEFPUSHBUTTON : 0);
        p.rect = win_rect{left, client.height - margin - button.height, button.width, button.height};
        // Also catches a tab row that could not be made; destroying the dialog takes its children
        // with it.
        if (win_create(p) == 0 || tabs_ == 0) {
            win_destroy(window_);
            return 0;
        }
        left += button.width + margin / 2;
    }
    select(0);
    return window_;
}

// Clearing active makes a second call do nothing more: OK and Cancel call this while the dialog
// still exists, and OleCreatePropertyFrame calls it again after the modal loop for a frame that
// ended another way.
void Frame::deactivate() {
    for (FramePage& p : pages_) {
        if (p.active) p.page->Deactivate();
        p.active = false;
        p.window = 0;
    }
}

bool Frame::select(size_t index) {
    if (index >= pages_.size()) return false;
    if (pages_[current_].active) pages_[current_].page->Show(SW_HIDE);
    current_ = index;
    FramePage& p = pages_[index];
    if (!p.active) {
        // Activate does not return the window it makes, so the page's window is found as the child
        // of the frame that was not there before.
        const std::vector<win_handle> before = win_children(window_);
        p.page->Activate(window_, &page_rect_, 1);
        p.active = true;
        for (win_handle child : win_children(window_)) {
            if (std::find(before.begin(), before.end(), child) == before.end()) p.window = child;
        }
    }
    p.page->Show(SW_SHOW);
    // Repaints the row, because the raised tab follows current_.
    win_invalidate(tabs_);
    return true;
}

bool Frame::apply() {
    for (size_t i = 0; i < pages_.size(); ++i) {
        // Asked of each page here, since the site ignores OnStatusChange. A failing page is
        // brought to the front; those applied before it stay applied.
        if (pages_[i].page->IsPageDirty() != S_OK) continue;
        if (pages_[i].page->Apply() != S_OK) {
            select(i);
            return false;
        }
    }
    return true;
}

intptr_t Frame::command(uint32_t id) {
    switch (id) {
        case IDOK:
            // A refused Apply keeps the dialog open with the failing page shown; 1 only says that
            // the command was handled.
            if (!apply()) return 1;
            deactivate();
            win_end_dialog(window_, IDOK);
            return 1;
        case IDCANCEL:
            deactivate();
            win_end_dialog(window_, IDCANCEL);
            return 1;
        case ID_APPLY_NOW:
            apply();
            return 1;
        default:
            return 0;
    }
}

intptr_t Frame::frame_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    if (m == WM_INITDIALOG) {
        win_set_data(w, lp);
        return 1;
    }
    auto* frame = reinterpret_cast<Frame*>(win_get_data(w));
    if (frame == nullptr) return 0;
    switch (m) {
        case WM_COMMAND:
            return frame->command(uint32_t(wp & 0xFFFF));
        case PSM_SETCURSEL:
            return frame->select(wp) ? 1 : 0;
        case PSM_GETCURRENTPAGEHWND:
            return intptr_t(frame->pages_[frame->current_].window);
        default:
            return 0;
    }
}

// The row of tabs: each page's title in a box, the shown page's raised and joined to the page.
intptr_t Frame::tabs_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    auto* frame = reinterpret_cast<Frame*>(win_get_data(w));
    switch (m) {
        case WM_PAINT:
            if (frame != nullptr) frame->paint_tabs(*reinterpret_cast<win_dc*>(lp));
            return 0;
        case WM_LBUTTONDOWN: {
            if (frame == nullptr) return 0;
            const int x = int(lp & 0xFFFF);
            // Edges rise from left to right, so the first one beyond x is the tab hit: with edges
            // 60 and 130, x = 60 falls in the second tab. A click past the last edge does nothing,
            // and so does one before the first paint, which fills the edges.
            for (size_t i = 0; i < frame->tab_edges_.size(); ++i) {
                if (x < frame->tab_edges_[i]) {
                    frame->select(i);
                    break;
                }
            }
            return 0;
        }
        default:
            return win_def_proc(w, m, wp, lp);
    }
}

void Frame::paint_tabs(win_dc& dc) {
    const win_rect r = win_get_rect(tabs_);
    dc.fill(win_rect{0, 0, r.width, r.height}, WIN_COLOR_FACE);
    tab_edges_.clear();
    int left = 0;
    for (size_t i = 0; i < pages_.size(); ++i) {
        // An untitled page is measured as X, so its tab keeps a width that can be clicked.
        const int width = dc.measure(pages_[i].title.empty() ? "X" : pages_[i].title).width + 12;
        const bool shown = i == current_;
        const win_rect tab{left, shown ? 0 : 2, width, r.height - (shown ? 0 : 2)};
        dc.rectangle(tab, WIN_COLOR_SHADOW, WIN_COLOR_FACE);
        dc.text(left + width / 2, tab.y + 3, pages_[i].title, win_align::center, WIN_COLOR_TEXT);
        left += width;
        tab_edges_.push_back(left);
    }
    dc.fill(win_rect{left, r.height - 1, r.width - left, 1}, WIN_COLOR_SHADOW);
}

}  // namespace

HRESULT OleCreatePropertyFrame(win_handle owner, int x, int y, const char16_t* caption,
                               uint32_t object_count, IUnknown** objects, uint32_t page_count,
                               const CLSID* pages, LCID lcid) {
    if ((object_count > 0 && objects == nullptr) || (page_count > 0 && pages == nullptr)) {
        return E_POINTER;
    }
    ComPtr<IPropertyPageSite> site = com_make<FrameSite, IPropertyPageSite>();
    if (!site) return E_OUTOFMEMORY;
    static_cast<FrameSite*>(site.get())->lcid_ = lcid;
    HRESULT first_failure = S_OK;
    std::vector<FramePage> made;
    for (uint32_t i = 0; i < page_count; ++i) {
        FramePage p;
        HRESULT h = CoCreateInstance(pages[i], nullptr, CLSCTX_INPROC_SERVER, IPropertyPage::iid,
                                     p.page.out_void());
        PROPPAGEINFO info;
        if (SUCCEEDED(h)) h = p.page->GetPageInfo(&info);
        if (SUCCEEDED(h)) {
            p.title = bstr_to_utf8(info.pszTitle);
            p.size = info.size;
            SysFreeString(info.pszTitle);
            SysFreeString(info.pszDocString);
            SysFreeString(info.pszHelpFile);
            h = p.page->SetPageSite(site.get());
        }
        if (SUCCEEDED(h)) h = p.page->SetObjects(object_count, objects);
        if (FAILED(h)) {
            // A failure in SetObjects comes after the page was given the site, so the site is
            // taken back before the page is dropped.
            if (p.page) p.page->SetPageSite(nullptr);
            if (SUCCEEDED(first_failure)) first_failure = h;
            continue;
        }
        made.push_back(std::move(p));
    }
    // Also covers a page_count of 0, where first_failure is still S_OK and no window appears.
    if (made.empty()) return first_failure;
    // The Frame works on a copy of the list; made keeps its own references for the detaching
    // below.
    Frame frame(made);
    const std::string title =
        (caption != nullptr ? utf16_to_utf8(std::u16string_view(caption)) : "") + " Properties";
    const win_handle window = frame.create(owner, x, y, title);
    if (window != 0) win_run_modal(window);
    frame.deactivate();
    for (FramePage& p : made) {
        p.page->SetObjects(0, nullptr);
        p.page->SetPageSite(nullptr);
    }
    return window != 0 ? S_OK : E_FAIL;
}
