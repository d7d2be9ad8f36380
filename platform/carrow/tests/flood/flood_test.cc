// Carrow against a flooding client. Runs alone (the test moves hundreds of megabytes): a separate
// program whose test does not share the machine with others.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <stop_token>
#include <thread>

#include "platform/carrow/site_config.h"
#include "platform/carrow/tests/hostile.h"
#include "platform/carrow/wire_format.h"

namespace {

long long peak_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return 0;
}

// Stops a process and lets it run again, in turns, until stopped (or destroyed, also when an
// assertion ends the test early); the process is left running.
class Throttle {
  public:
    Throttle(pid_t pid, std::chrono::milliseconds stopped, std::chrono::milliseconds running)
        : thread_([=](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  ::kill(pid, SIGSTOP);
                  std::this_thread::sleep_for(stopped);
                  ::kill(pid, SIGCONT);
                  std::this_thread::sleep_for(running);
              }
          }) {}
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::jthread thread_;
};

// One sender flooding another with large records: a burst of four of the largest size arrives
// whole over a connection that stays up, although the answers to its pings wait behind the
// records for seconds; what goes beyond 256 MB waiting for the program is dropped and reported,
// the receiver recovers by itself, and its memory stays bounded.
TEST_F(CarrowHostile, FloodsAreBoundedAndReported) {
    Site site;  // the test timings: the connection is judged every half second
    login(site);
    auto b = attacker(site);
    const std::string prefix = hex(payload(0xFF, 0, 0, "").substr(0, 10));
    // Many records of 2 MB fill the 256 MB kept for the program (134 fit) faster than the network
    // passes records of the largest size.
    struct Case {
        int records;
        int bytes;
        int delivered;
    } cases[] = {{4, 60 * 1024 * 1024, 4}, {160, 2000000, 134}};
    // Records this large take the network a while on a busy machine: every wait allows minutes.
    constexpr auto kLong = std::chrono::minutes(4);
    long long peak_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        gate.close();
        Log::get().reset();
        big_records = 0;
        command(*b, "pub " + kToA + " - " + hex(payload(0xFF, 0, 0, "hold")));
        ASSERT_TRUE(wait_until([] { return gate.held.load(); }));
        peak_before = peak_kb();
        command(*b,
                "flood " + std::to_string(c.records) + " " + kToA + " " + std::to_string(c.bytes) +
                    " " + prefix,
                kLong);
        int dropped = c.records - c.delivered;
        if (dropped > 0) {
            // Every record dropped is counted in the log, maybe over several lines.
            ASSERT_TRUE(wait_until(
                [&] {
                    int counted = 0;
                    std::istringstream lines(Log::get().text());
                    for (std::string l; std::getline(lines, l);) {
                        size_t at = l.find(" records for A@FIRM.main were dropped");
                        if (at != std::string::npos) counted += std::stoi(l.substr(8, at - 8));
                    }
                    return counted == dropped;
                },
                kLong))
                << Log::get().text();
        }
        gate.release();
        ASSERT_TRUE(wait_until([&] { return big_records.load() == c.delivered; }, kLong))
            << big_records.load() << " of " << c.delivered << "\n"
            << Log::get().text();
        marker(*b, "recovered " + std::to_string(c.records));
        if (dropped == 0) {
            EXPECT_EQ(Log::get().text().find("dropped"), std::string::npos);
        }
        EXPECT_EQ(Log::get().text().find("network was lost"), std::string::npos);
        for (const Seen& s : Recorder::get().seen())
            EXPECT_NE(s.code, COMMSERV_NET_LOST) << "the receiver was cut off";
    }
    long long growth_mb = (peak_kb() - peak_before) / 1024;
    std::printf("peak memory grew by %lld MB during a flood of 160 x 2 MB\n", growth_mb);
    EXPECT_LT(growth_mb, 400) << "the flood was held in memory";
}

