// A module's resources as generated from its description (gen_res.py): dialog templates in
// dialog units, a string table, icons and bitmaps. The tables are constant; loading an icon or a
// bitmap makes a copy that the caller frees with win_destroy_icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/window/draw.h"
#include "platform/window/window.h"

struct win_dialog_item {
    uint32_t id;
    const char* class_name;  // "static", "edit", "listbox", "combobox", "button"
    int x, y, cx, cy;        // dialog units
    uint32_t style;
    const char* text;        // caption, or an icon's name for SS_ICON
};

struct win_dialog_template {
    uint32_t id;
    const char* caption;
    const char* font;
    int points;
    int x, y, cx, cy;        // dialog units
    uint32_t style, ex_style;
    const win_dialog_item* items;
    size_t count;
};

struct win_string_entry {
    uint32_t id;
    const char* text;  // UTF-8
};

// An icon or a bitmap: pixels as in win_icon.
struct win_image_entry {
    const char* name;
    int width, height;
    const uint32_t* pixels;
};

struct win_resources {
    uint32_t language;
    const win_dialog_template* dialogs;
    size_t dialog_count;
    const win_string_entry* strings;
    size_t string_count;
    const win_image_entry* icons;
    size_t icon_count;
    const win_image_entry* bitmaps;
    size_t bitmap_count;
};

// The dialog template, or null.
const win_dialog_template* win_find_dialog(const win_resources& res, uint32_t id);
// The string's text, or null when the table has none.
const char* win_load_string(const win_resources& res, uint32_t id);
// A new copy of the icon or bitmap of that name, or null when there is none.
win_icon* win_load_icon(const win_resources& res, const std::string& name);
win_icon* win_load_bitmap(const win_resources& res, const std::string& name);
void win_destroy_icon(win_icon* icon);

// The dialog base units of a font: the average width of its letters and its height in pixels.
win_size win_dialog_base_units(const std::string& font, int points);
// Dialog units to pixels in those base units: x and width times base width / 4, y and height
// times base height / 8, each rounded.
win_rect win_dialog_to_pixels(const win_rect& units, win_size base);
