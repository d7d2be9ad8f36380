// The messaging service: a BService on Carrow. It opens Carrow, runs the BService life cycle on
// the INI path Carrow reports, logs in with the stored credentials, opens the derived service,
// sets the ping, registers its message callback under its service name and starts a console
// thread that turns typed lines into text commands. Its handler answers the text commands EXIT,
// SERVICEPASSWORD and RELOGIN and hands each system notification to its own hook.
// Threads: OnMessage, ExecCommand, the hooks and OnIdle run on Carrow's callback thread; the
// console thread only reads the console and posts; Init, Done and the destructor run on the main
// thread. One object per process: Carrow's callback reaches it through a process-wide pointer.
//
// Commands and who may give them:
//   EXIT               the console, or a sender in the admin group ([APPLICATION] ADMINGROUP,
//                      default "Admin"); others are answered "*SYNTAX ERROR*"
//   SERVICEPASSWORD    the console only (a record without sender); never logged with its words
//   RELOGIN            the console, or a sender of the service's own login; never logged with its
//                      words; not known to the watchdog's variant
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/service/bservice.h"
#include "common/service/credentials.h"
#include "platform/carrow/carrow.h"

// The two forms of the frame: the services' (RELOGIN, login-failure texts to the RELOGIN
// requester) and the watchdog's (EXIT and SERVICEPASSWORD only, and Done writes PINGVALUE back).
enum class CServiceVariant { service, watchdog };

class CService : public BService {
  public:
    explicit CService(CServiceVariant variant = CServiceVariant::service);
    // Closes Carrow (again), clears the process-wide instance.
    ~CService() override;

    // Log-in and start: CAPTION, LOGEVENTS, ADMINGROUP, the opening of Carrow by ExecutePath or
    // ExecuteArgs (its INI file or site file unreadable), LoadCommServID, CommServIdentify, Open,
    // the ping, CommServRegisterCallback and the console thread. Each failure prints its message,
    // shows its alert box and returns false (exit code 13). While no server of the network
    // answers, the log-in is tried again until one does; a stop asked meanwhile ends the start
    // with exit code 0. Once started it reports itself ready to the service manager.
    bool Init() override;
    // Closes Carrow, then calls Close when Open succeeded. The watchdog's variant first writes
    // PINGVALUE back into the section (unless SetPing fixed it or the ping was never read).
    void Done() override;
    // Prints through Carrow (CommServVPrint).
    void VPrint(const char* format, va_list args) override __attribute__((format(printf, 2, 0)));

    // The service's own start after the log-in, before the callback is registered; true here. A
    // service that gives up on a stop sets stoppedDuringStart_ before it returns false.
    virtual bool Open();
    // The service's own stop, called by Done only after a successful Open; nothing here.
    virtual void Close();
    // The default service name, used when SERVICE is empty.
    virtual const char* GetServiceName() = 0;
    // The message handler (see the file comment); returns COMMSERV_HANDLED for a text command
    // (also one that cannot be read), 0 for everything else.
    virtual uint32_t OnMessage(CommServMsg* msg, CommServMsg* reply);
    // Called for Carrow's idle calls; nothing here.
    virtual void OnIdle();
    // Executes the text command `text` from sender (null or "" for the console). Returns the reply
    // on the heap (the caller frees it with free()), or null when the command is not recognised,
    // not allowed from this sender or lacks its first argument.
    virtual char* ExecCommand(const char* text, const char* sender);
    // Hooks of the system notifications 0xFF10 to 0xFF19 (0xFF16 has none); nothing here.
    virtual void OnLoginOk(CommServMsg* notification);
    virtual void OnConnectFailed(CommServMsg* notification);
    virtual void OnLoginFailed(CommServMsg* notification);
    virtual void OnSystemFF12(CommServMsg* notification);
    virtual void OnNetIntegrityOk(CommServMsg* notification);
    virtual void OnNetIntegrityLost(CommServMsg* notification);
    virtual void OnAddressesLost(CommServMsg* notification);
    virtual void OnSystemFF19(CommServMsg* notification);
    virtual void OnSystemFF15(CommServMsg* notification);
    // The default of PINGVALUE: 0 (no ping set).
    virtual int DefaultPing();
    // Says why the start failed (Init then returns false, exit code 13): here on standard error
    // as "<program>: <reason>" (report_start_failure).
    virtual void StartFailed(const std::string& reason);

