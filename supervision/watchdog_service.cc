/*
 * Runs the watchdog's life from start to end and answers the messages and text commands that reach
 * it meanwhile. Open waits for a predecessor, settles the master exit event and the alert command,
 * and then hands both to the application table, which Run supervises and Close shuts down.
 * OnMessage and ExecCommand work on the same table and settings from the callback thread, each
 * checking the sender before it acts on anything restricted. A restart overlaps two processes: the
 * old one launches the new one with a handle to itself, and the new one starts no application
 * until that handle reports the end.
 */
#include "supervision/watchdog_service.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/channel/channel_watch.h"
#include "common/text.h"
#include "platform/carrow/carrow.h"
#include "platform/os/event.h"
#include "platform/os/profile.h"
#include "platform/os/wait.h"
#include "supervision/alert.h"
#include "supervision/launcher.h"

namespace {

constexpr const char* kSection = "WATCHDOG";
constexpr const char* kUserIni = "./user.ini";
constexpr const char* kTrustedGroup = "InfoSrc";

// A text command split into words at blanks, tabs and line ends (no quoting).
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    const char* blanks = " \t\r\n";
    for (const char* p = text;;) {
        // Skipping the whole run of blanks first means that no empty word is ever stored: " KILL
        // app\r\n" gives "KILL" and "app". The text must not be null.
        p += strspn(p, blanks);
        if (*p == '\0') break;
        const size_t n = strcspn(p, blanks);
        words.emplace_back(p, n);
        p += n;
    }
    return words;
}

bool is(const std::string& word, const char* command) {
    return strcasecmp(word.c_str(), command) == 0;
}

