// Carrow across real processes on a real nats-server: this test process is A@FIRM.main, peers
// are child processes (tests/peer/carrow_peer.cc).
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/carrow/carrow.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/loopback.h"

namespace {

using namespace carrow_testing;

std::atomic<bool> closed_flag{false};
std::atomic<int> after_close{0};
std::thread::id callback_thread;

std::string text_of(CommServMsg* msg) {
    const char* text = nullptr;
    return CommServMsgParse(msg, "c", &text) ? text : "";
}

// Records everything; a few texts ask for a behaviour:
//   "reply-now"        answer with CommServReplyMsg inside the callback
//   "nested ADDRESS"   send to ADDRESS from the callback thread and answer with what came back
//   anything else      answer "ok:<text>" through the reply slot
// and a post "burst" makes the callback post the burst below to this process.
constexpr int kBurst = 3000;

// The i-th record of the burst: mostly small, some larger than many small ones together.
std::string burst_text(int i) {
    return "b" + std::to_string(i) + ":" + std::string(i % 500 == 7 ? 20000 : i % 40, 'y');
}

// Posts the burst from the callback thread, a post to another address every hundred records and
// a request among them.
void post_burst() {
    for (int i = 0; i < kBurst; ++i) {
        if (i % 100 == 50) {
            CarrowRecord other;
            CommServSetMsgToAddress(&other.msg, "NOBODY.svc");
            CommServMsgCompose(&other.msg, "c", "elsewhere");
            EXPECT_EQ(CommServPostMsg(&other.msg), 1);
        }
        if (i == kBurst / 2) {
            CarrowRecord request, answer;
            CommServSetMsgToAddress(&request.msg, "NOBODY.svc");
            CommServMsgCompose(&request.msg, "c", "request");
            EXPECT_EQ(CommServSendMsg(&request.msg, &answer.msg), 0);
        }
        CarrowRecord r;
        CommServSetMsgToAddress(&r.msg, ".main");
        CommServMsgCompose(&r.msg, "c", burst_text(i).c_str());
        EXPECT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    }
}

uint32_t on_message(CommServMsg* msg, CommServMsg* reply) {
    if (closed_flag) ++after_close;
    callback_thread = std::this_thread::get_id();
    if (msg == nullptr) {
        Recorder::get().idle();
        return COMMSERV_HANDLED;
    }
    Recorder::get().add(describe(msg, reply));
    if (msg->msgClass != COMMSERV_CLASS_SYSTEM && text_of(msg) == "burst") post_burst();
    if (reply == nullptr || msg->msgClass == COMMSERV_CLASS_SYSTEM) return COMMSERV_HANDLED;
    std::string text = text_of(msg);
    if (text == "reply-now") {
        CarrowRecord answer;
        CommServMsgCompose(&answer.msg, "c", "replied");
        EXPECT_EQ(CommServReplyMsg(msg, &answer.msg), 1);
        EXPECT_EQ(CommServReplyMsg(msg, &answer.msg), 0) << "a second answer must be refused";
    } else if (text.rfind("nested ", 0) == 0) {
        CarrowRecord request, answer;
        CommServSetMsgToAddress(&request.msg, text.substr(7).c_str());
        CommServMsgCompose(&request.msg, "c", "inner");
        std::string result = CommServSendMsg(&request.msg, &answer.msg)
                                 ? "nested:" + text_of(&answer.msg)
                                 : "nested failed";
        CommServMsgCompose(reply, "c", result.c_str());
    } else {
        CommServMsgCompose(reply, "c", ("ok:" + text).c_str());
    }
    return COMMSERV_HANDLED;
}

class CarrowProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        Recorder::get().reset();
        closed_flag = false;
        after_close = 0;
    }
    void TearDown() override { CommServClose(); }

    // Opens and logs this process in as A@FIRM with service "main".
    void login(Site& site) {
        ASSERT_EQ(CommServOpenPath(site.ini().c_str()), 1) << CommServGetLastError();
        ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1)
            << CommServGetLastError();
        ASSERT_EQ(CommServRegisterCallback("main", on_message), 1) << CommServGetLastError();
    }

    // Sends text to address; the answer's text, or "FAILED <reply error>", followed by
    // " (timed out)" when the failure says so.
    static std::string send(const char* address, const std::string& text) {
        CarrowRecord request, answer;
        CommServSetMsgToAddress(&request.msg, address);
        CommServMsgCompose(&request.msg, "c", text.c_str());
        if (CommServSendMsg(&request.msg, &answer.msg)) return text_of(&answer.msg);
        const char* error = CommServGetReplyError(&answer.msg);
        return std::string("FAILED ") + (error != nullptr ? error : "(none)") +
               (CommServReplyTimedOut(&answer.msg) ? " (timed out)" : "");
    }

    static int post(const char* address, const std::string& text) {
        CarrowRecord r;
        CommServSetMsgToAddress(&r.msg, address);
        CommServMsgCompose(&r.msg, "c", text.c_str());
        return CommServPostMsg(&r.msg);
    }

    static bool notice(uint16_t code, const std::string& text_part,
                       std::chrono::milliseconds limit = kWait) {
        return Recorder::get().wait_for(
            [&](const Seen& s) {
                return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == code &&
                       s.text.find(text_part) != std::string::npos;
            },
            nullptr, limit);
    }
};

