// The peer process of Carrow's multi-process tests. It logs in and takes commands on standard
// input, one a line, and reports on standard output, one event a line:
//
//   carrow_peer INI LOGIN PASSWORD SERVICE [FORWARD-TO]
//     Carrow peer: registers SERVICE; with FORWARD-TO every record is forwarded there. A record
//     whose text is "fail" is answered with the reply error "refused by peer"; others are answered
//     with "echo:" and their text. Commands:
//       post ADDRESS TEXT | send ADDRESS TEXT | origin ADDRESS SECOND TEXT | quit
//     Reports: READY, RECV <sender|-> <second|-> <text>, NOTICE <code> <texts...>,
//       ANSWER <text>, FAILED <reason>, POSTED, LOGINFAILED <reason>
//   carrow_peer --raw URL LOGIN PASSWORD MODE [ARGS]
//     The network without Carrow, with LOGIN's rights: "mute SERVICE" subscribes to SERVICE's
//     records and never answers (READY); "forge TO-LOGIN TO-SERVICE OTHER-LOGIN" publishes a
//     record that claims to come from OTHER-LOGIN, then one from LOGIN itself ("marker"), and
//     reports REFUSED when the network refused the first (or NOTREFUSED).
#include <nats/nats.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/carrow/carrow.h"
#include "platform/carrow/password.h"

namespace {

std::string forward_to;
std::mutex out_mu;

void say(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
}

std::string body_text(CommServMsg* msg) {
    const char* text = nullptr;
    return CommServMsgParse(msg, "c", &text) ? text : "";
}

uint32_t on_message(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr) return COMMSERV_HANDLED;
    if (msg->msgClass == COMMSERV_CLASS_SYSTEM) {
        std::string line = "NOTICE " + std::to_string(msg->code);
        uint32_t state = 0;
        const char* text = nullptr;
        CommServMsgBeginPartialParse(msg, &state);
        while (CommServMsgPartialParse(msg, &state, "c", &text))
            line += std::string(" ") + text;
        say(line);
        return COMMSERV_HANDLED;
    }
    std::string text = body_text(msg);
    say("RECV " + std::string(msg->address ? msg->address : "-") + " " +
        (msg->secondAddress ? msg->secondAddress : "-") + " " + text);
    if (!forward_to.empty()) {
        CommServSetMsgToAddress(msg, forward_to.c_str());
        return COMMSERV_FORWARD;
    }
    if (reply != nullptr) {
        if (text == "fail") {
            CommServSetReplyError(reply, "refused by peer");
        } else {
            CommServMsgCompose(reply, "c", ("echo:" + text).c_str());
        }
    }
    return COMMSERV_HANDLED;
}

int run_carrow(int argc, char** argv) {
    if (argc < 5) return 2;
    if (argc > 5) forward_to = argv[5];
    if (!CommServOpenPath(argv[1])) {
        say(std::string("OPENFAILED ") + CommServGetLastError());
        return 1;
    }
    if (!CommServIdentify(argv[2], argv[3], "")) {
        say(std::string("LOGINFAILED ") + CommServGetLastError());
        CommServClose();
        return 1;
    }
    if (!CommServRegisterCallback(argv[4], on_message)) {
        say(std::string("REGISTERFAILED ") + CommServGetLastError());
        CommServClose();
        return 1;
    }
    say("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, address, second, text;
        in >> command >> address;
        if (command == "quit") break;
        if (command == "origin") in >> second;
        std::getline(in >> std::ws, text);
        CommServMsg msg, reply;
        CommServConstructMsg(&msg);
        CommServConstructMsg(&reply);
        CommServSetMsgToAddress(&msg, address.c_str());
        CommServMsgCompose(&msg, "c", text.c_str());
        if (command == "send") {
            if (CommServSendMsg(&msg, &reply)) {
                say("ANSWER " + body_text(&reply));
            } else {
                say(std::string("FAILED ") + CommServGetReplyError(&reply));
            }
        } else {
            if (command == "origin") msg.secondAddress = second.c_str();
            say(CommServPostMsg(&msg) ? "POSTED" : std::string("FAILED ") + CommServGetLastError());
        }
        CommServDestructMsg(&msg);
        CommServDestructMsg(&reply);
    }
    CommServClose();
    say("CLOSED");
    return 0;
}

std::atomic<bool> refused{false};

void on_error(natsConnection*, natsSubscription*, natsStatus status, void*) {
    if (status == NATS_NOT_PERMITTED) refused = true;
}

int run_raw(int argc, char** argv) {
    if (argc < 6) return 2;
    std::string url = argv[2], login = argv[3], mode = argv[5];
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetUserInfo(opts, login.c_str(), carrow::password_derive(argv[4], "").c_str());
    natsOptions_SetErrorHandler(opts, on_error, nullptr);
    if (natsConnection_Connect(&nc, opts) != NATS_OK) {
        say("LOGINFAILED");
        return 1;
    }
    natsOptions_Destroy(opts);
    if (mode == "mute" && argc > 6) {
        natsSubscription* sub = nullptr;
        std::string subject = "cw." + login + "." + argv[6] + ".*.*";
        natsConnection_SubscribeSync(&sub, nc, subject.c_str());
        natsConnection_Flush(nc);
        say("READY");
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        natsSubscription_Destroy(sub);
    } else if (mode == "forge" && argc > 8) {
        std::string to = std::string("cw.") + argv[6] + "." + argv[7] + ".";
        natsConnection_PublishString(nc, (to + argv[8] + ".x").c_str(), "forged");
        natsConnection_PublishString(nc, (to + login + ".x").c_str(), "marker");
        natsConnection_Flush(nc);
        for (int i = 0; i < 200 && !refused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        say(refused ? "REFUSED" : "NOTREFUSED");
    }
    natsConnection_Destroy(nc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--raw") == 0) return run_raw(argc, argv);
    return run_carrow(argc, argv);
}
