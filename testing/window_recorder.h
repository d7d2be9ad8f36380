// A drawing context that records what a window draws, one line per call, in the window's own
// coordinates (the painter's areas are added up), so that a test can check a drawing by its
// texts, rectangles and icons instead of by its pixels.
#pragma once

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "platform/window/draw.h"

// x_ and y_ hold the sum of the open areas and are added to each recorded position. Lines only
// accumulate, so a second drawing into the same object follows the first.
class RecordingDc : public win_dc {
  public:
    // Saves the whole origin for pop_area() to restore. An area at 10,20 with one at 5,5 inside
    // gives 15,25, and a rectangle at 1,2 there is recorded at 16,27.
    void push_area(const win_rect& area) override {
        origins_.push_back({x_, y_});
        x_ += area.x;
        y_ += area.y;
    }
    void pop_area() override {
        if (origins_.empty()) return;
        std::tie(x_, y_) = origins_.back();
        origins_.pop_back();
    }
    void set_font(const std::string&, int) override {}
    void fill(const win_rect& r, win_color c) override { add("fill " + rect(r) + " " + color(c)); }
    void frame(const win_rect& r, win_color c) override { add("frame " + rect(r) + " " + color(c)); }
    void ellipse(const win_rect& r, win_color c) override {
        add("ellipse " + rect(r) + " " + color(c));
    }
    void text(int x, int y, const std::string& utf8, win_align align, win_color c, int) override {
        // Indexed by the value of align, so the order must match win_align's numbering.
        static const char* const kAlign[] = {"left", "center", "right"};
        add("text " + std::to_string(x_ + x) + "," + std::to_string(y_ + y) + " " +
            kAlign[int(align)] + " " + color(c) + " " + utf8);
    }
    // The number after '#' is the icon object's address in decimal: it tells icons apart within a
    // run but differs between runs.
    void icon(int x, int y, const win_icon& icon) override {
        add("icon " + std::to_string(x_ + x) + "," + std::to_string(y_ + y) + " " +
            std::to_string(icon.width) + "x" + std::to_string(icon.height) + " #" +
            std::to_string(reinterpret_cast<uintptr_t>(&icon)));
    }
    // A fixed 6 by 13 per byte, independent of fonts: "abc" measures 18 by 13, and a two-byte
    // UTF-8 letter counts as 12 wide.
    win_size measure(const std::string& utf8, int) override {
        return win_size{int(utf8.size()) * 6, 13};
    }

    const std::vector<std::string>& lines() const { return lines_; }
    // The texts drawn, in order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            if (line.rfind("text ", 0) != 0) continue;
            size_t at = 0;
            // Steps over the word "text", the position, the alignment and the color. The drawn
            // text comes last in the line, so its own spaces survive.
            for (int field = 0; field < 4; ++field) at = line.find(' ', at) + 1;
            out.push_back(line.substr(at));
        }
        return out;
    }

  private:
    void add(std::string line) { lines_.push_back(std::move(line)); }
    std::string rect(const win_rect& r) const {
        return std::to_string(x_ + r.x) + "," + std::to_string(y_ + r.y) + " " +
               std::to_string(r.width) + "x" + std::to_string(r.height);
    }
    static std::string color(win_color c) {
        char text[8];
        snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
        return text;
    }

    int x_ = 0, y_ = 0;
    std::vector<std::pair<int, int>> origins_;
    std::vector<std::string> lines_;
};
