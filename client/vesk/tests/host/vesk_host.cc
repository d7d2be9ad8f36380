// A host program that knows the client library only by its exported names: it loads libvesk.so
// with dlopen, runs the commands it reads from standard input, and prints one line per command
// result (beginning with the command's word) and per event ("ev ..."; the idle event only
// once; "wnd ev ..." for an event that reached the host's window as its message). The tests drive
// it as a child.
//
//   vesk_host LIBRARY
//   commands: ini PATH FLAGS | identify NAME PASSWORD | register | registerwnd | open | close
//             conn TYPE TABLE FIELDS KEY MIN MAX SORT          ("-" for a NULL text)
//             connex TYPE TABLE FIELDS KEY MIN MAX SORT HANDLE | getid | closeconn HANDLE
//             scheme | schemeasync | error | datetime TEXT | quit
//             msgscheme | msgschemeasync                  (the message scheme kept for sends)
//             send MESSAGE FIELDS VALUES | post MESSAGE FIELDS VALUES ADDRESS | reply FIELD
//             initsign KEYSOURCE CERTID FROM | exit CODE      (ends at once, closing nothing)
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/vesk/tests/event_text.h"
#include "client/vesk/vesk.h"
#include "platform/window/window.h"

namespace {

// Turns each input line into a call through a function pointer and each event into an output line.
// main binds the exports it calls, prints "ready" and then loops over the commands, while events
// come in through on_event or event_window, which both end in report. Command results and events
// share stdout, so out_lock guards it together with the ping flag and the describer that the ini
// command replaces. The two scheme closers are kept at file level because report needs them as
// well as main, so they must be bound before a callback or window is registered.
std::mutex out_lock;
EventText* describe = nullptr;
// Set by the first ping printed and never reset, so a later open or ini doesn't bring the line
// back.
bool pinged = false;
void* library = nullptr;
void (*close_scheme)(TableScheme*) = nullptr;
void (*close_msg_scheme)(MsgScheme*) = nullptr;

// Writes the text and its newline in one call under the lock, so an event line can't land in the
// middle. The flush is needed because stdout on a pipe is block buffered and the parent waits for
// each line.
void say(const std::string& line) {
    std::lock_guard guard(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Prints the event as its line, after prefix.
int32_t report(const char* prefix, int32_t event, const uintptr_t* data) {
    // Held until report returns. std::mutex isn't recursive, so calling say from here on would
    // deadlock.
    std::lock_guard guard(out_lock);
    if (event == VESK_EV_PING) {
        if (pinged) return 0;
        pinged = true;
    }
    std::string line = prefix + (*describe)(event, data) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // The scheme of the event is the receiver's.
    if (event == VESK_EV_SCHEME) close_scheme(reinterpret_cast<TableScheme*>(data[0]));
    // Closed only after the line has been built, since describe gets the same data and may read
    // the scheme through it.
    if (event == VESK_EV_MSG_SCHEME) close_msg_scheme(reinterpret_cast<MsgScheme*>(data[0]));
    return 0;
}

int32_t on_event(int32_t event, const uintptr_t* data) {
    return report("", event, data);
}

// The host's window that receives the events as its messages, on a thread of its own.
constexpr uint32_t kEventMessage = WM_USER + 100;
// Written by the window's thread before it creates the window, so event_window can compare against
// it from the first event message.
std::thread::id window_thread;

intptr_t event_window(win_handle w, uint32_t m, uintptr_t wparam, intptr_t lparam) {
    // Messages other than the registered one keep their default handling; their parameters are not
    // an event and must not reach report.
    if (m != kEventMessage) return win_def_proc(w, m, wparam, lparam);
    // Must come before report, because say takes the same lock.
    if (std::this_thread::get_id() != window_thread) say("wnd event off the window's thread");
    // wparam carries the event number and lparam the address of its data array, the same pair that
    // on_event gets as arguments. The prefix tells the two routes apart in the output.
    return report("wnd ", int32_t(wparam), reinterpret_cast<const uintptr_t*>(lparam));
}

// Creates the window on the thread that then runs its message loop, and hands the handle back
// through the promise. The thread is detached, so nothing joins it when the host ends.
win_handle start_event_window() {
    std::promise<win_handle> made;
    std::future<win_handle> ready = made.get_future();
    std::thread([&made] {
        window_thread = std::this_thread::get_id();
        win_create_params params;
        params.proc = event_window;
        params.text = "vesk events";
        made.set_value(win_create(params));
        win_run_loop();
    }).detach();
    // Blocks until the window exists, so the registerwnd command has a handle to pass on.
    return ready.get();
}

// Looks up one export and casts it to F. The cast checks nothing: F must match the declaration in
// vesk.h, or the call goes wrong at run time. A missing name is printed and ends the host with
// code 2.
template <class F>
F bind(const char* name) {
    void* f = dlsym(library, name);
    if (f == nullptr) {
        say(std::string("missing export ") + name);
        std::exit(2);
    }
    return reinterpret_cast<F>(f);
}

// The pointer belongs to s, so s must outlive the call that uses it; the words in w do, as they
// last for the whole command.
const char* text_or_null(const std::string& s) {
    return s == "-" ? nullptr : s.c_str();
}

}  // namespace

// Returns 2 for a wrong argument count or a library that won't load, and 0 after quit or at the
// end of the input.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vesk_host LIBRARY\n");
        return 2;
    }
    // RTLD_NOW resolves the library's symbols at load time, so an undefined function shows up here
    // and not at a later call. RTLD_LOCAL keeps its names out of the global scope, leaving dlsym
    // on this handle as the way to them.
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        say(std::string("dlopen failed: ") + dlerror());
        return 2;
    }
    // The lookups are done before "ready" is printed, so a library that lacks one of these names
    // fails at the start and not in the middle of a test.
    auto set_ini = bind<int (*)(const char*, uint32_t)>("veskSetIniPathEx");
    auto identify = bind<int (*)(const char*, const char*, const char*)>("veskIdentify");
    auto register_callback = bind<int (*)(VESK_CALLBACK)>("veskRegisterCallback");
    auto register_window = bind<int (*)(uint32_t, uint32_t)>("veskRegisterWnd");
    auto open = bind<int (*)()>("veskOpen");
    auto close = bind<int (*)()>("veskClose");
    auto open_connection = bind<VESK_HANDLE (*)(int32_t, const char*, const char*, const char*,
                                                const char*, const char*, int32_t)>("veskOpenConnection");
    auto open_connection_ex =
        bind<VESK_HANDLE (*)(int32_t, const char*, const char*, const char*, const char*,
                             const char*, int32_t, VESK_HANDLE)>("veskOpenConnectionEx");
    auto next_id = bind<VESK_HANDLE (*)()>("veskGetNextConnectionID");
    auto close_connection = bind<int (*)(VESK_HANDLE)>("veskCloseConnection");
    auto open_scheme = bind<TableScheme* (*)()>("veskOpenScheme");
    auto open_scheme_async = bind<int (*)()>("veskOpenSchemeAsynch");
    // Assigned to the file-level pointer, not to a local, because report calls it on event
    // threads.
    close_scheme = bind<void (*)(TableScheme*)>("veskCloseScheme");
    auto get_table = bind<DSTable* (*)(TableScheme*, int32_t)>("veskGetTable");
    auto get_column = bind<DSColumnDef* (*)(DSTable*, int32_t)>("veskTableGetColumn");
    auto reply_error = bind<const char* (*)()>("veskGetReplyError");
    auto to_datetime = bind<void (*)(const char*, SYSTEMTIME*)>("veskStringToDateTime");
    auto open_msg_scheme = bind<MsgScheme* (*)()>("veskOpenMsgScheme");
    auto open_msg_scheme_async = bind<int (*)()>("veskOpenMsgSchemeAsynch");
    close_msg_scheme = bind<void (*)(MsgScheme*)>("veskCloseMsgScheme");
    auto get_msg = bind<MsgDef* (*)(MsgScheme*, int32_t)>("veskGetMsg");
    auto get_msg_field = bind<MsgFieldDef* (*)(MsgDef*, int32_t)>("veskGetMsgField");
    auto send_msg = bind<int (*)(MsgScheme*, const char*, const char*, const char*)>("veskSendMsg");
    auto post_msg = bind<int (*)(MsgScheme*, const char*, const char*, const char*, const char*)>(
        "veskPostMsg");
    auto reply_name = bind<const char* (*)()>("veskGetReplyName");
    auto reply_value = bind<const char* (*)(const char*)>("veskGetReplyValue");
    auto init_sign = bind<int (*)(const char*, const char*, const char*)>("veskInitCryptoSign");
    // Outlives the single command: msgscheme fills it, send and post pass it on, and quit closes
    // it. Until a msgscheme succeeds, send and post pass null.
    MsgScheme* msg_scheme = nullptr;

    EventText text(false);
    // Has to be set before the first register command, as report dereferences it without a check.
    describe = &text;
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string s; in >> s;)
            w.push_back(s);
        // A blank line gets no answer at all, not even "bad command".
        if (w.empty()) continue;
        const std::string& cmd = w[0];
        if (cmd == "ini" && w.size() == 3) {
            // Bit 0 also picks the form of the event texts: flags 1 and 3 give true, 0 and 2 give
            // false. The other bits go to the library alone.
            uint32_t flags = static_cast<uint32_t>(std::stoul(w[2]));
            {
                // An event may be using the describer on another thread, so it is replaced under
                // the lock that report holds.
                std::lock_guard guard(out_lock);
                text = EventText((flags & 1) != 0);
            }
            say("ini " + std::to_string(set_ini(w[1].c_str(), flags)));
        } else if (cmd == "identify" && w.size() == 3) {
            say("identify " + std::to_string(identify(w[1].c_str(), w[2].c_str(), "")));
        } else if (cmd == "register") {
            say("register " + std::to_string(register_callback(on_event)));
        } else if (cmd == "registerwnd") {
            say("registerwnd " + std::to_string(register_window(start_event_window(), kEventMessage)));
        } else if (cmd == "open") {
            say("open " + std::to_string(open()));
        } else if (cmd == "close") {
            say("close " + std::to_string(close()));
        } else if ((cmd == "conn" && w.size() == 8) || (cmd == "connex" && w.size() == 9)) {
            int32_t type = std::stoi(w[1]);
            int32_t sort = std::stoi(w[7]);
            // Both forms share the parsing, and connex adds the caller's handle as the ninth word.
            // The answer starts with the command's own word, so "conn" is answered by "conn
            // HANDLE".
            VESK_HANDLE h =
                cmd == "conn"
                    ? open_connection(type, w[2].c_str(), w[3].c_str(), w[4].c_str(),
                                      text_or_null(w[5]), text_or_null(w[6]), sort)
                    : open_connection_ex(type, w[2].c_str(), w[3].c_str(), w[4].c_str(),
                                         text_or_null(w[5]), text_or_null(w[6]), sort,
                                         std::stoull(w[8]));
            say(cmd + " " + std::to_string(h));
        } else if (cmd == "getid") {
            say("getid " + std::to_string(next_id()));
        } else if (cmd == "closeconn" && w.size() == 2) {
            // The return value isn't printed; the answer repeats the handle as it was typed.
            close_connection(std::stoull(w[1]));
            say("closeconn " + w[1]);
        } else if (cmd == "scheme") {
            TableScheme* scheme = open_scheme();
            if (scheme == nullptr) {
                say("scheme null");
                continue;
            }
            std::string out = "scheme " + std::to_string(scheme->version);
            // Tables and columns are walked by index until the library returns null, without using
            // its counts. One table with two columns prints as "scheme 80
            // Quote(number:u4,name:c10)".
            for (int32_t t = 0; DSTable* table = get_table(scheme, t); ++t) {
                out += std::string(" ") + table->name + "(";
                for (int32_t c = 0; DSColumnDef* column = get_column(table, c); ++c) {
                    out += std::string(c == 0 ? "" : ",") + column->name + ":" + column->type;
                }
                out += ")";
            }
            // The names have been copied into out by now, so the scheme can go before the line is
            // printed.
            close_scheme(scheme);
            say(out);
        } else if (cmd == "schemeasync") {
            say("schemeasync " + std::to_string(open_scheme_async()));
        } else if (cmd == "error") {
            const char* e = reply_error();
            say(std::string("error ") + (e != nullptr ? e : "(none)"));
        } else if (cmd == "datetime" && w.size() == 2) {
            SYSTEMTIME t;
            to_datetime(w[1].c_str(), &t);
            char buf[64];
            snprintf(buf, sizeof buf, "datetime %04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth,
                     t.wDay, t.wHour, t.wMinute, t.wSecond);
            say(buf);
        } else if (cmd == "msgscheme") {
            // Closes the scheme of an earlier msgscheme first, so at most one is held. If the open
            // then fails, the pointer is left null and the old scheme is not kept.
            if (msg_scheme != nullptr) close_msg_scheme(msg_scheme);
            msg_scheme = open_msg_scheme();
            if (msg_scheme == nullptr) {
                say("msgscheme null");
                continue;
            }
            std::string out = "msgscheme " + std::to_string(msg_scheme->version);
            for (int32_t m = 0; MsgDef* message = get_msg(msg_scheme, m); ++m) {
                out += std::string(" ") + message->name + "/" + std::to_string(message->typeId);
                out += "(";
                for (int32_t f = 0; MsgFieldDef* field = get_msg_field(message, f); ++f) {
                    out += std::string(f == 0 ? "" : ",") + field->name + ":" + field->type;
                }
                out += ")";
            }
            // The scheme stays open here, unlike the table scheme above, because send and post
            // need it.
            say(out);
        } else if (cmd == "msgschemeasync") {
            say("msgschemeasync " + std::to_string(open_msg_scheme_async()));
        } else if (cmd == "send" && w.size() == 4) {
            // Input is split at white space, so lists are given with commas and no blanks: "send
            // MsgOrder price,qty 10.5,3". A "-" passes null for that list.
            say("send " + std::to_string(send_msg(msg_scheme, w[1].c_str(), text_or_null(w[2]),
                                                  text_or_null(w[3]))));
        } else if (cmd == "post" && w.size() == 5) {
            say("post " + std::to_string(post_msg(msg_scheme, w[1].c_str(), text_or_null(w[2]),
                                                  text_or_null(w[3]), w[4].c_str())));
        } else if (cmd == "reply" && w.size() == 2) {
            // Both texts may be null, as they are after a post; they print as "(null)".
            const char* name = reply_name();
            const char* value = reply_value(w[1].c_str());
            say(std::string("reply ") + (name != nullptr ? name : "(null)") + " " + w[1] + "=" +
                (value != nullptr ? value : "(null)"));
        } else if (cmd == "initsign" && w.size() == 4) {
            say("initsign " +
                std::to_string(init_sign(w[1].c_str(), text_or_null(w[2]), w[3].c_str())));
        } else if (cmd == "exit" && w.size() == 2) {
            // std::exit doesn't unwind main, so the message scheme and the library stay open,
            // while static destructors and exit handlers still run.
            std::exit(std::stoi(w[1]));
        } else if (cmd == "quit") {
            // The scheme is given back before the library is closed. Reaching the end of the input
            // skips both steps.
            if (msg_scheme != nullptr) close_msg_scheme(msg_scheme);
            say("quit " + std::to_string(close()));
            break;
        } else {
            // A known command with the wrong number of words ends up here too. The line doesn't
            // start with the command's word, so a parent waiting for that word gets no match from
            // it.
            say("bad command: " + line);
        }
    }
    return 0;
}