// Message addresses may be null, and printf's %s must not be given a null pointer.
const char* or_null(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

void TimeRelay::OnTimeSync(CommServMsg* msg) {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The format has one digit for each output, 2 for the 16-bit year and 1 for each 8-bit field,
    // so format and variables must change together. A record that does not parse is neither
    // printed nor forwarded.
    if (!CommServMsgParse(msg, "211111", &year, &month, &day, &hour, &minute, &second)) return;
    CommServPrint("[WT] KVX Time is: %02d:%02d:%02d %02d/%02d/%04d\n", hour, minute, second, day,
                  month, year);
    // With POSTTIMETO empty the time is only printed. The record is readdressed in place, and it
    // is not posted if that fails.
    if (postTo.empty() || !CommServSetMsgToAddress(msg, postTo.c_str())) return;
    CommServPostMsg(msg);
}

CWatchDogService::CWatchDogService() : CService(CServiceVariant::watchdog), table_(this) {}

CWatchDogService::~CWatchDogService() {
    // The predecessor's handle is kept until here because restart() waits on it too. The master
    // event is closed only if Open created it; an inherited one is left alone.
    if (IsValidHandle(parentProcess_)) os_close_handle(parentProcess_);
    if (ownMasterEvent_) os_close_handle(masterEvent_);
}

bool CWatchDogService::Open() {
    CommServPrint("[WD] KVX WatchDog module [%s] compiled at %s %s\n", "user safe", __DATE__,
                  __TIME__);
    parentProcess_ = proc_parent_link();
    // This has to come before anything is created or started, since the predecessor's applications
    // may still be running.
    if (!AwaitPredecessor()) return false;
    masterEvent_ = MasterExitEvent();
    // Only a master that inherited no event makes one. Manual reset keeps it signalled for every
    // waiter once set, and it is inheritable so that child processes can be given the handle.
    if (IsMaster() != 0 && masterEvent_ == OS_INVALID_HANDLE) {
        masterEvent_ =
            os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
        ownMasterEvent_ = masterEvent_ != OS_INVALID_HANDLE;
        CommServPrint("[WD] CWatchDogService: MASTEREXITEVENT=%X\n",
                      static_cast<unsigned>(masterEvent_));
    }
    timeRelay_.postTo = proc_ini_string(IniPath(), kSection, "POSTTIMETO", 256);
    // Read before StartAll, which is passed the buffer; OnMessage uses the same text for its error
    // reports.
    os_profile_read_string(kSection, "ALERT", "", alertCommand_, sizeof alertCommand_, IniPath());
    // HIDEWINDOW: the watchdog has no top-level window of its own to hide on this system.
    if (table_.StartAll(IniPath(), kSection, masterEvent_, ExternalExitEvent(), ExitEvent(),
                        alertCommand_, kUserIni)) {
        return true;
    }
    report_start_failure("%s\n", table_.startError().c_str());
    return false;
}

bool CWatchDogService::AwaitPredecessor() {
    if (!IsValidHandle(parentProcess_)) return true;
    CommServPrint("[WD] Waiting for the watchdog that restarted this one to end...\n");
    // The predecessor must stay first: only index 0 lets the start go on. Either exit event, or a
    // failed wait, ends it.
    const os_handle waits[] = {parentProcess_, ExitEvent(), ExternalExitEvent()};
    if (os_wait_any(waits, 3, OS_INFINITE) == OS_WAIT_OBJECT_0) return true;
    CommServPrint("[WD] Stopped while waiting for the watchdog before this one\n");
    stoppedDuringStart_ = true;
    return false;
}

void CWatchDogService::Run() {
    table_.Supervise();
    // A master that failed or was killed fails the watchdog too, so that what supervises the
    // watchdog (a service manager's restart on failure) sees it.
    if (table_.masterExitCode() != 0) exitCode_ = table_.masterExitCode();
}

void CWatchDogService::Close() {
    table_.Shutdown();
    // The keys are reset only after Shutdown, when the applications have been dealt with, and only
    // if RESET_KEYS is set to something other than 0.
    if (os_profile_read_int(kSection, "RESET_KEYS", 0, IniPath()) != 0) ResetKitKeys();
}

void CWatchDogService::ResetKitKeys() {
    char folder[256];
    os_profile_read_string("Crypto", "KitFolder", "", folder, sizeof folder, IniPath());
    wd_reset_kit_keys(folder);
}

bool CWatchDogService::IsAdmin(const char* sender) {
    return sender == nullptr || sender[0] == '\0' ||
           CommServGroupContainsUser(AdminGroup(), sender) != 0;
}

bool CWatchDogService::IsTrusted(const char* sender) {
    // Unlike in IsAdmin, a message without a sender is refused here.
    if (sender == nullptr || sender[0] == '\0') return false;
    const char* dot = strchr(sender, '.');
    // The login is the part before the first dot, or the whole sender if there is none. Lengths
    // are compared as well as characters, so that a mere prefix does not match: for the name
    // "WatchDog", "WatchDog.A" has length 8 and matches, while "WatchDog2.A" has 9 and does not.
    // The group is asked about the full sender.
    const size_t login = dot != nullptr ? static_cast<size_t>(dot - sender) : strlen(sender);
    const bool own = login == strlen(login_.NAME) && strncmp(sender, login_.NAME, login) == 0;
    return own || CommServGroupContainsUser(kTrustedGroup, sender) != 0;
}

uint32_t CWatchDogService::OnMessage(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr) return CService::OnMessage(msg, reply);
    // Called before the base class, so that it also sees the messages which the base class handles
    // itself and which return early below.
    ChannelWatch::OnSystemMsg(msg);
    const uint32_t handled = CService::OnMessage(msg, reply);
    if (handled != 0) return handled;
    switch (msg->code) {
        case WD_TIME_REQUEST:
            break;  // no time offset is ever set, so the request stays unanswered
        case WD_TIMESYNC:
            if (!IsTrusted(msg->address)) {
                CommServPrint("[WD] Timesync from '%s' ignored: not a trusted sender\n",
                              or_null(msg->address));
                break;
            }
            CommServPrint("[!!!] Timesync %s(%s)->%s", or_null(msg->address),
                          or_null(msg->secondAddress), or_null(msg->toAddress));
            timeRelay_.OnTimeSync(msg);
            break;
        case NOTIFY_USER:
        case NOTIFY_STATUS: {
            if (!IsTrusted(msg->address)) {
                CommServPrint("[WD] Notification from '%s' ignored: not a trusted sender\n",
                              or_null(msg->address));
                break;
            }
            const char* text = nullptr;
            if (CommServMsgParse(msg, "c", &text)) {
                report_error(this, text, msg->address, alertCommand_, kSection);
            }
            break;
        }
        default:
            break;
    }
    // Everything that gets here counts as handled, including refused senders and codes the switch
    // does not know.
    return COMMSERV_HANDLED;
}