// A Carrow peer process that gets a tenth of the processor (stopped and continued in turns by the
// test) while this process floods it: what it reads lags seconds behind what was sent, the
// network's answers to its pings and the heartbeats of this process wait behind the records.
// Neither its connection nor this process may be taken for gone, and no record may be lost; a
// peer killed outright is still gone.
TEST_F(CarrowHostile, AStarvedReceiverKeepsItsConnectionAndItsPeers) {
    Site site;
    site.write_ini("heartbeat = 1000\n");  // pings every 500 ms, peers gone after 3.2 s
    login(site);
    auto b = site.peer("B@FIRM", "svc");
    auto c = site.peer("C@FIRM", "svc");
    // B follows the presence of the logins it hears from.
    c->send("post B@FIRM.svc from-c");
    ASSERT_EQ(b->expect("RECV C@FIRM"), "RECV C@FIRM.svc - from-c");
    CarrowRecord hello;
    CommServSetMsgToAddress(&hello.msg, "B@FIRM.svc");
    CommServMsgCompose(&hello.msg, "c", "hello");
    ASSERT_EQ(CommServPostMsg(&hello.msg), 1);
    ASSERT_EQ(b->expect("RECV A@FIRM"), "RECV A@FIRM.main - hello");

    // B's output is read all along: its callback never waits for the test.
    std::mutex out_mu;
    std::vector<std::string> notices;
    std::atomic<long> received{0};
    std::atomic<bool> ended{false};
    std::jthread reader([&](std::stop_token stop) {
        while (!ended && !stop.stop_requested()) {
            const std::string l = b->line(std::chrono::milliseconds(200));
            if (l.rfind("RECV A@FIRM.main - ", 0) == 0) {
                ++received;
                if (l == "RECV A@FIRM.main - end") ended = true;
            } else if (l.rfind("NOTICE", 0) == 0 || l.find("Carrow") != std::string::npos) {
                std::lock_guard lock(out_mu);
                notices.push_back(l);
            }
        }
    });
    Throttle starve(b->pid(), std::chrono::milliseconds(45), std::chrono::milliseconds(5));
    // 120 MB in records of 40 kB (their text is empty: B prints short lines).
    constexpr int kRecords = 3000;
    std::string body(40 * 1024, 'x');
    body[0] = 0;
    for (int i = 0; i < kRecords; ++i) {
        CarrowRecord r;
        CommServSetMsgToAddress(&r.msg, "B@FIRM.svc");
        CommServSetMsgBody(&r.msg, body.data(), static_cast<uint32_t>(body.size()));
        ASSERT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    }
    CarrowRecord end;
    CommServSetMsgToAddress(&end.msg, "B@FIRM.svc");
    CommServMsgCompose(&end.msg, "c", "end");
    ASSERT_EQ(CommServPostMsg(&end.msg), 1);
    const bool all = wait_until([&] { return ended.load(); }, std::chrono::minutes(4));
    starve.stop();
    reader.request_stop();
    reader.join();
    EXPECT_TRUE(all) << received.load() << " records of " << kRecords + 1;
    EXPECT_EQ(received.load(), kRecords + 1);
    {
        std::lock_guard lock(out_mu);
        for (const std::string& l : notices)
            ADD_FAILURE() << "B said: " << l;
    }

    c->kill_hard();
    EXPECT_EQ(b->expect("NOTICE " + std::to_string(COMMSERV_ADDRESSES_GONE)),
              "NOTICE " + std::to_string(COMMSERV_ADDRESSES_GONE) + " C@FIRM.svc C@FIRM");
}

bool net_lost() {
    for (const Seen& s : Recorder::get().seen()) {
        if (s.code == COMMSERV_NET_LOST) return true;
    }
    return false;
}

// Records of the largest size the site lets through reach the program over a connection that
// stays up with the test timings: one from a client without Carrow (the whole payload is the
// network's limit), one this process posts to itself (the largest body Carrow takes), and a
// flood of four of 60 MB that the program takes as they come. A body one byte larger is refused at once with a clear error.
TEST_F(CarrowHostile, TheLargestRecordsArriveOverAConnectionThatStaysUp) {
    Site site;
    login(site);
    auto b = attacker(site);
    const std::string prefix = hex(payload(0xFF, 0, 0, "").substr(0, 10));
    constexpr auto kLong = std::chrono::minutes(3);
    const long long largest_from_b = carrow::kSiteMaxPayload - 10;
    command(*b, "flood 1 " + kToA + " " + std::to_string(largest_from_b) + " " + prefix, kLong);
    ASSERT_TRUE(wait_until([] { return big_records.load() == 1; }, kLong)) << Log::get().text();
    EXPECT_EQ(big_bytes.load(), largest_from_b);

    const long long largest = carrow::kSiteMaxPayload - carrow::WIRE_MAX_PREFIX;
    std::vector<uint8_t> body(static_cast<size_t>(largest) + 1, 0);
    CarrowRecord r;
    CommServSetMsgToAddress(&r.msg, ".main");
    ASSERT_EQ(CommServSetMsgBody(&r.msg, body.data(), static_cast<uint32_t>(body.size())), 1);
    EXPECT_EQ(CommServPostMsg(&r.msg), 0);
    EXPECT_NE(std::string(CommServGetLastError()).find("larger than the network's limit"),
              std::string::npos)
        << CommServGetLastError();
    ASSERT_EQ(CommServSetMsgBody(&r.msg, body.data(), static_cast<uint32_t>(largest)), 1);
    ASSERT_EQ(CommServPostMsg(&r.msg), 1) << CommServGetLastError();
    ASSERT_TRUE(wait_until([] { return big_records.load() == 2; }, kLong)) << Log::get().text();
    EXPECT_EQ(big_bytes.load(), largest_from_b + largest);
    std::vector<uint8_t>().swap(body);

    const long long flood = 60LL * 1024 * 1024;
    command(*b, "flood 4 " + kToA + " " + std::to_string(flood) + " " + prefix, kLong);
    ASSERT_TRUE(wait_until([] { return big_records.load() == 6; }, kLong))
        << big_records.load() << "\n"
        << Log::get().text();
    EXPECT_EQ(big_bytes.load(), largest_from_b + largest + 4 * flood);
    marker(*b, "after the flood");
    EXPECT_FALSE(net_lost()) << "the receiver was cut off";
    EXPECT_EQ(Log::get().text().find("dropped"), std::string::npos) << Log::get().text();
}

