// Inside the window layer: the table's entries, the per-thread queues and the back end that a
// display gives the top-level windows. Shared by the layer's files only.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window/draw.h"
#include "platform/window/window.h"

struct WinQueue;

// A control's own state, kept by the layer for the control's procedure (owner thread only).
struct WinControlState {
    virtual ~WinControlState() = default;
};

struct WinWindow {
    win_handle handle = 0;
    win_proc proc = nullptr;
    win_handle parent = 0;
    win_handle owner_window = 0;
    std::vector<win_handle> children;  // creation order
    std::string text;
    uint32_t style = 0, ex_style = 0, id = 0;
    win_rect rect;
    std::string font;
    int font_points = 8;
    intptr_t data = 0;
    std::shared_ptr<WinQueue> owner;
    std::unique_ptr<WinControlState> control;
    uintptr_t native = 0;  // the back end's window
};

// A message sent across threads, until the owner has served it.
struct WinSent {
    win_msg msg;
    intptr_t result = 0;
    bool done = false;                 // under sender->lock
    std::shared_ptr<WinQueue> sender;
};

struct WinTimer {
    win_handle window = 0;
    uintptr_t id = 0;
    int64_t period = 0;
    int64_t due = 0;
};

struct WinQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<win_msg> posted;
    std::deque<std::shared_ptr<WinSent>> sent;
    std::vector<WinTimer> timers;
    std::vector<win_handle> dirty;     // top-level windows the display wants drawn
    bool quit = false;
    int quit_code = 0;
    bool alive = true;
};

// The table lock guards every entry's fields except control (owner thread only).
std::mutex& win_table_lock();
// The entry (null when gone); REQUIRES: win_table_lock() held while its fields are read.
WinWindow* win_entry(win_handle window);
// The calling thread's queue, made on first use.
const std::shared_ptr<WinQueue>& win_this_queue();
// The window's owner queue, or null when the window is gone.
std::shared_ptr<WinQueue> win_owner(win_handle window);
// Calls the window's procedure on the owner thread (the layer's own messages first).
intptr_t win_call(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Wakes the calling thread's loop with an empty message (of no window).
void win_wake_loop();
// Forgets the timers of a window being destroyed (owner thread).
void win_drop_timers(win_handle window);
// The top-level window holding the window.
win_handle win_top(win_handle window);

// The control state of a window (owner thread); set replaces it.
WinControlState* win_control(win_handle window);
void win_set_control(win_handle window, std::unique_ptr<WinControlState> state);

// A display for the top-level windows. Calls come from the windows' owner threads, the
// show calls from any thread.
class WinBackend {
  public:
    virtual ~WinBackend() = default;
    virtual void created(win_handle top) = 0;
    virtual void destroyed(win_handle top, uintptr_t native) = 0;
    virtual void shown(win_handle top, bool visible) = 0;
    virtual void retitled(win_handle top) = 0;
    // Draws the window on the display (owner thread).
    virtual void draw(win_handle top) = 0;
    virtual win_size screen() = 0;
};
// The display back end, or null for the off-screen one.
WinBackend* win_backend();
// Asks the owner's loop to draw the top-level window on the display.
void win_queue_draw(win_handle top);

// Private message by which another thread asks the owner to write a window as PNG
// (lparam: const char* path).
inline constexpr uint32_t WIN_PRIVATE_WRITE_PNG = 0x7F01;

// Forgets every window of a queue whose thread has ended.
void win_forget_windows_of(const std::shared_ptr<WinQueue>& queue);
