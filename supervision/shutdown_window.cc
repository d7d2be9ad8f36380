/*
 * Runs one dialog on a thread of its own and lets other threads drive it through messages and
 * atomics. Opening starts the thread and blocks on a promise until the dialog exists or has
 * failed. From then on a one-second timer turns the icon and, during a shutdown, compares the
 * clock with the deadline; a late shutdown or a close request leads to a prompt whose Yes sets the
 * caller's exit event. Texts for the list travel as heap strings that change owner with the
 * message. Closing posts a request, joins the thread and only then frees what the thread used.
 */
#include "supervision/shutdown_window.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "platform/carrow/carrow.h"
#include "platform/os/event.h"
#include "platform/os/msgbox.h"
#include "platform/window/clock.h"
#include "platform/window/controls.h"
#include "platform/window/dialog.h"
#include "platform/window/msgbox.h"
#include "supervision/shutdown_window_res.h"

namespace {

constexpr int kIcons = 12;
constexpr uint32_t kListBox = 1000, kStatus = 1002, kIcon = 1003;
// Asks the window thread to destroy the window (only the owner thread may).
constexpr uint32_t kCloseRequest = WM_USER + 2;
constexpr unsigned kPromptFlags = OS_MB_YESNO | OS_MB_ICONQUESTION | OS_MB_DEFBUTTON2;

// The window's state; one per process. The main thread writes the shutdown fields before it
// shows the window for the shutdown, the window thread reads them on each tick; only the window
// thread writes shutdown_start after the shutdown began, icon_index and asking.
struct ShutdownWindow {
    bool enabled = false;
    bool visible_at_start = false;
    // Written last when a shutdown begins, so a tick that sees true also sees the start, time-out
    // and event stored before it.
    std::atomic<bool> shutting_down{false};
    // True while a prompt is open. The prompt keeps messages flowing, so ticks and close requests
    // still arrive during it, and this flag keeps them from opening a second one. Only the window
    // thread touches it, hence no atomic.
    bool asking = false;
    std::atomic<int64_t> shutdown_start{0};  // seconds of the layer's clock
    std::atomic<int32_t> exit_timeout{-1};
    std::atomic<os_handle> exit_event{OS_INVALID_HANDLE};
    int icon_index = 0;
    win_icon* icons[kIcons] = {};
    std::atomic<win_handle> window{0};
    std::string list_text;
    std::thread thread;
};

// Allocated once and not deleted: at process exit no destructor runs, and destroying a thread
// object that is still joinable would terminate the program.
ShutdownWindow& state() {
    static auto* s = new ShutdownWindow;
    return *s;
}

int64_t now_seconds() {
    return win_now_ms() / 1000;
}

// Asks the operator; a Yes sets the exit event. Nobody to ask (no display, no script) counts
// as Yes, so that a shutdown whose applications hang still ends.
void ask(win_handle dialog, const char* prompt) {
    ShutdownWindow& s = state();
    s.asking = true;
    const int answer = win_message_box(dialog, prompt, SHUTDOWN_CAPTION, kPromptFlags, OS_IDYES);
    if (answer == OS_IDYES) os_event_set(s.exit_event.load());
    s.asking = false;
}

void show_list(win_handle dialog, const std::string& text) {
    const win_handle list = win_child(dialog, kListBox);
    win_send(list, LB_RESETCONTENT);
    size_t from = 0;
    // Only text ended by a backslash becomes an item: "Zeta\Alpha\tail" gives Zeta and Alpha, and
    // the tail is dropped.
    for (size_t end; (end = text.find('\\', from)) != std::string::npos; from = end + 1) {
        const std::string piece = text.substr(from, end - from);
        win_send(list, LB_ADDSTRING, 0, reinterpret_cast<intptr_t>(piece.c_str()));
    }
}

void tick(win_handle dialog) {
    ShutdownWindow& s = state();
    // Steps before it draws, so the first tick after opening shows icon 1, and icon 0 returns
    // after icon 11.
    s.icon_index = (s.icon_index + 1) % kIcons;
    win_send(win_child(dialog, kIcon), STM_SETICON, reinterpret_cast<uintptr_t>(s.icons[s.icon_index]));
    const int32_t timeout = s.exit_timeout.load();
    // The comparison is strict and in whole seconds: with a start of 100 and a time-out of 30,
    // second 130 does not ask and second 131 does. A negative time-out skips the check.
    if (s.shutting_down && !s.asking && timeout >= 0 &&
        now_seconds() > s.shutdown_start.load() + timeout) {
        ask(dialog, SHUTDOWN_TIMEOUT_PROMPT);
        // Counts the next time-out from the answer, so the time the prompt stood open is not
        // charged to the applications.
        s.shutdown_start = now_seconds();
    }
}

intptr_t shutdown_window_proc(win_handle dialog, uint32_t message, uintptr_t wparam,
                              intptr_t lparam) {
    ShutdownWindow& s = state();
    switch (message) {
        case WM_INITDIALOG:
            win_set_timer(dialog, SHUTDOWN_TIMER, SHUTDOWN_TIMER_PERIOD);
            return 1;
        case WM_TIMER:
            if (wparam == SHUTDOWN_TIMER) tick(dialog);
            return 1;
        case WM_CLOSE:
            // Never destroyed by a close request; during the shutdown it may end the waiting.
            if (s.shutting_down && !s.asking) ask(dialog, SHUTDOWN_CLOSE_PROMPT);
            return 1;
        case SHUTDOWN_LIST_MESSAGE: {
            // Takes over the string that the poster allocated; it is freed on return.
            std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lparam));
            show_list(dialog, *text);
            return 1;
        }
        case kCloseRequest:
            win_destroy(dialog);
            return 1;
        case WM_DESTROY:
            win_kill_timer(dialog, SHUTDOWN_TIMER);
            // Ends the message loop of the window thread, which lets the join in
            // shutdown_window_close return.
            win_post_quit(0);
            return 0;
        default:
            return 0;
    }
}

