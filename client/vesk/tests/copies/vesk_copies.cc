// A subscriber process for tests with many subscriptions: logs in through the client library,
// opens COUNT live subscriptions to one table and keeps each one's copy as a host would (a
// snapshot starts it again, changes go into it), printing a line only when something about a
// subscription changes, so that a test can follow a hundred of them without reading their rows.
//
//   vesk_copies INIFILE LOGIN COUNT TABLE FIELDS [FIRST]
//
// With FIRST, subscription K takes only the row whose id is FIRST+K, the even ones under an id
// of the library's choosing and the odd ones under their handle's value.
// INIFILE holds [Carrow] and [Online] ServiceName; the login's password is the first line of
// standard input. Lines on standard output (K is the subscription's number,
// 0 to COUNT-1; DIGEST is copy_digest of its copy):
//   K opened | K lost | K begin | K error TEXT
//   K synchronized DIGEST           the snapshot is complete
//   K changed DIGEST                a change after the snapshot
//   library TEXT                    a message of the library
//   UNREACHABLE REASON              a login that reached no server, tried again until standard
//                                   input closes (testing/subscriber/log_in.h)
//   stopped                         after SIGTERM, once every subscription is closed
// Exit code 0 after SIGTERM, 1 when the login fails, 2 for a usage error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/vesk/tests/copy_digest.h"
#include "client/vesk/vesk.h"
#include "platform/carrow/carrow.h"
#include "testing/subscriber/log_in.h"

namespace {

struct Subscription {
    size_t number = 0;
    uint32_t columns = 0;
    bool synchronized = false;
    TableCopy copy;
};

std::mutex lock;
std::map<VESK_HANDLE, Subscription> subscriptions;

void say(const std::string& line) {
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

void library_text(const char* text) {
    std::string line(text);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::lock_guard guard(lock);
    say("library " + line);
}

std::string texts(const Subscription& s, const uintptr_t* data) {
    std::string out;
    for (uint32_t i = 0; i < s.columns; ++i) {
        if (i != 0) out += "|";
        out += data[2 + i] != 0 ? reinterpret_cast<const char*>(data[2 + i]) : "(null)";
    }
    return out;
}

int32_t on_event(int32_t event, const uintptr_t* data) {
    if (event < VESK_EV_ERROR || event > VESK_EV_DISCONNECTED) return 0;
    std::lock_guard guard(lock);
    auto it = subscriptions.find(data[0]);
    if (it == subscriptions.end()) return 0;
    Subscription& s = it->second;
    const std::string k = std::to_string(s.number);
    switch (event) {
        case VESK_EV_ERROR:
            say(k + " error " + reinterpret_cast<const char*>(data[1]));
            break;
        case VESK_EV_BEGIN:
            s.synchronized = false;
            s.copy.clear();
            say(k + " begin");
            break;
        case VESK_EV_FORMAT:
            s.columns = static_cast<uint32_t>(data[1]);
            break;
        case VESK_EV_ADD_ROW:
        case VESK_EV_UPDATE_ROW:
        case VESK_EV_DELETE_ROW:
            if (event == VESK_EV_DELETE_ROW) {
                s.copy.erase(static_cast<uint32_t>(data[1]));
            } else {
                s.copy[static_cast<uint32_t>(data[1])] = texts(s, data);
            }
            if (s.synchronized) say(k + " changed " + copy_digest(s.copy));
            break;
        case VESK_EV_SYNCHRONIZED:
            s.synchronized = true;
            say(k + " synchronized " + copy_digest(s.copy));
            break;
        case VESK_EV_CONNECTED:
            say(k + " opened");
            break;
        case VESK_EV_DISCONNECTED:
            say(k + " lost");
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 6 && argc != 7) || atoi(argv[3]) <= 0) {
        fputs("usage: vesk_copies INIFILE LOGIN COUNT TABLE FIELDS [FIRST]\n", stderr);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    char password[256] = {};
    if (fgets(password, sizeof password, stdin) == nullptr) return 1;
    password[strcspn(password, "\n")] = '\0';
    CommServRegisterPrintCallback(library_text);
    veskSetIniPath(argv[1]);
    const bool logged_in =
        subscriber_testing::log_in([&] { return veskIdentify(argv[2], password, "") != 0; },
                                   [](const std::string& line) {
                                       std::lock_guard guard(lock);
                                       say(line);
                                   });
    memset(password, 0, sizeof password);
    if (!logged_in) return 1;
    veskRegisterCallback(on_event);
    veskOpen();
    // Every handle is known before the first of its events can come.
    std::vector<VESK_HANDLE> handles;
    {
        std::lock_guard guard(lock);
        for (int k = 0; k < atoi(argv[3]); ++k) {
            handles.push_back(veskGetNextConnectionID());
            subscriptions[handles.back()].number = static_cast<size_t>(k);
        }
    }
    for (size_t k = 0; k < handles.size(); ++k) {
        if (argc == 6) {
            veskOpenConnectionEx(0, argv[4], argv[5], "id", nullptr, nullptr, 0, handles[k]);
            continue;
        }
        const std::string id = std::to_string(atoi(argv[6]) + static_cast<int>(k));
        if (k % 2 == 0) {
            veskOpenConnectionEx(0, argv[4], argv[5], "id", id.c_str(), id.c_str(), 0, handles[k]);
        } else {
            veskOpenConnectionExWithOrderBy(0, argv[4], argv[5], "id", id.c_str(), id.c_str(), "",
                                            0, handles[k]);
        }
    }
    int taken = 0;
    sigwait(&stop, &taken);
    for (VESK_HANDLE h : handles)
        veskCloseConnection(h);
    veskClose();
    std::lock_guard guard(lock);
    say("stopped");
    return 0;
}
