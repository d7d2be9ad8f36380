/*
 * Drives the resource lookups, the list, combo, edit and button controls, the modal dialog loop
 * and label drawing through their public calls. Control tests send messages to the items of a
 * dialog built from the sample resources and then read back text, selection and item data.
 * Notifications travel to the dialog's procedure, which appends them to one shared list, so a test
 * compares the whole sequence at its end. That list must be cleared before each test that checks
 * it.
 */
#include "platform/window/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window/control_look.h"
#include "platform/window/dialog.h"
#include "platform/window/paint.h"
#include "platform/window/tests/sample_res.h"
#include "testing/window_recorder.h"

namespace {

// The WM_COMMAND notifications a dialog received: "id:code".
std::vector<std::string> commands;

// Splits the word parameter into the control's id in the low 16 bits and the notification code
// above them, so "1000:1" is code 1 from control 1000. Returning 1 marks the command as handled,
// and 0 leaves other messages to the dialog's default handling.
intptr_t recording_proc(win_handle, uint32_t m, uintptr_t wp, intptr_t) {
    if (m == WM_COMMAND) {
        commands.push_back(std::to_string(wp & 0xFFFF) + ":" + std::to_string(wp >> 16));
        return 1;
    }
    return 0;
}

class Controls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The list outlives a test, so entries from an earlier one would otherwise show up in the
        // comparison.
        commands.clear();
        win_create_params frame;
        frame.proc = win_def_proc;
        frame.rect = {0, 0, 500, 300};
        top_ = win_create(frame);
        page_ = win_create_dialog(sample_resources, 117, top_, recording_proc, 0);
        ASSERT_NE(0u, page_);
    }
    // The page is a child of the frame and goes with it, so it needs no destroy of its own.
    void TearDown() override { win_destroy(top_); }

    intptr_t item(uint32_t id, uint32_t m, uintptr_t wp = 0, intptr_t lp = 0) {
        return win_send(win_child(page_, id), m, wp, lp);
    }
    intptr_t add(uint32_t id, uint32_t m, const char* text) {
        return item(id, m, 0, reinterpret_cast<intptr_t>(text));
    }
    // Asks for the length first and makes the buffer one byte longer for the terminating zero the
    // control writes; the resize then drops that byte. The index must be valid, since an error
    // answer of -1 would leave no room at all.
    std::string text_of(uint32_t id, uint32_t get, uint32_t get_length, int index) {
        std::string text(size_t(item(id, get_length, uintptr_t(index))) + 1, '\0');
        item(id, get, uintptr_t(index), reinterpret_cast<intptr_t>(text.data()));
        text.resize(text.size() - 1);
        return text;
    }

    win_handle top_ = 0;
    win_handle page_ = 0;
};

TEST(WindowResources, GeneratedTablesHoldStringsImagesAndTemplates) {
    EXPECT_EQ(1049u, sample_resources.language);
    EXPECT_STREQ("Программа завершает работу", win_load_string(sample_resources, 1));
    EXPECT_STREQ("Line one\nline \"two\"", win_load_string(sample_resources, 7));
    EXPECT_EQ(nullptr, win_load_string(sample_resources, 2));
    win_icon* icon = win_load_icon(sample_resources, "\"IDI_0\"");
    ASSERT_NE(nullptr, icon);
    EXPECT_EQ(4, icon->width);
    // The top byte of a pixel is its alpha, so 0 is fully transparent and 0xFFFF0000 is opaque
    // red. With a width of 4, index 5 is the second pixel of the second row.
    EXPECT_EQ(0u, icon->pixels[0]) << "transparent";
    EXPECT_EQ(0xFFFF0000u, icon->pixels[1]);
    EXPECT_EQ(0xFFFFFFFFu, icon->pixels[5]);
    win_destroy_icon(icon);
    EXPECT_EQ(nullptr, win_load_icon(sample_resources, "IDI_0")) << "the quotes are the name's";
    win_icon* bitmap = win_load_bitmap(sample_resources, "toolbox");
    ASSERT_NE(nullptr, bitmap);
    EXPECT_EQ((std::vector<uint32_t>{0xFF000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF000000u}),
              bitmap->pixels);
    win_destroy_icon(bitmap);
    const win_dialog_template* dialog = win_find_dialog(sample_resources, 106);
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(3u, dialog->count);
    EXPECT_EQ(uint32_t(WS_CHILD | WS_VISIBLE | SS_ICON), dialog->items[2].style);
    EXPECT_EQ(nullptr, win_find_dialog(sample_resources, 999));
}

