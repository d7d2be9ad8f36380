/*
 * Keeps the process-wide table of windows and the functions that create, destroy, find and change
 * its entries. One mutex guards the table and is not recursive, so the code copies what it needs
 * under the lock and releases it before it calls a window procedure, the back end or another
 * function that locks. Creation enters the window in the table, then tells the back end, then
 * sends WM_CREATE; destruction runs WM_DESTROY over the tree first and unlinks afterwards. Changes
 * of text, place and visibility end in win_invalidate, which queues a draw of the top-level
 * window.
 */
#include <cstring>
#include <map>

#include "platform/window/window_detail.h"

namespace {

// The map is allocated once and never deleted, so it stays usable for threads that still run while
// the process exits. It is ordered by handle, and handles count up, so win_find meets the oldest
// window first.
std::map<win_handle, std::unique_ptr<WinWindow>>& table() {
    static auto* windows = new std::map<win_handle, std::unique_ptr<WinWindow>>;
    return *windows;
}
win_handle next_handle = 0x10;  // under the table lock

// Removes the window and its children from the table; returns the removed entries.
void unlink(win_handle window, std::vector<std::unique_ptr<WinWindow>>* removed) {
    auto it = table().find(window);
    // A missing window is normal here: win_forget_windows_of may list one that an earlier unlink
    // of the same pass already took out with its ancestor.
    if (it == table().end()) return;
    // A copy, because each recursive call erases its child from this entry's list. The iterator
    // survives the recursion, since erasing other entries of a map leaves it valid.
    const std::vector<win_handle> children = it->second->children;
    for (win_handle child : children) unlink(child, removed);
    if (WinWindow* parent = win_entry(it->second->parent)) {
        std::erase(parent->children, window);
    }
    removed->push_back(std::move(it->second));
    table().erase(it);
}

// Lists a window before its children, depth first: if A has children B and C, and B holds D, the
// result is A, B, D, C. The caller holds the table lock.
void collect_tree(win_handle window, std::vector<win_handle>* out) {
    out->push_back(window);
    if (WinWindow* w = win_entry(window)) {
        for (win_handle child : w->children) collect_tree(child, out);
    }
}

// A missing window has no owner queue and counts as not owned here, so win_destroy refuses both
// cases with one test.
bool owned_here(win_handle window) {
    std::shared_ptr<WinQueue> owner = win_owner(window);
    return owner != nullptr && owner == win_this_queue();
}

}  // namespace

std::mutex& win_table_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

WinWindow* win_entry(win_handle window) {
    auto it = table().find(window);
    return it != table().end() ? it->second.get() : nullptr;
}

// The shared pointer is copied under the lock, so the queue stays alive for the caller even if the
// window is destroyed right after.
std::shared_ptr<WinQueue> win_owner(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->owner : nullptr;
}

// Climbs the parent links until a window has parent 0. A top-level window gives itself, and a
// missing one gives 0.
win_handle win_top(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    while (w != nullptr && w->parent != 0) {
        window = w->parent;
        w = win_entry(window);
    }
    return w != nullptr ? window : 0;
}

win_handle win_create(const win_create_params& params) {
    if (params.proc == nullptr) return 0;
    win_handle handle;
    {
        std::lock_guard guard(win_table_lock());
        WinWindow* parent = nullptr;
        // Checked before a handle is taken, so a refused creation leaves nothing in the table.
        if (params.parent != 0 && (parent = win_entry(params.parent)) == nullptr) return 0;
        auto w = std::make_unique<WinWindow>();
        handle = w->handle = next_handle++;
        w->proc = params.proc;
        w->parent = params.parent;
        // A child gets no owner, as it already goes down with its parent. win_destroy finds the
        // owned windows through this field.
        w->owner_window = params.parent == 0 ? params.owner : 0;
        w->text = params.text;
        w->style = params.style;
        w->ex_style = params.ex_style;
        w->rect = params.rect;
        w->id = params.id;
        w->font = params.font;
        w->font_points = params.font_points;
        w->owner = win_this_queue();
        // Listing the child and entering it in the table happen under one hold of the lock, so a
        // listed handle has an entry. win_child depends on that when it reads each child's id
        // unchecked.
        if (parent != nullptr) parent->children.push_back(handle);
        table()[handle] = std::move(w);
    }
    // Comes before WM_CREATE, so the procedure can already retitle or show the native window.
    if (params.parent == 0 && win_backend() != nullptr) win_backend()->created(handle);
    if (win_call(handle, WM_CREATE, 0, params.create_param) == -1) {
        // The window is fully entered by now, so a refusal takes the normal way out and the
        // procedure still gets WM_DESTROY.
        win_destroy(handle);
        return 0;
    }
    if (params.style & WS_VISIBLE) win_invalidate(handle);
    return handle;
}

