/*
 * Ties a service's life cycle to the messaging library. ExecutePath or ExecuteArgs opens the
 * library and enters the base's Execute, whose Init loads the login, logs in, opens the derived
 * service, registers the callback and starts the console thread. From then on messages come
 * through the static MessageCallback to OnMessage, which hands system notifications to the hooks
 * and text commands to ExecCommand, and sends the answer back. Console lines are posted as text
 * commands without an address. login_, requester_ and the ping settings are shared by these steps,
 * so the order in Init and Done has to be kept.
 */
#include "common/service/cservice.h"

#include <errno.h>
#include <strings.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/service/console.h"
#include "common/service/credentials.h"
#include "common/text.h"
#include "platform/carrow/record_holder.h"
#include "platform/os/profile.h"
#include "platform/os/wait.h"

namespace {

// The object Carrow's callback reaches.
std::atomic<CService*> instance{nullptr};

constexpr const char* kBlanks = " \t\r\n";
constexpr char kConsolePrefix[] = "COMMSERV ";  // nine characters with the blank

// A text command split into words; the words point into the object's own copy of the text.
class Words {
  public:
    // strtok_r writes terminators into copy_, so the caller's text stays untouched and a run of
    // blanks yields no empty word. The stored pointers are good only while copy_ is neither
    // changed nor moved, hence no copying of the object.
    explicit Words(const char* text) : copy_(text) {
        char* state = nullptr;
        for (char* w = strtok_r(copy_.data(), kBlanks, &state); w != nullptr;
             w = strtok_r(nullptr, kBlanks, &state)) {
            words_.push_back(w);
        }
    }
    ~Words() { explicit_bzero(copy_.data(), copy_.size()); }  // may hold passwords
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;

    int count() const { return static_cast<int>(words_.size()); }
    char** data() { return words_.data(); }
    // Gives null past the last word, so optional words can be passed on without a count test.
    const char* operator[](int i) const { return i < count() ? words_[i] : nullptr; }
    bool first_is(const char* word) const {
        return count() > 0 && strcasecmp(words_[0], word) == 0;
    }

  private:
    std::string copy_;
    std::vector<char*> words_;
};

// ConsoleThread sets no address on the commands it posts, so a null or empty sender stands for the
// console. Such commands skip the group test of EXIT and the address test of RELOGIN.
bool from_console(const char* sender) {
    return sender == nullptr || sender[0] == 0;
}

// Answers of ExecCommand are heap texts that OnMessage releases with free; a literal must never be
// returned directly.
char* reply(const char* text) {
    return text_dup(text);
}

// Posts text as a text reply (class 0x7E, code 0xFFFE) with priority to address.
void post_text_reply(const char* address, const char* text, uint8_t priority) {
    CarrowRecord out;
    out.msg.msgClass = COMMSERV_CLASS_COMMAND;
    out.msg.code = COMMSERV_CODE_TEXT_REPLY;
    out.msg.priority = priority;
    // When the address is not accepted or the text cannot be composed, the reply is dropped
    // without a message.
    if (CommServSetMsgToAddress(&out.msg, address) && CommServMsgCompose(&out.msg, "c", text)) {
        CommServPostMsg(&out.msg);
    }
}

// Prints a received text command, keeping the words of RELOGIN and SERVICEPASSWORD out: a text
// that begins with either (after blanks, in any case, whatever follows) shows only that word.
void print_command(const char* text) {
    const char* start = text + strspn(text, " \t");
    if (strncasecmp(start, "RELOGIN", 7) == 0) {
        CommServPrint("External command: RELOGIN...\n");
    } else if (strncasecmp(start, "SERVICEPASSWORD", 15) == 0) {
        CommServPrint("External command: '%.15s'\n", start);
    } else {
        CommServPrint("External command: '%s'\n", text);
    }
}

// While no messaging server answers, the log-in is tried again 1 s after the first try and every
// 2 s after that: a service logs in within about 2 s of its node's start.
constexpr uint32_t kFirstLoginWaitMs = 1000;
constexpr uint32_t kLongestLoginWaitMs = 2000;
// What a start takes once logged in (the tables opened and loaded): the service manager's start
// time-out is kept this far beyond each wait for the network.
constexpr unsigned long long kStartAfterLoginMs = 90000;

}  // namespace