// The measured base is checked against ranges only; the exact roundings use a fixed base of 6 by
// 13. The second half then builds a real dialog and expects its sizes to follow the measured base.
TEST(WindowResources, DialogUnitsBecomePixelsInTheFontsBaseUnits) {
    const win_size base = win_dialog_base_units("MS Sans Serif", 8);
    EXPECT_GE(base.width, 5);
    EXPECT_LE(base.width, 8);
    EXPECT_GE(base.height, 11);
    EXPECT_LE(base.height, 16);
    const win_rect px = win_dialog_to_pixels(win_rect{38, 7, 165, 41}, win_size{6, 13});
    EXPECT_EQ(57, px.x);   // 38 * 6 / 4
    EXPECT_EQ(11, px.y);   // 7 * 13 / 8 = 11.375
    // 165 * 6 / 4 = 247.5, and the half rounds up.
    EXPECT_EQ(248, px.width);
    EXPECT_EQ(67, px.height);  // 41 * 13 / 8 = 66.625

    const win_handle dialog = win_create_dialog(sample_resources, 106, 0, nullptr, 0);
    ASSERT_NE(0u, dialog);
    EXPECT_FALSE(win_is_visible(dialog)) << "shown only when asked";
    const win_rect client = win_client_rect(dialog);
    // The template's 208 by 76 units are the client area, so a frame and caption come on top of
    // them.
    const win_rect expected = win_dialog_to_pixels(win_rect{0, 0, 208, 76}, base);
    EXPECT_EQ(expected.width, client.width);
    EXPECT_EQ(expected.height, client.height);
    const win_rect list = win_get_rect(win_child(dialog, 1000));
    const win_rect list_px = win_dialog_to_pixels(win_rect{38, 7, 165, 41}, base);
    EXPECT_EQ(list_px.x, list.x);
    EXPECT_EQ(list_px.height, list.height);
    // The dialog loaded this icon itself, and the pointer is only borrowed here, so the test does
    // not free it.
    const auto* icon = reinterpret_cast<const win_icon*>(win_send(win_child(dialog, 1003), STM_GETICON));
    ASSERT_NE(nullptr, icon) << "the icon the static's text names";
    EXPECT_EQ(4, icon->height);
    EXPECT_EQ("Завершение", win_get_text(dialog));
    EXPECT_TRUE(win_destroy(dialog));
}

TEST_F(Controls, ASortedListBoxOrdersWithoutCaseAndNotifiesASelectionByClick) {
    // Dialog 106 has no parent here, so the fixture's teardown does not reach it and the test
    // destroys it at the end.
    const win_handle dialog = win_create_dialog(sample_resources, 106, 0, recording_proc, 0);
    const win_handle list = win_child(dialog, 1000);
    for (const char* text : {"Quotes", "alpha", "Firm", "events", "Firm"}) {
        win_send(list, LB_ADDSTRING, 0, reinterpret_cast<intptr_t>(text));
    }
    std::vector<std::string> order;
    for (int i = 0; i < win_send(list, LB_GETCOUNT); ++i) {
        std::string text(size_t(win_send(list, LB_GETTEXTLEN, uintptr_t(i))) + 1, '\0');
        win_send(list, LB_GETTEXT, uintptr_t(i), reinterpret_cast<intptr_t>(text.data()));
        text.pop_back();
        order.push_back(text);
    }
    // Plain byte order would put the capitals "Firm" and "Quotes" before "alpha". Equal strings
    // are both kept.
    EXPECT_EQ((std::vector<std::string>{"alpha", "events", "Firm", "Firm", "Quotes"}), order);
    EXPECT_EQ(LB_ERR, win_send(list, LB_GETCURSEL));
    // Index 9 is past the five items, which gives an error rather than a length.
    EXPECT_EQ(LB_ERR, win_send(list, LB_GETTEXTLEN, 9));
    const int line = win_line_height(list);
    // Two full lines plus one pixel lies in the third row, index 2.
    win_send(list, WM_LBUTTONDOWN, 0, win_point_word(5, line * 2 + 1));
    EXPECT_EQ(2, win_send(list, LB_GETCURSEL));
    win_send(list, WM_LBUTTONDOWN, 0, win_point_word(5, line * 40));  // below the items
    EXPECT_EQ(2, win_send(list, LB_GETCURSEL));
    // One entry for two clicks: the click below the items neither changes the selection nor
    // notifies.
    EXPECT_EQ((std::vector<std::string>{"1000:1"}), commands);
    EXPECT_EQ(0, win_send(list, LB_RESETCONTENT));
    EXPECT_EQ(0, win_send(list, LB_GETCOUNT));
    // Emptying the list also drops the selection, which was 2 before.
    EXPECT_EQ(LB_ERR, win_send(list, LB_GETCURSEL));
    win_destroy(dialog);
}

