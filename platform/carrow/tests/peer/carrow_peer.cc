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
//     reports REFUSED when the network refused the first (or NOTREFUSED); "cmd" takes commands:
//       sub SUBJECT                     subscribes; each message: MSG <subject> <reply|-> <hex>
//                                       (<length>bytes beyond 64 KiB)
//       pub SUBJECT REPLY|- HEX         publishes the bytes (hexadecimal) with the reply subject
//       respond TARGET HEX              sends itself a request whose reply subject is TARGET and
//                                       answers it with the bytes
//       repeat N SUBJECT HEX            publishes the bytes N times
//       flood N SUBJECT SIZE HEX        publishes N times the bytes followed by SIZE bytes 'x'
//       heartbeats LOGIN N INTERVAL     N heartbeats "H <i in hex> INTERVAL", on cwp.LOGIN.g<i>
//       subs N SUBJECT                  subscribes N times more, then reports OPEN, or CLOSED
//                                       <the connection's last error> when it ended
//       conns N                         opens N more connections with the same login and keeps
//                                       them; reports CONNS <how many opened> [<first failure>]
//     each command ends with DONE after a flush; a refusal by the network is reported as
//     REFUSED <text> when it comes.
//   carrow_peer --raw-tls CA URL LOGIN PASSWORD MODE [ARGS]
//     The same over TLS, trusting the certificate file CA.
#include <nats/nats.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

void on_error(natsConnection* nc, natsSubscription*, natsStatus status, void*) {
    if (status != NATS_NOT_PERMITTED) return;
    refused = true;
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    say(std::string("REFUSED ") + (text != nullptr ? text : ""));
}

std::string to_hex(const char* data, int n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void on_raw_message(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    const char* reply = natsMsg_GetReply(msg);
    if (closure != nullptr && reply != nullptr) {
        // The answer of "respond": published on the request's reply subject.
        auto* answer = static_cast<std::string*>(closure);
        natsConnection_Publish(nc, reply, answer->data(), static_cast<int>(answer->size()));
        natsConnection_Flush(nc);
    }
    int n = natsMsg_GetDataLength(msg);
    say(std::string("MSG ") + natsMsg_GetSubject(msg) + " " + (reply != nullptr ? reply : "-") +
        " " + (n <= 65536 ? to_hex(natsMsg_GetData(msg), n) : std::to_string(n) + "bytes"));
    natsMsg_Destroy(msg);
}

// The commands of mode "cmd" (see the top of the file).
void run_commands(natsConnection* nc, natsOptions* opts, const std::string& login) {
    std::string line;
    std::vector<natsSubscription*> subs;
    std::vector<natsConnection*> more;
    std::vector<std::unique_ptr<std::string>> answers;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, a, b, c, d;
        in >> command >> a >> b >> c >> d;
        if (command == "sub") {
            natsSubscription* sub = nullptr;
            natsConnection_Subscribe(&sub, nc, a.c_str(), on_raw_message, nullptr);
            subs.push_back(sub);
        } else if (command == "pub") {
            std::string data = from_hex(c);
            if (b == "-") {
                natsConnection_Publish(nc, a.c_str(), data.data(), static_cast<int>(data.size()));
            } else {
                natsConnection_PublishRequest(nc, a.c_str(), b.c_str(), data.data(),
                                              static_cast<int>(data.size()));
            }
        } else if (command == "respond") {
            answers.push_back(std::make_unique<std::string>(from_hex(b)));
            std::string service = "respond" + std::to_string(answers.size());
            std::string own = "cw." + login + "." + service + ".*.*";
            natsSubscription* sub = nullptr;
            natsConnection_Subscribe(&sub, nc, own.c_str(), on_raw_message, answers.back().get());
            subs.push_back(sub);
            natsConnection_Flush(nc);
            std::string to_self = "cw." + login + "." + service + "." + login + ".x";
            natsConnection_PublishRequest(nc, to_self.c_str(), a.c_str(), "", 0);
        } else if (command == "repeat") {
            std::string data = from_hex(c);
            for (int i = 0, n = std::stoi(a); i < n; ++i) {
                natsConnection_Publish(nc, b.c_str(), data.data(), static_cast<int>(data.size()));
            }
        } else if (command == "flood") {
            std::string data = from_hex(d) + std::string(std::stoul(c), 'x');
            for (int i = 0, n = std::stoi(a); i < n; ++i) {
                natsConnection_Publish(nc, b.c_str(), data.data(), static_cast<int>(data.size()));
            }
        } else if (command == "heartbeats") {
            for (int i = 0, n = std::stoi(b); i < n; ++i) {
                char hex[16];
                snprintf(hex, sizeof hex, "%x", i);
                std::string subject = "cwp." + a + ".g" + hex;
                std::string body = std::string("H ") + hex + " " + c;
                natsConnection_PublishString(nc, subject.c_str(), body.c_str());
            }
        } else if (command == "subs") {
            for (int i = 0, n = std::stoi(a); i < n; ++i) {
                natsSubscription* sub = nullptr;
                if (natsConnection_SubscribeSync(&sub, nc, b.c_str()) == NATS_OK)
                    subs.push_back(sub);
            }
            natsConnection_FlushTimeout(nc, 20000);
            const char* text = nullptr;
            natsConnection_GetLastError(nc, &text);
            say(natsConnection_IsClosed(nc) ? std::string("CLOSED ") + (text ? text : "") : "OPEN");
        } else if (command == "conns") {
            int opened = 0;
            std::string failure;
            for (int i = 0, n = std::stoi(a); i < n && failure.empty(); ++i) {
                natsConnection* c = nullptr;
                if (natsConnection_Connect(&c, opts) == NATS_OK) {
                    more.push_back(c);
                    ++opened;
                } else {
                    failure = std::string(" ") + nats_GetLastError(nullptr);
                }
            }
            say("CONNS " + std::to_string(opened) + failure);
        }
        natsConnection_FlushTimeout(nc, 20000);
        say("DONE");
    }
    for (natsSubscription* sub : subs)
        natsSubscription_Destroy(sub);
    for (natsConnection* c : more)
        natsConnection_Destroy(c);
}

