// Subscriptions of a client data server fed by the upstream tool, every party a real process on a
// nats-server: the data server (meridel) replicates the upstream tool's generated tables and
// applies its live changes, and subscriber processes (testing/online_subscriber.h) speak the
// online protocol to it byte by byte. The data server's table is read back from its own export.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/carrow_recorder.h"
#include "testing/convergence.h"
#include "testing/ds_node.h"
#include "testing/online_subscriber.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;
using namespace online_testing;

// A subscription's key range and order, and which rows it holds (compared as the index does:
// byte order of the names).
struct Shape {
    const char* index;
    std::string lower, upper;
    uint32_t options;
    bool (*holds)(const std::string& issue, const std::string& firm);
};

const Shape kShapes[] = {
    {kQuoteIndex, "", "", 0, [](const std::string&, const std::string&) { return true; }},
    {kQuoteIndex, "", "", 1, [](const std::string&, const std::string&) { return true; }},
    // From ("D", "") to ("M", ""): the issues from D up to, not including, those of four letters
    // beginning with M.
    {kQuoteIndex, std::string("D\x01\x01", 3), std::string("M\x01\x01", 3), 0,
     [](const std::string& issue, const std::string&) { return issue >= "D" && issue <= "M"; }},
    {"firm_name", "MC0050", "MC0149", 0,
     [](const std::string&, const std::string& firm) {
         return firm >= "MC0050" && firm <= "MC0149";
     }},
};

void open(Subscriber& s, const std::string& ds, uint32_t id, const Shape& shape, uint8_t mode = 0) {
    s.request(ds, OPEN,
              open_body(id, mode, "Quote", kQuoteFields, shape.index, shape.lower, shape.upper,
                        shape.options));
}

// Row messages of connection conn received from the first-th record on.
size_t changes_of(const Subscriber& s, uint32_t conn, size_t first) {
    size_t n = 0;
    for (size_t i = first; i < s.records().size(); ++i) {
        const Received& m = s.records()[i];
        uint32_t c = 0;
        if (m.body.size() < 8) continue;
        memcpy(&c, m.body.data(), sizeof c);
        n += c == conn && (m.code == ADDROW || m.code == UPDATEROW || m.code == DELETEROW);
    }
    return n;
}

// The resident memory of a process in kB, from /proc (0 when unreadable).
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

class OnlineNode : public ::testing::Test {
  protected:
    void TearDown() override { CommServClose(); }

    // The bound of the waits for work that takes a while on a busy machine.
    static constexpr std::chrono::minutes kHeavy{3};

    Site site_;
};

TEST_F(OnlineNode, OpensAreRefusedWhileTheLongTransactionIsOpen) {
    // The first request is answered with 50 of the 300 rows and every later one with "busy" until
    // the test lets the replication go on: the data server keeps its long transaction open.
    Upstream up(site_, {"--quotes", "300", "--busy", "1000000", "--busy-after", "1"},
                "max_records_to_post=50\n");
    login_recording(site_);
    ASSERT_TRUE(up.ready()) << up.log();
    DsNode ds(site_, {.trans_mode = "B"});
    ds.start();
    ASSERT_TRUE(ds.wait_log("replc: client mode set to started")) << ds.log();

    Subscriber sub(site_, "A@FIRM", "sub");
    ASSERT_TRUE(sub.ready());
    open(sub, ds.address(), 1, kShapes[0]);
    ASSERT_TRUE(sub.wait_answers(1));
    EXPECT_EQ(sub.answers()[0], "FAILED ds is in 'long' transaction");
    EXPECT_EQ(ds.command("conn"), "ds: online connections: 0");
    EXPECT_EQ(ds.client_state(), "started");
    EXPECT_EQ(ds.command("repl export quotes.exp"),
              "'export' during 'long' transaction is not allowed");

    // Let go, the replication ends and the long transaction with it; the same open is served.
    EXPECT_EQ(up.command("busy 0"), "*OK*");
    ASSERT_TRUE(ds.wait_online()) << ds.log();
    EXPECT_EQ(ds.crc("Quote"), up.command("crc Quote"));
    open(sub, ds.address(), 1, kShapes[0]);
    ASSERT_TRUE(sub.wait_answers(2));
    EXPECT_EQ(sub.answers()[1], "ANSWER 0000 -");
    ASSERT_TRUE(sub.wait([&] {
        return !sub.records().empty() && sub.records().back().code == REPLEND;
    })) << testing::PrintToString(sub.lines());
    EXPECT_EQ(sub.records().front().line(), show(BEGIN, begin_body(1, 4, "u4,c7,c7,d16.5")))
        << "nothing came for the refused open";
    EXPECT_EQ(copies(sub)[1].size(), 300u);
    EXPECT_EQ(ds.command("conn"), "ds: online connections: 1");
}