TEST_F(CarrowProcess, PostSendReplyAndReplyError) {
    Site site;
    login(site);
    auto b = site.peer("B@FIRM", "svc");

    ASSERT_EQ(post("B@FIRM.svc", "hello"), 1);
    EXPECT_EQ(b->expect("RECV"), "RECV A@FIRM.main - hello");
    EXPECT_EQ(send("B@FIRM.svc", "ping"), "echo:ping");
    EXPECT_EQ(send("B@FIRM.svc", "fail"), "FAILED refused by peer");

    // The peer asks this process; the callback answers inside with CommServReplyMsg, or through
    // the reply slot, or after a send of its own made on the callback thread.
    b->send("send A@FIRM.main reply-now");
    EXPECT_EQ(b->expect("ANSWER"), "ANSWER replied");
    b->send("send .main plain");  // own-login form from B means B@FIRM.main: nobody holds it
    EXPECT_EQ(b->expect("FAILED"), "FAILED nobody holds the address 'B@FIRM.main'");
    b->send("send A@FIRM.main plain");
    EXPECT_EQ(b->expect("ANSWER"), "ANSWER ok:plain");
    b->send("send A@FIRM.main nested B@FIRM.svc");
    EXPECT_EQ(b->expect("ANSWER"), "ANSWER nested:echo:inner");
    Seen seen;
    ASSERT_TRUE(Recorder::get().wait_for([](const Seen& s) { return s.text == "plain"; }, &seen));
    EXPECT_EQ(seen.sender, "B@FIRM.svc");
    EXPECT_EQ(seen.to, "A@FIRM.main");
    EXPECT_TRUE(seen.waits);
}

struct AsyncResult {
    std::atomic<bool> done{false};
    std::string text;
    std::string error;
    std::thread::id thread;
};

void on_answer(CommServMsg* reply, void* context) {
    auto* r = static_cast<AsyncResult*>(context);
    r->text = text_of(reply);
    const char* error = CommServGetReplyError(reply);
    r->error = error != nullptr ? error : "";
    r->thread = std::this_thread::get_id();
    r->done = true;
}

TEST_F(CarrowProcess, AsynchronousSendAnswersOnTheCallbackThread) {
    Site site;
    login(site);
    auto b = site.peer("B@FIRM", "svc");
    ASSERT_TRUE(wait_until([] { return Recorder::get().idles() > 0; }));  // callback thread known

    struct Case {
        const char* address;
        const char* text;
        const char* answer;
        const char* error;
    } cases[] = {
        {"B@FIRM.svc", "async", "echo:async", ""},
        {"B@FIRM.svc", "fail", "", "refused by peer"},
        {"NOBODY.svc", "x", "", "nobody holds the address 'NOBODY.svc'"},
    };
    for (const Case& c : cases) {
        AsyncResult result;
        CarrowRecord request;
        CommServSetMsgToAddress(&request.msg, c.address);
        CommServMsgCompose(&request.msg, "c", c.text);
        ASSERT_EQ(CommServAsynchSendMsg(&request.msg, on_answer, &result), 1);
        EXPECT_NE(request.msg.sendId, 0u);
        ASSERT_TRUE(wait_until([&] { return result.done.load(); })) << c.text;
        EXPECT_EQ(result.text, c.answer);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.thread, callback_thread);
    }
}

