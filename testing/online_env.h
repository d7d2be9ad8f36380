// The data server's online service in the test process: the replication engine over the
// in-memory store (ReplEnv) with the tables offered online, and the messaging side logged in
// as A@FIRM with the service "ds" on a real Carrow site. Tests change rows through the engine's
// own operations, as replication applies them, on their own thread under the engine lock, and
// subscribe from other processes; a subscriber gets the service's records in the order the engine
// made them, as from the data server, where everything runs on the callback thread.
#pragma once

#include <mutex>

#include "common/channel/channel_watch.h"
#include "common/msg_holder.h"
#include "server/online/dx.h"
#include "server/online/online.h"
#include "testing/carrow_site.h"
#include "testing/repl_env.h"

class OnlineEnv : public ReplEnv {
  protected:
    void SetUp() override {
        ReplEnv::SetUp();
        dx_install();
        online_reset_services_for_test();
        command_answer_ = nullptr;
    }
    void TearDown() override {
        CommServClose();
        OnlineConnection::RemoveAll();
        ReplEnv::TearDown();
    }

    // Starts the engine in mode with the tables offered online (extra added to the INI text),
    // logged in as A@FIRM, and the messaging side.
    void serve(std::vector<const table_desc*> tables = {&Quote_desc, &Firm_desc},
               const std::string& extra = "", const char* mode = "client") {
        start(mode, tables, "[inputs]\nequal_to_tables=1\n" + extra);
        CoreMsg login(0, 0);
        ASSERT_RC_OK(msg_compose(login.get(), "c", "A@FIRM"));
        replc_on_loggedin(login.get());
        go_online();
    }
    // Opens the messaging side as A@FIRM with the service "ds".
    void go_online() {
        ASSERT_EQ(CommServOpenPath(site_.ini().c_str()), 1) << CommServGetLastError();
        ASSERT_EQ(CommServIdentify("A@FIRM", carrow_testing::Site::password("A@FIRM").c_str(), ""),
                  1)
            << CommServGetLastError();
        ASSERT_EQ(CommServRegisterCallback("ds", ds_callback), 1) << CommServGetLastError();
    }
    // Leaves the network and stops the engine with an empty store, ready for serve() again.
    void leave() {
        CommServClose();
        stop();
        memstore_reset_for_test();
        online_reset_services_for_test();
    }

    void add(const Quote_rec& r) {
        change([&] { ASSERT_RC_OK(repli_add_rec(table(Quote_desc), &r)); });
    }
    static size_t connections() {
        std::lock_guard lock(engine_lock());
        return OnlineConnection::Count();
    }

    // The answer to a command the online service does not take (none when null).
    static inline const char* command_answer_ = nullptr;
    carrow_testing::Site site_;

  private:
    static uint32_t ds_callback(CommServMsg* msg, CommServMsg* reply) {
        if (msg == nullptr) return COMMSERV_HANDLED;
        std::lock_guard lock(engine_lock());
        ChannelWatch::OnSystemMsg(msg);
        if (!online_on_record(msg, reply) && command_answer_ != nullptr &&
            msg->msgClass == COMMSERV_CLASS_COMMAND && reply != nullptr) {
            CommServMsgCompose(reply, "c", command_answer_);
        }
        // What the service posted (a snapshot) leaves before the engine goes to a test's thread:
        // Carrow holds a callback's posts until it returns, and a change that thread posts
        // meanwhile would reach the subscriber before the snapshot it follows. The data server
        // itself changes rows on this thread, so its posts leave in the order made.
        CommServSendPosted();
        return COMMSERV_HANDLED;
    }
};
