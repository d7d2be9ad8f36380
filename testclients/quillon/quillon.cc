// Quillon: the full console test client. It opens the process's Connection with the INI file
// named on the command line, waits for the data server, subscribes to the tables Quote, Trade and
// Asset (field and key "id") and prints every event it receives, and the time delta at every time
// synchronisation, until the console asks it to stop; then it closes the subscriptions and the
// connection. Exit code 0 after Ctrl-C, 4 when the console handler cannot be set, 2 for a usage
// error, 1 when the INI file cannot be read, the connection did not open or reach the data server,
// or a COM error came.
#include <cstdio>
#include <string>
#include <vector>

#include "com/ovelink/dabrix.h"
#include "platform/com/apartment.h"
#include "platform/os/console.h"
#include "platform/os/event.h"
#include "platform/os/wait.h"
#include "testclients/com_error.h"
#include "testclients/ds_wait.h"
#include "testclients/event_sink.h"
#include "testclients/start_line.h"

namespace {

constexpr const char* kUsage =
    "usage: quillon INIFILE\n"
    "       quillon --help | -h | --version\n"
    "Opens the automation layer's Connection with INIFILE (its [Carrow] section and login), waits\n"
    "for the data server, subscribes to the tables Quote, Trade and Asset and prints every event\n"
    "it receives until Ctrl-C.\n";

// Takes one word, the INI file.
constexpr cli_program kProgram{.name = "quillon", .usage = kUsage, .min_words = 1, .max_words = 1};

os_handle connected_event = OS_INVALID_HANDLE;
os_handle shutdown_event = OS_INVALID_HANDLE;
os_handle time_event = OS_INVALID_HANDLE;

const char* const kTables[] = {"Quote", "Trade", "Asset"};

void print(const char* format, const std::string& a = "") {
    printf(format, a.c_str());
    fflush(stdout);
}

// "Event: NAME: %d\n" for each connection event that prints only its id.
EventSink::Handler id_line(const char* name, os_handle set = OS_INVALID_HANDLE) {
    return [name, set](const DISPPARAMS& args) {
        printf("Event: %s: %d\n", name, event_long(args, 0));
        fflush(stdout);
        if (set != OS_INVALID_HANDLE) os_event_set(set);
    };
}

std::map<DISPID, EventSink::Handler> connection_handlers() {
    std::map<DISPID, EventSink::Handler> h;
    h[100] = [](const DISPPARAMS&) {};
    h[101] = id_line("NetIntegrityOk");
    h[102] = id_line("NetIntegrityLost");
    h[103] = id_line("DSConnected", connected_event);
    h[104] = id_line("DSDisconnected");
    h[108] = [](const DISPPARAMS& args) {
        printf("Event: Error: %d %s\n", event_long(args, 0), event_text(args, 1).c_str());
        fflush(stdout);
    };
    const std::pair<DISPID, const char*> plain[] = {
        {109, "LoginOk"},          {110, "LoginFailed"},      {111, "UserConnected"},
        {112, "UserDisconnected"}, {113, "ServiceConnected"}, {114, "ConnectFailed"},
        {115, "Disconnected"},     {117, "GuiInfo"},          {118, "GuiMessage"}};
    for (const auto& [id, name] : plain)
        h[id] = id_line(name);
    h[116] = id_line("WatchdogTimeSynch", time_event);
    h[119] = [](const DISPPARAMS& args) {
        printf("Event: Transaction begins: %d==============\n", event_long(args, 0));
        fflush(stdout);
    };
    h[120] = [](const DISPPARAMS& args) {
        printf("Event: Transaction commited: %d==============\n", event_long(args, 0));
        fflush(stdout);
    };
    h[121] = [](const DISPPARAMS& args) {
        printf("Event: Transaction canceled: %d&&&&&&&&&&&&&\n", event_long(args, 0));
        fflush(stdout);
    };
    return h;
}

std::map<DISPID, EventSink::Handler> online_handlers(const std::string& table) {
    std::map<DISPID, EventSink::Handler> h;
    h[0] = [table](const DISPPARAMS& args) {
        printf("Event: %s PropertyChanged: %s\n", table.c_str(), event_text(args, 0).c_str());
        fflush(stdout);
    };
    h[100] = [table](const DISPPARAMS& args) {
        printf("Event: %s DataMemberChanged: %d %s\n", table.c_str(), event_long(args, 0),
               event_text(args, 1).c_str());
        fflush(stdout);
    };
    const std::pair<DISPID, const char*> plain[] = {{105, "Connected"},
                                                    {106, "Disconnected"},
                                                    {107, "Synchronized"},
                                                    {109, "Clear"},
                                                    {114, "ReplBegin"}};
    for (const auto& [id, name] : plain) {
        h[id] = [table, name](const DISPPARAMS& args) {
            printf("Event: %s %s: %d\n", table.c_str(), name, event_long(args, 0));
            fflush(stdout);
        };
    }
    h[115] = [table](const DISPPARAMS& args) {
        printf("Event: %s ReplEnd: %d\n", table.c_str(), event_long(args, 0));
        fflush(stdout);
        os_event_set(connected_event);
    };
    h[108] = [](const DISPPARAMS& args) {
        printf("Event: Error: %d %s\n", event_long(args, 0), event_text(args, 1).c_str());
        fflush(stdout);
    };
    h[110] = [table](const DISPPARAMS& args) {
        printf("Event: %s Format: %d %d %s\n", table.c_str(), event_long(args, 0),
               event_long(args, 1), event_text(args, 2).c_str());
        fflush(stdout);
    };
    h[111] = [table](const DISPPARAMS& args) {
        printf("Event: %s AddRow: %d %d\n", table.c_str(), event_long(args, 0),
               event_long(args, 1));
        if (args.cArgs >= 3) print_row_values(args.rgvarg[0]);
        fflush(stdout);
    };
    h[112] = [table](const DISPPARAMS& args) {
        printf("Event: %s UpdateRow: %d %d\n", table.c_str(), event_long(args, 0),
               event_long(args, 1));
        fflush(stdout);
    };
    h[113] = [table](const DISPPARAMS& args) {
        printf("Event: %s DeleteRow: %d %d\n", table.c_str(), event_long(args, 0),
               event_long(args, 1));
        fflush(stdout);
    };
    return h;
}

int on_console(unsigned) {
    print("Shutdown requested\n");
    os_event_set(shutdown_event);
    return 1;
}

// One subscription: its object, its sink and the handle Open returned.
struct Subscription {
    std::string table;
    ComPtr<IOnline> online;
    ComPtr<IDispatch> sink;
    uint32_t cookie = 0;
    bool advised = false;
    int32_t handle = 0;
};

// What the run opened, closed in order at its end, also after a COM error.
struct Run {
    ComPtr<IConnection> connection;
    ComPtr<IDispatch> connection_sink;
    uint32_t connection_cookie = 0;
    bool connection_advised = false;
    std::vector<Subscription> subscriptions;