void report_start_failure(const char* format, ...) {
    fprintf(stderr, "%s: ", program_invocation_short_name);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

CService::CService(CServiceVariant variant) : variant_(variant) {
    // The library's callback carries no object pointer, so MessageCallback finds the service here.
    // A second CService would take the place of the first.
    instance = this;
}

CService::~CService() {
    CommServClose();
    CService* self = this;
    // Clears the pointer only while it still names this object, so a CService created later stays
    // registered.
    instance.compare_exchange_strong(self, nullptr);
    explicit_bzero(&login_, sizeof login_);
}

bool CService::Init() {
    // The caption is read before the first step that can fail, because the failure branches show
    // it in their message box.
    os_profile_read_string(GetSection(), "CAPTION", "CService", caption_, sizeof caption_,
                           IniPath());
    logEvents_ = GetFlag("LOGEVENTS", 0);
    if (logEvents_ != 0) Print("CService: LOGEVENTS=TRUE\n");
    os_profile_read_string(GetSection(), "ADMINGROUP", "Admin", adminGroup_, sizeof adminGroup_,
                           IniPath());

    // The library was opened before Execute ran. Its failure is kept until now so that it is
    // reported like the other start failures and ends the program through Init's false.
    if (!openFailure_.empty()) {
        Print("Error in CommServOpenPath:\n%s\n", openFailure_.c_str());
        StartFailed(openFailure_);
        ShowMessageBox("Error initializing service", caption_);
        return false;
    }
    if (!LoadCommServID(&login_, IniPath(), GetSection(), GetServiceName())) {
        Print("Error in LoadCommServID\n");
        const std::string advice = CommServIDFailureText(IniPath(), GetSection());
        Print("CService: %s\n", advice.c_str());
        StartFailed(advice);
        ShowMessageBox("System configuration changed. Run KVXPWD from command prompt", caption_);
        return false;
    }
    if (!LogIn()) {
        // A stop during the wait is no error: it leaves without report or message box, and
        // stoppedDuringStart_ turns the exit code into 0.
        if (stoppedDuringStart_) return false;
        Print("Error in CommServIdentify:\n%s\n", CommServGetLastError());
        StartFailed(std::string("cannot log in: ") + CommServGetLastError());
        ShowMessageBox("Error initializing service", caption_);
        return false;
    }
    if (!Open()) {
        if (stoppedDuringStart_) return false;
        Print("Error opening service\n");
        StartFailed("cannot open the service (see the log)");
        ShowMessageBox("Error opening service", caption_);
        return false;
    }
    // Set before the remaining steps, so that a failed callback registration still makes Done call
    // Close. Done also needs it to know that the ping was read.
    opened_ = 1;
    // A value given to SetPing wins over the INI file, even when it is 0; with 0 the library's own
    // setting is left alone.
    if (pingFixed_ == 0) {
        ping_ = static_cast<int>(
            os_profile_read_int(GetSection(), "PINGVALUE", DefaultPing(), IniPath()));
    }
    if (ping_ != 0) CommServSetPing(static_cast<unsigned>(ping_));
    // Registered only after Open succeeded, so OnMessage does not run on derived state that is not
    // there yet.
    if (!CommServRegisterCallback(login_.SERVICE, MessageCallback)) {
        Print("Error in CommServRegisterCallback:\n%s\n", CommServGetLastError());
        StartFailed(std::string("cannot register the service: ") + CommServGetLastError());
        ShowMessageBox("Error initializing service", caption_);
        return false;
    }
    // Started after LoadCommServID, which may read a "*" password from the same standard input. It
    // is detached because it blocks in read until the input ends; it touches no member of the
    // service.
    std::thread(ConsoleThread).detach();
    NotifyManager("READY=1\nSTATUS=running");
    return true;
}

void CService::StartFailed(const std::string& reason) {
    report_start_failure("%s\n", reason.c_str());
}

bool CService::LogIn() {
    static constexpr StartWait kNetwork = {
        "waiting for the messaging network",
        "CService: no messaging server answers yet (%s): trying again until one does\n",
        "CService: still no messaging server answers (%s)\n",
        "CService: the messaging network answers: logged in\n",
        "CService: stopped while waiting for the messaging network\n",
    };
    return AwaitStart(kNetwork, [this](std::string* reason) {
        if (CommServIdentify(login_.NAME, login_.PASSWORD, login_.EXTRAPASSWORD))
            return StartTry::done;
        // Only an unreachable server is worth another try; a login refused for another reason ends
        // the start at once.
        if (!CommServLoginUnreachable()) return StartTry::failed;
        *reason = CommServGetLastError();
        return StartTry::unreachable;
    });
}

// Repeats attempt until it succeeds, fails for good or a stop is asked. False covers the last two,
// and callers tell them apart by stoppedDuringStart_. Leaving out the time the attempts take,
// tries start at 0, 1, 3 and 5 s, and the "still" line first appears after try 20, at 1 + 18 * 2 =
// 37 s, then every 40 s.
bool CService::AwaitStart(const StartWait& texts,
                          const std::function<StartTry(std::string* reason)>& attempt) {
    constexpr int kTriesBetweenReports = 20;
    for (int tries = 1;; ++tries) {
        std::string reason;
        const StartTry outcome = attempt(&reason);
        // A success at the first try prints nothing, since no waiting was announced.
        if (outcome == StartTry::done && tries > 1) Print("%s", texts.answered);
        if (outcome != StartTry::unreachable) return outcome == StartTry::done;
        const uint32_t wait_ms = tries == 1 ? kFirstLoginWaitMs : kLongestLoginWaitMs;
        // The service manager's start time-out would end a start that waits for a late network:
        // each wait extends it by the wait and the time a start takes once the network answers.
        char extend[96];
        // The value is in microseconds: (1000 + 90000) * 1000 = 91000000 for the first wait and
        // 92000000 for later ones. The unsigned long long constant makes the whole sum 64 bits
        // wide.
        snprintf(extend, sizeof extend, "EXTEND_TIMEOUT_USEC=%llu",
                 (wait_ms + kStartAfterLoginMs) * 1000);
        if (tries == 1) {
            NotifyManager((std::string("STATUS=") + texts.status + "\n" + extend).c_str());
            // texts.first and texts.still are used as formats and must hold exactly one %s, for
            // the reason; answered and stopped are printed as plain text.
            Print(texts.first, reason.c_str());
        } else {
            NotifyManager(extend);
            if (tries % kTriesBetweenReports == 0) Print(texts.still, reason.c_str());
        }
        const os_handle stop[] = {ExitEvent(), ExternalExitEvent()};
        // The pause between tries is also the watch for a stop. Any result but a time-out, a
        // failed wait included, ends the start.
        if (os_wait_any(stop, 2, wait_ms) != OS_WAIT_TIMEOUT) {
            Print("%s", texts.stopped);
            stoppedDuringStart_ = true;
            return false;
        }
    }
}

void CService::NotifyManager(const char* state) {
    // A process that inherited a master exit event stays silent towards the service manager. The 0
    // keeps NOTIFY_SOCKET in the environment, so that later calls still find it.
    if (IsMaster() != 0) sd_notify(0, state);
}

void CService::Done() {
    NotifyManager("STOPPING=1");
    // The ping is written back only once it was read: a start that failed earlier keeps the file.
    if (variant_ == CServiceVariant::watchdog && pingFixed_ == 0 && opened_ != 0) {
        char value[16];
        snprintf(value, sizeof value, "%d", ping_);
        os_profile_write_string(GetSection(), "PINGVALUE", value, IniPath());
    }
    // Messaging is shut before Close takes down what Open built, because the callback works on
    // that state. Close is skipped when Open did not succeed.
    CommServClose();
    if (opened_ != 0) Close();
}

void CService::VPrint(const char* format, va_list args) {
    // Replaces the base's stamp and log stream: everything printed with Print goes to the
    // library's output instead.
    CommServVPrint(format, args);
}

bool CService::Open() {
    return true;
}

void CService::Close() {}

void CService::OnIdle() {}

void CService::OnLoginOk(CommServMsg*) {}
void CService::OnConnectFailed(CommServMsg*) {}
void CService::OnLoginFailed(CommServMsg*) {}
void CService::OnSystemFF12(CommServMsg*) {}
void CService::OnNetIntegrityOk(CommServMsg*) {}
void CService::OnNetIntegrityLost(CommServMsg*) {}
void CService::OnAddressesLost(CommServMsg*) {}
void CService::OnSystemFF19(CommServMsg*) {}
void CService::OnSystemFF15(CommServMsg*) {}

int CService::DefaultPing() {
    return 0;
}

uint32_t CService::ExecutePath(const char* iniPath) {
    // A failed open does not return here; the error text is saved at once, before another library
    // call can replace it, and Init reports it. Execute gets the path the library settled on,
    // which is why the open comes first.
    if (!CommServOpenPath(iniPath)) openFailure_ = CommServGetLastError();
    return Execute(CommServGetIniPath());
}

uint32_t CService::ExecuteArgs(int argc, char** argv) {
    if (!CommServOpenArgs(argc, argv)) openFailure_ = CommServGetLastError();
    return Execute(CommServGetIniPath());
}

void CService::SetPing(int ms) {
    // Only stores the value; Init passes it to the library, so the call has to come before Init.
    // It also keeps Done from writing PINGVALUE.
    ping_ = ms;
    pingFixed_ = 1;
}

void CService::PostLogEvent(int level, const char* category, const char* name, const char* text,
                            int number) {
    if (logEvents_ == 0) return;
    CarrowRecord event;
    if (CommServPrepareLogEventMsg(&event.msg, level, category, name, text, number)) {
        CommServPostMsg(&event.msg);
    }
}

void CService::SendLogEvent(int level, const char* category, const char* name, const char* text,
                            int number) {
    if (logEvents_ == 0) return;
    CarrowRecord event, answer;
    if (CommServPrepareLogEventMsg(&event.msg, level, category, name, text, number)) {
        // Unlike PostLogEvent this goes through CommServSendMsg, which takes a record for the
        // answer; its content is not used.
        CommServSendMsg(&event.msg, &answer.msg);
    }
}

uint32_t CService::MessageCallback(CommServMsg* msg, CommServMsg* reply) {
    CService* service = instance;
    uint32_t result = service != nullptr ? service->OnMessage(msg, reply) : 0;
    // A 0 from OnMessage, or a missing service, is still reported as handled, so the library never
    // sees 0; other results of a derived class pass unchanged.
    return result != 0 ? result : COMMSERV_HANDLED;
}

uint32_t CService::OnMessage(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr) {
        // A call with neither message nor reply is the idle call; a null message with a reply
        // record is ignored.
        if (reply == nullptr) OnIdle();
        return 0;
    }
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM && msg->code >= 0xFF10 && msg->code <= 0xFF19) {
        // requester_ is the address that asked for the last successful RELOGIN. It stays set, so
        // later failures are sent there too, until another RELOGIN replaces it or one from the
        // console clears it. The hooks below run in either case.
        if (variant_ == CServiceVariant::service && requester_.has_value()) {
            if (msg->code == COMMSERV_LOGIN_FAILED) {
                SendTextTo(requester_->c_str(), "LOGINFAILED", msg);
            } else if (msg->code == COMMSERV_CONNECT_FAILED) {
                SendTextTo(requester_->c_str(), "CONNECTFAILED", msg);
            }
        }
        switch (msg->code) {
            case 0xFF10:
                OnLoginOk(msg);
                break;
            case 0xFF11:
                OnLoginFailed(msg);
                break;
            case 0xFF12:
                OnSystemFF12(msg);
                break;
            case 0xFF13:
                OnNetIntegrityOk(msg);
                break;
            case 0xFF14:
                OnNetIntegrityLost(msg);
                break;
            case 0xFF15:
                OnSystemFF15(msg);
                break;
            case 0xFF17:
                OnConnectFailed(msg);
                break;
            case 0xFF18:
                OnAddressesLost(msg);
                break;
            case 0xFF19:
                OnSystemFF19(msg);
                break;
            default:  // 0xFF16 reaches no hook
                break;
        }
        return 0;
    }
    if (msg->msgClass != COMMSERV_CLASS_COMMAND || msg->code != COMMSERV_CODE_TEXT) return 0;

    const char* text = nullptr;
    // A command whose text cannot be parsed counts as handled and gets no answer.
    if (!CommServMsgParse(msg, "c", &text)) return COMMSERV_HANDLED;
    print_command(text);
    char* answer = ExecCommand(text, msg->address);
    const char* shown = answer != nullptr ? answer : "*SYNTAX ERROR*";
    // With commandsPassedOn_ set, an unknown command leaves no reply line in the output, yet its
    // sender still gets the syntax error text.
    if (answer != nullptr || !commandsPassedOn_) {
        CommServPrintString("Reply:  '");
        CommServPrintString(shown);
        CommServPrintString("'\n");
    }
    // A reply record takes the answer directly; without one it is posted to the sender with the
    // priority of the command. A console command has no address and sees only the printed line.
    if (reply != nullptr) {
        CommServMsgCompose(reply, "c", shown);
    } else if (!from_console(msg->address)) {
        post_text_reply(msg->address, shown, msg->priority);
    }
    free(answer);
    return COMMSERV_HANDLED;
}