TEST_F(CarrowProcess, PostsWithoutAddressToNobodyAndInOrder) {
    Site site;
    login(site);

    // Without address: to this process's own callback, with no sender.
    CarrowRecord self;
    CommServMsgCompose(&self.msg, "c", "to myself");
    ASSERT_EQ(CommServPostMsg(&self.msg), 1);
    Seen seen;
    ASSERT_TRUE(
        Recorder::get().wait_for([](const Seen& s) { return s.text == "to myself"; }, &seen));
    EXPECT_EQ(seen.sender, "-");
    EXPECT_FALSE(seen.waits);

    EXPECT_EQ(post("NOBODY.svc", "lost"), 1);

    constexpr int kPosts = 500;
    for (int i = 0; i < kPosts; ++i)
        ASSERT_EQ(post(".main", "n" + std::to_string(i)), 1);
    ASSERT_TRUE(wait_until([] {
        int n = 0;
        for (const Seen& s : Recorder::get().seen())
            n += s.text.rfind("n", 0) == 0;
        return n == kPosts;
    })) << "not every post arrived";
    int expected = 0;
    for (const Seen& s : Recorder::get().seen()) {
        if (s.text.rfind("n", 0) != 0) continue;
        EXPECT_EQ(s.text, "n" + std::to_string(expected++));
        EXPECT_EQ(s.sender, "A@FIRM.main");
    }
}

// The callback thread's posts leave together; each arrives whole, once, and in order.
TEST_F(CarrowProcess, ABurstFromTheCallbackThreadArrivesWholeAndInOrder) {
    Site site;
    login(site);
    ASSERT_EQ(post(".main", "burst"), 1);
    auto burst = [] {
        std::vector<std::string> texts;
        for (const Seen& s : Recorder::get().seen())
            if (s.text.rfind("b", 0) == 0 && s.text != "burst") texts.push_back(s.text);
        return texts;
    };
    ASSERT_TRUE(wait_until([&] { return burst().size() >= kBurst; }))
        << burst().size() << " of the burst arrived";
    const std::vector<std::string> texts = burst();
    ASSERT_EQ(texts.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(texts[i], burst_text(i)) << i;
}

TEST_F(CarrowProcess, SendsToNobodyAndToSilenceFail) {
    Site site;
    login(site);
    EXPECT_EQ(send("NOBODY.svc", "x"), "FAILED nobody holds the address 'NOBODY.svc'");
    EXPECT_EQ(send("NOBODY", "x").rfind("FAILED address 'NOBODY' names no service", 0), 0u);

    auto mute = site.raw("B@FIRM", {"mute", "quiet"});
    ASSERT_EQ(mute->expect("READY"), "READY");
    EXPECT_EQ(send("B@FIRM.quiet", "anyone?"),
              "FAILED no answer from 'B@FIRM.quiet' within 3000 ms (timed out)");
}

TEST_F(CarrowProcess, IdleCallsAndCloseTwice) {
    Site site;
    login(site);
    ASSERT_EQ(CommServSetPing(20), 1);
    ASSERT_TRUE(wait_until([] { return Recorder::get().idles() >= 10; })) << "no idle calls";
    ASSERT_EQ(CommServClose(), 1);
    closed_flag = true;
    ASSERT_EQ(CommServClose(), 1);
    EXPECT_EQ(after_close, 0);
    EXPECT_EQ(post("A@FIRM.main", "after"), 0);
}

TEST_F(CarrowProcess, LoginFailureThenLogin) {
    Site site;
    ASSERT_EQ(CommServOpenPath(site.ini().c_str()), 1);
    EXPECT_EQ(CommServIdentify("A@FIRM", "not-the-password", ""), 0);
    std::string reason = CommServGetLastError();
    EXPECT_NE(reason.find("refused login 'A@FIRM'"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("not-the-password"), std::string::npos) << "password shown";
    EXPECT_EQ(CommServIdentify("bad.name", "x", ""), 0);

    ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1);
    ASSERT_EQ(CommServRegisterCallback("main", on_message), 1);
    EXPECT_TRUE(notice(COMMSERV_LOGIN_FAILED, "refused login 'A@FIRM'"));
    EXPECT_TRUE(notice(COMMSERV_LOGGED_IN, "A@FIRM"));
    EXPECT_TRUE(notice(COMMSERV_NET_REGAINED, "A@FIRM"));
}

TEST_F(CarrowProcess, NoServerGivesConnectFailed) {
    Site site(/*inproc=*/true);
    site.write_ini("url = nats://127.0.0.1:" + std::to_string(loopback_free_port()) + "\n");
    ASSERT_EQ(CommServOpenPath(site.ini().c_str()), 1);
    EXPECT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 0);
    EXPECT_NE(std::string(CommServGetLastError()).find("cannot reach the network"),
              std::string::npos);
}

