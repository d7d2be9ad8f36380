// An X server of the tests' own: Xvfb on a display number it finds free itself, stopped when the
// object goes; and screenshots of its screen as PNG files.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <signal.h>

#include <memory>
#include <string>

#include "testing/child.h"

class XvfbServer {
  public:
    XvfbServer() {
        // The server picks a free display number itself and writes it on its standard output; it
        // stays up when its last client goes (a reset would refuse connections for a moment).
        server_ = std::make_unique<carrow_testing::Child>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp",
            "-noreset"});
        // On busy cores it may take longer than one wait: it is waited for while it works.
        std::string number;
        if (!server_->wait_while_working([&] {
                number = server_->line(std::chrono::milliseconds(0));
                return !number.empty();
            })) {
            return;
        }
        if (number.find_first_not_of("0123456789") != std::string::npos) return;
        const std::string name = ":" + number;
        if (server_->wait_while_working([&] {
                Display* d = XOpenDisplay(name.c_str());
                if (d != nullptr) XCloseDisplay(d);
                return d != nullptr;
            })) {
            name_ = name;
        }
    }
    // Stopped with SIGTERM, so that it removes its socket and lock file: a server killed outright
    // leaves them behind, and the next servers of the machine first try those display numbers.
    ~XvfbServer() {
        if (server_ == nullptr || server_->pid() <= 0) return;
        ::kill(server_->pid(), SIGTERM);
        server_->wait_status_while_working();
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // The display name (":N"), or empty when no server could be started.
    const std::string& name() const { return name_; }

    // Writes the whole screen as a PNG file; false on failure.
    bool screenshot(const std::string& path) const {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return false;
        const Window root = DefaultRootWindow(d);
        XWindowAttributes attributes;
        XGetWindowAttributes(d, root, &attributes);
        XImage* image = XGetImage(d, root, 0, 0, unsigned(attributes.width),
                                  unsigned(attributes.height), AllPlanes, ZPixmap);
        bool ok = false;
        if (image != nullptr) {
            cairo_surface_t* png =
                cairo_image_surface_create(CAIRO_FORMAT_RGB24, attributes.width, attributes.height);
            unsigned char* data = cairo_image_surface_get_data(png);
            const int stride = cairo_image_surface_get_stride(png);
            for (int y = 0; y < attributes.height; ++y) {
                for (int x = 0; x < attributes.width; ++x) {
                    reinterpret_cast<uint32_t*>(data + y * stride)[x] =
                        uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
                }
            }
            cairo_surface_mark_dirty(png);
            ok = cairo_surface_write_to_png(png, path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(png);
            XDestroyImage(image);
        }
        XCloseDisplay(d);
        return ok;
    }

    // Clicks the first button at a point of the screen: the top-level window there receives the
    // press as its own (a synthetic event, without a pointer device). False when no window is
    // there.
    bool click(int x, int y) const {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return false;
        const Window root = DefaultRootWindow(d);
        Window target = 0, inner = 0;
        int wx = 0, wy = 0;
        XTranslateCoordinates(d, root, root, x, y, &wx, &wy, &target);
        bool ok = false;
        if (target != 0) {
            XTranslateCoordinates(d, root, target, x, y, &wx, &wy, &inner);
            XEvent event{};
            event.xbutton.type = ButtonPress;
            event.xbutton.display = d;
            event.xbutton.window = target;
            event.xbutton.root = root;
            event.xbutton.x = wx;
            event.xbutton.y = wy;
            event.xbutton.x_root = x;
            event.xbutton.y_root = y;
            event.xbutton.button = Button1;
            event.xbutton.same_screen = True;
            ok = XSendEvent(d, target, True, ButtonPressMask, &event) != 0;
            XFlush(d);
        }
        XCloseDisplay(d);
        return ok;
    }

  private:
    std::unique_ptr<carrow_testing::Child> server_;
    std::string name_;
};
