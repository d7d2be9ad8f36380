// Pondle: the small console test client. In a single-threaded apartment it opens the process's
// Connection with the INI file named on the command line, waits (dispatching) until the data
// server is reported, subscribes to the table Firm (fields "id,name", key "id"), prints every
// event until the snapshot is complete, then closes the subscription and the connection. Exit
// code 0, 2 for a usage error, or 1 when the INI file cannot be read, the connection did not open
// or reach the data server, or a COM error came.
#include <cstdio>
#include <string>

#include "com/ovelink/dabrix.h"
#include "platform/com/apartment.h"
#include "platform/os/event.h"
#include "testclients/com_error.h"
#include "testclients/ds_wait.h"
#include "testclients/event_sink.h"
#include "testclients/start_line.h"

namespace {

constexpr const char* kUsage =
    "usage: pondle INIFILE\n"
    "       pondle --help | -h | --version\n"
    "Opens the automation layer's Connection with INIFILE (its [Carrow] section and login), waits\n"
    "for the data server, subscribes to the table Firm and prints every event until the snapshot\n"
    "is complete.\n";

// Takes one word, the INI file.
constexpr cli_program kProgram{.name = "pondle", .usage = kUsage, .min_words = 1, .max_words = 1};

// Global because the handlers, which capture no state of run, have to reach it; main creates it
// before run and closes it afterwards.
os_handle connected_event = OS_INVALID_HANDLE;
// A plain bool without synchronisation: it relies on the Synchronized handler running on the main
// thread, from within the loop that tests it.
bool synchronized = false;

// The handler keeps only the pointer, so format must outlive the sink, as a string literal does,
// and must hold exactly one %d for the event's first argument.
EventSink::Handler line(const char* format) {
    return [format](const DISPPARAMS& args) {
        printf(format, event_long(args, 0));
        fflush(stdout);
    };
}

// The numbers are dispids of the connection's event interface; an id without an entry, such as
// 105, is silently dropped by the sink.
std::map<DISPID, EventSink::Handler> connection_handlers() {
    std::map<DISPID, EventSink::Handler> h;
    h[100] = line("Event: Ping: %d\n");
    h[101] = line("Event: NetIntegrityOk: %d\n");
    h[102] = line("Event: NetIntegrityLost: %d\n");
    h[103] = [](const DISPPARAMS& args) {
        printf("Event: DSConnected: %d\n", event_long(args, 0));
        fflush(stdout);
        // Ends the wait in client_wait_for_ds. The line is printed first, so it precedes whatever
        // run does next.
        os_event_set(connected_event);
    };
    h[104] = line("Event: DSDisconnected: %d\n");
    h[108] = [](const DISPPARAMS& args) {
        printf("Event: Error: %d %s\n", event_long(args, 0), event_text(args, 1).c_str());
        fflush(stdout);
    };
    h[109] = line("Event: LoginOk: %d\n");
    h[110] = line("Event: LoginFailed: %d\n");
    h[111] = line("Event: UserConnected: %d\n");
    h[112] = line("Event: UserDisconnected: %d\n");
    h[113] = line("Event: ServiceConnected: %d\n");
    h[114] = line("Event: ConnectFailed: %d\n");
    h[115] = line("Event: Disconnected: %d\n");
    h[116] = line("Event: WotchdogTimeSynch: %d\n");
    h[117] = line("Event: GuiInfo: %d\n");
    h[118] = line("Event: GuiMessage: %d\n");
    return h;
}

// These dispids belong to another interface than those in connection_handlers, so the same number
// can mean another event: 109 is Clear here and LoginOk there. The two maps must not be shared or
// merged.
std::map<DISPID, EventSink::Handler> online_handlers() {
    std::map<DISPID, EventSink::Handler> h;
    h[0] = [](const DISPPARAMS& args) {
        printf("Event: PropertyChanged: %s\n", event_text(args, 0).c_str());
        fflush(stdout);
    };
    h[100] = [](const DISPPARAMS& args) {
        printf("Event: DataMemberChanged: %d %s\n", event_long(args, 0),
               event_text(args, 1).c_str());
        fflush(stdout);
    };
    h[105] = line("Event: Connected: %d\n");
    h[106] = line("Event: Disconnected: %d\n");
    h[107] = [](const DISPPARAMS& args) {
        printf("Event: Synchronized: %d\n", event_long(args, 0));
        fflush(stdout);
        // Lets dispatch_until return, after which run closes the subscription.
        synchronized = true;
    };
    h[108] = [](const DISPPARAMS& args) {
        printf("Event: Error: %d %s\n", event_long(args, 0), event_text(args, 1).c_str());
        fflush(stdout);
    };
    h[109] = line("Event: Clear: %d\n");
    h[110] = [](const DISPPARAMS& args) {
        printf("Event: Format: %d %d %s\n", event_long(args, 0), event_long(args, 1),
               event_text(args, 2).c_str());
        fflush(stdout);
    };
    h[111] = [](const DISPPARAMS& args) {
        printf("Event: AddRow: %d %d\n", event_long(args, 0), event_long(args, 1));
        // rgvarg[0] is the last declared argument, since arguments arrive reversed; with three of
        // them it is the one after the two numbers just printed. The count is tested first so that
        // a shorter event does not pass one of those numbers as the row.
        if (args.cArgs >= 3) print_row_values(args.rgvarg[0]);
        fflush(stdout);
    };
    h[112] = [](const DISPPARAMS& args) {
        printf("Event: UpdateRow: %d %d\n", event_long(args, 0), event_long(args, 1));
        fflush(stdout);
    };
    h[113] = [](const DISPPARAMS& args) {
        printf("Event: DeleteRow: %d %d\n", event_long(args, 0), event_long(args, 1));
        fflush(stdout);
    };
    h[114] = line("Event: ReplBegin: %d\n");
    h[115] = line("Event: ReplEnd: %d\n");
    return h;
}

// Dispatches this apartment's messages until flag is set (no time-out).
void dispatch_until(const bool& flag) {
    // The flag is captured by reference, so each test sees what a handler has set meanwhile; a
    // copy would never change and the loop would not end.
    com_message_loop([&] { return flag; });
}

// True when the snapshot came and everything closed again.
bool run(const char* ini) {
    // A class that cannot be created is reported with the creation's own result.
    ComPtr<IConnection> connection;
    com_check(create_by_progid(u"Dabrix.Connection", IConnection::iid, connection.out_void()));
    ComPtr<IDispatch> connection_sink =
        make_event_sink(IID__IConnectionEvents, connection_handlers());
    uint32_t connection_cookie = 0;
    // Advised before Open, so that a DSConnected fired while Open still runs reaches the handler.
    // The event then stays set until client_wait_for_ds consumes it.
    com_check(advise_sink(connection.get(), IID__IConnectionEvents, connection_sink.get(),
                          &connection_cookie));
    // Closes first and unadvises second, so events fired during the Close are still printed. A
    // failing Close throws, and the unadvise is then skipped.
    const auto close_connection = [&] {
        VARIANT_BOOL closed;
        com_check(connection->Close(&closed));
        com_check(unadvise_sink(connection.get(), IID__IConnectionEvents, connection_cookie));
    };
    Bstr file(bstr_from_ansi(ini)), empty(bstr_from_ansi(""));
    VARIANT_BOOL opened = VARIANT_FALSE;
    com_check(connection->Open(file.get(), empty.get(), empty.get(), empty.get(), &opened));
    // Open can return a success code and still report that nothing was opened, so the flag is
    // tested apart from the HRESULT.
    if (!opened) return false;
    if (!client_wait_for_ds(connected_event, kProgram.name)) {
        close_connection();
        return false;
    }

    ComPtr<IOnline> online;
    com_check(create_by_progid(u"Dabrix.Online", IOnline::iid, online.out_void()));
    ComPtr<IDispatch> online_sink = make_event_sink(IID__IOnlineEvents, online_handlers());
    uint32_t online_cookie = 0;
    // As with the connection, the sink is in place before Open so that no early event of the
    // snapshot is missed.
    com_check(advise_sink(online.get(), IID__IOnlineEvents, online_sink.get(), &online_cookie));
    Bstr table(bstr_from_ansi("Firm")), fields(bstr_from_ansi("id,name")),
        key(bstr_from_ansi("id"));
    // Table, fields and key are set before Open, which itself receives none of them.
    com_check(online->put_TableName(table.get()));
    com_check(online->put_FieldNames(fields.get()));
    com_check(online->put_KeyField(key.get()));
    int32_t handle = 0;
    com_check(online->Open(0, empty.get(), empty.get(), empty.get(), empty.get(), empty.get(), 0,
                           &handle));
    // Only the Synchronized event ends this: if it does not come, the client goes on printing
    // events.
    dispatch_until(synchronized);

    VARIANT_BOOL closed;
    // Takes the handle Open returned, and comes before the unadvise for the same reason as in
    // close_connection.
    com_check(online->Close(handle, &closed));
    com_check(unadvise_sink(online.get(), IID__IOnlineEvents, online_cookie));
    close_connection();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before COM is started, so --help and usage errors need no apartment. It also guarantees
    // that argv[1] exists for the call of run below.
    if (const auto code = client_start_line(argc, argv, kProgram)) return *code;
    // Makes the main thread a single-threaded apartment, which is why both waits in run have to
    // dispatch messages.
    CoInitialize(nullptr);
    // Automatic reset and initially unset: the one successful wait clears it again.
    connected_event = os_event_create(os_event_reset_mode::automatic, false, os_inheritance::none);
    bool done = false;
    try {
        // The interface pointers are locals of run, so they are released when it returns or
        // throws, ahead of CoUninitialize. After a throw, done keeps its false and the exit code
        // is 1.
        done = run(argv[1]);
    } catch (const ComError& error) {
        print_com_error(error, kProgram.name);
    }
    os_close_handle(connected_event);
    CoUninitialize();
    return done ? 0 : kClientFailedExitCode;
}
