// The online control's pages in the property frame on a real X server (Xvfb): the frame made
// by class ids from the registry, its pages under tabs, OK refused while no connection type is
// chosen, Apply on OK, and the frame on the screen as the window layer draws it.
#include <future>

#include "com/ovelink/tests/online_pp_fixture.h"
#include "platform/com/control/propframe.h"
#include "platform/window/dialog.h"
#include "platform/window/display.h"
#include "platform/window/paint.h"
#include "testing/png_image.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

using OnlinePPFrameTest = PropertyPageTest;

TEST_F(OnlinePPFrameTest, TheFrameShowsBothPagesAndAppliesOnOkOnceATypeIsChosen) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "no Xvfb could be started";
    ASSERT_TRUE(win_open_display(xvfb.name().c_str()));
    ASSERT_EQ(S_OK, register_());
    TempDir dir;
    ComPtr<FakeOnlineControl> online = make_control(7, "Quotes", "id,price");
    IUnknown* objects[] = {static_cast<IDispatch*>(online.get())};
    const CLSID pages[] = {CLSID_OnlinePP, CLSID_OnlinePPData};

    // The frame runs its loop on this thread; another one works it as a user would, and closes
    // it when a step fails.
    win_handle frame = 0;
    const auto steps = [&] {
        if (!wait_until([&] { return win_is_visible(frame = win_find("OnlineDO Properties")); })) {
            return std::string("the frame never showed");
        }
        const win_handle page = win_handle(win_send(frame, PSM_GETCURRENTPAGEHWND));
        if (page == 0 || win_child(page, 203) == 0) return std::string("no OnlinePP page shown");
        type_into(win_child(page, 201), ",size");
        win_send(frame, WM_COMMAND, win_command_word(IDOK, BN_CLICKED));
        if (!win_is_window(frame)) return std::string("OK closed the frame without a type chosen");

        // On the screen: the caption bar, the tabs and the page's labels and fields.
        const win_rect r = win_get_rect(frame);
        const win_rect client = win_client_rect(frame);
        const win_rect tabs = win_get_rect(win_child(frame, ID_PAGE_TABS));
        const win_rect place = win_get_rect(page);
        const std::string own = dir.path("frame.png"), shot = dir.path("screen.png");
        if (!win_write_png(frame, own)) return std::string("no PNG of the frame");
        PngImage mine(own);
        // The server shows it once it has drawn it: the same pixels (give or take one step of a
        // colour) as the frame's own PNG.
        int differ = -1;
        const bool shown = wait_until([&] {
            if (!xvfb.screenshot(shot)) return false;
            PngImage screen(shot);
            differ = 0;
            for (int y = 0; y < r.height; ++y) {
                for (int x = 0; x < r.width; ++x) differ += !near(mine.at(x, y), screen.at(r.x + x, r.y + y));
            }
            return differ == 0;
        });
        if (!shown) return "the screen differs from the frame's PNG in " + std::to_string(differ);
        if (!near(mine.at(r.width - 40, 10), WIN_COLOR_HIGHLIGHT) ||
            mine.dark(win_rect{client.x + place.x, client.y + place.y, place.width, place.height}) < 200) {
            return std::string("no caption bar or page in the frame");
        }
        if (mine.dark(win_rect{client.x + tabs.x, client.y + tabs.y, tabs.width, tabs.height}) < 30) {
            return std::string("no tab titles");
        }

        // The second page, and back; then a type chosen and OK.
        win_send(frame, PSM_SETCURSEL, 1);
        const win_handle data = win_handle(win_send(frame, PSM_GETCURRENTPAGEHWND));
        if (data == page || win_child(data, 211) == 0 || win_is_visible(page)) {
            return std::string("the data page is not the one shown");
        }
        win_send(frame, PSM_SETCURSEL, 0);
        const win_handle types = win_child(page, 203);
        for (int i = 0; i < 3 && win_send(types, CB_GETITEMDATA, uintptr_t(win_send(types, CB_GETCURSEL))) != 1; ++i) {
            win_send(types, WM_LBUTTONDOWN, 0, win_point_word(5, 5));
        }
        win_post(frame, WM_COMMAND, win_command_word(IDOK, BN_CLICKED));
        return std::string();
    };
    auto user = std::async(std::launch::async, [&] {
        const std::string failure = steps();
        if (!failure.empty()) win_post(frame, WM_CLOSE);
        return failure;
    });
    EXPECT_EQ(S_OK, OleCreatePropertyFrame(0, 20, 20, u"OnlineDO", 1, objects, 2, pages,
                                           LOCALE_USER_DEFAULT));
    EXPECT_EQ("", user.get());
    EXPECT_EQ(std::vector<std::string>({"3=1", "0=Quotes", "5=id,price,size"}), online->puts());
    EXPECT_EQ(0u, win_find("OnlineDO Properties"));
    EXPECT_EQ(S_OK, unregister_());
    win_close_display();
}

TEST_F(OnlinePPFrameTest, PageClassesThatCannotBeMadeAreLeftOut) {
    ASSERT_EQ(S_OK, register_());
    const CLSID unknown = make_guid("7EBDAAE1-8120-11CF-899F-00AA00688B10");
    ComPtr<FakeOnlineControl> online = make_control(1, "Quotes", "id");
    IUnknown* objects[] = {static_cast<IDispatch*>(online.get())};
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              OleCreatePropertyFrame(0, 0, 0, u"OnlineDO", 1, objects, 1, &unknown, LOCALE_USER_DEFAULT));
    const CLSID both[] = {unknown, CLSID_OnlinePP};
    auto user = std::async(std::launch::async, [] {
        win_handle frame = 0;
        if (!wait_until([&] { return (frame = win_find("OnlineDO Properties")) != 0; })) return false;
        const bool one_page = win_send(frame, PSM_SETCURSEL, 1) == 0;
        win_post(frame, WM_CLOSE);
        return one_page;
    });
    EXPECT_EQ(S_OK, OleCreatePropertyFrame(0, 0, 0, u"OnlineDO", 1, objects, 2, both, LOCALE_USER_DEFAULT));
    EXPECT_TRUE(user.get());
    EXPECT_TRUE(online->puts().empty()) << "closing is Cancel";
    EXPECT_EQ(S_OK, unregister_());
}

}  // namespace
