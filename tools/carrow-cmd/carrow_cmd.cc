// carrow-cmd: an operator's tool that sends one text command to a service and prints its answer.
//
//   carrow-cmd INIFILE ADDRESS TEXT...
//
// Opens the messaging library on INIFILE, logs in with the login block of its [APPLICATION]
// section (NAME, PASSWORD, EXTRAPASSWORD as a service reads them; SERVICE defaults to "cmd"),
// sends the words of TEXT joined by blanks as a text command to ADDRESS (for example "DEMO.ds"),
// waits for the answer (the [Carrow] time-out) and prints it on standard output. Exit code 0
// with the answer, 2 for a usage error, 1 for any other failure (reason on standard error).
#include <cstdio>
#include <string>

#include "common/service/credentials.h"
#include "platform/carrow/carrow.h"

namespace {

int fail(const std::string& text) {
    fprintf(stderr, "carrow-cmd: %s\n", text.c_str());
    CommServClose();
    return 1;
}

uint32_t ignore(CommServMsg*, CommServMsg*) {
    return COMMSERV_HANDLED;
}

// A record of the messaging library, released with its holder.
struct Record {
    Record() { CommServConstructMsg(&msg); }
    ~Record() { CommServDestructMsg(&msg); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    CommServMsg msg;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: carrow-cmd INIFILE ADDRESS TEXT...\n");
        return 2;
    }
    std::string text = argv[3];
    for (int i = 4; i < argc; ++i)
        text += std::string(" ") + argv[i];

    if (!CommServOpenPath(argv[1])) return fail(CommServGetLastError());
    CommServID id;
    if (!LoadCommServID(&id, CommServGetIniPath(), "APPLICATION", "cmd"))
        return fail("cannot read the password of [APPLICATION]");
    if (!CommServIdentify(id.NAME, id.PASSWORD, id.EXTRAPASSWORD) ||
        !CommServRegisterCallback(id.SERVICE, ignore))
        return fail(CommServGetLastError());

    Record request, answer;
    request.msg.msgClass = COMMSERV_CLASS_COMMAND;
    request.msg.code = COMMSERV_CODE_TEXT;
    if (!CommServSetMsgToAddress(&request.msg, argv[2]))
        return fail(std::string("bad address ") + argv[2]);
    CommServMsgCompose(&request.msg, "c", text.c_str());
    if (!CommServSendMsg(&request.msg, &answer.msg)) {
        const char* error = CommServGetReplyError(&answer.msg);
        return fail(std::string("no answer: ") +
                    (error != nullptr ? error : CommServGetLastError()));
    }
    const char* reply = nullptr;
    if (!CommServMsgParse(&answer.msg, "c", &reply)) return fail("the answer is not a text");
    printf("%s\n", reply);
    CommServClose();
    return 0;
}