bool win_destroy(win_handle window) {
    if (!owned_here(window)) return false;
    std::vector<win_handle> owned;
    {
        std::lock_guard guard(win_table_lock());
        const WinQueue* here = win_this_queue().get();
        // Only collects: destroying inside the loop would lock the mutex twice and erase from the
        // map being walked. Owned windows of other threads are left out, because win_destroy would
        // refuse them on this thread.
        for (const auto& [handle, w] : table()) {
            if (w->owner_window == window && w->owner.get() == here) owned.push_back(handle);
        }
    }
    for (win_handle w : owned) win_destroy(w);
    std::vector<win_handle> tree;
    {
        std::lock_guard guard(win_table_lock());
        collect_tree(window, &tree);
    }
    // The whole tree is still in the table here, so a procedure can read its text, data and
    // children during WM_DESTROY. Timers go after the call, which also catches one started by the
    // procedure in it.
    for (win_handle w : tree) {
        win_call(w, WM_DESTROY, 0, 0);
        win_drop_timers(w);
    }
    // Declared outside the locked block, so the entries and their control states are freed once
    // the lock is released.
    std::vector<std::unique_ptr<WinWindow>> removed;
    {
        std::lock_guard guard(win_table_lock());
        unlink(window, &removed);
    }
    if (!removed.empty() && removed.front()->parent == 0 && win_backend() != nullptr) {
        win_backend()->destroyed(window, removed.front()->native);
    }
    win_invalidate(win_parent(window));
    return true;
}

// Runs no procedures and sends no WM_DESTROY, since the thread that would serve them has ended.
void win_forget_windows_of(const std::shared_ptr<WinQueue>& queue) {
    std::vector<std::unique_ptr<WinWindow>> removed;
    {
        std::lock_guard guard(win_table_lock());
        std::vector<win_handle> tops;
        for (const auto& [handle, w] : table()) {
            // Picks the roots among the queue's windows: top-level ones and children placed in
            // another queue's window. unlink takes everything below them along. The parent needs
            // no null check, because a child leaves the table together with its parent.
            if (w->owner == queue && (w->parent == 0 || win_entry(w->parent)->owner != queue)) {
                tops.push_back(handle);
            }
        }
        for (win_handle top : tops) unlink(top, &removed);
    }
    for (const auto& w : removed) {
        if (w->parent == 0 && win_backend() != nullptr) win_backend()->destroyed(w->handle, w->native);
    }
}

bool win_is_window(win_handle window) {
    std::lock_guard guard(win_table_lock());
    return win_entry(window) != nullptr;
}

intptr_t win_def_proc(win_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    switch (message) {
        case WM_SETTEXT: {
            {
                std::lock_guard guard(win_table_lock());
                WinWindow* w = win_entry(window);
                if (w == nullptr) return 0;
                // A null pointer clears the text. The bytes are copied, so the sender's buffer
                // need only last for the send.
                w->text = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
            }
            if (win_parent(window) == 0 && win_backend() != nullptr) {
                win_backend()->retitled(window);
            }
            win_invalidate(window);
            return 1;
        }
        case WM_GETTEXT: {
            std::lock_guard guard(win_table_lock());
            WinWindow* w = win_entry(window);
            // A size of 0 has no room even for the terminator, and wparam - 1 would wrap round to
            // a huge length.
            if (w == nullptr || wparam == 0 || lparam == 0) return 0;
            // Keeps one byte for the terminator: with the text "Hello" and a wparam of 4, n is 3,
            // the buffer gets "Hel" and a zero, and the answer is 3.
            const size_t n = std::min<size_t>(w->text.size(), wparam - 1);
            memcpy(reinterpret_cast<char*>(lparam), w->text.data(), n);
            reinterpret_cast<char*>(lparam)[n] = 0;
            return intptr_t(n);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard guard(win_table_lock());
            WinWindow* w = win_entry(window);
            return w != nullptr ? intptr_t(w->text.size()) : 0;
        }
        case WM_CLOSE:
            win_destroy(window);
            return 0;
        default:
            return 0;
    }
}

