// The window layer: windows in a process-wide table, each owned by the thread that created it,
// with the messages, loops and timers of that thread's queue. A window's procedure runs only on
// its owner thread: a message sent from another thread waits until the owner serves it (in its
// message loop, a modal loop, or while it waits for a send of its own); posted messages and
// timers reach the owner's loop. Handles are numbers from the table, never addresses, and are
// not reused while the process runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window/messages.h"

using win_handle = uint32_t;  // 0: no window

// A window procedure: the window, the message and its two words; the result goes back to a
// sender. Unhandled messages go to win_def_proc.
using win_proc = intptr_t (*)(win_handle window, uint32_t message, uintptr_t wparam,
                              intptr_t lparam);

struct win_rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};

// What a window is made with. Positions are in pixels, relative to the parent's client area
// (to the screen for a top-level window).
struct win_create_params {
    win_proc proc = nullptr;
    win_handle parent = 0;    // 0: a top-level window
    win_handle owner = 0;     // a top-level window's owner: destroying it destroys this one
    std::string text;         // caption or control text (UTF-8)
    uint32_t style = 0;       // WS_* and the control's own bits
    uint32_t ex_style = 0;    // WS_EX_*
    win_rect rect;            // outer rectangle
    uint32_t id = 0;          // control id (child windows)
    std::string font = "MS Sans Serif";
    int font_points = 8;
    intptr_t create_param = 0;  // lparam of WM_CREATE
};

// Creates the window on the calling thread, which becomes its owner, and sends it WM_CREATE
// (a result of -1 destroys it again). Returns 0 when proc is null, the parent does not exist or
// WM_CREATE refused.
win_handle win_create(const win_create_params& params);

// Destroys the window, the windows it owns (those of this thread) and its children: each gets
// WM_DESTROY, then leaves the table. Only the owner thread may destroy a window; from any other thread, and for a window that does not
// exist, returns false and changes nothing.
bool win_destroy(win_handle window);

// Whether the window exists.
bool win_is_window(win_handle window);

// Sends the message: on the owner thread the procedure is called at once; from another thread
// the caller waits until the owner serves it, serving messages sent to its own windows
// meanwhile. 0 when the window does not exist or its owner thread has ended.
intptr_t win_send(win_handle window, uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);

// Queues the message for the owner's loop. Returns false when the window does not exist.
bool win_post(win_handle window, uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);

// A message as a loop receives it.
struct win_msg {
    win_handle window = 0;
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

// Waits for the calling thread's next posted message (or due timer, as WM_TIMER) and stores it
// in *msg, serving sent messages meanwhile. Returns false when the quit message arrived (its code
// in msg->wparam).
bool win_get_message(win_msg* msg);

// Calls the procedure of the message's window (nothing when it is gone); returns its result.
intptr_t win_dispatch(const win_msg& msg);

// Starts (or restarts) the window's timer id: WM_TIMER with the id reaches the owner's loop once
// period_ms of the layer's clock (clock.h) have passed, when nothing else waits in the queue, and
// again a period after each. Owner thread only: false from another thread or for a window that
// does not exist.
bool win_set_timer(win_handle window, uintptr_t id, uint32_t period_ms);
bool win_kill_timer(win_handle window, uintptr_t id);

// Queues the quit message for the calling thread's loop.
void win_post_quit(int code);

// Runs the calling thread's loop (get and dispatch) until the quit message; returns its code.
int win_run_loop();

// The default handling: WM_SETTEXT/WM_GETTEXT/WM_GETTEXTLENGTH keep the window text, WM_CLOSE
// destroys the window, WM_PAINT draws nothing; anything else answers 0.
intptr_t win_def_proc(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Shows (SW_SHOW) or hides (SW_HIDE) the window; from any thread. Returns whether it was
// visible before.
bool win_show(win_handle window, int command);
bool win_is_visible(win_handle window);

// The window's text through WM_SETTEXT and WM_GETTEXT (sent, so the owner's procedure sees the
// change). win_get_text gives "" for a window that does not exist.
bool win_set_text(win_handle window, const std::string& text);
std::string win_get_text(win_handle window);

// Plain attributes, readable from any thread (0, empty or false for a window that is gone).
win_handle win_parent(win_handle window);
win_handle win_child(win_handle parent, uint32_t id);  // the child with this control id
std::vector<win_handle> win_children(win_handle window);  // in creation order
uint32_t win_id(win_handle window);
uint32_t win_style(win_handle window);
win_rect win_get_rect(win_handle window);
// Moves and sizes a child window to rect (in its parent's client area); false for a top-level
// window or one that does not exist.
bool win_move(win_handle window, const win_rect& rect);
// The client area's rectangle in the window's own coordinates (inside the frame and caption that
// WS_CAPTION/WS_BORDER/DS_MODALFRAME give a top-level window).
win_rect win_client_rect(win_handle window);
// A word of the program's own per window (GWLP_USERDATA).
void win_set_data(win_handle window, intptr_t data);
intptr_t win_get_data(win_handle window);
// The font the window draws its text with.
std::string win_font(win_handle window, int* points);

// Marks the window for redrawing: a real window on the display is drawn again by its owner's
// loop; the off-screen back end draws only on request (win_write_png).
void win_invalidate(win_handle window);

// The top-level windows whose caption is the text, oldest first (0 when none).
win_handle win_find(const std::string& caption);
