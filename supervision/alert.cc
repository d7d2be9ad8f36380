/*
 * Turns the configured alert command into an argument list and runs that program, blocking until
 * it exits. The error report puts its message through the other channels first and hands over to
 * the command at the end. No state is kept between calls.
 */
#include "supervision/alert.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/service/bservice.h"
#include "common/service/cservice.h"
#include "platform/carrow/carrow.h"
#include "platform/os/cmdline.h"
#include "platform/os/process.h"
#include "platform/os/wait.h"

namespace {

// A text of the alert command: every double quote becomes an apostrophe.
std::string quoted_text(const char* text) {
    std::string s = text != nullptr ? text : "";
    std::replace(s.begin(), s.end(), '"', '\'');
    return s;
}

constexpr size_t kBoxTextSize = 1024;

}  // namespace

void run_alert(const char* alert_command, const char* section, const char* event_word,
               const char* text) {
    if (alert_command == nullptr || alert_command[0] == '\0') return;
    std::vector<std::string> words = os_split_command_line(alert_command);
    if (words.empty()) return;
    // With the command "notify ops", section "WATCHDOG", event "PROCESS_HUNG" and text "A", the
    // program gets notify, ops, "", 128, WATCHDOG, PROCESS_HUNG, A and "".
    for (const char* arg : {"", "128"})
        words.emplace_back(arg);
    for (const char* arg : {section, event_word, text, ""})
        words.push_back(quoted_text(arg));
    // These pointers lead into the strings of words, so words must stay unchanged until the
    // process has been started.
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const os_handle process = os_process_start(argv.data(), os_start_options{}, nullptr);
    if (process == OS_INVALID_HANDLE) {
        CommServPrint("[WD] Cannot run the alert command '%s'\n", words[0].c_str());
        return;
    }
    os_wait_one(process, OS_INFINITE);
    os_close_handle(process);
}

void report_error(CService* service, const char* message, const char* name,
                  const char* alert_command, const char* section) {
    CommServPrint("[WD] %s\n", message);
    if (service != nullptr) service->PostLogEvent(128, section, name, alert_command, 0);
    char box[kBoxTextSize];
    snprintf(box, sizeof box, "%s [%s]", message, name != nullptr ? name : "");
    ShowMessageBox(box, "KVX WatchDog error");
    // Comes last because it blocks until the command ends; the other reports are out by then.
    run_alert(alert_command, section, name, message);
}
