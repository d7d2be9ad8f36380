// subscribe: a participant's view of one table of its data server. Subscribes through the client
// library (Vesk) to a table of the data server of its own login (".ds") and prints the rows as
// they arrive and change, until a stop signal.
//
//   subscribe INIFILE TABLE FIELDS [KEY]
//
// INIFILE holds the network ([Carrow]), the login ([APPLICATION] NAME and PASSWORD, the data
// server's login, as a service reads them) and optionally [Online] ServiceName. FIELDS are the
// columns to show, separated by ','; KEY the columns of the index the snapshot follows (default
// "id"). Every line on standard output begins with the table's name:
//   TABLE: the data server answers        the library reached the data server (or lost it:
//                                         "does not answer")
//   TABLE: columns FIELDS (TYPES)         a snapshot begins
//   TABLE snapshot ID: V1|V2|...          a row of the snapshot
//   TABLE: synchronized, N rows           the snapshot is complete
//   TABLE added|updated|deleted ID: ...   a change after the snapshot
//   TABLE: replication begins|ends        the data server replicates the table
//   TABLE: ERROR TEXT                     the data server refused the subscription: final, the
//                                         program ends (TEXT on standard error too)
//   TABLE: connection lost                the data server went away (the library opens it again)
//   TABLE: stopped                        after a stop signal
// The library's own messages go to standard error. Exit code 0 after SIGINT, SIGTERM or SIGHUP,
// 2 for a usage error, 1 when the login or the subscription fails or the data server refuses
// it. --help prints the usage on standard output.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "client/vesk/vesk.h"
#include "common/cli.h"
#include "common/service/credentials.h"
#include "platform/carrow/carrow.h"

namespace {

std::mutex out_lock;
std::string table_name;
std::string field_list;
uint32_t column_count = 0;
uint32_t snapshot_rows = 0;
bool synchronized = false;
std::atomic<bool> closing{false};
// The main thread waits for a stop signal or for the data server's refusal, which the callback
// keeps here and reports to it with kRefusedSignal.
constexpr int kRefusedSignal = SIGUSR1;
pthread_t main_thread;
std::mutex refusal_lock;
std::string refusal;
bool refused = false;

void say(const std::string& line) {
    std::lock_guard guard(out_lock);
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

// The library's messages: to standard error, so that standard output holds only the table.
void print_to_stderr(const char* text) {
    fputs(text, stderr);
}

std::string row_text(const uintptr_t* data) {
    std::string line = std::to_string(data[1]) + ":";
    for (uint32_t i = 0; i < column_count; ++i) {
        const uintptr_t value = data[2 + i];
        line += i == 0 ? " " : "|";
        line += value != 0 ? reinterpret_cast<const char*>(value) : "(null)";
    }
    return line;
}

int32_t on_event(int32_t event, const uintptr_t* data) {
    const std::string& t = table_name;
    switch (event) {
        case VESK_EV_DS_CONNECTED:
            say(t + ": the data server answers");
            break;
        case VESK_EV_DS_DISCONNECTED:
            say(t + ": the data server does not answer");
            break;
        case VESK_EV_BEGIN:
            snapshot_rows = 0;
            synchronized = false;
            break;
        case VESK_EV_FORMAT:
            column_count = static_cast<uint32_t>(data[1]);
            say(t + ": columns " + field_list + " (" + reinterpret_cast<const char*>(data[2]) +
                ")");
            break;
        case VESK_EV_ADD_ROW:
            if (!synchronized) {
                ++snapshot_rows;
                say(t + " snapshot " + row_text(data));
            } else {
                say(t + " added " + row_text(data));
            }
            break;
        case VESK_EV_UPDATE_ROW:
            say(t + " updated " + row_text(data));
            break;
        case VESK_EV_DELETE_ROW:
            say(t + " deleted " + row_text(data));
            break;
        case VESK_EV_SYNCHRONIZED:
            synchronized = true;
            say(t + ": synchronized, " + std::to_string(snapshot_rows) + " rows");
            break;
        case VESK_EV_REPL_BEGIN:
            say(t + ": replication begins");
            break;
        case VESK_EV_REPL_END:
            say(t + ": replication ends");
            break;
        case VESK_EV_ERROR: {
            const char* text = reinterpret_cast<const char*>(data[1]);
            say(t + ": ERROR " + text);
            {
                std::lock_guard guard(refusal_lock);
                if (refused) break;
                refused = true;
                refusal = text;
            }
            pthread_kill(main_thread, kRefusedSignal);
            break;
        }
        case VESK_EV_DISCONNECTED:
            if (!closing) say(t + ": connection lost");
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: subscribe INIFILE TABLE FIELDS [KEY]\n"
        "       subscribe --help | -h | --version\n"
        "Subscribes to TABLE of the data server of INIFILE's login and prints the columns FIELDS\n"
        "(separated by ',') of its rows as they arrive and change, in the order of the index on\n"
        "KEY (default id), until Ctrl-C. A subscription the data server refuses ends it with exit\n"
        "code 1, the reason on standard error.\n";
    const cli_program program{.name = "subscribe", .usage = kUsage, .min_words = 3, .max_words = 4};
    if (const auto code = cli_standard(argc, argv, program)) return *code;
    if (!cli_ini_readable(program, argv[1])) return 1;
    table_name = argv[2];
    field_list = argv[3];
    const char* key = argc == 5 ? argv[4] : "id";

    // The stop signals are taken by this thread alone: block them before the library starts its
    // threads, which inherit the mask. A signal ignored by the starter (SIGINT in a script's
    // background job) is taken as well.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP, kRefusedSignal})
        sigaddset(&stop, s);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    main_thread = pthread_self();
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        signal(s, SIG_DFL);

    CommServRegisterPrintCallback(print_to_stderr);
    veskSetIniPath(argv[1]);
    CommServID id;
    if (!LoadCommServID(&id, argv[1], "APPLICATION", "")) {
        fprintf(stderr, "subscribe: %s\n", CommServIDFailureText(argv[1], "APPLICATION").c_str());
        return 1;
    }
    const bool logged_in = veskIdentify(id.NAME, id.PASSWORD, id.EXTRAPASSWORD) != 0;
    memset(id.PASSWORD, 0, sizeof id.PASSWORD);
    memset(id.EXTRAPASSWORD, 0, sizeof id.EXTRAPASSWORD);
    if (!logged_in) {
        fprintf(stderr, "subscribe: cannot log in as '%s'\n", id.NAME);
        veskClose();
        return 1;
    }
    veskRegisterCallback(on_event);
    veskOpen();
    // Snapshot and changes; the library asks again until the data server answers.
    const VESK_HANDLE handle = veskOpenConnection(0, argv[2], argv[3], key, nullptr, nullptr, 0);
    if (handle == 0) {
        const char* error = veskGetReplyError();
        fprintf(stderr, "subscribe: cannot subscribe to %s: %s\n", argv[2],
                error != nullptr ? error : "no reason given");
        veskClose();
        return 1;
    }
    bool ended_by_refusal = false;
    while (!ended_by_refusal) {
        int taken = 0;
        sigwait(&stop, &taken);
        std::lock_guard guard(refusal_lock);
        ended_by_refusal = refused;
        // kRefusedSignal sent from outside is no refusal: the wait goes on.
        if (taken != kRefusedSignal) break;
    }
    closing = true;
    veskCloseConnection(handle);
    veskClose();
    if (ended_by_refusal) {
        fprintf(stderr, "subscribe: the data server refused the subscription to %s: %s\n", argv[2],
                refusal.c_str());
        return 1;
    }
    say(table_name + ": stopped");
    return 0;
}