TEST_F(Controls, ADropDownListKeepsItemDataAndShowsTheSelection) {
    const char* items[] = {" 1 - VESK_STATIC", "-1 - VESK_CTYPE_EMPTY", " 0 - VESK_DYNAMIC"};
    const intptr_t values[] = {1, -1, 0};
    for (int i = 0; i < 3; ++i) {
        // The box sorts, so the data must go to the index the add returns, not to the loop's
        // counter. The returned positions are 0, 1 and 0 again, as the last text goes in front.
        // Data set earlier has to move along with its item. The final order is " 0", " 1", "-1",
        // because a space sorts before a minus sign.
        const intptr_t at = add(203, CB_ADDSTRING, items[i]);
        EXPECT_EQ(0, item(203, CB_SETITEMDATA, uintptr_t(at), values[i]));
    }
    EXPECT_EQ(" 0 - VESK_DYNAMIC", text_of(203, CB_GETLBTEXT, CB_GETLBTEXTLEN, 0));
    EXPECT_EQ(" 1 - VESK_STATIC", text_of(203, CB_GETLBTEXT, CB_GETLBTEXTLEN, 1));
    EXPECT_EQ(-1, item(203, CB_GETITEMDATA, 2));
    EXPECT_EQ(CB_ERR, item(203, CB_GETCURSEL));
    EXPECT_EQ("", win_get_text(win_child(page_, 203)));
    EXPECT_EQ(1, item(203, CB_SETCURSEL, 1));
    EXPECT_EQ(" 1 - VESK_STATIC", win_get_text(win_child(page_, 203)));
    // Goes from selection to value as a caller would: index 1 holds " 1 - VESK_STATIC", whose data
    // is 1.
    EXPECT_EQ(1, item(203, CB_GETITEMDATA, uintptr_t(item(203, CB_GETCURSEL))));
    EXPECT_TRUE(commands.empty()) << "a program's selection notifies nothing";
    // A click moves the selection on to the next item, from 1 to 2, and this one does notify.
    item(203, WM_LBUTTONDOWN);
    EXPECT_EQ(2, item(203, CB_GETCURSEL));
    item(203, WM_CHAR, 'x');
    EXPECT_EQ("-1 - VESK_CTYPE_EMPTY", win_get_text(win_child(page_, 203))) << "not editable";
    EXPECT_EQ((std::vector<std::string>{"203:1"}), commands);
}

