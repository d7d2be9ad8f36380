/*
 * Draws shapes, text and icons on a cairo context that it borrows and never destroys. A single
 * pango layout serves both drawing and measuring, so text and measure set its content, width and
 * alignment anew, while the font stays until set_font changes it. Nested areas are cairo save and
 * restore pairs, counted so that they balance by the time the object goes.
 */
#include "platform/window/cairo_dc.h"

#include <pango/pangocairo.h>

namespace {

void set_color(cairo_t* cr, win_color c) {
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

void layout_text(PangoLayout* layout, const std::string& utf8, int wrap, PangoAlignment align) {
    pango_layout_set_text(layout, utf8.c_str(), int(utf8.size()));
    // Pango takes widths in its own units, PANGO_SCALE to a pixel; -1 turns wrapping off, which
    // also undoes the width left by an earlier call.
    pango_layout_set_width(layout, wrap > 0 ? wrap * PANGO_SCALE : -1);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, align);
}

}  // namespace

WinCairoDc::WinCairoDc(cairo_t* cr) : cr_(cr), layout_(pango_cairo_create_layout(cr)) {
    // At 96 dots per inch a point is 96/72 pixels, so the default 8 points come to about 10.7
    // pixels. The layout must be told that its context changed, or it may keep measurements made
    // at the former resolution.
    pango_cairo_context_set_resolution(pango_layout_get_context(layout_), 96);
    pango_layout_context_changed(layout_);
    set_font("MS Sans Serif", 8);
}

// Areas still pushed are undone first, so the borrowed context gets back its origin and clip.
WinCairoDc::~WinCairoDc() {
    while (depth_ > 0) pop_area();
    g_object_unref(layout_);
}

void WinCairoDc::push_area(const win_rect& area) {
    cairo_save(cr_);
    cairo_translate(cr_, area.x, area.y);
    cairo_rectangle(cr_, 0, 0, area.width, area.height);
    cairo_clip(cr_);
    ++depth_;
}

void WinCairoDc::pop_area() {
    // An unmatched pop is ignored; restoring without a save would put the cairo context into a
    // lasting error state.
    if (depth_ == 0) return;
    cairo_restore(cr_);
    --depth_;
}

void WinCairoDc::set_font(const std::string& family, int points) {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, family.c_str());
    pango_font_description_set_size(font, points * PANGO_SCALE);
    pango_layout_set_font_description(layout_, font);
    // The layout keeps its own copy of the description, so this one is freed here.
    pango_font_description_free(font);
}

void WinCairoDc::fill(const win_rect& rect, win_color color) {
    set_color(cr_, color);
    cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr_);
}

void WinCairoDc::frame(const win_rect& rect, win_color color) {
    if (rect.width <= 0 || rect.height <= 0) return;
    set_color(cr_, color);
    cairo_set_line_width(cr_, 1);
    // Cairo centres a line on its path, so half a pixel inward makes it cover whole pixels: x 0
    // and width 10 give a path from 0.5 to 9.5, which paints columns 0 to 9.
    cairo_rectangle(cr_, rect.x + 0.5, rect.y + 0.5, rect.width - 1, rect.height - 1);
    cairo_stroke(cr_);
}

void WinCairoDc::ellipse(const win_rect& rect, win_color color) {
    set_color(cr_, color);
    cairo_save(cr_);
    cairo_translate(cr_, rect.x + rect.width / 2.0, rect.y + rect.height / 2.0);
    cairo_scale(cr_, rect.width / 2.0, rect.height / 2.0);
    cairo_arc(cr_, 0, 0, 1, 0, 6.283185307179586);
    // The path was already transformed when the arc was added, so the unit circle stays an ellipse
    // after the matrix is restored.
    cairo_restore(cr_);
    cairo_fill(cr_);
}

void WinCairoDc::text(int x, int y, const std::string& utf8, win_align align, win_color color,
                      int wrap) {
    const PangoAlignment pa = align == win_align::left     ? PANGO_ALIGN_LEFT
                              : align == win_align::center ? PANGO_ALIGN_CENTER
                                                           : PANGO_ALIGN_RIGHT;
    layout_text(layout_, utf8, wrap, pa);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout_, &width, &height);
    // With wrapping, pango aligns the lines inside the wrap width, so that width is what gets
    // placed around x. Centred at x 50, a wrap of 100 starts at 0, while an unwrapped text 40 wide
    // starts at 30.
    const int box = wrap > 0 ? wrap : width;
    const int left = align == win_align::left ? x : align == win_align::center ? x - box / 2 : x - box;
    set_color(cr_, color);
    cairo_move_to(cr_, left, y);
    pango_cairo_show_layout(cr_, layout_);
}

void WinCairoDc::icon(int x, int y, const win_icon& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != size_t(icon.width) * size_t(icon.height)) {
        return;
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon.width, icon.height);
    cairo_surface_flush(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int row = 0; row < icon.height; ++row) {
        for (int col = 0; col < icon.width; ++col) {
            // Alpha is 0 or 255, so the premultiplied pixel is the pixel or nothing.
            const uint32_t p = icon.pixels[size_t(row) * icon.width + col];
            reinterpret_cast<uint32_t*>(data + row * stride)[col] = (p >> 24) != 0 ? p : 0;
        }
    }
    cairo_surface_mark_dirty(image);
    // The context takes its own reference to the image, so the one held here can be dropped after
    // painting.
    cairo_set_source_surface(cr_, image, x, y);
    cairo_paint(cr_);
    cairo_surface_destroy(image);
}

win_size WinCairoDc::measure(const std::string& utf8, int wrap) {
    layout_text(layout_, utf8, wrap, PANGO_ALIGN_LEFT);
    win_size size;
    pango_layout_get_pixel_size(layout_, &size.width, &size.height);
    return size;
}

win_size win_measure_text(const std::string& family, int points, const std::string& utf8,
                          int wrap) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    win_size size;
    {
        // The inner scope releases the layout before the cairo context it was made from is
        // destroyed.
        WinCairoDc dc(cr);
        dc.set_font(family, points);
        size = dc.measure(utf8, wrap);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return size;
}