char* CWatchDogService::ExecCommand(const char* text, const char* sender) {
    const std::vector<std::string> words = split_words(text);
    if (words.empty()) return text_dup("");
    const std::string& command = words[0];
    // Points into words, which must therefore stay unchanged while name is in use.
    const char* name = words.size() > 1 ? words[1].c_str() : nullptr;
    struct Admin {
        const char* command;
        const char* syntax;  // the reply without its second word; null: takes none
    };
    // Each command listed here needs admin rights, and one with a syntax text also needs a second
    // word. The branches below rely on this: SHOW, HIDE, SUSPEND, KILL and RESUME use name without
    // a null test. A new command that changes what runs needs a row here as well as a branch.
    static const Admin kAdmin[] = {
        {"EXIT", nullptr},
        {"RESTART", nullptr},
        {"COMMSERV", "*ERROR*: wrong COMMSERV syntax\n"},
        {"SHOW", "*ERROR*: wrong SHOW syntax\n"},
        {"HIDE", "*ERROR*: wrong SHOW syntax\n"},
        {"SUSPEND", "*ERROR*: wrong SUSPEND syntax\n"},
        {"TERMINATE", "*ERROR*: wrong KILL syntax\n"},
        {"KILL", "*ERROR*: wrong KILL syntax\n"},
        {"RESUME", "*ERROR*: wrong RESUME syntax\n"},
    };
    std::string reply;
    for (const Admin& a : kAdmin) {
        if (!is(command, a.command)) continue;
        // The missing word is reported before the rights are checked, so a bare "KILL" gets the
        // syntax reply whoever sends it.
        if (a.syntax != nullptr && name == nullptr) return text_dup(a.syntax);
        if (!IsAdmin(sender)) {
            CommServPrint("[WD] Command '%s' from '%s' refused: not in the admin group\n",
                          a.command, or_null(sender));
            return text_dup((std::string("*ERROR*: '") + a.command + "' is not allowed").c_str());
        }
    }
    if (is(command, "EXIT")) {
        SetExit(0);
        PostLogEvent(0, "COMMAND", "EXIT", "", 0);
        reply = "*OK*";
    } else if (is(command, "RESTART")) {
        restart();
        PostLogEvent(0, "COMMAND", "RESTART", "", 0);
        reply = "*OK*";
    } else if (is(command, "COMMSERV")) {
        std::string line;
        // The words after the command are joined again with single blanks and one at the end:
        // "COMMSERV a   b" passes on "a b ".
        for (size_t i = 1; i < words.size(); ++i)
            line += words[i] + " ";
        CommServExecCommand(line.c_str());
        reply = "*OK*";
    } else if (is(command, "SHOW") || is(command, "HIDE")) {
        if (strcasecmp(name, "MYSELF") == 0) {
            reply = "*OK*";  // the watchdog has no window of its own to show or hide here
        } else {
            table_.ShowApp(name, is(command, "SHOW"), &reply);
        }
    } else if (is(command, "LIST")) {
        reply = table_.List();
    } else if (is(command, "SUSPEND")) {
        table_.SuspendApp(name, &reply);
    } else if (is(command, "TERMINATE") || is(command, "KILL")) {
        table_.KillApp(name, &reply);
    } else if (is(command, "RESUME")) {
        table_.ResumeApp(name, &reply);
    } else if (is(command, "INFO")) {
        if (name == nullptr) {
            reply = "*ERROR*: wrong INFO syntax\n";
        } else if (!wd_info(name, &reply)) {
            reply = "*ERROR*: unknown INFO item\n";
        }
    }
    // The reply is copied because the local string ends with this call. An empty reply passes the
    // original text to the base class, and a null from there becomes the syntax error.
    if (!reply.empty()) return text_dup(reply.c_str());
    char* frame = CService::ExecCommand(text, sender);
    return frame != nullptr ? frame : text_dup("*SYNTAX ERROR*");
}

void CWatchDogService::restart() {
    // RESTART arrives on the callback thread, possibly while Open is still waiting for the
    // predecessor. Without this wait a third watchdog could start while the first is still ending,
    // as the new one waits only for this process.
    if (IsValidHandle(parentProcess_)) os_wait_one(parentProcess_, OS_INFINITE);
    char launcher[64];
    // A missing key falls back to the section named LAUNCHER, so the test below is for a key that
    // is present but empty.
    os_profile_read_string(kSection, "LAUNCHER", "LAUNCHER", launcher, sizeof launcher, IniPath());
    if (launcher[0] == '\0') {
        CommServPrint("[WD] Error in WatchDog::restart(): [WATCHDOG]:LAUNCHER = ''\n");
        return;
    }
    const os_handle process = proc_launch_with_parent(IniPath(), launcher, nullptr, true);
    if (process == OS_INVALID_HANDLE) {
        CommServPrint("[WD] Error in WatchDog::restart(): cannot start process\n");
        return;
    }
    // Closing the handle does not end the new process. The exit is requested only after a
    // successful launch, so on both error returns above this watchdog goes on supervising; the new
    // one waits until this process has ended.
    os_close_handle(process);
    SetExit(0);
}
