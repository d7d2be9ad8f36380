// The drawing context every window draws through: rectangles, aligned text and icons, relative
// to an origin and clipped to an area that the painter moves from window to window. The layer's
// own context draws with cairo and pango; a test may record the calls instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window/window.h"

struct win_color {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const win_color&) const = default;
};

// The colours of the standard look.
inline constexpr win_color WIN_COLOR_FACE{212, 208, 200};      // dialogs, buttons
inline constexpr win_color WIN_COLOR_WINDOW{255, 255, 255};    // edits, lists
inline constexpr win_color WIN_COLOR_TEXT{0, 0, 0};
inline constexpr win_color WIN_COLOR_SHADOW{128, 128, 128};
inline constexpr win_color WIN_COLOR_HIGHLIGHT{10, 36, 106};   // selection, caption bar
inline constexpr win_color WIN_COLOR_HIGHLIGHT_TEXT{255, 255, 255};

// An image: width x height pixels, rows top-down, each 0xAARRGGBB (alpha 0 or 255).
struct win_icon {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

enum class win_align { left, center, right };

struct win_size {
    int width = 0;
    int height = 0;
};

class win_dc {
  public:
    virtual ~win_dc() = default;

    // Moves the origin to the area's corner (given relative to the current origin) and clips
    // to it, until the matching pop_area.
    virtual void push_area(const win_rect& area) = 0;
    virtual void pop_area() = 0;
    // The font of the texts that follow (a family name and points).
    virtual void set_font(const std::string& family, int points) = 0;

    virtual void fill(const win_rect& rect, win_color color) = 0;
    // A one-pixel outline inside the rectangle.
    virtual void frame(const win_rect& rect, win_color color) = 0;
    // A filled ellipse inside the rectangle.
    virtual void ellipse(const win_rect& rect, win_color color) = 0;
    // Text whose top edge is at y and whose left edge, centre or right edge is at x; wrap > 0
    // breaks lines at that width (each line aligned the same way).
    virtual void text(int x, int y, const std::string& utf8, win_align align, win_color color,
                      int wrap = 0) = 0;
    virtual void icon(int x, int y, const win_icon& icon) = 0;
    // The size the text takes in the current font.
    virtual win_size measure(const std::string& utf8, int wrap = 0) = 0;

    // A rectangle drawn with a pen and a brush: filled, then outlined.
    void rectangle(const win_rect& rect, win_color pen, win_color brush) {
        fill(rect, brush);
        frame(rect, pen);
    }
};