int run_raw(int argc, char** argv, const char* ca) {
    if (argc < 6) return 2;
    std::string url = argv[2], login = argv[3], mode = argv[5];
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetUserInfo(opts, login.c_str(), carrow::password_derive(argv[4], "").c_str());
    natsOptions_SetErrorHandler(opts, on_error, nullptr);
    natsOptions_SetTimeout(opts, 10000);  // a busy test machine may be slow to answer
    if (ca != nullptr) {
        natsOptions_SetSecure(opts, true);
        natsOptions_LoadCATrustedCertificates(opts, ca);
    }
    // One thread delivers every subscription's messages: they are printed in arrival order.
    natsOptions_UseGlobalMessageDelivery(opts, true);
    if (natsConnection_Connect(&nc, opts) != NATS_OK) {
        say("LOGINFAILED");
        natsOptions_Destroy(opts);
        return 1;
    }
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
    } else if (mode == "cmd") {
        say("READY");
        run_commands(nc, opts, login);
    } else if (mode == "forge" && argc > 8) {
        std::string to = std::string("cw.") + argv[6] + "." + argv[7] + ".";
        // A record of class 0xFF without fields, as Carrow writes it.
        const std::string prefix("\x01\x00\xff\x00\x00\x00\x00\x00\x00\x00", 10);
        std::string forged = prefix + "forged", marker = prefix + "marker";
        natsConnection_Publish(nc, (to + argv[8] + ".x").c_str(), forged.data(),
                               static_cast<int>(forged.size()));
        natsConnection_Publish(nc, (to + login + ".x").c_str(), marker.data(),
                               static_cast<int>(marker.size()));
        natsConnection_Flush(nc);
        for (int i = 0; i < 200 && !refused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        say(refused ? "REFUSED" : "NOTREFUSED");
    }
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--raw") == 0) return run_raw(argc, argv, nullptr);
    if (argc > 2 && std::strcmp(argv[1], "--raw-tls") == 0)
        return run_raw(argc - 1, argv + 1, argv[2]);
    return run_carrow(argc, argv);
}
