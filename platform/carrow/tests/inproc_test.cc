// The in-process bus behaves as the network: this process's Carrow (the C API) and peer endpoints
// in the same process meet on "inproc:", with the site directory's logins and groups.
#include <string>

#include "platform/carrow/carrow.h"
#include "platform/carrow/endpoint.h"
#include "platform/carrow/last_error.h"
#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"

namespace {

using namespace carrow_testing;

// A failed parse gives "", so callers can't tell it from a text that is really empty.
std::string text_of(CommServMsg* msg) {
    const char* text = nullptr;
    return CommServMsgParse(msg, "c", &text) ? text : "";
}

// Callback of this process's "main". Every message is recorded, system notifications too, which is
// how the tests see addresses go. Only a sender that waits for an answer supplies a reply; it gets
// the text back behind "main:", so "still" returns as "main:still".
uint32_t record_all(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr) return COMMSERV_HANDLED;
    Recorder::get().add(describe(msg, reply));
    if (reply != nullptr) CommServMsgCompose(reply, "c", ("main:" + text_of(msg)).c_str());
    return COMMSERV_HANDLED;
}

// Puts what the receiver saw into the answer, so that the requester can check it: the text, the
// sender's address and the second address, with "-" for a null one. A message that wants no answer
// is accepted without a trace.
uint32_t echo(CommServMsg* msg, CommServMsg* reply) {
    if (msg != nullptr && reply != nullptr) {
        std::string text = "echo:" + text_of(msg) + " from " + (msg->address ? msg->address : "-") +
                           " for " + (msg->secondAddress ? msg->secondAddress : "-");
        CommServMsgCompose(reply, "c", text.c_str());
    }
    return COMMSERV_HANDLED;
}

uint32_t forward_to_c(CommServMsg* msg, CommServMsg*) {
    if (msg == nullptr || msg->msgClass == COMMSERV_CLASS_SYSTEM) return COMMSERV_HANDLED;
    CommServSetMsgToAddress(msg, "C@FIRM.svc");
    return COMMSERV_FORWARD;
}

class CarrowInproc : public ::testing::Test {
  protected:
    void SetUp() override {
        // Emptied before the login, so that nothing an earlier test recorded can satisfy a wait in
        // this one.
        Recorder::get().reset();
        ASSERT_EQ(CommServOpenPath(site_.ini().c_str()), 1) << CommServGetLastError();
        ASSERT_EQ(CommServIdentify("A@FIRM", Site::password("A@FIRM").c_str(), ""), 1)
            << CommServGetLastError();
        ASSERT_EQ(CommServRegisterCallback("main", record_all), 1);
    }
    void TearDown() override { CommServClose(); }

    // A peer endpoint of the same process, logged in and registered.
    std::unique_ptr<carrow::Endpoint> peer(const char* login, const char* service,
                                           CommServCallback callback) {
        // The steps are checked with EXPECT because ASSERT can't be used in a function that
        // returns a value. After a failed step the caller still gets an endpoint, never null.
        auto e = std::make_unique<carrow::Endpoint>();
        EXPECT_TRUE(e->open(site_.ini()));
        EXPECT_TRUE(e->identify(login, Site::password(login).c_str(), ""));
        EXPECT_TRUE(e->register_callback(service, callback));
        return e;
    }

    // Sends a request and waits for its answer. Success and failure both come back as one string,
    // a failure as "FAILED " and the reply error, so a test needs a single comparison for either.
    static std::string send(const char* address, const char* text) {
        CommServMsg request, answer;
        CommServConstructMsg(&request);
        CommServConstructMsg(&answer);
        CommServSetMsgToAddress(&request, address);
        CommServMsgCompose(&request, "c", text);
        // The result is copied into a string of its own before the messages it is read from are
        // destructed.
        std::string result = CommServSendMsg(&request, &answer)
                                 ? text_of(&answer)
                                 : std::string("FAILED ") + CommServGetReplyError(&answer);
        CommServDestructMsg(&request);
        CommServDestructMsg(&answer);
        return result;
    }

    Site site_{/*inproc=*/true};
};