    // CommServOpenPath(iniPath), then Execute with CommServGetIniPath(). Returns the exit code; a
    // failed opening fails Init with its reason.
    uint32_t ExecutePath(const char* iniPath);
    // As ExecutePath with CommServOpenArgs(argc, argv).
    uint32_t ExecuteArgs(int argc, char** argv);
    // Fixes the ping at ms milliseconds; PINGVALUE is then not read. Call it before Execute.
    void SetPing(int ms);
    // When LOGEVENTS is on, posts a log event with the five values; otherwise nothing.
    void PostLogEvent(int level, const char* category, const char* name, const char* text,
                      int number);
    // As PostLogEvent, but sends the log event and waits for its answer.
    void SendLogEvent(int level, const char* category, const char* name, const char* text,
                      int number);
    // Carrow's callback: OnMessage of the process-wide instance, COMMSERV_HANDLED for its 0.
    static uint32_t MessageCallback(CommServMsg* msg, CommServMsg* reply);
    // Posts "word" and the notification's text (when its body reads as one text) to address as a
    // text reply (class 0x7E, code 0xFFFE); nothing without address.
    void SendTextTo(const char* address, const char* word, CommServMsg* notification);
    // The console thread: each typed line beginning "COMMSERV " (any letter case) goes to
    // CommServExecCommand without that prefix, any other non-empty line is posted to the service
    // itself as a text command. Ends at the end of the console input.
    static void ConsoleThread();

  protected:
    // What a start waits for while it does not answer (the messaging network, a database): the
    // service manager's status while waiting, the line of the first failed try and of every 20th
    // (each with the reason), the line once it answers after a wait, and the line of a stop
    // asked meanwhile.
    struct StartWait {
        const char* status;
        const char* first;
        const char* still;
        const char* answered;
        const char* stopped;
    };
    enum class StartTry { done, failed, unreachable };
    // Calls attempt until it is done (true) or failed (false); while it is unreachable (the
    // reason set) it is tried again 1 s after the first try and every 2 s after that, each wait
    // extending the service manager's start time-out. A stop asked meanwhile sets
    // stoppedDuringStart_ and gives false.
    bool AwaitStart(const StartWait& texts,
                    const std::function<StartTry(std::string* reason)>& attempt);

    // The admin group ([APPLICATION] ADMINGROUP), read by Init.
    const char* AdminGroup() const { return adminGroup_; }

    CommServID login_{};  // NAME, PASSWORD, EXTRAPASSWORD, SERVICE
    int ping_ = 0;        // milliseconds; 0 leaves Carrow's own
    int logEvents_ = 0;   // LOGEVENTS: log events are sent only when not 0
    int opened_ = 0;      // Open succeeded; Done then calls Close
    int pingFixed_ = 0;   // SetPing was called; PINGVALUE is not read
    // Set by a service whose own interpreter also takes every text command (the data server's):
    // the frame's "*SYNTAX ERROR*" for a command it does not know is then only a placeholder that
    // the service's answer follows or replaces, and is not logged as the reply.
    bool commandsPassedOn_ = false;
    // The address part from the '.' on of the sender of the last successful RELOGIN, if it had one.
    std::optional<std::string> requester_;

  private:
    // CommServIdentify with the stored login, tried again while the network does not answer
    // (AwaitStart). False when the login failed otherwise or a stop was asked
    // (stoppedDuringStart_).
    bool LogIn();
    // Tells the service manager that started the process (systemd's notify protocol) the state:
    // ready once Init is done, waiting for the network (with a longer start time-out), stopping. A program under a supervisor of
    // the site (not the master) leaves that to its supervisor.
    void NotifyManager(const char* state);
    // RELOGIN with its count argument words (cut at their '=' in place) from sender; the reply on
    // the heap, or null for a value longer than a login text.
    char* Relogin(char** words, int count, const char* sender);

    const CServiceVariant variant_;
    std::string openFailure_;  // why CommServOpenPath failed ("" when it did not); Init says it
    char caption_[256] = "";
    char adminGroup_[256] = "";
};

// Writes the program's name, ": " and the text to standard error: a failed start reaches it too,
// as the log may be a file nobody watches. A service's Open says there why it failed.
void report_start_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
