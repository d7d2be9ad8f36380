/*
 * Starts the applications listed in an INI section, waits on their process handles together with
 * the exit events, and at the end asks them to close. StartAll has to run first, as it stores the
 * entries, events and settings that Supervise and Shutdown use; Supervise returns when supervision
 * is over and leaves the remaining programs to Shutdown. An entry counts as running exactly while
 * it holds a process handle, and its enabled flag tells an unexpected end from a requested one.
 * Remote commands can change entries during a supervision wait, so a signalled handle is looked up
 * afresh afterwards.
 */
#include "supervision/app_table.h"

#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/service/cservice.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"
#include "platform/os/event.h"
#include "platform/os/msgbox.h"
#include "platform/os/process.h"
#include "platform/os/profile.h"
#include "platform/os/wait.h"
#include "supervision/alert.h"
#include "supervision/shutdown_window.h"
#include "supervision/watchdog_strings.h"

namespace {

// Length of one round in both wait loops, and so also the step in which PINGTIME is counted.
constexpr uint32_t kWaitMs = 1000;
constexpr uint32_t kSectionSize = 16384;
constexpr uint32_t kLongText = 4096;  // COMMSERV, DESCRIPTION, HINT
// The watchdog's ping: a text command with code 0xFFFF.
constexpr uint16_t kPingCode = 0xFFFF;
constexpr uint8_t kPingPriority = 14;

// Compares just the prefix's length and ignores case, so "slave=APP" matches "SLAVE=".
bool starts_with_name(const char* line, const char* prefix) {
    return strncasecmp(line, prefix, strlen(prefix)) == 0;
}

// Builds NAME=value with the handle in upper-case hex without leading zeros: handle 28 gives
// "KVXExitEvent=1C".
std::string hex_entry(const char* name, os_handle h) {
    char entry[64];
    snprintf(entry, sizeof entry, "%s=%X", name, static_cast<unsigned>(h));
    return entry;
}

// How a program ended, for the log: "exit code N", or "killed by signal N" for a code of 128 and
// the signal's number (os_process_exit_code).
std::string end_text(uint32_t code) {
    // Covers 129 to 192: 137 becomes "killed by signal 9", while 128 itself and larger codes such
    // as 0xDEAD are printed as plain exit codes.
    if (code > 128 && code < 128 + 65) return "killed by signal " + std::to_string(code - 128);
    return "exit code " + std::to_string(code);
}

// Uses the steady clock, so setting the system time does not disturb the time-out. Fractions are
// dropped: 30.9 seconds count as 30.
int32_t seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());
}

}  // namespace

// AppEntry ---------------------------------------------------------------------------------------

bool AppEntry::Start(os_handle masterExitEvent, const char* iniPath, bool readSuspend) {
    const char* section = name.c_str();
    // With readSuspend false the SUSPEND setting is ignored, so a resume or a restart starts the
    // program even if the INI file says SUSPEND. All other settings are read again at each start.
    enabled = readSuspend ? os_profile_read_int(section, "SUSPEND", 0, iniPath) == 0 : true;
    pingTime = static_cast<int32_t>(os_profile_read_int(section, "PINGTIME", 0, iniPath));
    pingStartTime = static_cast<int32_t>(os_profile_read_int(section, "PINGSTARTTIME", 0, iniPath));
    commServ = proc_ini_string(iniPath, section, "COMMSERV", kLongText);
    exitEventMode = os_profile_read_int(section, "EXITEVENT", 0, iniPath) != 0;
    description = proc_ini_string(iniPath, section, "DESCRIPTION", kLongText);
    if (description.empty()) description = name;
    hint = proc_ini_string(iniPath, section, "HINT", kLongText);

    // Releases what the previous run left, before the handles are overwritten below. It also
    // leaves a suspended entry in the not running state, which the next line reports as success.
    CloseHandles();
    if (!enabled) return true;

    std::vector<os_handle> handed;  // only these reach the child
    std::string exit_entry = "KVXExitEvent=";
    if (exitEventMode) {
        ownExitEvent =
            os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
        if (ownExitEvent == OS_INVALID_HANDLE) {
            startError = std::string("cannot create its exit event: ") + strerror(errno);
            return false;
        }
        exit_entry = hex_entry("KVXExitEvent", ownExitEvent);
        // The event was created inheritable and is listed here as well; the environment-style
        // entry carries just its number, which means nothing to the child without the handle
        // itself.
        handed.push_back(ownExitEvent);
    }
    const std::string master_entry = hex_entry("KVXMasterExitEvent", masterExitEvent);
    if (masterExitEvent != OS_INVALID_HANDLE) handed.push_back(masterExitEvent);
    const char* edits[] = {exit_entry.c_str(), master_entry.c_str(), nullptr};
    if (proc_launch(iniPath, section, &process, edits, handed.data(), handed.size()) ==
        OS_INVALID_HANDLE) {
        // errno is passed on directly after the failed launch, before another call can change it.
        startError = proc_launch_failure(iniPath, section, errno);
    }

    if (pingTime != 0) {
        hung = false;
        answered = false;
        unanswered = 0;
        pingStart = time(nullptr) + pingStartTime;
        // One short of the full period, so the first pass after pingStart already pings. With
        // PINGTIME 5 the counter goes from 4 to 5 and a ping is due; later ones follow every fifth
        // pass.
        pingCounter = pingTime - 1;
    }
    return running();
}

