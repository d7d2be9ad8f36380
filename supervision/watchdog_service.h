// The watchdog Gavrel: a service on the frame (login as "WatchDog") that starts and supervises the
// site's applications (AppTable), answers remote administration, relays the central node's time
// messages, turns notifications into error reports and, at its end, stops the applications and
// optionally resets the crypto kit's loaded keys.
// Threads: Open, Run and Close on the main thread; OnMessage and ExecCommand on Carrow's callback
// thread. Administration that changes what runs (EXIT, RESTART, COMMSERV, SHOW, HIDE, SUSPEND,
// TERMINATE, KILL, RESUME) is taken from the console and from senders of the admin group only;
// LIST, INFO and the ping are open. Notifications and time messages are taken only from the
// watchdog's own login and the trusted forwarders' group "InfoSrc".
#pragma once

#include <cstdint>
#include <string>

#include "common/service/cservice.h"
#include "supervision/app_table.h"

// Message codes the watchdog handles (on the wire: do not change).
inline constexpr uint16_t WD_TIME_REQUEST = 0x8323;
inline constexpr uint16_t WD_TIMESYNC = 0x8324;
inline constexpr uint16_t NOTIFY_USER = 0x8700;
inline constexpr uint16_t NOTIFY_STATUS = 0x8701;

// The time messages' relay: forwards a WD_TIMESYNC to POSTTIMETO.
struct TimeRelay {
    int32_t offset = INT32_MAX;  // unset: nothing ever sets an offset
    std::string postTo;          // POSTTIMETO
    // Prints the time the record carries and forwards the record itself when postTo is set.
    void OnTimeSync(CommServMsg* msg);
};

class CWatchDogService : public CService {
  public:
    CWatchDogService();
    ~CWatchDogService() override;

    // Started by a predecessor's RESTART, first waits for that watchdog to end (it ends once its
    // applications have ended or its exit time-out has passed), so that no application runs
    // twice; a stop meanwhile ends the start with exit code 0. Then starts the applications; why
    // they could not be started goes to standard error too.
    bool Open() override;
    void Run() override;
    void Close() override;
    const char* GetServiceName() override { return "WatchDog"; }
    uint32_t OnMessage(CommServMsg* msg, CommServMsg* reply) override;
    char* ExecCommand(const char* text, const char* sender) override;
    void OnSystemFF19(CommServMsg*) override {}

    // Starts the LAUNCHER section (usually a new watchdog) with a handle of this process, after
    // this watchdog's own predecessor has ended, and stops this watchdog.
    void restart();

  private:
    // True for a sender that may change what runs: the console or the admin group.
    bool IsAdmin(const char* sender);
    // True for a sender whose notifications and time messages are taken.
    bool IsTrusted(const char* sender);
    void ResetKitKeys();
    // The wait of Open for the predecessor; false when stopped meanwhile.
    bool AwaitPredecessor();

    char alertCommand_[256] = "";
    AppTable table_;
    os_handle parentProcess_ = OS_INVALID_HANDLE;
    os_handle masterEvent_ = OS_INVALID_HANDLE;  // inherited, or made here when master
    bool ownMasterEvent_ = false;
    TimeRelay timeRelay_;
};

// The watchdog's INFO reports ("SYSTEM", "MEMORY", "VERSION" in any letter case); false for
// another item.
bool wd_info(const char* item, std::string* report);

// Resets the keys loaded in the crypto kit found in folder ("wbotho.so", else "wsigno.so"),
// printing what happened.
void wd_reset_kit_keys(const char* folder);