// Null means unknown, incomplete or refused, and OnMessage turns it into "*SYNTAX ERROR*". A
// sender outside the admin group thus gets the same answer to EXIT as to an unknown word.
char* CService::ExecCommand(const char* text, const char* sender) {
    Words words(text);
    if (words.count() == 0) return nullptr;
    if (words.first_is("EXIT")) {
        if (!from_console(sender) && !CommServGroupContainsUser(adminGroup_, sender)) {
            return nullptr;
        }
        // The log event is sent before the exit event is set, since Run returns on the main thread
        // as soon as it is and Done then closes messaging.
        SendLogEvent(0, "COMMAND", "EXIT", "", 0);
        SignalExit();
        return reply("*OK*");
    }
    if (words.first_is("SERVICEPASSWORD") && from_console(sender)) {
        PostLogEvent(0, "COMMAND", "SERVICEPASSWORD", "", 0);
        // The test comes after the log event, so an incomplete command is logged as well.
        if (words.count() < 2) return nullptr;
        const char* extra = words[2];
        const char* third = extra != nullptr ? words[3] : nullptr;
        CommServSetServicePassword(words[1], extra, third);
        return reply("*OK*");
    }
    if (variant_ == CServiceVariant::service && words.first_is("RELOGIN")) {
        return Relogin(words.data() + 1, words.count() - 1, sender);
    }
    return nullptr;
}