void AppEntry::RequestClose() {
    // Cleared before the program ends, because Supervise restarts a slave whose entry is still
    // enabled. It is cleared even when nothing is running.
    enabled = false;
    if (!running()) return;
    if (exitEventMode && ownExitEvent != OS_INVALID_HANDLE) {
        CommServPrint("[WD] Closing process [%s]: exit event set.\n", name.c_str());
        os_event_set(ownExitEvent);
    } else {
        // Closing a program by its windows is SIGTERM here, which its frame takes as a close.
        CommServPrint("[WD] Closing process [%s]: SIGTERM sent.\n", name.c_str());
        kill(process.process_id, SIGTERM);
    }
}

void AppEntry::Terminate(uint32_t code) {
    // A program that has already ended is not terminated again, but its handles are closed in
    // either case. The enabled flag stays as it was.
    uint32_t exit_code = 0;
    if (running() && os_process_exit_code(process.process, &exit_code) &&
        exit_code == OS_STILL_ACTIVE) {
        os_process_terminate(process.process, code);
    }
    CloseHandles();
}

void AppEntry::CloseHandles() {
    // Resetting both handles afterwards makes a second call harmless and turns running() false.
    // AppEntry has no destructor, so whoever drops an entry must call this first.
    if (process.process != OS_INVALID_HANDLE) os_close_handle(process.process);
    if (ownExitEvent != OS_INVALID_HANDLE) os_close_handle(ownExitEvent);
    process = proc_process_info{};
    ownExitEvent = OS_INVALID_HANDLE;
}

bool AppEntry::PingDue(time_t now) {
    // Passes up to and including pingStart are not counted, so the counter keeps its initial value
    // through the start period.
    if (!running() || pingTime == 0 || now <= pingStart) return false;
    // Counts calls, not seconds. Supervise makes one call per wait that timed out, so rounds in
    // which a handle was signalled do not advance it.
    if (++pingCounter < pingTime) return false;
    pingCounter = 0;
    return true;
}

bool AppEntry::Ping() {
    // Without an address the program counts as answering, so it is never reported as hung.
    if (commServ.empty()) return true;
    CarrowRecord ping, answer;
    ping.msg.msgClass = COMMSERV_CLASS_COMMAND;
    ping.msg.code = kPingCode;
    ping.msg.priority = kPingPriority;
    // The chain stops at the first step that fails, and a failure to address, compose or send
    // counts the same as a missing answer.
    return CommServSetMsgToAddress(&ping.msg, commServ.c_str()) &&
           CommServMsgCompose(&ping.msg, "c", "PING") &&
           CommServSendMsg(&ping.msg, &answer.msg) != 0;
}

void AppEntry::PingAndReport(const char* alertCommand, const char* section) {
    if (Ping()) {
        if (hung) CommServPrint("[WD] Ping: Process [%s] answers again\n", name.c_str());
        hung = false;
        answered = true;
        unanswered = 0;
        return;
    }
    ++unanswered;
    // A program that has answered before is reported at its first missed ping; one that has not is
    // passed over at misses 1 and 2 and reported at 3. Once hung is set, further misses return
    // here, so the alert runs once per hang.
    if (hung || (!answered && unanswered < kStartPings)) return;
    hung = true;
    CommServPrint("[WD] Ping: Process [%s] hangs\n", name.c_str());
    run_alert(alertCommand, section, "PROCESS_HUNG", name.c_str());
}

