#include "common/service/bservice.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/os/console.h"
#include "platform/os/env.h"
#include "platform/os/event.h"
#include "platform/os/msgbox.h"
#include "platform/os/profile.h"
#include "platform/os/wait.h"

namespace {

// The object the console control handler reaches, guarded by instance_lock: the handler calls it
// with the lock held, so the destructor, which takes it away under the lock, never leaves a call
// running on a destroyed object.
std::mutex instance_lock;
BService* instance = nullptr;
// The second of the last stamp line of Print, shared by all instances.
std::atomic<time_t> last_stamp{0};

// Size of the [ENVIRONMENT] section buffer.
constexpr uint32_t kEnvironmentSize = 16384;
// Flags of the frame's alert boxes: MB_ICONHAND | MB_SETFOREGROUND | MB_TOPMOST.
constexpr unsigned kAlertFlags = OS_MB_ICONHAND | OS_MB_SETFOREGROUND | OS_MB_TOPMOST;
// Size of the reason of a refused inherited handle.
constexpr size_t kReasonSize = 160;

const char* ctrl_event_name(unsigned event) {
    switch (event) {
        case OS_CTRL_C_EVENT:
            return "CTRL-C";
        case OS_CTRL_BREAK_EVENT:
            return "CTRL-BREAK";
        case OS_CTRL_CLOSE_EVENT:
            return "CLOSE";
        case OS_CTRL_LOGOFF_EVENT:
            return "LOGOFF";
        case OS_CTRL_SHUTDOWN_EVENT:
            return "SHUTDOWN";
        default:
            return "*UNKNOWN*";
    }
}

}  // namespace

bool IsValidHandle(os_handle handle) {
    return handle != 0 && handle != -1;
}

void ShowMessageBox(const char* text, const char* caption) {
    os_message_box(text, caption, kAlertFlags);
}

BService::BService() {
    std::lock_guard<std::mutex> guard(instance_lock);
    instance = this;
}

// The console control handler stays installed: a stop signal that arrives while the process is
// on its way out finds it (and no instance) and is taken as handled, so the process still ends
// with the code its service returned instead of being killed by the signal.
BService::~BService() {
    {
        std::lock_guard<std::mutex> guard(instance_lock);
        if (instance == this) instance = nullptr;
    }
    for (os_handle h : {exitEvent_, externalExitEvent_, masterExitEvent_}) {
        if (IsValidHandle(h)) os_close_handle(h);
    }
    if (log_ != nullptr) fclose(log_);
}

const char* BService::GetSection() {
    return "APPLICATION";
}

bool BService::Init() {
    char path[256];
    os_profile_read_string(GetSection(), "LOGFILE", "", path, sizeof path, IniPath());
    if (path[0] != 0) log_ = fopen(path, "we");
    return true;
}

void BService::Run() {
    const os_handle events[] = {exitEvent_, externalExitEvent_};
    os_wait_any(events, 2, OS_INFINITE);
}

void BService::Done() {
    if (log_ != nullptr) fclose(log_);
    log_ = nullptr;
}

void BService::VPrint(const char* format, va_list args) {
    time_t now = time(nullptr);
    if (last_stamp.exchange(now) != now) {
        tm local{};
        char stamp[32];
        localtime_r(&now, &local);
        asctime_r(&local, stamp);
        printf("\n%s", stamp);
        if (log_ != nullptr) fprintf(log_, "\n%s", stamp);
    }
    if (log_ != nullptr) {
        va_list copy;
        va_copy(copy, args);
        vfprintf(log_, format, copy);
        va_end(copy);
    }
    vprintf(format, args);
    fflush(stdout);
}

void BService::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrint(format, args);
    va_end(args);
}

uint32_t BService::Execute(const char* iniPath) {
    iniPath_ = iniPath != nullptr ? iniPath : "";

    // The supervisor's events, validated before use; a refused value is reported and left out.
    char why[kReasonSize];
    switch (os_inherited_handle("KVXMasterExitEvent", os_handle_kind::event, &masterExitEvent_, why,
                                sizeof why)) {
        case os_inherit::ok:
            isMaster_ = 0;
            Print("BService: loaded MASTEREXITEVENT=0x%X\n", masterExitEvent_);
            break;
        case os_inherit::refused:
            isMaster_ = 0;  // a master exists, even if its event cannot be used
            Print("BService: %s\n", why);
            break;
        case os_inherit::absent:
            break;
    }
    os_inherit external = os_inherited_handle("KVXExitEvent", os_handle_kind::event,
                                              &externalExitEvent_, why, sizeof why);
    if (external == os_inherit::ok) {
        Print("BService: loaded EXTERNEXITEVENT=0x%X\n", externalExitEvent_);
    } else {
        if (external == os_inherit::refused) Print("BService: %s\n", why);
        externalExitEvent_ =
            os_event_create(os_event_reset_mode::manual, false, os_inheritance::none);
        Print("BService: created EXTERNEXITEVENT=0x%X\n", externalExitEvent_);
    }

    if (isMaster_ != 0) os_env_put("TZ=");
    auto environment = std::make_unique<char[]>(kEnvironmentSize);
    os_profile_read_section("ENVIRONMENT", environment.get(), kEnvironmentSize, IniPath());
    for (const char* line = environment.get(); *line != 0; line += strlen(line) + 1) {
        os_env_put(line);
    }
    // The console shows the process's bytes as they are: its code pages need no setting here.

    // Without a system error box to suppress, NOGPFAULT is only reported.
    if (GetFlag("NOGPFAULT", 0) != 0) Print("BService: NOGPFAULT=TRUE\n");
    isNTService_ = GetFlag("ISNTSERVICE", 0);
    if (isNTService_ != 0) Print("BService: ISNTSERVICE=TRUE\n");

    exitEvent_ = os_event_create(os_event_reset_mode::manual, false, os_inheritance::none);
    Print("BService: created EXITEVENT=0x%X\n", exitEvent_);
    os_console_add_handler(CtrlHandler);

    if (!Init()) {
        Done();
        exitCode_ = stoppedDuringStart_ ? 0 : 13;
    } else {
        Run();
        exitRequested_ = 1;
        Done();
    }
    return exitCode_;
}

int BService::GetFlag(const char* key, int def) {
    const char* value = getenv(key);
    if (value != nullptr) def = static_cast<int>(strtoul(value, nullptr, 10));
    return static_cast<int>(os_profile_read_int(GetSection(), key, def, IniPath()));
}

void BService::SetExit(uint32_t code) {
    exitCode_ = code;
    exitRequested_ = 1;
    SignalExit();
}

void BService::SignalExit() {
    if (IsValidHandle(exitEvent_)) os_event_set(exitEvent_);
}

int BService::OnCtrlEvent(unsigned event) {
    Print("CTRL Event: %s\n", ctrl_event_name(event));
    if (event == OS_CTRL_LOGOFF_EVENT && isNTService_ != 0) {
        Print("CTRL Event: ignored (IsNTService)\n");
    } else if ((event == OS_CTRL_LOGOFF_EVENT || event == OS_CTRL_SHUTDOWN_EVENT) &&
               isMaster_ == 0) {
        Print("CTRL Event: ignored (!IsMaster)\n");
    } else {
        Print("CTRL Event: shutdown sequence initiated\n");
        SignalExit();
    }
    return 1;
}

int BService::CtrlHandler(unsigned event) {
    std::lock_guard<std::mutex> guard(instance_lock);
    return instance != nullptr ? instance->OnCtrlEvent(event) : 1;
}

void BService::ShowMessage(const char* text, const char* caption) {
    ShowMessageBox(text, caption);
}
