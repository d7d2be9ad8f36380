// A subscriber process for the online service's multi-process tests: a plain messaging client
// that sends the bytes it is given and reports every record it receives as bytes, so that the
// tests write and read the protocol themselves (testing/online_subscriber.h drives it).
//
//   online_subscriber INI LOGIN PASSWORD SERVICE
//
// Commands on standard input, one a line (CODE in hexadecimal, HEX the body's bytes, "-" none):
//   post ADDRESS CODE HEX       posts the record; reports POSTED or FAILED <reason>
//   request ADDRESS CODE HEX    sends it without waiting; the answer comes later as
//                               ANSWER <code> <hex> or FAILED <reason>
//   stall                       the callback stops taking records until "resume"
//   resume
//   quit
// Reports on standard output, one a line: READY (or LOGINFAILED <reason>, after any UNREACHABLE
// <reason> of a try that reached no server), RECV <sender|-> <code> <priority> <hex> <ns>,
// NOTICE <code>, and the answers above. A report is written before the next record is taken.
// <ns> is the steady clock in nanoseconds when the record reached the callback: the clock is the
// machine's, so a benchmark can set it against its own.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/record_holder.h"
#include "testing/subscriber/log_in.h"

namespace {

std::mutex out_mu;
std::mutex stall_mu;
std::condition_variable stall_cv;
bool stalled = false;

void say(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
}

std::string hex(const uint8_t* data, uint32_t n) {
    if (data == nullptr || n == 0) return "-";
    std::string out;
    char two[3];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    if (text == "-") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string code_text(uint16_t code) {
    char text[8];
    snprintf(text, sizeof text, "%04x", code);
    return text;
}

uint32_t on_message(CommServMsg* msg, CommServMsg*) {
    const auto at = std::chrono::steady_clock::now().time_since_epoch();
    {
        std::unique_lock lock(stall_mu);
        stall_cv.wait(lock, [] { return !stalled; });
    }
    if (msg == nullptr) return COMMSERV_HANDLED;
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM) {
        say("NOTICE " + code_text(msg->code));
        return COMMSERV_HANDLED;
    }
    say("RECV " + std::string(msg->address != nullptr ? msg->address : "-") + " " +
        code_text(msg->code) + " " + std::to_string(msg->priority) + " " +
        hex(msg->body, msg->bodyLength) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count()));
    return COMMSERV_HANDLED;
}

void on_answer(CommServMsg* reply, void*) {
    if (const char* error = CommServGetReplyError(reply)) {
        say(std::string("FAILED ") + error);
        return;
    }
    say("ANSWER " + code_text(reply->code) + " " + hex(reply->body, reply->bodyLength));
}

// A record to address with code and body.
struct Out : CarrowRecord {
    Out(const std::string& address, const std::string& code, const std::string& body) {
        msg.code = static_cast<uint16_t>(std::stoul(code, nullptr, 16));
        CommServSetMsgToAddress(&msg, address.c_str());
        std::vector<uint8_t> bytes = unhex(body);
        CommServSetMsgBody(&msg, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: online_subscriber INI LOGIN PASSWORD SERVICE\n";
        return 2;
    }
    if (!CommServOpenPath(argv[1]) ||
        !subscriber_testing::log_in([&] { return CommServIdentify(argv[2], argv[3], "") != 0; },
                                    say) ||
        !CommServRegisterCallback(argv[4], on_message)) {
        say(std::string("LOGINFAILED ") + CommServGetLastError());
        return 1;
    }
    say("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, address, code, body;
        in >> command >> address >> code >> body;
        if (command == "post") {
            Out out(address, code, body);
            say(CommServPostMsg(&out.msg) ? "POSTED"
                                          : std::string("FAILED ") + CommServGetLastError());
        } else if (command == "request") {
            Out out(address, code, body);
            if (!CommServAsynchSendMsg(&out.msg, on_answer, nullptr))
                say(std::string("FAILED ") + CommServGetLastError());
        } else if (command == "stall" || command == "resume") {
            std::lock_guard lock(stall_mu);
            stalled = command == "stall";
            stall_cv.notify_all();
        } else if (command == "quit") {
            break;
        }
    }
    {
        std::lock_guard lock(stall_mu);
        stalled = false;
        stall_cv.notify_all();
    }
    CommServClose();
    return 0;
}