TEST_F(CarrowInproc, SendPostLoginAndPresence) {
    auto b = peer("B@FIRM", "svc", echo);
    EXPECT_EQ(send("B@FIRM.svc", "hi"), "echo:hi from A@FIRM.main for -");
    EXPECT_EQ(send("B@FIRM.nobody", "hi"), "FAILED nobody holds the address 'B@FIRM.nobody'");

    // The peer reaches this process's callback.
    CommServMsg m;
    CommServConstructMsg(&m);
    CommServSetMsgToAddress(&m, "A@FIRM.main");
    CommServMsgCompose(&m, "c", "from b");
    EXPECT_EQ(b->post(&m), true);
    CommServDestructMsg(&m);
    Seen seen;
    // A post brings no answer, so its arrival shows only in the recorder.
    ASSERT_TRUE(Recorder::get().wait_for([](const Seen& s) { return s.text == "from b"; }, &seen));
    EXPECT_EQ(seen.sender, "B@FIRM.svc");

    carrow::Endpoint intruder;
    ASSERT_TRUE(intruder.open(site_.ini()));
    EXPECT_FALSE(intruder.identify("B@FIRM", "wrong", ""));
    EXPECT_FALSE(intruder.identify("STRANGER", "x", ""));

    // "svc" was B's only address, so the notification names that address and then the bare login.
    b->close();
    EXPECT_TRUE(Recorder::get().wait_for([](const Seen& s) {
        return s.code == COMMSERV_ADDRESSES_GONE && s.text == "B@FIRM.svc B@FIRM ";
    }));
}

