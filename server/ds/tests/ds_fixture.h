// The data server as a real process on a real nats-server (testing/carrow_site.h): its INI file,
// its start and stop, its log, and this test process as a messaging peer of it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/text_file.h"

namespace ds_testing {

using namespace carrow_testing;
namespace fs = std::filesystem;

inline constexpr const char* kDs = "A@FIRM.ds";

class DataServer : public ::testing::Test {
  protected:
    void SetUp() override { Recorder::get().reset(); }
    void TearDown() override { CommServClose(); }

    std::string folder() const { return fs::path(site_.ini()).parent_path().string(); }
    std::string log_path() const { return folder() + "/ds.log"; }
    std::string save_path() const { return folder() + "/ds.save"; }

    // The data server's INI file: the site's [Carrow] (with the carrow lines first), the login,
    // the log, [repl] (mode, or none when empty) and extra sections. This process reads the
    // same [Carrow] section.
    std::string ds_ini(const std::string& mode = "master", const std::string& extra = "",
                       const std::string& carrow = "") {
        std::string path = site_.write_ini(carrow);
        std::ofstream out(path, std::ios::app);
        out << "[APPLICATION]\nNAME=A@FIRM\nPASSWORD=pw-A@FIRM\nPINGVALUE=50\n"
            << "[options]\nlogfile=" << log_path() << "\n";
        if (!mode.empty()) out << "[repl]\nmode=" << mode << "\nchildren=\n";
        out << extra;
        return path;
    }

    // Runs the data server in the test's folder (its work folder, which it locks).
    std::unique_ptr<Child> start(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{MERIDEL};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, folder());
    }

    bool log_has(const std::string& text) {
        return wait_until([&] { return read_file(log_path()).find(text) != std::string::npos; });
    }
    // How often the text is in the log now.
    size_t log_count(const std::string& text) { return count_of(read_file(log_path()), text); }
    // The positions of the texts in the log, in order; fails when one is missing.
    void expect_in_order(const std::vector<std::string>& texts) {
        std::string log = read_file(log_path());
        size_t at = 0;
        for (const std::string& t : texts) {
            size_t found = log.find(t, at);
            ASSERT_NE(found, std::string::npos) << "'" << t << "' missing or out of order in\n"
                                                << log;
            at = found + t.size();
        }
    }

    // Logs this process in to the site as login with the service.
    void login(const char* name = "ROOT", const char* service = "tester") {
        login_recording(site_, name, service);
    }

    // Sends a record and waits for its answer: the answer's text, or "FAILED <reason>".
    static std::string send(uint8_t msg_class, uint16_t code, const std::string& text) {
        return send_text(msg_class, code, kDs, text);
    }
    static void post(uint8_t msg_class, uint16_t code, const std::string& text) {
        CarrowRecord request;
        request.msg.msgClass = msg_class;
        request.msg.code = code;
        CommServSetMsgToAddress(&request.msg, kDs);
        CommServMsgCompose(&request.msg, "c", text.c_str());
        ASSERT_EQ(CommServPostMsg(&request.msg), 1) << CommServGetLastError();
    }
    void await_service() {
        ASSERT_TRUE(wait_until([&] {
            return send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "hello") ==
                   "ds: unknown command 'hello'";
        })) << "the data server never answered:\n"
            << read_file(log_path());
    }
    // Stops the data server with the frame's exit command and returns its exit code. The data
    // server's own interpreter does not know the word in capitals, and its answer replaces the
    // frame's "*OK*".
    static int stop(Child& ds) {
        EXPECT_EQ(send(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, "EXIT"),
                  "ds: unknown command 'EXIT'");
        return ds.wait_exit();
    }

    Site site_;
};

}  // namespace ds_testing