TEST_F(CarrowProcess, NetworkLostAndRegained) {
    Site site;
    login(site);
    ASSERT_TRUE(notice(COMMSERV_NET_REGAINED, "A@FIRM"));
    Recorder::get().reset();
    site.stop_server();
    EXPECT_TRUE(notice(COMMSERV_NET_LOST, "A@FIRM.main"));
    site.start_server();
    EXPECT_TRUE(notice(COMMSERV_NET_REGAINED, "A@FIRM"));
    EXPECT_TRUE(wait_until([] { return send(".main", "back") == "ok:back"; }));
}

TEST_F(CarrowProcess, AddressesGoneWhenPeersCloseOrDie) {
    Site site;
    login(site);
    auto b = site.peer("B@FIRM", "svc");
    auto c = site.peer("C@FIRM", "svc");
    EXPECT_EQ(send("B@FIRM.svc", "hi"), "echo:hi");
    EXPECT_EQ(send("C@FIRM.svc", "hi"), "echo:hi");

    b->close_input();  // the peer closes Carrow and ends
    EXPECT_EQ(b->wait_exit(), 0);
    EXPECT_TRUE(notice(COMMSERV_ADDRESSES_GONE, "B@FIRM.svc B@FIRM "));
    c->kill_hard();
    EXPECT_TRUE(notice(COMMSERV_ADDRESSES_GONE, "C@FIRM.svc C@FIRM "));
}

// With the default heartbeat: a peer killed outright is gone within 3.5 s, a hung server is noticed
// within two heartbeats, and once it runs again the live peer is there.
TEST_F(CarrowProcess, PresenceTimingsWithTheDefaultHeartbeat) {
    Site site;
    site.write_ini("heartbeat = 1000\n");
    login(site);
    auto b = site.peer("B@FIRM", "svc");
    auto c = site.peer("C@FIRM", "svc");
    EXPECT_EQ(send("B@FIRM.svc", "hi"), "echo:hi");
    EXPECT_EQ(send("C@FIRM.svc", "hi"), "echo:hi");
    // Following a login asks its processes for their heartbeats, which come within a moment.
    std::this_thread::sleep_for(500ms);

    c->kill_hard();
    EXPECT_TRUE(notice(COMMSERV_ADDRESSES_GONE, "C@FIRM.svc C@FIRM ", 3500ms))
        << "not gone within 3.5 s of the kill";

    Recorder::get().reset();
    ASSERT_EQ(::kill(site.server_pid(), SIGSTOP), 0);
    EXPECT_TRUE(notice(COMMSERV_NET_LOST, "A@FIRM.main", 2000ms))
        << "a hung server not noticed within two heartbeats";
    ASSERT_EQ(::kill(site.server_pid(), SIGCONT), 0);
    EXPECT_TRUE(notice(COMMSERV_NET_REGAINED, "A@FIRM"));
    EXPECT_TRUE(wait_until([] { return send("B@FIRM.svc", "back") == "echo:back"; }));
    // The live peer lost its connection to the hung server too and says goodbye when back: it is
    // reported gone once at most, never again a presence period later, and still answers.
    EXPECT_FALSE(wait_until(
        [] {
            int reports = 0;
            for (const Seen& s : Recorder::get().seen()) {
                reports +=
                    s.code == COMMSERV_ADDRESSES_GONE && s.text.find("B@FIRM") != std::string::npos;
            }
            return reports > 1;
        },
        3500ms));
    EXPECT_EQ(send("B@FIRM.svc", "still"), "echo:still");
}