// SUSPENDED stands for any entry without a process, also one that was killed. WM_CLOSE is the word
// in the reply for a program closed by SIGTERM.
std::string AppEntry::ListLine() const {
    return "[" + name + "]: " + (master ? "MASTER" : "SLAVE") + " " +
           (running() ? "RUNNING" : "SUSPENDED") + " " + (exitEventMode ? "EXITEVENT" : "WM_CLOSE") +
           "\n";
}

// AppTable ---------------------------------------------------------------------------------------

AppTable::~AppTable() {
    // Releases the handles but sends no request to the programs; stopping them is the work of
    // Shutdown.
    for (AppEntry& e : entries_)
        e.CloseHandles();
}

void AppTable::LogEvent(int level, const char* category, const char* name, const char* text) {
    if (service_ != nullptr) service_->PostLogEvent(level, category, name, text, 0);
}

void AppTable::SetStatus(const std::string& text) {
    shutdown_window_set_status(text.c_str());
}

bool AppTable::StartAll(const char* iniPath, const char* section, os_handle masterExitEvent,
                        os_handle externalExitEvent, os_handle ownExitEvent,
                        const char* alertCommand, const char* userIniPath) {
    std::lock_guard guard(lock_);
    section_ = section;
    masterExitEvent_ = masterExitEvent;
    externalExitEvent_ = externalExitEvent;
    ownExitEvent_ = ownExitEvent;
    iniPath_ = iniPath;
    userIniPath_ = userIniPath;
    alertCommand_ = alertCommand;

    exitTimeout_ = static_cast<int32_t>(os_profile_read_int(section, "EXITTIMEOUT", -1, userIniPath));
    // -1 marks a missing value in the user's INI file, and then the main INI file decides, with 30
    // as default. A value of 45 in the user's file wins over both.
    if (exitTimeout_ == -1) {
        exitTimeout_ = static_cast<int32_t>(os_profile_read_int(section, "EXITTIMEOUT", 30, iniPath));
    }
    // From here on -1 means no time limit, so EXITTIMEOUT=0 lets the shutdown wait as long as the
    // programs need.
    if (exitTimeout_ == 0) exitTimeout_ = -1;
    const int gui_mode = static_cast<int32_t>(os_profile_read_int(section, "GUI_MODE", 1, iniPath));

    std::vector<char> lines(kSectionSize);
    entries_.clear();
    if (os_profile_read_section(section, lines.data(), kSectionSize, iniPath) == 0) {
        // A misspelt section name would leave the watchdog running with nothing to supervise.
        startError_ = std::string("no section [") + section + "] in " + iniPath +
                      ": nothing to supervise";
        CommServPrint("[WD] %s\n", startError_.c_str());
        return false;
    }
    // The section arrives as strings placed one after the other, each ended by a zero byte, with
    // an empty string as the end mark.
    for (const char* line = lines.data(); *line != '\0'; line += strlen(line) + 1) {
        const bool master = starts_with_name(line, "MASTER=");
        if (!master && !starts_with_name(line, "SLAVE=")) continue;
        // Checked before adding, so 62 entries pass and the 63rd line fails. No program has been
        // started at this point, so clearing the list is enough.
        if (entries_.size() == WD_MAX_APPS) {
            startError_ = "More than " + std::to_string(WD_MAX_APPS) + " applications in [" +
                          section + "]: the watchdog does not start";
            CommServPrint("[WD] %s\n", startError_.c_str());
            entries_.clear();
            return false;
        }
        AppEntry entry;
        entry.master = master;
        // 7 and 6 are the lengths of "MASTER=" and "SLAVE=": "MASTER=CORE" gives the name CORE,
        // which is also the section holding its settings.
        entry.name = line + (master ? 7 : 6);
        entries_.push_back(std::move(entry));
    }

    for (size_t i = 0; i < entries_.size(); ++i) {
        AppEntry& e = entries_[i];
        // Starts in the order of the list. A suspended entry returns true here as well, hence the
        // check of running() for the message below.
        if (!e.Start(masterExitEvent_, iniPath, true)) {
            startError_ = "Cannot create process: " + e.startError;
            report_error(service_, startError_.c_str(), e.name.c_str(), alertCommand_.c_str(),
                         section);
            // Entry i itself did not start, so just those before it are ended.
            for (size_t j = 0; j < i; ++j)
                entries_[j].Terminate(WD_TERMINATE_CODE);
            return false;
        }
        CommServPrint(e.running() ? "[WD] Process [%s] running\n" : "[WD] Process [%s] suspended\n",
                      e.name.c_str());
    }
    // Without a window (GUI_MODE 0 or below, or none could be made) the shutdown enforces the exit
    // time-out itself, so it always ends.
    noWindow_ = gui_mode <= 0 || !shutdown_window_open(RunningDescriptions().c_str(), gui_mode);
    return true;
}