char* CService::Relogin(char** words, int count, const char* sender) {
    std::optional<std::string> requester;
    if (!from_console(sender)) {
        // The sender must be of the form NAME.REST with this service's own login name in the same
        // case, or .REST. With the login NODE7, "NODE7.CTRL" is accepted and kept as ".CTRL",
        // without the name that this very command may change; "NODE7" and "OTHER.CTRL" are
        // refused.
        const char* dot = strchr(sender, '.');
        size_t name_length = dot != nullptr ? static_cast<size_t>(dot - sender) : 0;
        if (dot == nullptr ||
            (name_length != 0 && (name_length != strlen(login_.NAME) ||
                                  memcmp(sender, login_.NAME, name_length) != 0))) {
            return reply("RELOGIN: Error: wrong from address");
        }
        requester = dot;
    }
    const char* name = "";
    const char* password = "";
    const char* extra = "";
    for (int i = 0; i < count; ++i) {
        // Splits at the first '=', so "pwd=a=b" gives the value "a=b". Words without '=' and
        // unknown keys are skipped, and the last of repeated keys counts.
        char* eq = strchr(words[i], '=');
        if (eq == nullptr) continue;
        *eq = 0;
        const char* key = words[i];
        const char* value = eq + 1;
        if (strcasecmp(key, "name") == 0) {
            name = value;
        } else if (strcasecmp(key, "pwd") == 0 || strcasecmp(key, "password") == 0) {
            password = value;
        } else if (strcasecmp(key, "epwd") == 0 || strcasecmp(key, "extrapassword") == 0) {
            extra = value;
        }
    }
    // A value that does not fit its login text is refused rather than cut.
    for (const char* value : {name, password, extra}) {
        if (strlen(value) >= COMMSERVID_TEXT) return nullptr;
    }
    // Nothing is stored before the new login is accepted: a refusal leaves login_, the INI file
    // and requester_ as they were.
    if (!CommServIdentify(name, password, extra)) return reply(CommServGetLastError());
    if (name[0] != 0 && strcmp(name, login_.NAME) != 0) {
        text_ncopy(login_.NAME, name, sizeof login_.NAME);
        os_profile_write_string(GetSection(), "NAME", login_.NAME, IniPath());
    }
    // An omitted password arrives as "" and replaces the old one, whereas an omitted name keeps
    // the old name. Only the name is written to the INI file; the passwords change in memory
    // alone.
    text_ncopy(login_.PASSWORD, password, sizeof login_.PASSWORD);
    text_ncopy(login_.EXTRAPASSWORD, extra, sizeof login_.EXTRAPASSWORD);
    requester_ = std::move(requester);
    return reply("*OK*");
}