// The server takes TLS connections only; a client that trusts its certificate works as usual.
TEST_F(CarrowProcess, TlsSite) {
    Site site;
    const Certificate c = site.make_certificate("server");
    site.use_tls(c.certificate, c.key, c.certificate);
    login(site);
    EXPECT_EQ(send(".main", "secret"), "ok:secret");
    auto b = site.peer("B@FIRM", "svc");
    EXPECT_EQ(send("B@FIRM.svc", "over tls"), "echo:over tls");
    // Without the certificate the client cannot connect.
    auto untrusting = site.raw("B@FIRM", {"mute", "x"});
    EXPECT_EQ(untrusting->expect("LOGINFAILED"), "LOGINFAILED");
}

TEST_F(CarrowProcess, ForgedSenderIsRefusedByTheServer) {
    Site site;
    login(site);
    auto forger = site.raw("B@FIRM", {"forge", "A@FIRM", "main", "ROOT"});
    EXPECT_EQ(forger->expect("REFUSED").rfind("REFUSED", 0), 0u);
    // Both were published in order: once the marker is here, the forged one would be too.
    ASSERT_TRUE(Recorder::get().wait_for([](const Seen& s) { return s.text == "marker"; }));
    for (const Seen& s : Recorder::get().seen())
        EXPECT_NE(s.text, "forged");
}

TEST_F(CarrowProcess, SecondAddressOnlyFromTrustedForwarders) {
    Site site;
    login(site);
    auto b = site.peer("B@FIRM", "svc");
    b->send("origin A@FIRM.main ROOT.master claimed");
    Seen seen;
    ASSERT_TRUE(Recorder::get().wait_for([](const Seen& s) { return s.text == "claimed"; }, &seen));
    EXPECT_EQ(seen.sender, "B@FIRM.svc");
    EXPECT_EQ(seen.second, "-") << "second address of an untrusted sender kept";

    auto gate = site.peer("GATE", "fwd", "C@FIRM.svc");
    auto c = site.peer("C@FIRM", "svc");
    EXPECT_EQ(send("GATE.fwd", "via"), "echo:via");
    EXPECT_EQ(c->expect("RECV"), "RECV GATE.fwd A@FIRM.main via");
    EXPECT_EQ(gate->expect("RECV"), "RECV A@FIRM.main - via");
}

TEST_F(CarrowProcess, GroupsComeFromTheDirectory) {
    Site site;
    login(site);
    struct Case {
        const char* group;
        const char* name;
        int member;
    } cases[] = {
        {"InfoSrc", "ROOT", 1},   {"InfoSrc", "ROOT.master", 1}, {"InfoSrc", "GATE", 1},
        {"InfoSrc", "A@FIRM", 0}, {"InfoSrc", ".main", 0},       {"Admin", "GATE", 0},
        {"Nobody", "ROOT", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommServGroupContainsUser(c.group, c.name), c.member) << c.group << " " << c.name;
    }
    // A closed library belongs to no site: its directory is gone with it.
    ASSERT_EQ(CommServClose(), 1);
    EXPECT_EQ(CommServGroupContainsUser("InfoSrc", "ROOT"), 0);
}

TEST_F(CarrowProcess, RecordSizeLimit) {
    Site site;
    // The connection pings every half heartbeat, and the server's answer waits behind a large
    // record on its way: a long heartbeat keeps a slow machine from losing the connection.
    site.write_ini("heartbeat = 5000\n");
    login(site);
    std::vector<uint8_t> big(9 * 1024 * 1024, 0x5A);
    CarrowRecord r;
    CommServSetMsgToAddress(&r.msg, ".main");
    ASSERT_EQ(CommServSetMsgBody(&r.msg, big.data(), static_cast<uint32_t>(big.size())), 1);
    ASSERT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    Seen seen;
    ASSERT_TRUE(Recorder::get().wait_for([&](const Seen& s) { return s.text.size() == big.size(); },
                                         &seen));
    EXPECT_TRUE(seen.text == std::string(big.begin(), big.end())) << "body changed on the way";

    std::vector<uint8_t> huge(64 * 1024 * 1024 + 1);
    ASSERT_EQ(CommServSetMsgBody(&r.msg, huge.data(), static_cast<uint32_t>(huge.size())), 1);
    EXPECT_EQ(CommServPostMsg(&r.msg), 0);
    EXPECT_NE(std::string(CommServGetLastError()).find("larger than the network's limit"),
              std::string::npos);
}

}  // namespace