void AppTable::Supervise() {
    // The lock is recursive, and unlock() below gives back one level. A caller already holding it
    // would keep remote commands blocked during the wait.
    std::unique_lock guard(lock_);
    for (;;) {
        shutdown_window_set_list(RunningDescriptions().c_str());
        // Processes come first and the two exit events last, so an index below processes is an
        // application and a higher one an exit event. The list is rebuilt each round to take in
        // programs that were started or closed meanwhile.
        std::vector<os_handle> handles;
        for (const AppEntry& e : entries_) {
            if (e.running()) handles.push_back(e.process.process);
        }
        const size_t processes = handles.size();
        handles.push_back(ownExitEvent_);
        handles.push_back(externalExitEvent_);
        guard.unlock();
        const uint32_t result = os_wait_any(handles.data(), handles.size(), kWaitMs);
        guard.lock();

        if (result == OS_WAIT_TIMEOUT) {
            PingPass(time(nullptr));
            continue;
        }
        if (result == OS_WAIT_FAILED) {
            CommServPrint("[WD] WAIT_FAILED\n");
            // A wait that fails may return at once, and without this pause the loop would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
            continue;
        }
        const size_t index = result - OS_WAIT_OBJECT_0;
        if (index >= processes) {
            // Marks a regular end. WaitShutdown stores a longer exit time-out just when this is
            // set, which a fatal error or a failed restart does not do.
            exiting_ = true;
            CommServPrint("[WD] Exiting on exit event\n");
            SetStatus(wd_string(1));
            return;
        }
        // A remote command may have changed the entry during the wait: act only on an entry that
        // still holds this handle and whose process has really ended.
        AppEntry* entry = nullptr;
        // KillApp may have closed the handle during the wait, and then no entry matches. If a
        // resumed program was given the same handle value, the exit code check below finds it
        // still active and skips it.
        for (AppEntry& e : entries_) {
            if (e.process.process == handles[index]) entry = &e;
        }
        uint32_t code = OS_STILL_ACTIVE;
        if (entry == nullptr || !os_process_exit_code(entry->process.process, &code) ||
            code == OS_STILL_ACTIVE) {
            continue;
        }
        // The end was requested through RequestClose, so the program is neither restarted nor
        // reported, and a suspended master does not end the supervision. The entry stays listed
        // for ResumeApp.
        if (!entry->enabled) {
            entry->CloseHandles();
            continue;
        }
        // From here the entry is not running, so a following Shutdown does not wait for it.
        entry->CloseHandles();
        CommServPrint("[WD] Process [%s] terminated (%s)\n", entry->name.c_str(),
                      end_text(code).c_str());
        // Stored before the fatal check, so a master ending with code 13 leaves its code too.
        if (entry->master) masterExitCode_ = code;
        if (code == WD_FATAL_CODE) {
            report_error(service_, "Fatal error in process", entry->name.c_str(),
                         alertCommand_.c_str(), section_.c_str());
            SetStatus(std::string(wd_string(2)) + entry->description + wd_string(3));
            const std::string box =
                std::string(wd_string(2)) + entry->description + wd_string(4) + entry->hint;
            os_message_box(box.c_str(), "KVX Corrin", OS_MB_TOPMOST | OS_MB_ICONHAND);
            return;
        }
        // A master's end stops the supervision whatever its exit code, 0 included; a slave goes on
        // to the restart below, also after exit code 0.
        if (entry->master) {
            SetStatus(wd_string(1));
            exiting_ = true;
            return;
        }
        char message[512];
        snprintf(message, sizeof message, "Process [%s] terminated (%s). Restarting...",
                 entry->name.c_str(), end_text(code).c_str());
        CommServPrint("[WD] %s\n", message);
        LogEvent(128, section_.c_str(), "RESTART_PROCESS", message);
        // SUSPEND is not read here, so a slave that was resumed against its INI setting is
        // restarted like the others.
        if (!entry->Start(masterExitEvent_, iniPath_.c_str(), false)) {
            report_error(service_, ("Cannot create process: " + entry->startError).c_str(),
                         entry->name.c_str(), alertCommand_.c_str(), section_.c_str());
            return;
        }
        SetStatus(std::string(wd_string(5)) + entry->description + wd_string(6));
    }
}

