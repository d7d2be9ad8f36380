/*
 * Looks up dialogs, strings and images in constant resource tables and scales dialog units to
 * pixels. Each lookup scans from the front, so the first of several equal keys wins. Dialogs and
 * strings come back as pointers into the tables, images as heap copies. The base units measured
 * for a font are what the pixel conversion takes as its scale.
 */
#include "platform/window/resources.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/window/cairo_dc.h"

namespace {

win_icon* copy_image(const win_image_entry* images, size_t count, const std::string& name) {
    for (size_t i = 0; i < count; ++i) {
        if (name != images[i].name) continue;
        const size_t n = size_t(images[i].width) * size_t(images[i].height);
        return new win_icon{images[i].width, images[i].height,
                            std::vector<uint32_t>(images[i].pixels, images[i].pixels + n)};
    }
    return nullptr;
}

// Rounds to nearest, halves away from zero, and needs a positive divisor. For 7 * 13 / 8 the
// product 91 becomes 95 and gives 11. The 64-bit product keeps the multiplication from overflowing
// int.
int mul_div(int value, int times, int by) {
    const long long product = static_cast<long long>(value) * times;
    return int(product >= 0 ? (product + by / 2) / by : (product - by / 2) / by);
}

}  // namespace

const win_dialog_template* win_find_dialog(const win_resources& res, uint32_t id) {
    for (size_t i = 0; i < res.dialog_count; ++i) {
        if (res.dialogs[i].id == id) return &res.dialogs[i];
    }
    return nullptr;
}

const char* win_load_string(const win_resources& res, uint32_t id) {
    for (size_t i = 0; i < res.string_count; ++i) {
        if (res.strings[i].id == id) return res.strings[i].text;
    }
    return nullptr;
}

win_icon* win_load_icon(const win_resources& res, const std::string& name) {
    return copy_image(res.icons, res.icon_count, name);
}

win_icon* win_load_bitmap(const win_resources& res, const std::string& name) {
    return copy_image(res.bitmaps, res.bitmap_count, name);
}

void win_destroy_icon(win_icon* icon) {
    delete icon;
}

win_size win_dialog_base_units(const std::string& font, int points) {
    static std::mutex lock;
    static std::map<std::pair<std::string, int>, win_size> known;
    // Held while measuring too, so threads asking for the same new font measure it once.
    std::lock_guard guard(lock);
    auto it = known.find({font, points});
    if (it != known.end()) return it->second;
    const win_size letters = win_measure_text(
        font, points, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Halves the width per letter pair, rounding up: 338 / 26 = 13 gives 7.
    const win_size base{(letters.width / 26 + 1) / 2, letters.height};
    known[{font, points}] = base;
    return base;
}

win_rect win_dialog_to_pixels(const win_rect& units, win_size base) {
    return win_rect{mul_div(units.x, base.width, 4), mul_div(units.y, base.height, 8),
                    mul_div(units.width, base.width, 4), mul_div(units.height, base.height, 8)};
}