// A flood of twenty large records (16 MB here) from a sender much faster than this process copies
// records: the server holds what this process has not read yet, as much as twenty records of the
// largest size the site lets through (scaled down here with the records: the site's pending limit
// is twenty of them; with room for four, the server closed this connection as a slow consumer
// and lost most of the flood), so the connection stays up and every record arrives.
TEST_F(CarrowHostile, AFloodOfTwentyLargestRecordsArrivesWhole) {
    constexpr int kRecords = 20;
    constexpr long long kMegabytes = 16;
    Site site;
    site.set_limits(0, 0, kRecords * kMegabytes);
    login(site);
    auto b = attacker(site);
    const std::string prefix = hex(payload(0xFF, 0, 0, "").substr(0, 10));
    constexpr auto kLong = std::chrono::minutes(3);
    const long long size = (kMegabytes << 20) - 64;  // with the subject and prefix: 16 MB
    command(*b,
            "flood " + std::to_string(kRecords) + " " + kToA + " " + std::to_string(size) + " " +
                prefix,
            kLong);
    EXPECT_TRUE(wait_until([] { return big_records.load() == kRecords || net_lost(); }, kLong));
    marker(*b, "after the flood");
    EXPECT_EQ(big_records.load(), kRecords) << Log::get().text();
    EXPECT_EQ(big_bytes.load(), kRecords * size);
    EXPECT_FALSE(net_lost()) << "the server closed the receiver";
    EXPECT_EQ(Log::get().text().find("dropped"), std::string::npos) << Log::get().text();
}

// This process sends large records to a peer through a server that gets a fifth of the processor
// (stopped and continued in turns by the test): the server takes them slowly, and the answers to
// this process's pings wait behind its own records. Its connection stays up, the peer does not
// take it for gone, and every record arrives. A server stopped outright while this process is
// blocked sending to it is noticed, and the blocked post returns.
TEST_F(CarrowHostile, ABusySenderKeepsItsConnection) {
    Site site;
    // Nothing of this process can reach the peer sooner than the record ahead of it on the one
    // connection, and a record of 16 MB takes the throttled server a second and more to pass on a
    // busy machine: the peer's presence allowance is the usual one (3.2 s), not the 640 ms of the
    // test timings, which a single record in flight exceeds.
    site.write_ini("heartbeat = 1000\n");  // pings every 500 ms, peers gone after 3.2 s
    login(site);
    auto b = site.peer("B@FIRM", "svc");
    std::string body(16 * 1024 * 1024, 'x');
    body[0] = 0;  // an empty text: B prints short lines
    auto post = [&body] {
        CarrowRecord r;
        CommServSetMsgToAddress(&r.msg, "B@FIRM.svc");
        CommServSetMsgBody(&r.msg, body.data(), static_cast<uint32_t>(body.size()));
        return CommServPostMsg(&r.msg) == 1;
    };
    Throttle throttle(site.server_pid(), std::chrono::milliseconds(40),
                      std::chrono::milliseconds(10));
    constexpr int kRecords = 8;
    for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(post()) << CommServGetLastError();
    CarrowRecord end;
    CommServSetMsgToAddress(&end.msg, "B@FIRM.svc");
    CommServMsgCompose(&end.msg, "c", "end");
    ASSERT_EQ(CommServPostMsg(&end.msg), 1);
    int received = 0;
    for (std::string l; (l = b->line(std::chrono::minutes(2))) != "RECV A@FIRM.main - end";) {
        if (l.empty()) break;
        if (l == "RECV A@FIRM.main - ") ++received;
        for (uint16_t code : {COMMSERV_NET_LOST, COMMSERV_ADDRESSES_GONE}) {
            if (l.rfind("NOTICE " + std::to_string(code), 0) == 0) ADD_FAILURE() << "B: " << l;
        }
    }
    throttle.stop();
    EXPECT_EQ(received, kRecords);
    EXPECT_FALSE(net_lost()) << "the busy sender was cut off\n" << Log::get().text();

    std::jthread sender([&](std::stop_token stop) {
        while (!stop.stop_requested())
            post();
    });
    ASSERT_TRUE(b->expect("RECV A@FIRM.main").size() > 0);
    ASSERT_EQ(::kill(site.server_pid(), SIGSTOP), 0);
    const bool noticed = wait_until(net_lost, std::chrono::seconds(20));
    sender.request_stop();
    ASSERT_EQ(::kill(site.server_pid(), SIGCONT), 0);
    sender.join();
    EXPECT_TRUE(noticed) << "a stopped server not noticed while sending to it";
}

}  // namespace