// Runs with the lock held by Supervise, so remote commands wait until the pings and a possible
// alert command are done.
void AppTable::PingPass(time_t now) {
    for (AppEntry& e : entries_) {
        if (e.PingDue(now)) e.PingAndReport(alertCommand_.c_str(), section_.c_str());
    }
}

// The shutdown has an event of its own for the forced end: the own exit event that began the
// shutdown (EXIT, RESTART, a stop signal) stays set, and waiting on it would cut short the time
// the applications are granted to stop.
void AppTable::Shutdown() {
    // Held to the end, including the waits inside WaitShutdown, so no remote command can resume or
    // change an entry during the shutdown. WaitShutdown locks again, which the recursive mutex
    // permits.
    std::lock_guard guard(lock_);
    forceEvent_ = os_event_create(os_event_reset_mode::manual, false, os_inheritance::none);
    shutdown_window_set_state(true, exitTimeout_, forceEvent_);
    shutdown_window_show(true);
    // All programs are asked first and then awaited together, so their closing times overlap
    // instead of adding up.
    for (AppEntry& e : entries_)
        e.RequestClose();
    WaitShutdown();  // closes the window, whose thread may set the event, before it returns
    if (forceEvent_ != OS_INVALID_HANDLE) os_close_handle(forceEvent_);
    forceEvent_ = OS_INVALID_HANDLE;
}

void AppTable::WaitShutdown() {
    std::lock_guard guard(lock_);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Whole seconds are compared with "greater than", so a limit of 30 takes effect once 31
        // have passed. With a window the limit was handed to the window, and this branch stays out
        // of it.
        if (noWindow_ && exitTimeout_ != -1 && seconds_since(start) > exitTimeout_) {
            CommServPrint("[WD] Terminating processes on timeout\n");
            // The event is manual-reset and stays set: if the wait below reports an ended process
            // first, a later round still sees it.
            os_event_set(forceEvent_);
        }
        shutdown_window_set_list(RunningDescriptions().c_str());
        std::vector<os_handle> handles;
        // owners[k] is the entry of handles[k]. The pointers stay valid because entries_ is not
        // resized while the lock is held.
        std::vector<AppEntry*> owners;
        for (AppEntry& e : entries_) {
            if (!e.running()) continue;
            handles.push_back(e.process.process);
            owners.push_back(&e);
        }
        if (handles.empty()) {
            shutdown_window_close();
            const int32_t elapsed = seconds_since(start);
            // Reached when no program is left without the forced end. If the limit was 30 and they
            // took 42 seconds, 42 goes to the user's INI file, where the next StartAll reads it
            // ahead of the main one.
            if (exiting_ && exitTimeout_ != -1 && elapsed > exitTimeout_) {
                os_profile_write_string(section_.c_str(), "EXITTIMEOUT",
                                        std::to_string(elapsed).c_str(), userIniPath_.c_str());
            }
            return;
        }
        CommServPrint("[WD] Waiting for %d processes to terminate...\n",
                      static_cast<int>(handles.size()));
        const size_t processes = handles.size();
        // Placed after the processes, so index == processes means the forced end.
        handles.push_back(forceEvent_);
        const uint32_t result = os_wait_any(handles.data(), handles.size(), kWaitMs);
        if (result == OS_WAIT_TIMEOUT) {
            CommServPrint("[WD] WAIT_TIMEOUT\n");
        } else if (result == OS_WAIT_FAILED) {
            CommServPrint("[WD] WAIT_FAILED\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        } else if (result - OS_WAIT_OBJECT_0 < processes) {
            // One ended program is taken per round; others that ended at the same time are found
            // by the next waits.
            AppEntry* e = owners[result - OS_WAIT_OBJECT_0];
            e->CloseHandles();
            CommServPrint("[WD] Process [%s] closed\n", e->name.c_str());
        } else {
            // The forced end returns from here without passing the code above that stores the
            // elapsed time.
            for (AppEntry& e : entries_) {
                if (!e.running()) continue;
                CommServPrint("[WD] Terminating process [%s]...\n", e.name.c_str());
                proc_end(e.process.process, WD_TERMINATE_CODE);
                e.CloseHandles();
                shutdown_window_set_list(RunningDescriptions().c_str());
            }
            shutdown_window_close();
            return;
        }
    }
}

