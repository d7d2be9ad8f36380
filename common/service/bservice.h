// The service base: carries a long-running program from its INI file to its exit code. It takes
// the exit events a supervisor hands down in the environment (KVXExitEvent, KVXMasterExitEvent),
// puts [ENVIRONMENT] into the process environment, reads its flags from [APPLICATION] with the
// profile functions, creates its own exit event, answers console control events, and drives
// Init, Run and Done of the derived class.
// Threads: Execute and the life-cycle calls run on the main thread; OnCtrlEvent on the console
// control thread (it only prints and sets the exit event); SetExit from any thread. One object
// per process: the console control handler reaches it through a process-wide pointer.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/os/handle.h"

class BService {
  public:
    // Initial state: events invalid, IsMaster 1, exit code 0. Becomes the process-wide instance.
    BService();
    // Closes the valid event handles and clears the process-wide instance; the console control
    // handler stays installed and takes later events as handled until the process ends.
    virtual ~BService();
    BService(const BService&) = delete;
    BService& operator=(const BService&) = delete;

    // The section of the frame's settings: "APPLICATION".
    virtual const char* GetSection();
    // The start of the service; false ends the program with exit code 13 (after Done). This one
    // opens LOGFILE (when set) as the log stream, truncating it, and returns true.
    virtual bool Init();
    // The body: waits until the exit event or the external exit event is set.
    virtual void Run();
    // The end of the service: closes the log stream.
    virtual void Done();
    // printf-style output of the service. This one writes a stamp line ("\n" and the local time in
    // asctime form) when the second changed since the last stamp of any instance, then the text,
    // to standard output and the log stream.
    virtual void VPrint(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The whole life of the program on the INI file at iniPath: events, environment, flags, exit
    // event, console control handler, then Init, Run and Done. Returns the exit code: 0, the code
    // given to SetExit, or 13 when Init failed (0 when it gave up on a stop).
    uint32_t Execute(const char* iniPath);
    // The integer setting key of GetSection(): an environment variable of that name, read as an
    // unsigned decimal number, replaces def; an entry in the INI file wins over both.
    int GetFlag(const char* key, int def);
    // Stores the exit code, marks the exit as requested and sets the exit event; Run returns.
    void SetExit(uint32_t code);
    // Reacts to console control event `event` (OS_CTRL_*): prints it and, unless ignored (LOGOFF in
    // an NT service; SHUTDOWN or LOGOFF when not the master), sets the exit event. Returns 1.
    int OnCtrlEvent(unsigned event);
    // The console control handler: OnCtrlEvent of the process-wide instance (1 without one).
    static int CtrlHandler(unsigned event);
    // 0 once a master exit event was inherited, else 1.
    int IsMaster() const { return isMaster_; }
    // ShowMessageBox with text and caption.
    void ShowMessage(const char* text, const char* caption);

    // The INI file every setting of the frame is read from ("" before Execute).
    const char* IniPath() const { return iniPath_.c_str(); }
    // The frame's events: its own exit event, the supervisor's (or its own stand-in for it) and
    // the inherited master exit event (OS_INVALID_HANDLE when none).
    os_handle ExitEvent() const { return exitEvent_; }
    os_handle ExternalExitEvent() const { return externalExitEvent_; }
    os_handle MasterExitEvent() const { return masterExitEvent_; }

  protected:
    // Sets the own exit event (the exit code stays as it is).
    void SignalExit();

    int isNTService_ = 0;
    int isMaster_ = 1;
    // Init gave up because a stop was asked before the service was up: exit code 0, not 13.
    bool stoppedDuringStart_ = false;
    std::atomic<int> exitRequested_{0};
    std::atomic<uint32_t> exitCode_{0};

  private:
    os_handle exitEvent_ = OS_INVALID_HANDLE;
    os_handle externalExitEvent_ = OS_INVALID_HANDLE;
    os_handle masterExitEvent_ = OS_INVALID_HANDLE;
    std::string iniPath_;
    FILE* log_ = nullptr;
};

// Shows an alert box through the Hestle stand-in (text, caption, flags 0x50010: MB_ICONHAND,
// MB_SETFOREGROUND, MB_TOPMOST) without waiting; a null text or caption counts as empty and a
// failed start is ignored.
void ShowMessageBox(const char* text, const char* caption);

// True when the handle is neither 0 nor -1.
bool IsValidHandle(os_handle handle);
