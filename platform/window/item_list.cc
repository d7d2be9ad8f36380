/*
 * Keeps the texts, data words and selection of a list control and carries out the item messages on
 * them. A control's procedure turns its message number into a WinItemOp with win_item_op, gets the
 * control's list from win_items and hands both message words to apply. Adding, removing and
 * clearing also adjust the selection, so that it stays -1 or the index of an existing item.
 */
#include "platform/window/item_list.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "platform/window/controls.h"

namespace {

// Orders texts case-insensitively in the user's collation.
bool before(const std::string& a, const std::string& b) {
    gchar* fa = g_utf8_casefold(a.c_str(), -1);
    gchar* fb = g_utf8_casefold(b.c_str(), -1);
    const int order = g_utf8_collate(fa, fb);
    g_free(fa);
    g_free(fb);
    return order < 0;
}

}  // namespace

int WinItemList::add(const std::string& text) {
    auto at = items.end();
    if (sorted) {
        // A text goes after those equal to it: adding "b" to "A", "B", "c" answers index 2.
        at = std::upper_bound(items.begin(), items.end(), text,
                              [](const std::string& t, const WinItem& item) { return before(t, item.text); });
    }
    // Taken before the insert, which invalidates the iterator.
    const int index = int(at - items.begin());
    items.insert(at, WinItem{text, 0});
    // The selection follows its item: with 2 selected, an insertion at 2 or before makes it 3.
    if (selected >= index) ++selected;
    return index;
}

bool WinItemList::remove(int index) {
    if (!valid(index)) return false;
    items.erase(items.begin() + index);
    if (selected == index) {
        selected = -1;
    } else if (selected > index) {
        --selected;
    }
    return true;
}

void WinItemList::clear() {
    items.clear();
    selected = -1;
}

intptr_t WinItemList::copy_text(int index, intptr_t buffer) const {
    if (!valid(index) || buffer == 0) return LB_ERR;
    const std::string& text = items[size_t(index)].text;
    memcpy(reinterpret_cast<char*>(buffer), text.c_str(), text.size() + 1);
    return intptr_t(text.size());
}

intptr_t WinItemList::apply(WinItemOp op, uintptr_t wparam, intptr_t lparam) {
    // The cast by way of intptr_t brings a word holding -1 back as -1, which valid() refuses;
    // set_selection with it clears the selection and answers LB_ERR.
    const int index = int(intptr_t(wparam));
    switch (op) {
        case WinItemOp::add:
            return add(lparam != 0 ? reinterpret_cast<const char*>(lparam) : "");
        case WinItemOp::remove:
            return remove(index) ? intptr_t(items.size()) : LB_ERR;
        case WinItemOp::reset:
            clear();
            return 0;
        case WinItemOp::set_selection:
            selected = valid(index) ? index : -1;
            return valid(index) ? index : LB_ERR;
        case WinItemOp::selection:
            return selected >= 0 ? selected : LB_ERR;
        case WinItemOp::text:
            return copy_text(index, lparam);
        case WinItemOp::text_length:
            return valid(index) ? intptr_t(items[size_t(index)].text.size()) : LB_ERR;
        case WinItemOp::count:
            return intptr_t(items.size());
        case WinItemOp::data:
            return valid(index) ? items[size_t(index)].data : LB_ERR;
        case WinItemOp::set_data:
            if (!valid(index)) return LB_ERR;
            items[size_t(index)].data = lparam;
            return 0;
    }
    return LB_ERR;
}

bool win_item_op(uint32_t message, const WinItemMessages& numbers, WinItemOp* op) {
    // The position in the table is the operation's value: a match at position 7 is count.
    for (size_t i = 0; i < std::size(numbers); ++i) {
        if (numbers[i] == message) {
            *op = WinItemOp(i);
            return true;
        }
    }
    return false;
}

WinItemList& win_items(win_handle control) {
    auto* list = static_cast<WinItemList*>(win_control(control));
    if (list == nullptr) {
        auto made = std::make_unique<WinItemList>();
        made->sorted = (win_style(control) & (LBS_SORT | CBS_SORT)) != 0;
        // The plain pointer is taken first, since made is empty once it has been moved.
        list = made.get();
        win_set_control(control, std::move(made));
    }
    return *list;
}
