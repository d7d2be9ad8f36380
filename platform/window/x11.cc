/*
 * Gives top-level windows real windows on an X display and turns the server's events into
 * messages. Requests go out on whichever thread calls the back end, while a thread started by the
 * constructor reads events, finds the handle through windows_ and posts messages or queues draws
 * for the owner's loop. The display's lock, lock_ and the table lock are taken one after another
 * here, never nested.
 */
#include "platform/window/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/window/cairo_dc.h"
#include "platform/window/paint.h"

namespace {

class X11Backend : public WinBackend {
  public:
    explicit X11Backend(Display* display) : display_(display) {
        delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
        utf8_string_ = XInternAtom(display_, "UTF8_STRING", False);
        // Without a pipe both ends are -1, and the event thread notices stop_ when its poll next
        // times out.
        if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        // Started last, once the atoms and the pipe that the thread reads are set.
        events_ = std::thread([this] { run_events(); });
    }
    ~X11Backend() override {
        // The flag is set before the byte is written, so the woken thread sees it. The join comes
        // before the connection and the pipe are closed, because the thread uses both until it
        // ends.
        stop_ = true;
        if (wake_[1] >= 0) (void)write(wake_[1], "x", 1);
        events_.join();
        XCloseDisplay(display_);
        for (int fd : wake_) {
            if (fd >= 0) close(fd);
        }
    }

    void created(win_handle top) override {
        const win_rect r = win_get_rect(top);
        XLockDisplay(display_);
        const int screen = DefaultScreen(display_);
        // X refuses a width or height of 0, hence the floor of 1. The last argument is the
        // background the server fills in before the first draw, packed so that components 1, 2 and
        // 3 give 0x010203.
        const Window window = XCreateSimpleWindow(
            display_, RootWindow(display_, screen), r.x, r.y, unsigned(std::max(r.width, 1)),
            unsigned(std::max(r.height, 1)), 0, BlackPixel(display_, screen),
            (WIN_COLOR_FACE.r << 16) | (WIN_COLOR_FACE.g << 8) | WIN_COLOR_FACE.b);
        // Makes the window manager's close button arrive as a ClientMessage; without it the
        // manager may simply cut the connection.
        XSetWMProtocols(display_, window, &delete_window_, 1);
        XSelectInput(display_, window, ExposureMask | ButtonPressMask | KeyPressMask);
        // The layer draws the frame itself; the position is the program's.
        XSizeHints hints{};
        hints.flags = PPosition | PSize;
        hints.x = r.x;
        hints.y = r.y;
        hints.width = r.width;
        hints.height = r.height;
        XSetWMNormalHints(display_, window, &hints);
        XUnlockDisplay(display_);
        {
            std::lock_guard guard(lock_);
            // Registered before the window is mapped, so its first Expose finds a handle; handle
            // drops events of windows it does not know.
            windows_[window] = top;
        }
        {
            std::lock_guard guard(win_table_lock());
            // Must precede retitled and shown, which do nothing while the native id is 0. If
            // another thread's win_show came before this point, the visibility check below still
            // maps the window.
            if (WinWindow* w = win_entry(top)) w->native = window;
        }
        retitled(top);
        if (win_is_visible(top)) shown(top, true);
    }

