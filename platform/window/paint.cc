/*
 * Draws a window with its children and works out the frame around a captioned top-level window.
 * win_paint draws background, frame and caption, then paint_tree calls the procedures with
 * WM_PAINT, parents before children. win_write_png sends a private message to the owner thread,
 * where win_call catches it and write_png runs the same drawing onto an image. The window table's
 * lock is held for lookups but released before a procedure runs.
 */
#include "platform/window/paint.h"

#include <cairo.h>

#include "platform/window/cairo_dc.h"
#include "platform/window/window_detail.h"

namespace {

constexpr int kFrame = 3;     // border of a top-level window with a caption
constexpr int kCaption = 18;  // height of its caption bar

bool framed(uint32_t style, win_handle parent) {
    // WS_CAPTION is two bits and WS_BORDER is one of them, so testing for any bit would give a
    // frame to a window with just a border.
    return parent == 0 && (style & WS_CAPTION) == WS_CAPTION;
}

void paint_tree(win_handle window, win_dc& dc) {
    // The visible children are collected under the lock and painted after it is released, because
    // their procedures may need the window table themselves.
    std::vector<win_handle> children;
    {
        std::lock_guard guard(win_table_lock());
        WinWindow* w = win_entry(window);
        if (w == nullptr) return;
        // Set before the call below, so the procedure finds its window's own font in the context.
        dc.set_font(w->font, w->font_points);
        for (win_handle child : w->children) {
            WinWindow* c = win_entry(child);
            if (c->style & WS_VISIBLE) children.push_back(child);
        }
    }
    win_call(window, WM_PAINT, 0, reinterpret_cast<intptr_t>(&dc));
    for (win_handle child : children) {
        dc.push_area(win_get_rect(child));
        paint_tree(child, dc);
        dc.pop_area();
    }
}

bool write_png(win_handle window, const char* path) {
    const win_rect rect = win_get_rect(window);
    // An empty window gives no image, and the caller gets false.
    if (rect.width <= 0 || rect.height <= 0) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, rect.width, rect.height);
    cairo_t* cr = cairo_create(surface);
    {
        WinCairoDc dc(cr);
        win_paint(window, dc);
    }
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

win_rect win_client_rect(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    if (w == nullptr) return {};
    if (!framed(w->style, w->parent)) return win_rect{0, 0, w->rect.width, w->rect.height};
    // A framed window of 200 by 100 has its client area at 3, 21 with a size of 194 by 76.
    // win_frame_size must add up to the same difference, here 6 by 24.
    return win_rect{kFrame, kFrame + kCaption, w->rect.width - 2 * kFrame,
                    w->rect.height - 2 * kFrame - kCaption};
}

win_size win_frame_size(uint32_t style) {
    return framed(style, 0) ? win_size{2 * kFrame, 2 * kFrame + kCaption} : win_size{};
}

win_rect win_close_box(win_handle window) {
    const win_rect rect = win_get_rect(window);
    if (!framed(win_style(window), win_parent(window)) || !(win_style(window) & WS_SYSMENU)) {
        return {};
    }
    // A square of 14 pixels, 2 inside the caption bar's top, right and bottom edges: in a window
    // 200 wide it starts at 181, 5.
    return win_rect{rect.width - kFrame - kCaption + 2, kFrame + 2, kCaption - 4, kCaption - 4};
}

void win_paint(win_handle window, win_dc& dc) {
    const win_handle top = win_top(window);
    if (top == 0) return;
    const win_rect rect = win_get_rect(top);
    const win_rect outer{0, 0, rect.width, rect.height};
    const win_rect client = win_client_rect(top);
    dc.fill(outer, WIN_COLOR_FACE);
    // Only a framed window has its client area away from the origin.
    if (client.x != 0 || client.y != 0) {
        dc.frame(outer, WIN_COLOR_SHADOW);
        dc.fill(win_rect{kFrame, kFrame, rect.width - 2 * kFrame, kCaption}, WIN_COLOR_HIGHLIGHT);
        int points = 8;
        const std::string font = win_font(top, &points);
        dc.set_font(font, points);
        dc.text(kFrame + 4, kFrame + 2, win_get_text(top), win_align::left,
                WIN_COLOR_HIGHLIGHT_TEXT);
        const win_rect box = win_close_box(top);
        if (box.width > 0) {
            dc.rectangle(box, WIN_COLOR_TEXT, WIN_COLOR_FACE);
            dc.text(box.x + box.width / 2, box.y, "x", win_align::center, WIN_COLOR_TEXT);
        }
    }
    dc.push_area(client);
    paint_tree(top, dc);
    dc.pop_area();
}

bool win_write_png(win_handle window, const std::string& path) {
    const win_handle top = win_top(window);
    if (top == 0) return false;
    // win_send returns after the owner has handled the message, so the pointer into path stays
    // valid for the drawing.
    return win_send(top, WIN_PRIVATE_WRITE_PNG, 0, reinterpret_cast<intptr_t>(path.c_str())) != 0;
}

intptr_t win_call(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    // Handled ahead of the lookup, so no window procedure sees this message.
    if (message == WIN_PRIVATE_WRITE_PNG) {
        return write_png(window, reinterpret_cast<const char*>(lparam)) ? 1 : 0;
    }
    win_proc proc;
    {
        std::lock_guard guard(win_table_lock());
        WinWindow* w = win_entry(window);
        if (w == nullptr) return 0;
        // Copied out so that the call happens without the lock; a procedure may call functions
        // that take it.
        proc = w->proc;
    }
    return proc(window, message, wparam, lparam);
}
