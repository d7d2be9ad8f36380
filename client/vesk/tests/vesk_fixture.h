// Test fixture of the library's in-process tests: a Carrow site on the in-process bus, a fake data
// server (fake_ds.h) and the library set up as a host sets it up, with a callback that records
// every event as a line of text (event_text.h) and runs a test's hook after recording.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/vesk/library.h"
#include "client/vesk/tests/event_text.h"
#include "testing/fake_ds.h"
#include "client/vesk/vesk.h"
#include "testing/carrow_site.h"
#include "testing/poll.h"

namespace vesk_testing {

using Hook = std::function<void(int32_t event, const uintptr_t* data)>;

class Events {
  public:
    static Events& get() {
        static Events e;
        return e;
    }
    void reset(bool wide) {
        std::lock_guard guard(lock_);
        lines_.clear();
        pings_ = 0;
        text_ = EventText(wide);
        hook_ = nullptr;
    }
    void set_hook(Hook hook) {
        std::lock_guard guard(lock_);
        hook_ = std::move(hook);
    }
    static int32_t callback(int32_t event, const uintptr_t* data) {
        Events& e = get();
        Hook hook;
        {
            std::lock_guard guard(e.lock_);
            if (event == VESK_EV_PING) {
                ++e.pings_;
            } else {
                e.lines_.push_back(e.text_(event, data));
            }
            hook = e.hook_;
        }
        if (hook) hook(event, data);
        // The scheme of the event is the receiver's.
        if (event == VESK_EV_SCHEME) veskCloseScheme(reinterpret_cast<TableScheme*>(data[0]));
        if (event == VESK_EV_MSG_SCHEME) veskCloseMsgScheme(reinterpret_cast<MsgScheme*>(data[0]));
        return 0;
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }
    int pings() {
        std::lock_guard guard(lock_);
        return pings_;
    }
    size_t count(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : lines())
            n += l == line;
        return n;
    }
    // Waits until the line was seen n times.
    bool wait(const std::string& line, size_t n = 1) {
        return wait_until([&] { return count(line) >= n; });
    }
    // The lines that begin with prefix, in order.
    std::vector<std::string> with_prefix(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        }
        return out;
    }
    std::string dump() {
        std::string out;
        for (const std::string& l : lines())
            out += l + "\n";
        return out;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
    int pings_ = 0;
    EventText text_{false};
    Hook hook_;
};

// Writes the library's INI file beside the site's (the site's [Carrow] section and [Online] with
// the service name "online"); returns its path.
inline std::string write_vesk_ini(const carrow_testing::Site& site) {
    std::ifstream in(site.ini());
    std::stringstream text;
    text << in.rdbuf() << "[Online]\nServiceName=online\n";
    const std::string ini = site.dir() + "/vesk.ini";
    std::ofstream(ini) << text.str();
    return ini;
}

// Sets the library up as a host does (the INI file, login A@FIRM, the recording callback) and
// opens it.
inline void open_library(const std::string& ini, bool wide = false) {
    ASSERT_EQ(wide ? 1 : 0, veskSetIniPathEx(ini.c_str(), wide ? 1 : 0));
    ASSERT_EQ(1, veskIdentify("A@FIRM", carrow_testing::Site::password("A@FIRM").c_str(), ""));
    ASSERT_NE(0, veskRegisterCallback(&Events::callback));
    veskOpen();
}

// A site on a real messaging server whose answer wait is 300 ms, the library's INI file for it and
// the tests' fake data server on it: what a stalled server leaves waiting times out in a moment.
struct QuickAnswerSite {
    QuickAnswerSite() { Events::get().reset(false); }
    static std::string library_ini(carrow_testing::Site& site) {
        site.write_ini("timeout = 300\n");
        return write_vesk_ini(site);
    }
    carrow_testing::Site site;
    const std::string ini = library_ini(site);
    FakeDs ds{site.ini()};
};

// Lets the library's clock pass ten seconds steps times, waiting in each step for two idle calls:
// long enough for a probe to time out when the site's answer wait is a few hundred milliseconds.
// A probe that times out a step late still makes the same probes go, only a step later.
inline void pass_in_steps_letting_probes_time_out(int steps) {
    for (int step = 0; step < steps; ++step) {
        const int pings = Events::get().pings();
        ASSERT_TRUE(wait_until([&] { return Events::get().pings() >= pings + 2; }));
        vesk_advance_ticks_for_test(10000);
    }
}

class VeskTest : public ::testing::Test {
  protected:
    static constexpr const char* kLogin = "A@FIRM";
    static constexpr const char* kClientAddress = "A@FIRM.online";

    void SetUp() override { Start(false); }
    void TearDown() override {
        Events::get().set_hook(nullptr);
        veskClose();
        ds_.reset();
    }

    void Start(bool wide) {
        Events::get().reset(wide);
        ini_ = write_vesk_ini(site_);
        StartDs();
        ASSERT_NO_FATAL_FAILURE(open_library(ini_, wide));
        ASSERT_TRUE(Events::get().wait("ev 16 0")) << Events::get().dump();
    }
    void StartDs() {
        ds_.reset();
        ds_ = std::make_unique<FakeDs>(ini_);
        ASSERT_TRUE(ds_->ok());
    }

    static std::string H(VESK_HANDLE h) { return std::to_string(h); }
    static std::string error_text() {
        const char* e = veskGetReplyError();
        return e != nullptr ? e : "";
    }
    // Closes an open subscription and waits for its closing event: the delete may run on a thread
    // of its own when the dispatcher holds the registry at that moment.
    static void Close(VESK_HANDLE h) {
        const size_t before = Events::get().count("ev 28 " + H(h));
        veskCloseConnection(h);
        EXPECT_TRUE(Events::get().wait("ev 28 " + H(h), before + 1));
    }
    // Waits for the subscription's snapshot to end (event 26) n times.
    static bool synced(VESK_HANDLE h, size_t n = 1) { return Events::get().wait("ev 26 " + H(h), n); }

    carrow_testing::Site site_{/*inproc=*/true};
    std::string ini_;
    std::unique_ptr<FakeDs> ds_;
};

}  // namespace vesk_testing