    void destroyed(win_handle, uintptr_t native) override {
        {
            std::lock_guard guard(lock_);
            // Erased first, so events still waiting for the window are dropped. The id comes as an
            // argument because the table entry is already gone.
            windows_.erase(Window(native));
        }
        XLockDisplay(display_);
        XDestroyWindow(display_, Window(native));
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void shown(win_handle top, bool visible) override {
        const Window window = native(top);
        if (window == 0) return;
        XLockDisplay(display_);
        if (visible) {
            XMapRaised(display_, window);
        } else {
            XUnmapWindow(display_, window);
        }
        // Without the flush the request could sit in Xlib's buffer until a later call sends it.
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void retitled(win_handle top) override {
        const Window window = native(top);
        if (window == 0) return;
        std::string title;
        {
            std::lock_guard guard(win_table_lock());
            if (WinWindow* w = win_entry(top)) title = w->text;
        }
        XLockDisplay(display_);
        // The size is in bytes, without the terminator. XStoreName also sets the older WM_NAME,
        // for window managers that do not read _NET_WM_NAME.
        XChangeProperty(display_, window, net_wm_name_, utf8_string_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
        XStoreName(display_, window, title.c_str());
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void draw(win_handle top) override {
        const Window window = native(top);
        const win_rect r = win_get_rect(top);
        if (window == 0 || r.width <= 0 || r.height <= 0) return;
        // Drawn off-screen first (the procedures run without the display's lock), then copied.
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, r.width, r.height);
        cairo_t* cr = cairo_create(image);
        {
            WinCairoDc dc(cr);
            win_paint(top, dc);
        }
        cairo_destroy(cr);
        XLockDisplay(display_);
        const int screen = DefaultScreen(display_);
        // cairo sends its requests over the same connection, so the display's lock is held until
        // the target surface is released.
        cairo_surface_t* target = cairo_xlib_surface_create(
            display_, window, DefaultVisual(display_, screen), r.width, r.height);
        cairo_t* out = cairo_create(target);
        cairo_set_source_surface(out, image, 0, 0);
        cairo_paint(out);
        cairo_destroy(out);
        cairo_surface_flush(target);
        cairo_surface_destroy(target);
        XFlush(display_);
        XUnlockDisplay(display_);
        cairo_surface_destroy(image);
    }

    win_size screen() override {
        XLockDisplay(display_);
        const int screen = DefaultScreen(display_);
        const win_size size{DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
        XUnlockDisplay(display_);
        return size;
    }

  private:
    Window native(win_handle top) {
        std::lock_guard guard(win_table_lock());
        WinWindow* w = win_entry(top);
        return w != nullptr ? Window(w->native) : 0;
    }

    win_handle top_of(Window window) {
        std::lock_guard guard(lock_);
        auto it = windows_.find(window);
        return it != windows_.end() ? it->second : 0;
    }

    // A click: the close box asks to close; elsewhere the deepest visible control under it gets
    // WM_LBUTTONDOWN in its own coordinates.
    void click(win_handle top, int x, int y) {
        // Both the event's position and the close box count from the window's outer corner, so
        // this test comes before the shift into the client area.
        if (win_close_box(top).contains(x, y)) {
            // Posted, not sent: a send would hold up the event thread until the owner serves it.
            win_post(top, WM_CLOSE);
            return;
        }
        const win_rect client = win_client_rect(top);
        win_handle target = top;
        x -= client.x;
        y -= client.y;
        // Goes one level down per round, keeping x and y relative to the target. With the client
        // area at (3, 22) and a child at (10, 30), a click at (20, 60) becomes (17, 38) and then
        // (7, 8) in the child. If children overlap, the oldest takes the click.
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (win_handle child : win_children(target)) {
                const win_rect r = win_get_rect(child);
                if (win_is_visible(child) && r.contains(x, y)) {
                    target = child;
                    x -= r.x;
                    y -= r.y;
                    deeper = true;
                    // The list being walked belongs to the former target, and x and y are now in
                    // the child's coordinates, so the search has to start afresh.
                    break;
                }
            }
        }
        win_post(target, WM_LBUTTONDOWN, 0, win_point_word(x, y));
    }

    void handle(XEvent& event) {
        const win_handle top = top_of(event.xany.window);
        if (top == 0) return;
        switch (event.type) {
            case Expose:
                // One exposure can arrive as several events, with count telling how many still
                // follow; waiting for 0 gives one draw per series.
                if (event.xexpose.count == 0) win_queue_draw(top);
                break;
            case ClientMessage:
                if (Atom(event.xclient.data.l[0]) == delete_window_) win_post(top, WM_CLOSE);
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) click(top, event.xbutton.x, event.xbutton.y);
                break;
            default:
                break;
        }
    }

    void run_events() {
        const int fd = ConnectionNumber(display_);
        while (!stop_) {
            XLockDisplay(display_);
            // Events are gathered under the display's lock and handled after it is released, so
            // owner threads can draw meanwhile and handle is free to take the other locks.
            std::vector<XEvent> events;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                events.push_back(event);
            }
            XUnlockDisplay(display_);
            for (XEvent& event : events) handle(event);
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // Waits without the display's lock. Another thread's Xlib call may move events from
            // the socket into Xlib's own queue, where poll cannot see them; the 200 ms limit
            // bounds that delay.
            poll(fds, wake_[0] >= 0 ? 2 : 1, 200);
        }
    }

    Display* display_;
    Atom delete_window_ = 0, net_wm_name_ = 0, utf8_string_ = 0;
    // Guards windows_, which the back end's callers change and the event thread reads.
    std::mutex lock_;
    std::map<Window, win_handle> windows_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread events_;
};

}  // namespace

std::unique_ptr<WinBackend> win_x11_open(const char* name) {
    static std::once_flag threads;
    // Has to run before other Xlib calls; without it XLockDisplay has no effect.
    std::call_once(threads, [] { XInitThreads(); });
    // A null name makes Xlib use the DISPLAY environment variable. The back end takes over the
    // connection and closes it in its destructor.
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return nullptr;
    return std::make_unique<X11Backend>(display);
}
