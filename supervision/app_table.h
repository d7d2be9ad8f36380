// The supervised applications of a watchdog: one AppEntry per MASTER= / SLAVE= line of the
// watchdog's section, started through the launcher with their exit events, waited on, restarted
// (slaves), pinged over Carrow, administered by remote commands, and stopped in order at the end.
// Threads: the main thread runs StartAll, Supervise and Shutdown; Carrow's callback thread runs
// the remote commands. Every operation holds the table's recursive lock; Supervise releases it
// only during its one-second wait.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/handle.h"
#include "supervision/launcher.h"

class CService;

// Exit code of a program the watchdog terminates.
inline constexpr uint32_t WD_TERMINATE_CODE = 0xDEAD;
// Exit code by which a program of the site reports a fatal error.
inline constexpr uint32_t WD_FATAL_CODE = 13;
// At most this many applications: the supervision wait covers them and two exit events.
inline constexpr int WD_MAX_APPS = 62;

// One supervised application.
struct AppEntry {
    std::string name;  // its section
    bool enabled = false;
    bool master = false;
    bool exitEventMode = false;
    proc_process_info process;  // process == OS_INVALID_HANDLE: not running
    os_handle ownExitEvent = OS_INVALID_HANDLE;
    std::string description;
    std::string hint;
    std::string commServ;
    std::string startError;  // why the last Start failed
    bool hung = false;       // reported hung, not answered since
    bool answered = false;   // answered a ping since its start
    int32_t unanswered = 0;  // pings not answered in a row
    int32_t pingCounter = 0;
    int32_t pingTime = 0;
    time_t pingStart = 0;
    int32_t pingStartTime = 0;

    bool running() const { return process.process != OS_INVALID_HANDLE; }
    // Reads the section's settings and starts the program with its exit events; read_suspend:
    // SUSPEND keeps it from starting. True when running, or not started because of SUSPEND; false
    // with startError naming what is missing or failed (the section, its COMMANDLINE, the reason).
    bool Start(os_handle masterExitEvent, const char* iniPath, bool readSuspend);
    // Asks the running program to end: its exit event, else SIGTERM (the close of its windows).
    void RequestClose();
    // Ends the program with code when it still runs, and closes its handles.
    void Terminate(uint32_t code);
    // Closes the process handle and the own exit event.
    void CloseHandles();
    bool PingDue(time_t now);
    // WD_PING to commServ (nothing to send when empty); true when answered.
    bool Ping();
    // Pings and reports a change: "[WD] Ping: Process [X] hangs" (with the PROCESS_HUNG alert)
    // once it no longer answers, "[WD] Ping: Process [X] answers again" when it does again. A
    // program still starting (no answer yet) is reported only after kStartPings unanswered pings.
    void PingAndReport(const char* alertCommand, const char* section);
    static constexpr int32_t kStartPings = 3;
    // "[name]: MASTER|SLAVE RUNNING|SUSPENDED EXITEVENT|WM_CLOSE\n"
    std::string ListLine() const;
};

class AppTable {
  public:
    // service: where log events go (may be null).
    explicit AppTable(CService* service = nullptr) : service_(service) {}
    ~AppTable();
    AppTable(const AppTable&) = delete;
    AppTable& operator=(const AppTable&) = delete;

    // Reads the exit time-out, GUI_MODE and the list, starts every application and opens the
    // shutdown window. False, with startError() saying why, when the section is missing (or
    // empty), lists more than WD_MAX_APPS applications, or an application could not be started
    // (those started before it are terminated).
    bool StartAll(const char* iniPath, const char* section, os_handle masterExitEvent,
                  os_handle externalExitEvent, os_handle ownExitEvent, const char* alertCommand,
                  const char* userIniPath);
    // Supervises until an exit event is set, a master ends, an application ends with
    // WD_FATAL_CODE, or a restart fails.
    void Supervise();
    // The exit code of the master whose end ended the supervision (128 + the signal that ended
    // it); 0 when none did.
    uint32_t masterExitCode() const { return masterExitCode_; }
    // Asks every running application to close and waits until all have ended, terminating those
    // still running once the exit time-out has passed (without a window) or the operator answered
    // Yes in the shutdown window. The exit event that began the shutdown forces nothing.
    void Shutdown();

    // The remote commands; each writes its reply text.
    std::string List();
    bool ShowApp(const char* name, bool show, std::string* reply);
    bool SuspendApp(const char* name, std::string* reply);
    bool KillApp(const char* name, std::string* reply);
    bool ResumeApp(const char* name, std::string* reply);
    // The description of every running application, each followed by '\\'.
    std::string RunningDescriptions();

    bool exiting() const { return exiting_; }
    const std::string& startError() const { return startError_; }
    int32_t exitTimeout() const { return exitTimeout_; }

  private:
    AppEntry* Find(const char* name);
    void PingPass(time_t now);
    void WaitShutdown();
    void SetStatus(const std::string& text);
    void LogEvent(int level, const char* category, const char* name, const char* text);

    CService* const service_;
    std::recursive_mutex lock_;
    std::vector<AppEntry> entries_;
    int32_t exitTimeout_ = -1;
    os_handle ownExitEvent_ = OS_INVALID_HANDLE;
    os_handle externalExitEvent_ = OS_INVALID_HANDLE;
    os_handle masterExitEvent_ = OS_INVALID_HANDLE;
    os_handle forceEvent_ = OS_INVALID_HANDLE;  // during Shutdown: terminate what still runs
    std::string iniPath_;
    std::string userIniPath_;
    std::string section_;
    std::string alertCommand_;
    std::string startError_;  // why the last StartAll failed
    bool exiting_ = false;
    bool noWindow_ = false;
    uint32_t masterExitCode_ = 0;
};