// An address is held while a process other than the asking one holds it, also when the asker
// already follows the holder's login; a closed holder holds nothing.
TEST_F(CarrowInproc, AnAddressIsHeldWhileAnotherProcessHoldsIt) {
    auto b = peer("B@FIRM", "svc", echo);
    auto twin = peer("A@FIRM", "twin", echo);
    const struct {
        const char* address;
        int held;
    } cases[] = {
        {"B@FIRM.svc", 1},    {".twin", 1},      {"A@FIRM.twin", 1}, {".main", 0},
        {"B@FIRM.nobody", 0}, {"C@FIRM.svc", 0}, {"B@FIRM", -1},     {"a.b.c", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommServAddressHeld(c.address), c.held) << c.address;
    EXPECT_EQ(CommServAddressHeld(nullptr), -1);

    EXPECT_EQ(send("B@FIRM.svc", "hi"), "echo:hi from A@FIRM.main for -");  // follows B@FIRM
    EXPECT_EQ(CommServAddressHeld("B@FIRM.svc"), 1);
    // The answer must change as soon as close() returns; there is no wait in between.
    b->close();
    EXPECT_EQ(CommServAddressHeld("B@FIRM.svc"), 0);

    // Opened but never identified: a valid address gives -1 here too, and only the error text
    // tells the two causes apart.
    carrow::Endpoint not_logged_in;
    ASSERT_TRUE(not_logged_in.open(site_.ini()));
    EXPECT_EQ(not_logged_in.address_held("A@FIRM.main"), -1);
    EXPECT_NE(carrow::last_error().find("not logged in"), std::string::npos);
}

// A record keeps the way to its address between posts; it must still leave under the sending
// endpoint's current login and service, whichever endpoint sends it and after re-registration.
TEST_F(CarrowInproc, ReusedRecordAlwaysCarriesTheCurrentSender) {
    auto b = peer("B@FIRM", "svc", echo);
    auto c = peer("C@FIRM", "svc", echo);
    CommServMsg m;
    CommServConstructMsg(&m);
    CommServSetMsgToAddress(&m, "A@FIRM.main");
    // The destination is set once, outside; only the text is composed anew for each post. Each
    // text must be different, since the record is found by its text and earlier ones stay in the
    // recorder.
    auto post_and_see = [&](carrow::Endpoint& from, const char* text) {
        CommServMsgBeginPartialCompose(&m);
        CommServMsgCompose(&m, "c", text);
        EXPECT_TRUE(from.post(&m));
        Seen seen;
        EXPECT_TRUE(Recorder::get().wait_for([&](const Seen& s) { return s.text == text; }, &seen))
            << text;
        return seen.sender;
    };
    EXPECT_EQ(post_and_see(*b, "one"), "B@FIRM.svc");
    EXPECT_EQ(post_and_see(*b, "two"), "B@FIRM.svc");
    EXPECT_EQ(post_and_see(*c, "three"), "C@FIRM.svc");
    // Same endpoint, new service: the fourth post must show "other", not the "svc" that the first
    // two left under.
    ASSERT_TRUE(b->register_callback("other", echo));
    EXPECT_EQ(post_and_see(*b, "four"), "B@FIRM.other");
    b->close();
    EXPECT_FALSE(b->post(&m));
    CommServDestructMsg(&m);
}

TEST_F(CarrowInproc, ForwardingKeepsTheRequesterAsOrigin) {
    auto gate = peer("GATE", "fwd", forward_to_c);
    auto c = peer("C@FIRM", "svc", echo);
    EXPECT_EQ(send("GATE.fwd", "via"), "echo:via from GATE.fwd for A@FIRM.main");
    // B is no trusted forwarder: its forwarded record loses the origin.
    auto b = peer("B@FIRM", "fwd", forward_to_c);
    EXPECT_EQ(send("B@FIRM.fwd", "via"), "echo:via from B@FIRM.fwd for -");
}

// Global because the print callback is a plain function without a context argument. Output is
// appended, so a test clears it first.
std::string printed;

void capture(const char* text) {
    printed += text;
}

TEST_F(CarrowInproc, CommandsPasswordsAndTheIniPath) {
    CommServRegisterPrintCallback(capture);
    printed.clear();
    EXPECT_EQ(CommServExecCommand("STATUS"), 1);
    EXPECT_NE(printed.find("login 'A@FIRM', service 'main'"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(Site::password("A@FIRM")), std::string::npos) << "password shown";
    EXPECT_EQ(CommServExecCommand("ping 250"), 1);
    // An unknown command returns 0 but still prints its complaint.
    EXPECT_EQ(CommServExecCommand("frobnicate"), 0);
    EXPECT_NE(printed.find("unknown command 'frobnicate'"), std::string::npos);
    CommServRegisterPrintCallback(nullptr);

    // The passwords of the running login: a third is refused, wrong ones keep the login.
    EXPECT_EQ(CommServSetServicePassword("a", "b", "c"), 0);
    EXPECT_EQ(CommServSetServicePassword("wrong", nullptr, nullptr), 0);
    // The request to this process's own callback shows that the login survived both refusals.
    EXPECT_EQ(send(".main", "still"), "main:still");
    EXPECT_EQ(CommServSetServicePassword(Site::password("A@FIRM").c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(send(".main", "again"), "main:again");

    EXPECT_STREQ(CommServGetIniPath(), site_.ini().c_str());
    char prog[] = "/opt/site/gavrel.exe", dash[] = "-debug", slash[] = "/x";
    char ini[] = "watch.ini";
    // The first argument is the program; "-debug" and "/x" are passed over as options, and
    // "watch.ini" is kept as given, without a directory.
    char* with_ini[] = {prog, dash, slash, ini};
    EXPECT_EQ(CommServOpenArgs(4, with_ini), 1);
    EXPECT_STREQ(CommServGetIniPath(), "watch.ini");
    // With no file named, the path comes from the program's: gavrel.exe becomes gavrel.ini in the
    // same directory.
    char* without[] = {prog, dash};
    EXPECT_EQ(CommServOpenArgs(2, without), 1);
    EXPECT_STREQ(CommServGetIniPath(), "/opt/site/gavrel.ini");
    // A leading slash alone doesn't make an option: "/x" is skipped, but this absolute path is
    // taken.
    char abs_ini[] = "/etc/site/watch.ini";
    char* with_abs[] = {prog, slash, abs_ini};
    EXPECT_EQ(CommServOpenArgs(3, with_abs), 1);
    EXPECT_STREQ(CommServGetIniPath(), "/etc/site/watch.ini");
}

}  // namespace
