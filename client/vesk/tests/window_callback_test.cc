// The window registration in process: events reach the host's window as its messages, on the
// window's thread, with their data words.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "client/vesk/vesk.h"
#include "platform/window/window.h"
#include "testing/window_thread.h"

namespace {

constexpr uint32_t kEventMessage = WM_USER + 7;

struct Received {
    int32_t event;
    uintptr_t word0, word1;
    std::thread::id thread;
};
std::mutex received_lock;
std::vector<Received> received;

intptr_t host_window(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    if (m != kEventMessage) return win_def_proc(w, m, wp, lp);
    const auto* data = reinterpret_cast<const uintptr_t*>(lp);
    std::lock_guard guard(received_lock);
    received.push_back({int32_t(wp), data[0], data[1], std::this_thread::get_id()});
    return 5;
}

win_handle make_host_window() {
    win_create_params p;
    p.proc = host_window;
    return win_create(p);
}

TEST(WindowRegistration, AManualWindowGetsTheIdleEventAsItsMessageOnItsOwnThread) {
    WindowThread host(make_host_window);
    ASSERT_NE(nullptr, veskManualRegisterWnd(host.handle(), kEventMessage));
    EXPECT_EQ(0xA205B064u, veskManualProcessMsg(nullptr, 0));
    {
        std::lock_guard guard(received_lock);
        ASSERT_EQ(1u, received.size()) << "sent: there when the dispatch returns";
        EXPECT_EQ(VESK_EV_PING, received[0].event);
        EXPECT_EQ(0u, received[0].word0);
        EXPECT_EQ(0u, received[0].word1);
        EXPECT_EQ(host.id(), received[0].thread);
    }
    // A window that is gone gets nothing, and the dispatcher goes on.
    const win_handle gone = host.handle();
    win_send(gone, WM_CLOSE);
    ASSERT_FALSE(win_is_window(gone));
    EXPECT_EQ(0xA205B064u, veskManualProcessMsg(nullptr, 0));
    std::lock_guard guard(received_lock);
    EXPECT_EQ(1u, received.size());
}

}  // namespace