    // Closes the subscriptions (Quote, Trade, Asset), releases them in the reverse order, closes
    // the connection. Failures raise COM errors.
    void close() {
        for (Subscription& s : subscriptions) {
            if (!s.online) continue;
            VARIANT_BOOL closed;
            com_check(s.online->Close(s.handle, &closed));
            if (s.advised) {
                s.advised = false;
                com_check(unadvise_sink(s.online.get(), IID__IOnlineEvents, s.cookie));
            }
        }
        while (!subscriptions.empty())
            subscriptions.pop_back();
        if (!connection) return;
        VARIANT_BOOL closed;
        com_check(connection->Close(&closed));
        if (connection_advised) {
            connection_advised = false;
            com_check(unadvise_sink(connection.get(), IID__IConnectionEvents, connection_cookie));
        }
        connection.reset();
    }
};

HRESULT create(const char16_t* progid, const IID& iid, void** out) {
    HRESULT h = create_by_progid(progid, iid, out);
    if (h != E_NOINTERFACE) com_check(h);
    return h;
}

// True once the console asked to stop after the subscriptions opened.
bool run(const char* ini, Run& r) {
    create(u"Dabrix.Connection", IConnection::iid, r.connection.out_void());
    r.connection_sink = make_event_sink(IID__IConnectionEvents, connection_handlers());
    com_check(advise_sink(r.connection.get(), IID__IConnectionEvents, r.connection_sink.get(),
                          &r.connection_cookie));
    r.connection_advised = true;

    print("Trying to open connection...\n");
    // Reset before the Open: the data server may be reported while it runs.
    os_event_reset(connected_event);
    Bstr file(bstr_from_ansi(ini)), empty(bstr_from_ansi(""));
    VARIANT_BOOL opened = VARIANT_FALSE;
    com_check(r.connection->Open(file.get(), empty.get(), empty.get(), empty.get(), &opened));
    if (!opened) return false;
    print("Waiting for connection with DS...\n");
    if (!client_wait_for_ds(connected_event, kProgram.name)) return false;

    for (const char* table : kTables) {
        Subscription s;
        s.table = table;
        s.sink = make_event_sink(IID__IOnlineEvents, online_handlers(table));
        create(u"Dabrix.Online", IOnline::iid, s.online.out_void());
        r.subscriptions.push_back(s);
        com_check(advise_sink(r.subscriptions.back().online.get(), IID__IOnlineEvents, s.sink.get(),
                              &r.subscriptions.back().cookie));
        r.subscriptions.back().advised = true;
    }
    print("Trying to open online...\n");
    for (Subscription& s : r.subscriptions) {
        Bstr table(bstr_from_ansi(s.table)), id(bstr_from_ansi("id"));
        com_check(s.online->put_TableName(table.get()));
        com_check(s.online->put_FieldNames(id.get()));
        com_check(s.online->put_KeyField(id.get()));
        com_check(s.online->Open(0, empty.get(), empty.get(), empty.get(), empty.get(), empty.get(),
                                 0, &s.handle));
    }

    const os_handle waits[] = {shutdown_event, time_event};
    while (os_wait_any(waits, 2, OS_INFINITE) == OS_WAIT_OBJECT_0 + 1) {
        int32_t delta = 0;
        com_check(r.connection->GetTimeDelta(&delta));
        printf("Time delta:%d\n", delta);
        fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = client_start_line(argc, argv, kProgram)) return *code;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    connected_event = os_event_create(os_event_reset_mode::automatic, false, os_inheritance::none);
    shutdown_event = os_event_create(os_event_reset_mode::automatic, false, os_inheritance::none);
    time_event = os_event_create(os_event_reset_mode::automatic, false, os_inheritance::none);
    if (!os_console_add_handler(&on_console)) {
        print("Console event handler install failed\n");
        CoUninitialize();
        return 4;
    }
    Run r;
    bool done = false;
    try {
        done = run(argv[1], r);
        r.close();
    } catch (const ComError& error) {
        done = false;
        print_com_error(error, kProgram.name);
        // What was opened is closed all the same; a failure on the way ends the closing.
        try {
            r.close();
        } catch (const ComError&) {
        }
    }
    r = Run();
    os_close_handle(connected_event);
    os_close_handle(shutdown_event);
    os_close_handle(time_event);
    CoUninitialize();
    return done ? 0 : kClientFailedExitCode;
}