bool win_show(win_handle window, int command) {
    bool was;
    {
        std::lock_guard guard(win_table_lock());
        WinWindow* w = win_entry(window);
        if (w == nullptr) return false;
        was = (w->style & WS_VISIBLE) != 0;
        // Every command other than SW_HIDE shows the window.
        if (command == SW_HIDE) {
            w->style &= ~WS_VISIBLE;
        } else {
            w->style |= WS_VISIBLE;
        }
    }
    const bool top = win_parent(window) == 0;
    if (top && win_backend() != nullptr) win_backend()->shown(window, command != SW_HIDE);
    win_invalidate(top ? window : win_parent(window));
    return was;
}

bool win_is_visible(win_handle window) {
    return (win_style(window) & WS_VISIBLE) != 0;
}

bool win_set_text(win_handle window, const std::string& text) {
    return win_send(window, WM_SETTEXT, 0, reinterpret_cast<intptr_t>(text.c_str())) != 0;
}

std::string win_get_text(win_handle window) {
    const intptr_t length = win_send(window, WM_GETTEXTLENGTH);
    // One byte more than the length, for the terminator: "OK" has length 2 and gets a buffer of 3.
    // The text may change between the two sends, so the final size follows what WM_GETTEXT
    // reports, and a negative answer counts as 0.
    std::string text(size_t(length) + 1, '\0');
    const intptr_t got = win_send(window, WM_GETTEXT, text.size(),
                                  reinterpret_cast<intptr_t>(text.data()));
    text.resize(size_t(std::max<intptr_t>(got, 0)));
    return text;
}

win_handle win_parent(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->parent : 0;
}

std::vector<win_handle> win_children(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->children : std::vector<win_handle>{};
}

win_handle win_child(win_handle parent, uint32_t id) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(parent);
    if (w == nullptr) return 0;
    // Looks at direct children only; if ids repeat, the oldest child wins.
    for (win_handle child : w->children) {
        if (win_entry(child)->id == id) return child;
    }
    return 0;
}

uint32_t win_id(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->id : 0;
}

uint32_t win_style(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->style : 0;
}

win_rect win_get_rect(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->rect : win_rect{};
}

bool win_move(win_handle window, const win_rect& rect) {
    {
        std::lock_guard guard(win_table_lock());
        WinWindow* w = win_entry(window);
        if (w == nullptr || w->parent == 0) return false;
        w->rect = rect;
    }
    win_invalidate(window);
    return true;
}

void win_set_data(win_handle window, intptr_t data) {
    std::lock_guard guard(win_table_lock());
    if (WinWindow* w = win_entry(window)) w->data = data;
}

intptr_t win_get_data(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->data : 0;
}

std::string win_font(win_handle window, int* points) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    // A window that is gone answers with the same defaults that win_create_params starts from.
    if (points != nullptr) *points = w != nullptr ? w->font_points : 8;
    return w != nullptr ? w->font : "MS Sans Serif";
}

void win_invalidate(win_handle window) {
    if (window == 0 || win_backend() == nullptr) return;
    // win_top and win_is_visible each take the table lock, so callers must have released it. A
    // hidden top-level window gets no draw.
    const win_handle top = win_top(window);
    if (top != 0 && win_is_visible(top)) win_queue_draw(top);
}

win_handle win_find(const std::string& caption) {
    std::lock_guard guard(win_table_lock());
    for (const auto& [handle, w] : table()) {
        if (w->parent == 0 && w->text == caption) return handle;
    }
    return 0;
}

// The pointer is used after the lock is released, which works only because the state belongs to
// the owner thread alone.
WinControlState* win_control(win_handle window) {
    std::lock_guard guard(win_table_lock());
    WinWindow* w = win_entry(window);
    return w != nullptr ? w->control.get() : nullptr;
}

void win_set_control(win_handle window, std::unique_ptr<WinControlState> state) {
    // Declared before the guard and so destroyed after it: the old state's destructor runs without
    // the lock and may call functions that take it.
    std::unique_ptr<WinControlState> old;
    std::lock_guard guard(win_table_lock());
    if (WinWindow* w = win_entry(window)) {
        old = std::move(w->control);
        w->control = std::move(state);
    }
}
