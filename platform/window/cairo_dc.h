// The layer's drawing context: cairo for shapes and images, pango for text (fonts looked up by
// family through fontconfig, at 96 dots per inch). One context per cairo_t, on one thread.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

#include "platform/window/draw.h"

class WinCairoDc : public win_dc {
  public:
    explicit WinCairoDc(cairo_t* cr);
    ~WinCairoDc() override;
    WinCairoDc(const WinCairoDc&) = delete;
    WinCairoDc& operator=(const WinCairoDc&) = delete;

    void push_area(const win_rect& area) override;
    void pop_area() override;
    void set_font(const std::string& family, int points) override;
    void fill(const win_rect& rect, win_color color) override;
    void frame(const win_rect& rect, win_color color) override;
    void ellipse(const win_rect& rect, win_color color) override;
    void text(int x, int y, const std::string& utf8, win_align align, win_color color,
              int wrap) override;
    void icon(int x, int y, const win_icon& icon) override;
    win_size measure(const std::string& utf8, int wrap) override;

  private:
    cairo_t* cr_;
    struct _PangoLayout* layout_;
    int depth_ = 0;
};

// The size of a text in a font, measured off-screen (any thread).
win_size win_measure_text(const std::string& family, int points, const std::string& utf8,
                          int wrap = 0);
