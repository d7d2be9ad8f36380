// carrow-cmd: an operator's tool that sends one text command to a service and prints its answer.
//
//   carrow-cmd INIFILE ADDRESS TEXT...
//
// Opens the messaging library on INIFILE, logs in with the login block of its [APPLICATION]
// section (NAME, PASSWORD, EXTRAPASSWORD as a service reads them; SERVICE defaults to "cmd"),
// sends the words of TEXT joined by blanks as a text command to ADDRESS (for example "DEMO.ds"),
// waits for the answer (the [Carrow] time-out) and prints it on standard output.
// Exit codes: 0 with an answer, 3 with an answer that refuses the command, does not know it or
// reports an error (in the forms refuses() knows), 2 for a usage error (a missing argument, an
// ADDRESS that is no LOGIN.service: found before anything is opened), 1 for any other failure
// (reason on standard error). --help prints the usage on standard output.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/cli.h"
#include "common/service/credentials.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/names.h"
#include "platform/carrow/record_holder.h"

namespace {

constexpr const char* kUsage =
    "usage: carrow-cmd INIFILE ADDRESS TEXT...\n"
    "       carrow-cmd --help | -h | --version\n"
    "Sends TEXT as a text command to ADDRESS (LOGIN.service) with the login of INIFILE's\n"
    "[APPLICATION] section and prints the answer. Exit code 0 with an answer, 3 when the answer\n"
    "refuses the command, does not know it or reports an error, 2 for a usage error, 1 when no\n"
    "answer came.\n";

constexpr int kRefusedExitCode = 3;

// How an answer says that it refuses the command, does not know it or failed, whichever service
// gives it (the service frame, the data server, the watchdog, the upstream tool). Its first line
// begins with an error mark (the frame's and the watchdog's "*SYNTAX ERROR*" and "*ERROR*: ...",
// the upstream tool's "ERROR reason"), ends with "missing" (a word given without its value:
// "rate: a number from 0 to 1000000 missing") or holds one of the phrases in which the data
// server, the tools and the messaging library (the frame answers a failed RELOGIN with the
// library's reason) name what is wrong ("ds: unknown command 'x'", "'export' command failed",
// "the network refused login 'X': wrong name or password").
constexpr std::string_view kRefusalMarks[] = {"*SYNTAX ERROR*", "*ERROR*", "ERROR "};
constexpr std::string_view kRefusalEnd = " missing";
constexpr std::string_view kRefusalPhrases[] = {
    "unknown command", "unknown parameter",      "unknown table",
    "not allowed",     "syntax error",           "failed",
    "Error",           "Out of memory",          "refused",
    "is not a valid",  "needs an export folder", "takes a file name",
    "cannot "};

bool refuses(std::string_view answer) {
    const std::string_view first = answer.substr(0, answer.find('\n'));
    for (std::string_view mark : kRefusalMarks) {
        if (first.starts_with(mark)) return true;
    }
    if (first.ends_with(kRefusalEnd)) return true;
    for (std::string_view phrase : kRefusalPhrases) {
        if (first.find(phrase) != std::string_view::npos) return true;
    }
    return false;
}

int fail(const std::string& text) {
    fprintf(stderr, "carrow-cmd: %s\n", text.c_str());
    CommServClose();
    return 1;
}

uint32_t ignore(CommServMsg*, CommServMsg*) {
    return COMMSERV_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
    // TEXT may hold words beginning with '-': only INIFILE and ADDRESS can be switches.
    const cli_program program{
        .name = "carrow-cmd", .usage = kUsage, .words_from = 3, .min_words = 3};
    if (const auto code = cli_standard(argc, argv, program)) return *code;
    std::string text = argv[3];
    for (int i = 4; i < argc; ++i)
        text += std::string(" ") + argv[i];

    // An address that is no LOGIN.service is a usage error, found before anything is opened.
    carrow::Address address;
    std::string error;
    if (!carrow::address_parse(argv[2], "LOGIN", &address, &error))
        return *cli_answer(cli_action::refused, program, error);

    // The messaging library would read a missing file as an empty one and fail on the login.
    if (!cli_ini_readable(program, argv[1])) return 1;
    if (!CommServOpenPath(argv[1])) return fail(CommServGetLastError());
    CommServID id;
    if (!LoadCommServID(&id, CommServGetIniPath(), "APPLICATION", "cmd"))
        return fail(CommServIDFailureText(CommServGetIniPath(), "APPLICATION"));
    if (!CommServIdentify(id.NAME, id.PASSWORD, id.EXTRAPASSWORD) ||
        !CommServRegisterCallback(id.SERVICE, ignore))
        return fail(CommServGetLastError());

    CarrowRecord request, answer;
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
    const bool refused = refuses(reply);
    CommServClose();
    return refused ? kRefusedExitCode : 0;
}