// Draining a subscriber whose records keep coming returns with what has come. It used to wait
// for a pause of 10 ms after every line, so a reader that drains several subscribers in turn (the
// fan-out benchmark's) stayed with one of them while its records kept coming, and the others'
// reports filled their pipes and stopped them: their arrivals came seconds late. Here a thread of
// the test writes a report every millisecond and notes when; a drain counts when no pause of 10 ms
// came between the writes from just before it to just after it (a drain that waits for a pause
// could return only after one), so a busy machine's pauses only make the test try again. Three
// such drains are asked for.
TEST(OnlineSubscriber, ADrainReturnsWhileRecordsKeepComing) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Subscriber sub(fds[0]);
    struct Write {
        Clock::time_point before, after;
    };
    std::mutex mu;
    std::vector<Write> writes;
    std::atomic<bool> stop{false}, ended{false};
    std::thread writer([&] {
        const auto start = Clock::now();
        const std::string body = hex(Bytes(12, 1));
        for (int i = 0; i < 5000 && !stop; ++i) {  // five seconds at most
            std::this_thread::sleep_until(start + i * 1ms);
            const std::string line = "RECV - 860b 0 " + body + " " + std::to_string(i) + "\n";
            Write w{Clock::now(), {}};
            if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                break;
            w.after = Clock::now();
            std::lock_guard lock(mu);
            writes.push_back(w);
        }
        ended = true;
    });
    // The longest time without a write across [begin, end], or nothing while the writes do not
    // yet cover it (none after end).
    auto longest_pause = [&](Clock::time_point begin,
                             Clock::time_point end) -> std::optional<Clock::duration> {
        std::lock_guard lock(mu);
        if (writes.empty() || writes.back().before <= end) return std::nullopt;
        Clock::duration longest{};
        for (size_t k = 0; k + 1 < writes.size(); ++k) {
            if (writes[k + 1].after < begin || writes[k].before > end) continue;
            longest = std::max(longest, writes[k + 1].after - writes[k].before);
        }
        return longest;
    };
    int shown = 0, drains = 0;
    if (sub.wait_records(1)) {
        while (shown < 3 && !ended) {
            const auto begin = Clock::now();
            sub.drain();
            const auto end = Clock::now();
            ++drains;
            // Whether the writes went on is known at the next one (or at their end).
            std::optional<Clock::duration> pause;
            (void)wait_until([&] {
                pause = longest_pause(begin, end);
                return pause.has_value() || ended;
            });
            shown += pause.has_value() && *pause < 9ms;
        }
    }
    stop = true;
    writer.join();
    close(fds[1]);
    EXPECT_EQ(shown, 3) << "of " << drains << " drains, " << shown
                        << " returned while the records kept coming";
}

