// The items of a list box or a combo box: texts with a data word each, optionally kept sorted
// (case-insensitive, as the user's language orders them), and the selection. Owner thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window/window_detail.h"

struct WinItem {
    std::string text;
    intptr_t data = 0;
};

// The item messages that list boxes and combo boxes share (LB_* and CB_* alike).
enum class WinItemOp { add, remove, reset, set_selection, selection, text, text_length, count,
                       data, set_data };

// A control class's numbers of the item messages, in WinItemOp order.
using WinItemMessages = uint32_t[10];

// The item operation of a message of the class; false for any other message.
bool win_item_op(uint32_t message, const WinItemMessages& numbers, WinItemOp* op);

struct WinItemList : WinControlState {
    std::vector<WinItem> items;
    int selected = -1;
    bool sorted = false;

    // Adds the text (in order when sorted, else at the end); returns its index.
    int add(const std::string& text);
    bool remove(int index);
    void clear();
    bool valid(int index) const { return index >= 0 && index < int(items.size()); }
    // Copies item index's text and its terminator into the char buffer (which holds its length
    // + 1); answers the length, or LB_ERR for a bad index or a null buffer.
    intptr_t copy_text(int index, intptr_t buffer) const;

    // Carries out an item message with its two words; the answer is the message's (LB_ERR
    // for a bad index).
    intptr_t apply(WinItemOp op, uintptr_t wparam, intptr_t lparam);
};

// The control's item list, made on first use (owner thread).
WinItemList& win_items(win_handle control);
