// Test helper: a thread that makes windows with a function and then runs its message loop; the
// destructor ends the loop (through a hidden window of the thread's own) and joins the thread.
#pragma once

#include <functional>
#include <future>
#include <thread>

#include "platform/window/window.h"

class WindowThread {
  public:
    explicit WindowThread(std::function<win_handle()> make) {
        std::promise<std::pair<win_handle, win_handle>> made;
        auto ready = made.get_future();
        thread_ = std::thread([&made, make] {
            win_create_params quitter;
            quitter.proc = [](win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
                if (m == WM_CLOSE) {
                    win_post_quit(0);
                    return 0;
                }
                return win_def_proc(w, m, wp, lp);
            };
            const win_handle stop = win_create(quitter);
            made.set_value({make(), stop});
            win_run_loop();
        });
        std::tie(handle_, stop_) = ready.get();
    }
    ~WindowThread() {
        win_post(stop_, WM_CLOSE);
        thread_.join();
    }
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    // The window that make returned.
    win_handle handle() const { return handle_; }
    std::thread::id id() const { return thread_.get_id(); }

  private:
    std::thread thread_;
    win_handle handle_ = 0;
    win_handle stop_ = 0;
};
