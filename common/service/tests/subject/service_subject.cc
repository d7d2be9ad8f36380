// The subject of the frame's multi-process tests: a small service on CService that logs in,
// registers under "subject" (unless SERVICE says otherwise) and answers the frame's text commands.
//
//   service_subject [--watchdog] INIFILE
//
// --watchdog builds it on the watchdog's variant of the frame and opens Carrow with the command
// line (CommServOpenArgs, which takes an argument beginning with '/' for a switch: give INIFILE as
// a relative path then). Carrow's printed lines go to the
// log ([options] logfile, with its console copy on standard output). Section [subject]:
// FAILOPEN=1 makes Open fail; BUSY=1 keeps the main thread looking at the exit events without
// a pause instead of sleeping on them. The network command "fatal" ends the process through the
// fatal-exit helper on the callback thread, as a failed store commit does. Besides the frame's
// lines it prints "subject: open", "subject: running as NAME.SERVICE", "subject: login failed",
// "subject: close" and "subject: done".
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/service/cservice.h"
#include "platform/os/profile.h"
#include "platform/os/wait.h"

namespace {

class Subject : public CService {
  public:
    using CService::CService;

    const char* GetServiceName() override { return "subject"; }
    bool Open() override {
        Print("subject: open\n");
        return os_profile_read_int("subject", "FAILOPEN", 0, IniPath()) == 0;
    }
    void Close() override { Print("subject: close\n"); }
    void Run() override {
        Print("subject: running as %s.%s\n", login_.NAME, login_.SERVICE);
        if (os_profile_read_int("subject", "BUSY", 0, IniPath()) == 0) {
            CService::Run();
            return;
        }
        const os_handle stop[] = {ExitEvent(), ExternalExitEvent()};
        while (os_wait_any(stop, 2, 0) == OS_WAIT_TIMEOUT) {
        }
    }
    char* ExecCommand(const char* text, const char* sender) override {
        if (strcmp(text, "fatal") == 0) fatal_exit(ERR_TBL_DB, "subject", __LINE__);
        return CService::ExecCommand(text, sender);
    }
    void Done() override {
        CService::Done();
        Print("subject: done\n");
    }
    void OnLoginFailed(CommServMsg*) override { Print("subject: login failed\n"); }
};

void to_log(const char* text) {
    log_print(0, "%s", text);
}

}  // namespace

int main(int argc, char** argv) {
    bool watchdog = argc > 1 && strcmp(argv[1], "--watchdog") == 0;
    const char* ini = argc > 1 ? argv[argc - 1] : "subject.ini";
    if (ini_startup(ini, INI_QUIET) != CORE_OK) return 13;
    CommServRegisterPrintCallback(to_log);
    Subject subject(watchdog ? CServiceVariant::watchdog : CServiceVariant::service);
    return static_cast<int>(watchdog ? subject.ExecuteArgs(argc, argv) : subject.ExecutePath(ini));
}