// The caller must hold the lock for as long as it uses the pointer, and name must not be null.
// Case is ignored, and of two entries with the same name the first is returned.
AppEntry* AppTable::Find(const char* name) {
    for (AppEntry& e : entries_) {
        if (strcasecmp(e.name.c_str(), name) == 0) return &e;
    }
    return nullptr;
}

std::string AppTable::List() {
    std::lock_guard guard(lock_);
    std::string list = "SIZE=" + std::to_string(entries_.size()) + "\n";
    for (const AppEntry& e : entries_)
        list += e.ListLine();
    return list;
}

std::string AppTable::RunningDescriptions() {
    // Also called by methods that already hold the lock, which works because it is recursive. The
    // text is empty when nothing runs.
    std::lock_guard guard(lock_);
    std::string text;
    for (const AppEntry& e : entries_) {
        if (e.running()) text += e.description + "\\";
    }
    return text;
}

bool AppTable::ShowApp(const char* name, bool /*show: windows have no state to change here*/,
                       std::string* reply) {
    std::lock_guard guard(lock_);
    AppEntry* e = Find(name);
    *reply = e == nullptr    ? "*ERROR*: no such application"
             : !e->running() ? "*ERROR*: application suspended"
                             : "*OK*";
    return e != nullptr && e->running();
}

bool AppTable::SuspendApp(const char* name, std::string* reply) {
    std::lock_guard guard(lock_);
    AppEntry* e = Find(name);
    if (e == nullptr || !e->running()) {
        *reply = e == nullptr ? "*ERROR*: no such application"
                              : "*ERROR*: application already suspended";
        return false;
    }
    // Returns before the program has ended. The entry counts as running until Supervise sees the
    // end and closes its handle, so a resume sent earlier is answered with "application not
    // suspended".
    e->RequestClose();
    LogEvent(0, "COMMAND", "SUSPEND", name);
    *reply = "*OK*: shutdown sequence initiated";
    return true;
}

bool AppTable::KillApp(const char* name, std::string* reply) {
    std::lock_guard guard(lock_);
    AppEntry* e = Find(name);
    if (e == nullptr || !e->running()) {
        *reply = e == nullptr ? "*ERROR*: no such application"
                              : "*ERROR*: application already suspended";
        return false;
    }
    // Closes the handle at once, so Supervise finds no entry for it: a killed slave is not
    // restarted and a killed master does not end the supervision. ResumeApp can start the program
    // again directly.
    e->Terminate(WD_TERMINATE_CODE);
    LogEvent(0, "COMMAND", "TERMINATE", name);
    *reply = "*OK*: process terminated";
    return true;
}

bool AppTable::ResumeApp(const char* name, std::string* reply) {
    std::lock_guard guard(lock_);
    AppEntry* e = Find(name);
    if (e == nullptr || e->running()) {
        *reply = e == nullptr ? "*ERROR*: no such application"
                              : "*ERROR*: application not suspended";
        return false;
    }
    // False makes the start go ahead despite SUSPEND and sets enabled again after a suspend.
    // Supervise takes the new handle into its list when its current wait is over.
    if (!e->Start(masterExitEvent_, iniPath_.c_str(), false)) {
        char text[64];
        snprintf(text, sizeof text, "*ERROR*: Cannon start process (err=0x%x)",
                 static_cast<unsigned>(errno));
        *reply = text;
        return false;
    }
    LogEvent(0, "COMMAND", "RESUME", name);
    *reply = "*OK*";
    return true;
}
