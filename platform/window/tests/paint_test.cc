/*
 * Paints one small framed window in two ways, into a PNG file and into a recording context, and
 * checks that both show the same parts. The window lives on its own thread with one visible and
 * one hidden child, so painting from the test has to go through a message. Pixel checks use counts
 * for text and exact colours for filled areas.
 */
#include "platform/window/paint.h"

#include <gtest/gtest.h>

#include "testing/window_thread.h"
#include "testing/png_image.h"
#include "testing/temp_dir.h"
#include "testing/window_recorder.h"

namespace {

constexpr win_color kRed{200, 0, 0};

// A child that draws a red box with a black label centred at its top.
intptr_t label_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    if (m == WM_PAINT) {
        auto& dc = *reinterpret_cast<win_dc*>(lp);
        const win_rect r = win_get_rect(w);
        dc.rectangle(win_rect{0, 0, r.width, r.height}, WIN_COLOR_TEXT, kRed);
        dc.text(r.width / 2, 2, "Scheme", win_align::center, WIN_COLOR_TEXT);
        return 0;
    }
    return win_def_proc(w, m, wp, lp);
}

// The top-level window draws itself into the context in lparam when asked (on its thread).
constexpr uint32_t WM_PAINT_INTO = WM_USER + 9;
intptr_t framed_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    if (m == WM_PAINT_INTO) {
        // Painting runs here on the window's own thread. The context belongs to the sender, which
        // stays blocked in its send until this returns, so the pointer remains valid.
        win_paint(w, *reinterpret_cast<win_dc*>(lp));
        return 1;
    }
    return win_def_proc(w, m, wp, lp);
}

// Builds the window for both tests and must run on the thread that is to own it. The same
// parameters serve for both children, with only the style and the place changed.
win_handle make_framed() {
    win_create_params top;
    top.proc = framed_proc;
    top.text = "Окно";
    top.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    top.rect = {0, 0, 200, 120};
    const win_handle w = win_create(top);
    win_create_params child;
    child.proc = label_proc;
    child.parent = w;
    child.style = WS_CHILD | WS_VISIBLE;
    child.rect = {10, 10, 120, 40};
    win_create(child);
    child.style = WS_CHILD;  // hidden: never drawn
    child.rect = {10, 60, 120, 30};
    win_create(child);
    return w;
}

TEST(WindowPaint, APngShowsTheFrameTheCaptionAndTheVisibleChildren) {
    TempDir dir;
    WindowThread owner(make_framed);
    const std::string path = dir.path("window.png");
    ASSERT_TRUE(win_write_png(owner.handle(), path)) << "written from another thread";
    PngImage png(path);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(200, png.width());
    EXPECT_EQ(120, png.height());
    const win_rect client = win_client_rect(owner.handle());
    // The point (40, 10) is inside the caption bar at the top of the frame.
    EXPECT_EQ(WIN_COLOR_HIGHLIGHT, png.at(40, 10)) << "caption bar";
    EXPECT_GT(png.light(win_rect{3, 3, 120, 18}), 20) << "caption text";
    EXPECT_GT(png.dark(win_close_box(owner.handle())), 10) << "close box";
    const win_rect box{client.x + 10, client.y + 10, 120, 40};
    // Five pixels in and 30 down clears both the border and the label near the top, leaving plain
    // fill.
    EXPECT_EQ(kRed, png.at(box.x + 5, box.y + 30));
    EXPECT_GT(png.dark(win_rect{box.x + 30, box.y + 2, 60, 14}), 20) << "the label's text";
    // The point lies inside the hidden child's area, 10 to 130 across and 60 to 90 down, so red
    // here would mean it was drawn.
    EXPECT_EQ(WIN_COLOR_FACE, png.at(client.x + 20, client.y + 75)) << "the hidden child";
    // A folder that does not exist and a null window both give false.
    EXPECT_FALSE(win_write_png(owner.handle(), dir.path("no/such/folder.png")));
    EXPECT_FALSE(win_write_png(0, path));
}

TEST(WindowPaint, ARecordingContextSeesTheSameDrawing) {
    WindowThread owner(make_framed);
    RecordingDc dc;
    ASSERT_EQ(1, win_send(owner.handle(), WM_PAINT_INTO, 0, reinterpret_cast<intptr_t>(&dc)));
    const auto texts = dc.texts();
    // Caption, close box and the visible label, in drawing order; the hidden child would add a
    // fourth.
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ("Окно", texts[0]);
    EXPECT_EQ("x", texts[1]);
    EXPECT_EQ("Scheme", texts[2]);
    const win_rect client = win_client_rect(owner.handle());
    // The child draws at 0,0 in its own coordinates, and the recording shows it moved by the
    // client origin plus the child's place. The red of 200 appears as c8.
    const std::string at = std::to_string(client.x + 10) + "," + std::to_string(client.y + 10);
    EXPECT_NE(dc.lines().end(), std::find(dc.lines().begin(), dc.lines().end(),
                                          "fill " + at + " 120x40 #c80000"));
}

}  // namespace