void shutdown_window_thread(std::string list_text, std::promise<win_handle>* made) {
    ShutdownWindow& s = state();
    const win_handle dialog = win_create_dialog(shutdown_window_resources, 106, 0,
                                                shutdown_window_proc, 0);
    // Stored before the promise is fulfilled, so the handle is already readable when
    // shutdown_window_open returns.
    s.window = dialog;
    if (dialog == 0) {
        made->set_value(0);
        return;
    }
    CommServPrint("Show = %d\n", s.visible_at_start ? 1 : 0);
    for (int i = 0; i < 2; ++i) win_show(dialog, s.visible_at_start ? SW_SHOW : SW_HIDE);
    win_post(dialog, SHUTDOWN_LIST_MESSAGE, 0,
             reinterpret_cast<intptr_t>(new std::string(std::move(list_text))));
    made->set_value(dialog);
    win_msg msg;
    while (win_get_message(&msg)) {
        // A list copy still queued when the window went is freed here.
        if (msg.message == SHUTDOWN_LIST_MESSAGE && !win_is_window(msg.window)) {
            delete reinterpret_cast<std::string*>(msg.lparam);
            continue;
        }
        win_dispatch(msg);
    }
    s.window = 0;
}

}  // namespace

bool shutdown_window_open(const char* list_text, int gui_mode) {
    ShutdownWindow& s = state();
    s.enabled = gui_mode > 0;
    if (!s.enabled) return false;
    // A second open without a close changes neither list nor icons. After a failed creation the
    // ended thread is still joinable, so this answers false until shutdown_window_close has joined
    // it.
    if (s.thread.joinable()) return s.window.load() != 0;
    s.list_text = list_text != nullptr ? list_text : "";
    for (int i = 0; i < kIcons; ++i) {
        char name[16];
        snprintf(name, sizeof name, "\"IDI_%d\"", i);
        s.icons[i] = win_load_icon(shutdown_window_resources, name);
    }
    s.visible_at_start = gui_mode == 2;
    s.icon_index = 0;
    std::promise<win_handle> made;
    std::future<win_handle> ready = made.get_future();
    // The thread borrows the local promise by address, which works because this function waits for
    // the result before it returns.
    s.thread = std::thread(shutdown_window_thread, s.list_text, &made);
    return ready.get() != 0;
}

void shutdown_window_set_list(const char* list_text) {
    ShutdownWindow& s = state();
    const std::string text = list_text != nullptr ? list_text : "";
    if (!s.enabled || text == s.list_text) return;
    s.list_text = text;
    auto* copy = new std::string(text);
    // Ownership passes to the window thread only when the post succeeds; otherwise the copy is
    // freed here.
    if (!win_post(s.window, SHUTDOWN_LIST_MESSAGE, 0, reinterpret_cast<intptr_t>(copy))) delete copy;
}

void shutdown_window_set_status(const char* text) {
    ShutdownWindow& s = state();
    if (!s.enabled) return;
    win_set_text(win_child(s.window, kStatus), text != nullptr ? text : "");
}

void shutdown_window_show(bool visible) {
    ShutdownWindow& s = state();
    if (!s.enabled) return;
    win_show(s.window, visible ? SW_SHOW : SW_HIDE);
}

void shutdown_window_set_state(bool shutting_down, int32_t exit_timeout, os_handle exit_event) {
    ShutdownWindow& s = state();
    if (!s.enabled) return;
    if (shutting_down) {
        s.shutdown_start = now_seconds();
        s.exit_timeout = exit_timeout;
        s.exit_event = exit_event;
    }
    s.shutting_down = shutting_down;
}

void shutdown_window_close() {
    ShutdownWindow& s = state();
    if (!s.enabled) return;
    win_post(s.window, kCloseRequest);
    // The icons may be freed only after the join, because a tick could still be using them.
    if (s.thread.joinable()) s.thread.join();
    for (win_icon*& icon : s.icons) {
        win_destroy_icon(icon);
        icon = nullptr;
    }
    s.shutting_down = false;
    s.list_text.clear();
}

uint32_t shutdown_window_handle() {
    return state().window.load();
}