void CService::SendTextTo(const char* address, const char* word, CommServMsg* notification) {
    if (address == nullptr) return;
    const char* text = nullptr;
    std::string body = word;
    // A notification with a text gives "LOGINFAILED text"; one without sends the word alone.
    if (notification != nullptr && CommServMsgParse(notification, "c", &text)) {
        body += ' ';
        body += text;
    }
    post_text_reply(address, body.c_str(), 0);
}

void CService::ConsoleThread() {
    char line[CONSOLE_LINE_SIZE];
    while (ReadConsoleLine(line)) {
        // sizeof counts the terminator, so 10 - 1 = 9 characters are compared and skipped:
        // "commserv abc" runs "abc" on this thread, while other lines are posted as messages.
        if (strncasecmp(line, kConsolePrefix, sizeof kConsolePrefix - 1) == 0) {
            CommServExecCommand(line + sizeof kConsolePrefix - 1);
        } else if (line[0] != 0) {
            // Empty lines are passed over because "\r\n" yields one after each typed line.
            CarrowRecord command;
            command.msg.msgClass = COMMSERV_CLASS_COMMAND;
            command.msg.code = COMMSERV_CODE_TEXT;
            if (CommServMsgCompose(&command.msg, "c", line)) CommServPostMsg(&command.msg);
        }
    }
}