TEST_F(Controls, EditableFieldsTakeTextAndTypingAndNotify) {
    for (const char* text : {"Firm", "Events", "Quotes"}) add(205, CB_ADDSTRING, text);
    EXPECT_EQ("Quotes", text_of(205, CB_GETLBTEXT, CB_GETLBTEXTLEN, 2));
    EXPECT_TRUE(win_set_text(win_child(page_, 205), "Trades"));
    EXPECT_EQ("Trades", win_get_text(win_child(page_, 205))) << "any name may be typed";
    item(205, WM_CHAR, 'X');
    EXPECT_EQ("TradesX", win_get_text(win_child(page_, 205)));
    EXPECT_TRUE(win_set_text(win_child(page_, 201), "id,bid"));
    // The unsigned type matters: a byte above 127 in a signed char would be sign-extended into a
    // huge word parameter. The letter is two bytes in UTF-8, so it takes two messages.
    for (unsigned char byte : std::string("ж")) item(201, WM_CHAR, byte);  // a byte at a time
    EXPECT_EQ("id,bidж", win_get_text(win_child(page_, 201)));
    // The first backspace takes both bytes of the two-byte letter, the second takes the "d".
    item(201, WM_CHAR, 8);  // removes a whole character
    item(201, WM_CHAR, 8);
    EXPECT_EQ("id,bi", win_get_text(win_child(page_, 201)));
    item(209, BM_CLICK);
    // The five entries from 201 match the set text, the two typed bytes and the two backspaces.
    // The combo box 205 has one entry although its text was both set and typed into. The button's
    // click has code 0.
    EXPECT_EQ((std::vector<std::string>{"205:5", "201:768", "201:768", "201:768", "201:768",
                                        "201:768", "209:0"}),
              commands);
}

// Queues a close and then a message carrying the dialog's parameter, in that order, so the close
// is handled while the dialog is still open. The second message ends the dialog with that
// parameter as its result.
intptr_t ending_proc(win_handle d, uint32_t m, uintptr_t wp, intptr_t lp) {
    if (m == WM_INITDIALOG) {
        win_post(d, WM_CLOSE);
        win_post(d, WM_USER, uintptr_t(lp));
        return 1;
    }
    if (m == WM_USER) return win_end_dialog(d, intptr_t(wp)) ? 1 : 0;
    return recording_proc(d, m, wp, lp);
}

TEST(Dialogs, CloseAsksForCancelAndAModalLoopEndsWithTheResult) {
    commands.clear();
    EXPECT_EQ(77, win_dialog_box(sample_resources, 106, ending_proc, 77));
    // The close arrives as a command from id 2, the cancel button. The procedure answers it as
    // handled, so the dialog stays until the queued message ends it with 77.
    EXPECT_EQ((std::vector<std::string>{"2:0"}), commands);
    EXPECT_EQ(0u, win_find("Завершение")) << "the modal dialog is gone";
    // No template has the id 999, so no dialog opens and -1 comes back; a null handle gives the
    // same.
    EXPECT_EQ(-1, win_dialog_box(sample_resources, 999, ending_proc, 0));
    EXPECT_EQ(-1, win_run_modal(0));
}

TEST(Dialogs, AQuitMessageEndsTheModalLoopAndReachesTheThreadsLoop) {
    // Posted before the dialog exists, so its modal loop is the first to meet the quit message.
    // That loop gives up with -1 and must pass the quit on, or the thread's own loop below would
    // not end with 3.
    win_post_quit(3);
    EXPECT_EQ(-1, win_dialog_box(sample_resources, 106, recording_proc, 0));
    EXPECT_EQ(3, win_run_loop());
}

}  // namespace

namespace {

// A mnemonic is drawn as the platform's dialogs draw it: the "&" is not shown and the character
// after it is underlined; "&&" shows one "&"; a label without one gets no underline.
TEST(ControlLook, MnemonicsAreUnderlinedNotShown) {
    // The recorded drawing has letters 6 pixels wide, so the "N" after the six characters of
    // "Field " is underlined from x = 36.
    const struct {
        const char* text;
        const char* shown;
        std::vector<std::string> underline;  // the fill lines after the text
    } cases[] = {
        {"&Apply", "Apply", {"fill 0,12 6x1 #000000"}},
        {"Field &Names", "Field Names", {"fill 36,12 6x1 #000000"}},
        {"R&&D", "R&D", {}},
        {"OK", "OK", {}},
    };
    for (const auto& c : cases) {
        RecordingDc dc;
        win_draw_label(dc, 0, 0, c.text, win_align::left, WIN_COLOR_TEXT);
        // Guards the begin() + 1 below, which skips the line for the text itself and would be
        // invalid on an empty recording.
        ASSERT_FALSE(dc.lines().empty());
        EXPECT_EQ(std::vector<std::string>{c.shown}, dc.texts()) << c.text;
        EXPECT_EQ(c.underline, std::vector<std::string>(dc.lines().begin() + 1, dc.lines().end()))
            << c.text;
    }
}

}  // namespace