TEST_F(OnlineNode, AHundredSubscriptionsKeepEqualCopiesBesideAStalledOne) {
    // Heartbeats far apart: a dozen processes starting on a busy machine must not look gone.
    site_.write_ini("heartbeat = 2000\npresence_misses = 10\n");
    const std::string exports = site_.dir() + "/exports";
    std::filesystem::create_directories(exports);
    // Ten changes a second, each sent to some hundred subscriptions.
    Upstream up(site_, {"--quotes", "250", "--issues", "40", "--rate", "5", "--changes", "2",
                        "--seed", "15"});
    login_recording(site_);
    ASSERT_TRUE(up.ready()) << up.log();
    // The sanitizer's quarantine keeps freed memory (256 MB by default) and would hide the data
    // server's own growth in its resident size: a small one for this measure.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asan_before = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (asan_before + ":quarantine_size_mb=16").c_str(), 1);
    // No log line for every row sent.
    DsNode ds(site_, {.extra = "[ds]\nexport_folder=" + exports +
                               "\n[trace]\nonline(%s): send %s(%d, %d)=0\n"});
    ds.start();
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(ds.wait_online()) << ds.log();

    // Ten subscriber processes with ten subscriptions each, of every shape, and one more
    // process that stops reading after its first snapshot.
    constexpr uint32_t kProcesses = 10, kPerProcess = 10;
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (uint32_t p = 0; p < kProcesses; ++p)
        subs.push_back(std::make_unique<Subscriber>(site_, "A@FIRM", "s" + std::to_string(p)));
    auto stalled = std::make_unique<Subscriber>(site_, "A@FIRM", "stalled");
    for (auto& s : subs) {
        ASSERT_TRUE(s->ready());
        for (uint32_t id = 1; id <= kPerProcess; ++id)
            open(*s, ds.address(), id, kShapes[id % std::size(kShapes)]);
    }
    ASSERT_TRUE(stalled->ready());
    open(*stalled, ds.address(), 1, kShapes[0]);
    size_t first_snapshot = 0;
    ASSERT_TRUE(synchronized(*stalled, 1, &first_snapshot, kHeavy));
    for (auto& s : subs) {
        ASSERT_TRUE(wait_until(
            [&] {
                s->drain();
                return s->answers().size() == kPerProcess;
            },
            kHeavy));
    }

    // Forty snapshots of every column for the stalled subscriber, from id first on. (Forty
    // requests at a time: while the subscriber reads, a longer run of them could fill the pipes
    // between this process and it.)
    std::string every_column;
    for (const field_desc* f = Quote_desc.fields; f->name != nullptr; ++f)
        every_column += std::string(every_column.empty() ? "" : ",") + f->name;
    constexpr uint32_t kSnapshots = 40;
    auto ask_snapshots = [&](uint32_t first) {
        for (uint32_t id = first; id < first + kSnapshots; ++id) {
            stalled->request(ds.address(), OPEN,
                             open_body(id, 2, "Quote", every_column, kQuoteIndex, "", "", 0));
        }
        return first + kSnapshots - 1;
    };
    // Waits until the stalled subscriber, reading, has the snapshot of id.
    size_t looked = 0;
    auto wait_snapshot = [&](uint32_t id) { return synchronized(*stalled, id, &looked, kHeavy); };
    // The same snapshots while it still reads bring the data server to its working set (fewer
    // than four rounds leave it short of it, and its later growth would not show what it kept).
    constexpr uint32_t kRounds = 4;
    for (uint32_t round = 0; round < kRounds; ++round)
        ASSERT_TRUE(wait_snapshot(ask_snapshots(1000 + round * kSnapshots)));
    const size_t stall_from = stalled->records().size();

    // While the stalled one takes nothing, it asks for ten more subscriptions (each a snapshot
    // and every later change) and the snapshots again, and every other subscriber goes on
    // receiving changes.
    const long rss_before = rss_kb(ds.child().pid());
    stalled->stall();
    for (uint32_t id = 2; id <= 11; ++id)
        open(*stalled, ds.address(), id, kShapes[0]);
    uint32_t last_snapshot = 0;
    for (uint32_t round = 0; round < kRounds; ++round)
        last_snapshot = ask_snapshots(100 + round * kSnapshots);
    std::vector<size_t> from;
    for (auto& s : subs)
        from.push_back(s->records().size());
    long rss_peak = rss_before;
    constexpr size_t kChanges = 30;  // row messages of each first subscription meanwhile
    const bool others_went_on = wait_until(
        [&] {
            rss_peak = std::max(rss_peak, rss_kb(ds.child().pid()));
            bool all = true;
            for (size_t i = 0; i < subs.size(); ++i) {
                subs[i]->drain();
                all = all && changes_of(*subs[i], 1, from[i]) >= kChanges;
            }
            // The stalled subscriber's requests come in order: the last snapshot is the end.
            const std::string log = ds.log();
            const size_t last =
                log.find("online(A@FIRM.stalled;" + std::to_string(last_snapshot) + ";Quote): ");
            return all && last != std::string::npos &&
                   log.find(" records posted in ", last) != std::string::npos;
        },
        kHeavy);
    const long rss_stalled = rss_kb(ds.child().pid());
    rss_peak = std::max(rss_peak, rss_stalled);
    EXPECT_TRUE(others_went_on) << "subscribers stalled beside the stalled one";
    EXPECT_EQ(ds.command("conn"), "ds: online connections: 111")
        << "the stalled subscriber keeps its connections";

    // The changes stop; the data server's table equals the upstream tool's, and every copy
    // equals the rows of its range in the data server's table.
    EXPECT_EQ(up.command("rate 0"), "*OK*");
    const std::string crc = up.command("crc Quote");
    ASSERT_TRUE(wait_until([&] { return ds.crc("Quote") == crc; }, kHeavy))
        << ds.crc("Quote") << " " << crc;
    const std::vector<Quote_rec> table = quote_table(ds, exports);
    ASSERT_GE(table.size(), 200u);
    auto expected = [&](const Shape& shape) {
        Copy out;
        for (const Quote_rec& r : table) {
            if (shape.holds(r.issue_name, r.firm_name)) out[r.id] = quote_values(r);
        }
        return out;
    };
    for (auto& s : subs) {
        ASSERT_TRUE(settle(*s, ds.address(), kHeavy)) << s->address();
        std::map<uint32_t, Copy> held = copies(*s);
        for (uint32_t id = 1; id <= kPerProcess; ++id)
            EXPECT_EQ(held[id], expected(kShapes[id % std::size(kShapes)]))
                << s->address() << " connection " << id;
    }
    // The stalled subscriber, reading again, catches up with every change it was sent.
    stalled->resume();
    ASSERT_TRUE(wait_snapshot(last_snapshot)) << stalled->records().size() << " records";
    ASSERT_TRUE(settle(*stalled, ds.address(), kHeavy));
    std::map<uint32_t, Copy> held = copies(*stalled);
    for (uint32_t id = 1; id <= 11; ++id)
        EXPECT_EQ(held[id], expected(kShapes[0])) << "stalled connection " << id;

    // How the data server's memory went while one subscriber took nothing. Had it kept what it
    // sent the stalled subscriber, it would have grown by at least those bytes; otherwise it
    // hardly grows: the same snapshots before the stall brought it to its working set, and its
    // quarantine is small.
    size_t sent_kb = 0;
    for (size_t i = stall_from; i < stalled->records().size(); ++i)
        sent_kb += stalled->records()[i].body.size();
    sent_kb /= 1024;
    printf(
        "data server RSS: %ld kB before the stall, at most %ld kB during it, %ld kB at its end; "
        "%zu kB of records were sent to the stalled subscriber from the stall on\n",
        rss_before, rss_peak, rss_stalled, sent_kb);
    EXPECT_LT(rss_peak - rss_before, static_cast<long>(sent_kb));
    EXPECT_EQ(ds.stop(), 0);
}

}  // namespace
