// Carrow against hostile clients: each attack is refused by the server or dropped by the receiver
// with a log line.
#include <atomic>
#include <thread>

#include "platform/carrow/tests/hostile.h"
#include "testing/loopback.h"
#include "testing/tcp_relay.h"

namespace {
// A client could send itself a request whose reply subject was any subject and then answer it:
// the server took the answer whatever the subject. Now no login has that right.
TEST_F(CarrowHostile, AnsweringOnAHandedReplySubjectIsRefused) {
    Site site;
    login(site);
    auto b = attacker(site);
    struct Case {
        const char* what;
        std::string target;
        std::string bytes;
    } cases[] = {
        {"an EXIT from ROOT", "cw.A@FIRM.main.ROOT.master", payload(0xFF, 0, 0, "EXIT")},
        {"a goodbye of a live peer", "cwp.C@FIRM.svc", "B " + kInstance},
        {"an answer to another login's request", "cwa.A@FIRM.C@FIRM." + kInstance + "." + kToken,
         payload(0xFF, 0xFFFE, 1, "forged")},
    };
    for (const Case& c : cases) {
        b->send("respond " + c.target + " " + hex(c.bytes));
        std::string refusal = b->expect("REFUSED");
        EXPECT_NE(refusal.find(c.target), std::string::npos) << c.what << ": " << refusal;
    }
    // Directly, as well (the refusal may come before or after the command's end).
    b->send("pub cwa.A@FIRM.C@FIRM." + kInstance + "." + kToken + " - " +
            hex(payload(0xFF, 0xFFFE, 1, "forged")));
    EXPECT_NE(b->expect("REFUSED").find("cwa.A@FIRM.C@FIRM"), std::string::npos);
    marker(*b, "after");
    EXPECT_FALSE(seen_text("EXIT"));
}

// A service answers only on the answer subject of the request's own sender.
TEST_F(CarrowHostile, AnswersGoOnlyToTheSender) {
    Site site;
    login(site);
    auto b = attacker(site);
    command(*b, "sub cwa.B@FIRM.>");
    const std::string own = "cwa.B@FIRM.A@FIRM." + kInstance + "." + kToken;
    struct Case {
        std::string reply;
        bool answered;
    } cases[] = {
        {"cw.C@FIRM.svc.A@FIRM.main", false},                      // a record subject
        {"cwa.ROOT.A@FIRM." + kInstance + "." + kToken, false},    // another requester
        {"cwa.B@FIRM.C@FIRM." + kInstance + "." + kToken, false},  // another answerer
        {"cwa.B@FIRM.A@FIRM." + kInstance + ".short", false},      // a guessable token
        {own, true},
    };
    for (const Case& c : cases) {
        Log::get().reset();
        const std::string ask =
            "pub " + kToA + " " + c.reply + " " + hex(payload(0xFF, 0, 7, "ask"));
        if (c.answered) {
            std::string answer;
            EXPECT_TRUE(command_until(*b, ask, [&](const std::string& line) {
                if (line.starts_with("MSG " + own)) answer = line;
                return !answer.empty();
            }));
            EXPECT_NE(answer.find(hex("ok:ask")), std::string::npos) << answer;
        } else {
            command(*b, ask);
            EXPECT_TRUE(Log::get().wait_for("the answer subject is not the sender's")) << c.reply;
        }
    }
    int records = 0;
    for (const Seen& s : Recorder::get().seen())
        records += s.msg_class != COMMSERV_CLASS_SYSTEM;
    EXPECT_EQ(records, 1) << "only the well-formed request was delivered";
}

// Malformed records and system notifications from the network are dropped with a log line, and
// never delivered.
TEST_F(CarrowHostile, MalformedRecordsAreDropped) {
    Site site;
    login(site);
    auto b = attacker(site);
    struct Case {
        std::string subject;
        std::string reply;
        std::string bytes;
        const char* log;
    } cases[] = {
        {kToA, "-", "", "shorter than the record prefix"},
        {kToA, "-", "plain text", "unknown record format version"},
        {kToA, "-", payload(0xFF, 0, 0, "v2", 0, "", 2), "unknown record format version"},
        {kToA, "-", payload(0xFF, 0, 0, "flag", 0x04), "unknown record flags"},
        {kToA, "-", payload(0xFF, 0, 0, "", 0x01, std::string("\xff\x00", 2)),
         "bad second address field"},
        {kToA, "-", payload(0xFF, 0, 0, "notaddress", 0x01, field("no address")),
         "the second address is not an address"},
        {kToA, "-", payload(0xFF, 0, 0, "err", 0x02, field("failed")),
         "a reply error on a record that is no answer"},
        {kToA, "-", payload(0xFF, 0, 5, "waits?"), "the send id and the answer subject disagree"},
        {kToA, "cwa.B@FIRM.A@FIRM." + kInstance + "." + kToken, payload(0xFF, 0, 0, "zero"),
         "the send id and the answer subject disagree"},
        {"cw.A@FIRM.main.B@FIRM.*", "-", payload(0xFF, 0, 0, "star"),
         "the sender is not a valid address"},
        {kToA, "-", payload(0x7F, 0xFF18, 0, "A@FIRM.main"),
         "system notifications are made only by this process"},
        {kToA, "-", payload(0x7F, 0xFF10, 0, "ROOT"),
         "system notifications are made only by this process"},
        {kToA, "-", std::string("\x80\x00\x00", 3), "a bundle without records"},
        {kToA, "-", bundle({payload(0xFF, 0, 0, "cut")}) + "x",
         "bytes after the last record of a bundle"},
        {kToA, "-", bundle({bundle({payload(0xFF, 0, 0, "nested")})}),
         "a bundle of records where one record is expected"},
        {kToA, "cwa.B@FIRM.A@FIRM." + kInstance + "." + kToken, bundle({payload(0xFF, 0, 5, "q")}),
         "a bundle of records where one record is expected"},
        // A bad record of a bundle is dropped alone.
        {kToA, "-",
         bundle({payload(0xFF, 0, 0, "bundled-1"), payload(0xFF, 0, 5, "waits?"),
                 payload(0xFF, 0, 0, "bundled-2")}),
         "the send id and the answer subject disagree"},
    };
    for (const Case& c : cases) {
        Log::get().reset();
        command(*b, "pub " + c.subject + " " + c.reply + " " + hex(c.bytes));
        EXPECT_TRUE(Log::get().wait_for(c.log)) << c.log << "\n" << Log::get().text();
    }
    marker(*b, "well-formed");
    int logins = 0;
    std::vector<std::string> delivered;
    for (const Seen& s : Recorder::get().seen()) {
        if (s.msg_class == COMMSERV_CLASS_SYSTEM) {
            // Only this process's own notifications of its login, and B gone (it sends records,
            // but no heartbeats).
            EXPECT_TRUE(s.code == COMMSERV_NET_REGAINED || s.code == COMMSERV_LOGGED_IN ||
                        (s.code == COMMSERV_ADDRESSES_GONE && s.text == "B@FIRM.x B@FIRM "))
                << s.code << " " << s.text;
            logins += s.code == COMMSERV_LOGGED_IN;
        } else {
            delivered.push_back(s.text);
        }
    }
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(delivered, (std::vector<std::string>{"bundled-1", "bundled-2", "well-formed"}))
        << "a malformed record was delivered, or a good one was not";
}

// One query used to make every process of the login answer at once, for each query.
TEST_F(CarrowHostile, PresenceQueriesAreAnsweredAtALimitedRate) {
    Site site;
    login(site);
    auto b = attacker(site);
    command(*b, "sub cwp.A@FIRM.*");
    command(*b, "repeat 2000 cwq.A@FIRM ");
    marker(*b, "after the queries");
    // What came meanwhile and within a moment after: the regular heartbeats and the answers.
    int answers = 0;
    auto end = std::chrono::steady_clock::now() + 300ms;
    for (auto now = end - 300ms; now < end; now = std::chrono::steady_clock::now()) {
        std::string l = b->line(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        answers += l.rfind("MSG cwp.A@FIRM.main", 0) == 0;
    }
    EXPECT_GE(answers, 1);
    EXPECT_LT(answers, 40) << "2000 queries, " << answers << " answers";
}

// Fake heartbeats: intervals out of range are ignored, and a login's entries are bounded.
TEST_F(CarrowHostile, FakeHeartbeatsCannotGrowThePresenceTable) {
    Site site;
    login(site);
    auto b = attacker(site);
    // A sends to B once: from then on it follows B's presence (the failed send is a round trip,
    // so the subscription is in place).
    CommServMsg request, answer;
    CommServConstructMsg(&request);
    CommServConstructMsg(&answer);
    CommServSetMsgToAddress(&request, "B@FIRM.nobody");
    EXPECT_EQ(CommServSendMsg(&request, &answer), 0);
    CommServDestructMsg(&request);
    CommServDestructMsg(&answer);

    command(*b, "pub cwp.B@FIRM.huge - " + hex("H ffff 4000000000"));
    command(*b, "pub cwp.B@FIRM.zero - " + hex("H fffe 0"));
    command(*b, "heartbeats B@FIRM 400 100");
    std::vector<std::string> gone;
    ASSERT_TRUE(wait_until([&] {
        gone.clear();
        bool login_gone = false;
        for (const Seen& s : Recorder::get().seen()) {
            if (s.code != COMMSERV_ADDRESSES_GONE) continue;
            std::istringstream words(s.text);
            for (std::string w; words >> w;) {
                gone.push_back(w);
                login_gone = login_gone || w == "B@FIRM";
            }
        }
        return login_gone;
    })) << "the bare login comes only when no address of it is left";
    EXPECT_EQ(gone.size(), 256u + 1) << "256 addresses kept, and the bare login";
    for (const std::string& w : gone) {
        EXPECT_NE(w, "B@FIRM.huge");
        EXPECT_NE(w, "B@FIRM.zero");
    }
}

// A flood of malformed records grows the log by a few lines a second, and every record dropped is
// counted there.
TEST_F(CarrowHostile, DroppedRecordsAreLoggedAtALimitedRateWithCounts) {
    Site site;
    login(site);
    auto b = attacker(site);
    constexpr int kRecords = 3000;
    const auto start = std::chrono::steady_clock::now();
    command(*b, "repeat " + std::to_string(kRecords) + " " + kToA + " " + hex("plain text"));
    marker(*b, "after the flood");
    int lines = 0, counted = 0;
    ASSERT_TRUE(wait_until([&] {
        lines = counted = 0;
        std::istringstream log(Log::get().text());
        for (std::string l; std::getline(log, l);) {
            ++lines;
            if (l.rfind("Carrow: dropped a record that came on " + kToA, 0) == 0) ++counted;
            const std::string more = "Carrow: dropped ";
            size_t at = l.find(" more record");
            if (l.rfind(more, 0) == 0 && at != std::string::npos &&
                l.find("from 'B@FIRM'") != std::string::npos) {
                counted += std::stoi(l.substr(more.size(), at - more.size()));
            }
        }
        return counted == kRecords;
    })) << counted
        << " counted\n"
        << Log::get().text();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LE(lines, 4 * (seconds + 1)) << Log::get().text();
}

struct AsyncAnswer {
    std::atomic<int> answers{0};
    std::string text;
};

void on_async_answer(CommServMsg* reply, void* context) {
    auto* a = static_cast<AsyncAnswer*>(context);
    const char* text = nullptr;
    a->text = CommServMsgParse(reply, "c", &text) ? text : "";
    ++a->answers;
}

// The login asked answers on the request's answer subject, but with another request's send id:
// the answer is dropped with a log line, and the request waits for its own answer.
TEST_F(CarrowHostile, AnAnswerWithAnotherSendIdIsIgnored) {
    Site site;
    login(site);
    auto b = attacker(site);
    command(*b, "sub cw.B@FIRM.svc.*.*");
    AsyncAnswer result;
    CarrowRecord request;
    CommServSetMsgToAddress(&request.msg, "B@FIRM.svc");
    CommServMsgCompose(&request.msg, "c", "ask");
    ASSERT_EQ(CommServAsynchSendMsg(&request.msg, on_async_answer, &result), 1);
    const uint32_t send_id = request.msg.sendId;
    std::istringstream heard(b->expect("MSG cw.B@FIRM.svc.A@FIRM.main"));
    std::string word, subject, reply;
    heard >> word >> subject >> reply;
    command(*b, "pub " + reply + " - " + hex(payload(0xFF, 0, send_id + 1, "forged")));
    EXPECT_TRUE(Log::get().wait_for("the answer's send id is not the request's"))
        << Log::get().text();
    command(*b, "pub " + reply + " - " + hex(payload(0xFF, 0, send_id, "real")));
    ASSERT_TRUE(wait_until([&] { return result.answers.load() > 0; }));
    EXPECT_EQ(result.text, "real");
    EXPECT_EQ(result.answers.load(), 1);
}

// An address known only from its records, whose heartbeats were never heard (B is a client
// without Carrow: it sends none), is reported gone when it says goodbye, and when it falls
// silent. The long heartbeat (this process's, assumed for B) shows that the goodbye, not the
// silence, ends it.
TEST_F(CarrowHostile, AnAddressThatLeavesBeforeItsFirstHeartbeatIsGone) {
    for (bool goodbye : {true, false}) {
        SCOPED_TRACE(goodbye ? "goodbye" : "silence");
        Recorder::get().reset();
        Site site;
        site.write_ini(goodbye ? "heartbeat = 60000\n" : "");
        login(site);
        auto b = attacker(site);
        command(*b, "sub cwq.B@FIRM");
        first_record(*b, "only a record");
        if (goodbye) command(*b, "pub cwp.B@FIRM.x - " + hex("B " + kInstance));
        EXPECT_TRUE(Recorder::get().wait_for([](const Seen& s) {
            return s.code == COMMSERV_ADDRESSES_GONE && s.text == "B@FIRM.x B@FIRM ";
        }));
        CommServClose();
    }
}

// What this process posts while its connection is lost leaves, once the connection is back,
// behind the goodbye that makes its peers give up what it held: a peer takes those records after
// the goodbye instead of giving them up with the rest. This process reaches the server through a
// relay that cuts it and refuses it until B, on the server itself, listens.
TEST_F(CarrowHostile, RecordsPostedWhileTheNetworkIsAwayLeaveAfterTheGoodbye) {
    Site site;
    TcpRelay relay(site.port());
    site.write_ini("reconnect_wait = 1000\nurl = nats://127.0.0.1:" + std::to_string(relay.port()) +
                   "\n");
    login(site);
    relay.refuse(true);
    ASSERT_GE(relay.drop(), 1);
    ASSERT_TRUE(Recorder::get().wait_for([](const Seen& s) {
        return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_NET_LOST;
    }));
    CarrowRecord r;
    CommServSetMsgToAddress(&r.msg, "B@FIRM.x");
    CommServMsgCompose(&r.msg, "c", "while away");
    ASSERT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    auto b = attacker(site);
    command(*b, "sub cwp.A@FIRM.main");
    command(*b, "sub cw.B@FIRM.x.A@FIRM.main");
    relay.refuse(false);
    // This process's heartbeats come on and on: the wait for the record is bounded as a whole.
    const auto end = std::chrono::steady_clock::now() + kWait;
    bool goodbye = false;
    std::string seen;
    for (std::string line = b->line(); !line.starts_with("MSG cw.B@FIRM.x."); line = b->line()) {
        ASSERT_TRUE(!line.empty() && std::chrono::steady_clock::now() < end)
            << "the record did not arrive after:\n"
            << seen;
        seen += line + "\n";
        goodbye = goodbye || line.starts_with("MSG cwp.A@FIRM.main - " + hex("B "));
    }
    EXPECT_TRUE(goodbye) << "the record came before the goodbye, after:\n" << seen;
}

// A thread posts to B every half millisecond, never pausing, while A's connection is cut again
// and again: its socket shut down inside A, and the connection dropped by a relay between A and
// the server, both ends at once. B, on one connection all along, sees each goodbye before every
// record posted after its cut, the records in posting order, and no heartbeat that A sent while
// away: at most one, sent just before the cut, comes after B's last record before the goodbye
// (records and heartbeats in flight at a cut may be lost, as on any lost connection: the goodbye
// tells B so). On each new connection the goodbye is the first thing A publishes.
TEST_F(CarrowHostile, AfterACutTheGoodbyeComesFirst) {
    struct Way {
        const char* what;
        bool relayed;
        int cuts;
    } ways[] = {{"A's socket shut down", false, 3}, {"the relay dropped", true, 10}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        Site site;
        TcpRelay relay(site.port());
        const std::string relay_url = "url = nats://127.0.0.1:" + std::to_string(relay.port());
        site.write_ini("reconnect_wait = 1000\n" + (way.relayed ? relay_url + "\n" : ""));
        Recorder::get().reset();
        login(site);
        auto b = attacker(site);
        command(*b, "sub cwp.A@FIRM.main");
        command(*b, "sub cw.B@FIRM.x.A@FIRM.main");
        CutPoster poster(*b);
        for (int cut = 0; cut < way.cuts; ++cut) {
            ASSERT_TRUE(poster.flowing()) << "records do not arrive before cut " << cut;
            Recorder::get().reset();
            ASSERT_GE(way.relayed ? relay.drop() : loopback_cut_connections(site.port()), 1);
            poster.cut();
            ASSERT_TRUE(Recorder::get().wait_for([](const Seen& s) {
                return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_NET_LOST;
            }));
        }
        ASSERT_TRUE(poster.flowing()) << "records do not arrive after the last cut";
        poster.stop();
        CommServClose();
        poster.check();
        if (!way.relayed) continue;
        // What A sent on each connection after the first: its first publish is the goodbye.
        const std::vector<std::string> sent = relay.client_bytes();
        ASSERT_GE(sent.size(), static_cast<size_t>(way.cuts + 1));
        for (size_t i = 1; i < sent.size(); ++i) {
            const size_t publish = sent[i].find("PUB ");
            ASSERT_NE(publish, std::string::npos) << "connection " << i;
            const size_t body = sent[i].find("\r\n", publish) + 2;
            EXPECT_TRUE(sent[i].compare(publish, 20, "PUB cwp.A@FIRM.main ") == 0 &&
                        sent[i].compare(body, 2, "B ") == 0)
                << "connection " << i << " began with "
                << sent[i].substr(publish, sent[i].find("\r\n", body) - publish);
        }
    }
}

// A callback that posts and then waits (for a lock, or asleep) does not hold its post back: the
// record leaves while the callback still waits; and when the callback sends it before it waits
// (CommServSendPosted), it leaves before a record that another thread posts meanwhile.
TEST_F(CarrowHostile, APostLeavesWhileItsCallbackStillWaits) {
    Site site;
    login(site);
    auto b = attacker(site);
    command(*b, "sub cw.B@FIRM.x.*.*");
    for (const std::string how : {"post-then-hold", "post-send-then-hold"}) {
        SCOPED_TRACE(how);
        const bool sends = how == "post-send-then-hold";
        gate.close();
        b->send("pub " + kToA + " - " + hex(payload(0xFF, 0, 0, how + " B@FIRM.x")));
        ASSERT_TRUE(wait_until([] { return gate.held.load(); }));
        if (sends) {
            CarrowRecord late;
            CommServSetMsgToAddress(&late.msg, "B@FIRM.x");
            CommServMsgCompose(&late.msg, "c", "late");
            ASSERT_EQ(CommServPostMsg(&late.msg), 1) << CommServGetLastError();
        }
        // The gate is closed: the callback is still inside.
        const std::string first = b->expect("MSG cw.B@FIRM.x.");
        EXPECT_NE(first.find(hex("early")), std::string::npos)
            << (sends ? "the callback's post came after a later one" : "no record while it waits");
        if (sends) {
            EXPECT_NE(b->expect("MSG cw.B@FIRM.x.").find(hex("late")), std::string::npos);
        }
        gate.release();
    }
}

// A server frozen while this process posts small records steadily (every 0.2, 1 and 10 ms) is
// noticed by its silence: what the frozen server's kernel still takes is no sign of it. Prints the
// time it took (a second or so by the site's timings).
TEST_F(CarrowHostile, AFrozenServerIsNoticedWhileRecordsArePosted) {
    for (int period_us : {200, 1000, 10000}) {
        SCOPED_TRACE(period_us);
        Recorder::get().reset();
        Site site;
        login(site);
        std::atomic<int> posted{0};
        std::atomic<bool> stop{false};
        std::thread poster([&] {
            const std::string body(100, 'x');
            while (!stop) {
                CarrowRecord r;
                CommServSetMsgToAddress(&r.msg, "B@FIRM.x");
                CommServSetMsgBody(&r.msg, body.data(), static_cast<uint32_t>(body.size()));
                CommServPostMsg(&r.msg);
                ++posted;
                std::this_thread::sleep_for(std::chrono::microseconds(period_us));
            }
        });
        ASSERT_TRUE(wait_until([&] { return posted > 20; }));
        const auto frozen = std::chrono::steady_clock::now();
        site.freeze_node(0);
        const int at_freeze = posted;
        const bool noticed = Recorder::get().wait_for([](const Seen& s) {
            return s.msg_class == COMMSERV_CLASS_SYSTEM && s.code == COMMSERV_NET_LOST;
        });
        const int accepted = posted - at_freeze;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
        stop = true;
        poster.join();
        site.thaw_node(0);
        CommServClose();
        EXPECT_TRUE(noticed);
        printf("a post every %.1f ms: the frozen server noticed after %.2f s, %d records posted\n",
               period_us / 1000.0, seconds, accepted);
    }
}

// Records reach a peer in the form it reads. B is written from wire_format.h alone: at "v1" it
// speaks version 1 (a heartbeat, never "R"), and gets each record of a burst as a message of its
// own; at "v2" it announces after its heartbeat that it reads bundles, and gets the same burst
// bundled. Either way every record arrives once, whole and in order.
TEST_F(CarrowHostile, BundlesGoOnlyToPeersThatAnnounceThem) {
    Site site;
    login(site);
    auto b = attacker(site);
    command(*b, "sub cwq.B@FIRM");
    first_record(*b, "follow B");
    for (bool announces : {false, true}) {
        const std::string address = announces ? "B@FIRM.v2" : "B@FIRM.v1";
        const std::string holder = announces ? "holder2" : "holder1";
        SCOPED_TRACE(address);
        command(*b, "sub cw." + address + ".*.*");
        command(*b, "pub cwp." + address + " - " + hex("H " + holder + " 60000"));
        if (announces) command(*b, "pub cwp." + address + " - " + hex("R " + holder + " bundles"));
        // Behind the presence messages on B's connection: A has heard them when it posts.
        std::vector<std::string> records;
        int messages = 0, bundles = 0;
        const bool whole = burst(*b, kToA, address, &records, &messages, &bundles);
        ASSERT_TRUE(whole) << records.size() << " records arrived";
        ASSERT_EQ(records.size(), static_cast<size_t>(kPeerBurst));
        for (int i = 0; i < kPeerBurst; ++i)
            ASSERT_EQ(hex(records[i]), hex(payload(0xFF, 0, 0, "r" + std::to_string(i)))) << i;
        if (announces) {
            EXPECT_GT(bundles, 0);
            EXPECT_LT(messages, kPeerBurst / 10) << "the burst travels in bundles";
        } else {
            EXPECT_EQ(bundles, 0);
            EXPECT_EQ(messages, kPeerBurst);
        }
    }
}

// A reader of bundles vanishes without a goodbye and a process of version 1 takes its address at
// once, posting to A from it all the time. A record's subject names the address, not the process
// that sent it, so the records do not keep the reader's announcement: a burst A makes once the
// reader's last heartbeat is older than one and a half of its intervals travels single, whether
// the heir's first heartbeat comes late or never.
TEST_F(CarrowHostile, AVanishedReadersBundlesEndWithItsHeartbeats) {
    using namespace std::chrono_literals;
    Site site;
    login(site);
    auto b = attacker(site);
    command(*b, "sub cwq.B@FIRM");
    first_record(*b, "follow B");
    for (bool heir_beats : {true, false}) {
        const std::string address = heir_beats ? "B@FIRM.late" : "B@FIRM.never";
        SCOPED_TRACE(address);
        const std::string from_address = "cw.A@FIRM.main." + address;
        command(*b, "sub cw." + address + ".*.*");
        command(*b, "pub cwp." + address + " - " + hex("H reader 1000"));
        command(*b, "pub cwp." + address + " - " + hex("R reader bundles"));
        // A heard the heartbeat before the record that follows it.
        marker(*b, "heard " + address);
        const auto limit = std::chrono::steady_clock::now() + 1500ms;
        std::vector<std::string> records;
        int messages = 0, bundles = 0;
        ASSERT_TRUE(burst(*b, from_address, address, &records, &messages, &bundles));
        EXPECT_GT(bundles, 0) << "the reader gets bundles";
        // The heir asks for bursts until shortly before the limit, then at it (with its first
        // heartbeat, if any): from then on they come single.
        while (std::chrono::steady_clock::now() < limit - 100ms)
            ASSERT_TRUE(burst(*b, from_address, address, &records, &messages, &bundles));
        std::this_thread::sleep_until(limit);
        if (heir_beats) command(*b, "pub cwp." + address + " - " + hex("H heir 1000"));
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(burst(*b, from_address, address, &records, &messages, &bundles));
            ASSERT_EQ(records.size(), static_cast<size_t>(kPeerBurst));
            EXPECT_EQ(bundles, 0) << "the records to the heir still travel in bundles";
        }
    }
}

}  // namespace
