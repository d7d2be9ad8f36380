// A PNG file read back for checks: its size and its pixels' colours, and counts of pixels of a
// colour, of dark ones or of light ones within a rectangle.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/window/draw.h"

// Whether two colours differ by at most one step in each channel.
inline bool near(win_color a, win_color b) {
    return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1;
}

class PngImage {
  public:
    explicit PngImage(const std::string& path)
        : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
    ~PngImage() { cairo_surface_destroy(surface_); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;

    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return ok() ? cairo_image_surface_get_width(surface_) : 0; }
    int height() const { return ok() ? cairo_image_surface_get_height(surface_) : 0; }

    win_color at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width() || y >= height()) return {};
        const unsigned char* row = cairo_image_surface_get_data(surface_) +
                                   y * cairo_image_surface_get_stride(surface_);
        const uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
        return win_color{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
    }
    // Pixels within the rectangle of exactly that colour.
    int count(const win_rect& r, win_color c) const {
        return count_if(r, [&](win_color p) { return p == c; });
    }
    // Pixels within the rectangle darker than mid-grey (text, outlines).
    int dark(const win_rect& r) const {
        return count_if(r, [](win_color p) { return p.r + p.g + p.b < 3 * 100; });
    }

    // Pixels within the rectangle lighter than light grey (text on a dark bar).
    int light(const win_rect& r) const {
        return count_if(r, [](win_color p) { return p.r + p.g + p.b > 3 * 180; });
    }

  private:
    template <class Pred>
    int count_if(const win_rect& r, Pred pred) const {
        int n = 0;
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) n += pred(at(x, y)) ? 1 : 0;
        }
        return n;
    }
    cairo_surface_t* surface_;
};
