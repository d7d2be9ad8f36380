// The data server's online service on a real site (online_site.h: nats-server, the upstream tool,
// meridel with the client role holding 1,000,000 Quote rows), against plain NATS in the same run.
//
// Snapshot: this process's raw subscriber opens a subscription to the whole Quote table, every
// column; timed from the open request until SYNCHRONIZED arrives, rows counted as they reach the
// callback (a lost row shows as a row count below the table's). Baseline: as many messages of the
// same payload size (the mean row message with the messaging layer's 10-byte header, on a subject
// of the same length) from one plain NATS publisher to a subscriber that reads the first bytes of
// each and counts them. The messaging layer carries a burst of rows to one address in bundles of
// many rows a message, so the online rate can pass the plain one, whose messages hold a row each.
// Counter ratio: the online rate over the plain rate (aim: at least 0.9).
// Counter ds_posted_rows_per_s: the data server's own rate of handing the rows to the network (its
// log line). Counter plain_receiver_ratio: the same snapshot (snapshot-only mode) requested by a
// plain NATS connection of this process, which announces that it reads bundles and sends the open
// request as the messaging layer writes them, and counts the rows that come back like the
// baseline's subscriber, over the plain rate: the data server against the network with the
// messaging layer's receiving side left out.
//
// Live changes: 10, then 100 subscriber processes (testing/subscriber, logged in as ROOT like the
// data server) each subscribe to the changes' range; each change is a new row made through the
// upstream tool, timed from just before the command is sent until the subscriber process's
// callback has it (its own stamp of the machine's steady clock). Every subscriber's arrival is one
// sample, so the 100-subscriber figures include the data server's fan-out. The next change is made
// only when every subscriber has the last one. The path has three hops (command, publication,
// row), so the baseline is three plain NATS hops (two relays) of a row message's size; the
// two-hop figure is shown alongside. Counter ratios: the plain figure over the online one (aim
// for the p50 with 10 subscribers: at least 0.5). Counters ratio_fanned_*: the same against three
// plain hops whose second relay publishes each message to as many subscribers (connections of
// this process), one publication each, as the data server does: a sample for every arrival.
//
// Fan-out at a steady rate: 100 subscriber processes follow a range of their own while this
// process has the upstream tool make new rows in it at 1,000 a second (text commands sent without
// waiting, one every millisecond) for --fanout_seconds. Counters: offered_per_s (changes sent over
// the time from the first to the last), delivered_min_per_s and delivered_mean_per_s (a
// subscriber's changes over the time from the first change sent to its last arrival),
// ratio_delivered (the smallest over offered; aim: at least 0.95), missing (arrivals that had not
// come two minutes after the last change was sent), delay_p50_us and delay_p99_us (from the
// command to each subscriber's arrival, every arrival a sample), and shortinfo_p50_s,
// shortinfo_max_s (the answer time of "repl shortinfo" sent to the data server every two seconds
// meanwhile; aim: under 1 s).
//
// Options besides the benchmark library's: --fanout_seconds=N (default 10; the figure of record
// is taken over 60), --store=sqlite (the data server keeps its tables in SQLite, as
// config/sqlite.ini sets it up, instead of the cache), --quotes=N (default 1,000,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "bench/online_site.h"
#include "bench/raw_nats.h"
#include "platform/carrow/record.h"
#include "platform/carrow/wire_format.h"
#include "server/online/online_wire.h"

namespace {

using online_bench::OnlineSite;
using online_bench::RawSubscriber;
using online_testing::Subscriber;
using Clock = std::chrono::steady_clock;

// The site, from the command line (see main).
uint32_t g_quotes = 1'000'000;
carrow_testing::DsStore g_store = carrow_testing::DsStore::flat_file;
int g_fanout_seconds = 10;
constexpr int kChanges = 200;    // counted live changes per run
constexpr int kWarmChanges = 5;  // made first, not counted
constexpr int kHopSamples = 2000;

OnlineSite& site() {
    return online_bench::shared_site(g_quotes, g_store);
}

// The data server's rate of posting its last snapshot, from the log line "... N records posted in
// in M msec (...)"; 0 when there is none.
double ds_posted_rate() {
    const std::string log = site().ds().log();
    const size_t line = log.rfind("records posted in in ");
    if (line == std::string::npos) return 0;
    const size_t start = log.rfind(": ", line);
    long long rows = 0, ms = 0;
    if (start == std::string::npos ||
        std::sscanf(log.c_str() + start, ": %lld records posted in in %lld msec", &rows, &ms) != 2)
        return 0;
    return static_cast<double>(rows) * 1000.0 / static_cast<double>(ms > 0 ? ms : 1);
}

// The whole Quote table's snapshot to a plain NATS subscriber (see the header): seconds from the
// open request until the rows, BEGIN and SYNCHRONIZED have all arrived (negative when they did
// not).
double plain_receiver_snapshot(long rows) {
    raw_nats::Connection c(site().site(), online_bench::kLogin);
    raw_nats::Sink sink(c, "plain");
    CarrowRecord request;
    request.msg.code = online_testing::OPEN;
    const online_testing::Bytes body =
        online_testing::open_body(1, ONLINE_MODE_SNAPSHOT_ONLY, "Quote",
                                  online_bench::quote_columns(), "firm_name", "", "", 0);
    CommServSetMsgBody(&request.msg, body.data(), static_cast<uint32_t>(body.size()));
    std::string payload;
    carrow::wire_encode_prefix(carrow::record_envelope(&request.msg), &payload);
    payload.append(reinterpret_cast<const char*>(body.data()), body.size());
    const std::string subject = c.subject_to(online_bench::kLogin, "ds", "plain");
    // The data server follows the login already: it hears this before the request.
    if (!raw_nats::announce_bundles(c, "plain")) return -1;
    const auto start = raw_nats::Clock::now();
    bool sent = false;
    const bool arrived = c.ok() && sink.ok() && sink.received().wait_more(rows + 2, [&] {
        sent = natsConnection_Publish(c.get(), subject.c_str(), payload.data(),
                                      static_cast<int>(payload.size())) == NATS_OK &&
               natsConnection_Flush(c.get()) == NATS_OK;
    });
    if (!sent || !arrived) return -1;
    return std::chrono::duration<double>(raw_nats::Clock::now() - start).count();
}

bool ready(benchmark::State& state) {
    if (site().ok()) return true;
    state.SkipWithError(site().error().c_str());
    return false;
}

void BM_SnapshotVsRawNats(benchmark::State& state) {
    if (!ready(state)) return;
    RawSubscriber subscriber("bench");
    double online_s = 0, raw_s = 0, plain_receiver_s = 0, posted_rate = 0;
    long rows = 0;
    for (auto _ : state) {
        if (!subscriber.attach() ||
            !subscriber.open(1, online_bench::quote_columns(), "firm_name", "", "") ||
            !subscriber.wait_synchronized()) {
            state.SkipWithError("the snapshot did not complete");
            return;
        }
        subscriber.close();
        online_s =
            online_bench::seconds_between(subscriber.opened_ns(), subscriber.synchronized_ns());
        rows = subscriber.rows();
        posted_rate = ds_posted_rate();
        if (rows < static_cast<long>(g_quotes)) {
            state.SkipWithError("rows of the snapshot were lost");
            return;
        }
        // The plain baseline: as many messages of the mean row message's size.
        const size_t size = 10 + static_cast<size_t>(subscriber.mean_row_size() + 0.5);
        raw_nats::Connection from(site().site(), online_bench::kLogin);
        raw_nats::Connection to(site().site(), online_bench::kLogin);
        raw_nats::Sink sink(to, "sink");
        const std::vector<std::string> messages(static_cast<size_t>(rows), std::string(size, 'x'));
        raw_s = raw_nats::publish_all(from, sink, messages);
        if (raw_s <= 0) {
            state.SkipWithError("the plain NATS baseline did not complete");
            return;
        }
        state.counters["message_bytes"] = static_cast<double>(size);
        plain_receiver_s = plain_receiver_snapshot(rows);
        if (plain_receiver_s <= 0) {
            state.SkipWithError("the snapshot to a plain NATS subscriber did not complete");
            return;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["online_rows_per_s"] = rows / online_s;
    state.counters["raw_nats_per_s"] = rows / raw_s;
    state.counters["ratio"] = raw_s / online_s;
    state.counters["ds_posted_rows_per_s"] = posted_rate;
    state.counters["plain_receiver_ratio"] = raw_s / plain_receiver_s;
    std::printf(
        "snapshot of %ld rows: online %.0f rows/s, plain NATS %.0f msg/s, ratio %.2f (the data "
        "server posted %.0f rows/s; to a plain NATS subscriber %.0f rows/s, ratio %.2f)\n",
        rows, rows / online_s, rows / raw_s, raw_s / online_s, posted_rate, rows / plain_receiver_s,
        raw_s / plain_receiver_s);
}
BENCHMARK(BM_SnapshotVsRawNats)->Iterations(1)->Unit(benchmark::kMillisecond);

// The subscriber processes and the live changes they receive.
class Fleet {
  public:
    explicit Fleet(int n) {
        for (int i = 0; i < n; ++i)
            subscribers_.push_back(std::make_unique<Subscriber>(site().site(), online_bench::kLogin,
                                                                "sub" + std::to_string(i)));
    }
    // Every subscriber subscribes to the changes' range and receives its snapshot; "" or what
    // went wrong.
    std::string subscribe(const std::string& key = online_bench::kChangeKey) {
        const online_testing::Bytes open = online_testing::open_body(
            1, 0, "Quote", "ext_id", online_bench::kChangeIndex, key, key, 0);
        for (auto& s : subscribers_) {
            if (!s->ready(online_bench::kLimit)) return s->address() + " did not log in";
            s->request(online_bench::kDs, online_testing::OPEN, open);
        }
        for (auto& s : subscribers_) {
            // A request lost with a connection that a busy machine let lapse is made again.
            for (int attempt = 1;; ++attempt) {
                if (!s->wait([&] { return !s->answers().empty(); }, online_bench::kLimit))
                    return s->address() + " had no answer to its request";
                if (s->answers().front().rfind("FAILED", 0) != 0) break;
                if (attempt == 5) return s->address() + ": " + s->answers().front();
                s->clear();
                s->request(online_bench::kDs, online_testing::OPEN, open);
            }
            auto synchronized = [&] {
                for (const auto& r : s->records())
                    if (r.code == online_testing::SYNCHRONIZED) return true;
                return false;
            };
            if (!s->wait(synchronized, online_bench::kLimit))
                return s->address() + " did not receive its snapshot";
            s->clear();  // the live changes follow
        }
        return "";
    }
    size_t size() const { return subscribers_.size(); }
    Subscriber& at(size_t i) { return *subscribers_[i]; }
    // Waits until every subscriber has n new rows; "" or which one did not, with what it and
    // the data server said about it.
    std::string wait_rows(size_t n) {
        for (auto& s : subscribers_)
            if (!s->wait([&] { return rows(*s) >= n; }, online_bench::kLimit))
                return s->address() + " received " + std::to_string(rows(*s)) + " of " +
                       std::to_string(n) + " live changes" + said_about(*s);
        return "";
    }
    // The change number (ext_id) of a row record; false for other records.
    static bool change_number(const online_testing::Received& r, uint32_t* number) {
        const online_testing::Bytes& b = r.body;
        if (r.code != online_testing::ADDROW || b.size() < 12) return false;
        *number = b[8] | b[9] << 8 | b[10] << 16 | static_cast<uint32_t>(b[11]) << 24;
        return true;
    }
    // Microseconds from sent[number - base] to each arrival, the change found by its ext_id.
    std::vector<double> samples(const std::vector<int64_t>& sent, uint32_t base) const {
        std::vector<double> out;
        for (const auto& s : subscribers_) {
            for (const auto& r : s->records()) {
                uint32_t number = 0;
                if (!change_number(r, &number) || number < base || number - base >= sent.size())
                    continue;
                out.push_back(static_cast<double>(r.at_ns - sent[number - base]) / 1e3);
            }
        }
        return out;
    }

  private:
    // The last lines of what subscriber s said besides its records (its notifications, the
    // messaging layer's lines) and of the data server's log lines that name it.
    static std::string said_about(const Subscriber& s) {
        constexpr size_t kLast = 10;
        std::string text = "; it said:";
        const auto& notes = s.notes();
        for (size_t i = notes.size() > kLast ? notes.size() - kLast : 0; i < notes.size(); ++i)
            text += "\n  " + notes[i];
        std::vector<std::string> named;
        std::istringstream log(site().ds().log());
        for (std::string line; std::getline(log, line);)
            if (names(line, s.address())) named.push_back(line);
        text += "\nthe data server's log about it:";
        for (size_t i = named.size() > kLast ? named.size() - kLast : 0; i < named.size(); ++i)
            text += "\n  " + named[i];
        return text;
    }
    // Whether line names address as a whole (ROOT.sub1, not ROOT.sub10).
    static bool names(const std::string& line, const std::string& address) {
        for (size_t at = line.find(address); at != std::string::npos;
             at = line.find(address, at + 1)) {
            const size_t end = at + address.size();
            if (end == line.size() || !std::isalnum(static_cast<unsigned char>(line[end])))
                return true;
        }
        return false;
    }
    static size_t rows(const Subscriber& s) {
        size_t n = 0;
        for (const auto& r : s.records())
            n += r.code == online_testing::ADDROW;
        return n;
    }

    std::vector<std::unique_ptr<Subscriber>> subscribers_;
};

void BM_LiveChangeLatencyVsRawNats(benchmark::State& state) {
    if (!ready(state)) return;
    static uint32_t next_change = 1;
    const int n = static_cast<int>(state.range(0));
    raw_nats::Latency online, three, fanned, two;
    for (auto _ : state) {
        Fleet fleet(n);
        if (const std::string error = fleet.subscribe(); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        // Warm-up changes, then the counted ones, each awaited by every subscriber.
        std::vector<int64_t> sent;
        const uint32_t base = next_change + kWarmChanges;
        for (int i = 0; i < kWarmChanges + kChanges; ++i) {
            if (i >= kWarmChanges) sent.push_back(online_bench::now_ns());
            if (std::string answer; !site().change(next_change++, &answer)) {
                const std::string error =
                    "the upstream tool did not make a live change: " + answer;
                state.SkipWithError(error.c_str());
                return;
            }
            if (const std::string late = fleet.wait_rows(static_cast<size_t>(i + 1));
                !late.empty()) {
                state.SkipWithError(late.c_str());
                return;
            }
        }
        std::vector<double> samples = fleet.samples(sent, base);
        if (samples.size() != static_cast<size_t>(n) * kChanges) {
            state.SkipWithError("live changes were lost or doubled");
            return;
        }
        online = raw_nats::percentiles(std::move(samples));

        const size_t size = 10 + 12;  // the header and a row of ext_id
        const std::string login = online_bench::kLogin;
        three = raw_nats::three_hops(site().site(), login, login, login, login, kHopSamples, size);
        fanned = raw_nats::three_hops_to_many(site().site(), login, login, login, login, n,
                                              kHopSamples / n, size);
        two = raw_nats::two_hops(site().site(), login, login, login, kHopSamples, size);
        const std::pair<const char*, const raw_nats::Latency*> plains[] = {
            {"three hops", &three}, {"three hops fanned out", &fanned}, {"two hops", &two}};
        for (const auto& [name, plain] : plains) {
            if (plain->p50_us <= 0) {
                const std::string error = std::string("the plain NATS baseline did not complete (") +
                                          name + ": " + plain->failure + ")";
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    state.counters["subscribers"] = n;
    state.counters["online_p50_us"] = online.p50_us;
    state.counters["online_p99_us"] = online.p99_us;
    state.counters["raw3_p50_us"] = three.p50_us;
    state.counters["raw3_p99_us"] = three.p99_us;
    state.counters["raw3_fanned_p50_us"] = fanned.p50_us;
    state.counters["raw3_fanned_p99_us"] = fanned.p99_us;
    state.counters["raw2_p50_us"] = two.p50_us;
    state.counters["raw2_p99_us"] = two.p99_us;
    state.counters["ratio_p50"] = three.p50_us / online.p50_us;
    state.counters["ratio_p99"] = three.p99_us / online.p99_us;
    state.counters["ratio_fanned_p50"] = fanned.p50_us / online.p50_us;
    state.counters["ratio_fanned_p99"] = fanned.p99_us / online.p99_us;
    std::printf(
        "live change to %d subscribers: online p50 %.0f us, p99 %.0f us; plain NATS three hops p50 "
        "%.0f us, p99 %.0f us; three hops whose last fans out to %d p50 %.0f us, p99 %.0f us; two "
        "hops p50 %.0f us, p99 %.0f us\n",
        n, online.p50_us, online.p99_us, three.p50_us, three.p99_us, n, fanned.p50_us,
        fanned.p99_us, two.p50_us, two.p99_us);
}
BENCHMARK(BM_LiveChangeLatencyVsRawNats)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Fan-out at a steady rate (see the header): the subscribers' reports are read on threads of their
// own while the changes flow (a subscriber whose reports are not read stops at a full pipe), and
// each row's change number and arrival are kept.
class Harvest {
  public:
    struct Arrival {
        uint32_t number;
        int64_t at_ns;
    };
    explicit Harvest(Fleet& fleet) : fleet_(fleet), arrivals_(fleet.size()) {
        constexpr size_t kThreads = 10;
        for (size_t t = 0; t < kThreads; ++t)
            threads_.emplace_back([this, t] {
                while (!stop_.load())
                    for (size_t i = t; i < fleet_.size(); i += kThreads)
                        take(i);
            });
    }
    ~Harvest() { stop(); }
    // Stops the threads and takes what has come.
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        for (size_t i = 0; i < fleet_.size(); ++i)
            take(i);
    }
    // After stop(): reads on until every subscriber has n arrivals or limit passes (for all).
    void wait_all(size_t n, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (size_t i = 0; i < fleet_.size(); ++i) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            (void)fleet_.at(i).wait(
                [&] {
                    move_rows(i);
                    return arrivals_[i].size() >= n;
                },
                std::max(left, std::chrono::milliseconds(1)));
        }
    }
    const std::vector<Arrival>& arrivals(size_t i) const { return arrivals_[i]; }

  private:
    void take(size_t i) {
        fleet_.at(i).drain();
        move_rows(i);
    }
    void move_rows(size_t i) {
        Subscriber& s = fleet_.at(i);
        for (const auto& r : s.records()) {
            uint32_t number = 0;
            if (Fleet::change_number(r, &number)) arrivals_[i].push_back({number, r.at_ns});
        }
        s.clear();
    }

    Fleet& fleet_;
    std::vector<std::vector<Arrival>> arrivals_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Counts the upstream tool's answers to the changes sent without waiting.
struct ChangeAnswers {
    std::atomic<long> ok{0}, failed{0};
    static void on_answer(CommServMsg* reply, void* context) {
        auto* a = static_cast<ChangeAnswers*>(context);
        const char* text = nullptr;
        const bool ok = CommServGetReplyError(reply) == nullptr &&
                        CommServMsgParse(reply, "c", &text) && strncmp(text, "*OK*", 4) == 0;
        ++(ok ? a->ok : a->failed);
    }
};

bool send_change(uint32_t n, const std::string& issue, ChangeAnswers* answers) {
    CarrowRecord request;
    request.msg.msgClass = COMMSERV_CLASS_COMMAND;
    request.msg.code = COMMSERV_CODE_TEXT;
    CommServSetMsgToAddress(&request.msg, carrow_testing::Upstream::kAddress);
    const std::string text =
        "add Quote issue_name=" + issue + " firm_name=MC9999 ext_id=" + std::to_string(n);
    CommServMsgCompose(&request.msg, "c", text.c_str());
    return CommServAsynchSendMsg(&request.msg, ChangeAnswers::on_answer, answers) != 0;
}

void BM_FanOutAtSteadyRate(benchmark::State& state) {
    if (!ready(state)) return;
    static int run = 0;
    const int n = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const long changes = static_cast<long>(rate) * g_fanout_seconds;
    // A range of its own per run, so that no run's snapshot holds an earlier run's rows.
    const std::string issue = "FANOUT" + std::to_string(++run);
    const std::string key = issue + "\x01" + "MC9999";
    std::vector<double> delays_us, rates, probes_s;
    long probe_failures = 0;
    double offered = 0, missing = 0;
    for (auto _ : state) {
        Fleet fleet(n);
        if (const std::string error = fleet.subscribe(key); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::vector<int64_t> sent(static_cast<size_t>(changes));
        ChangeAnswers answers;
        Harvest harvest(fleet);
        // The text command probes: one every two seconds while the changes flow.
        std::atomic<bool> sending{true};
        std::thread prober([&] {
            while (sending.load()) {
                const auto start = Clock::now();
                const std::string answer =
                    carrow_testing::send_text(COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT,
                                              online_bench::kDs, "repl shortinfo");
                probes_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                if (answer.rfind("FAILED", 0) == 0) ++probe_failures;
                for (int i = 0; i < 20 && sending.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto start = Clock::now();
        for (long i = 0; i < changes; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / rate));
            sent[static_cast<size_t>(i)] = online_bench::now_ns();
            if (!send_change(static_cast<uint32_t>(i + 1), issue, &answers)) ++answers.failed;
        }
        const double span_s = online_bench::seconds_between(sent.front(), sent.back());
        sending = false;
        prober.join();
        harvest.stop();
        harvest.wait_all(static_cast<size_t>(changes), std::chrono::minutes(2));
        (void)wait_until([&] { return answers.ok + answers.failed >= changes; },
                         std::chrono::seconds(30));
        if (answers.failed > 0) {
            state.SkipWithError("the upstream tool refused live changes");
            return;
        }
        offered = static_cast<double>(changes) / span_s;
        for (size_t i = 0; i < fleet.size(); ++i) {
            const auto& got = harvest.arrivals(i);
            int64_t last = sent.front();
            for (const auto& a : got) {
                if (a.number < 1 || a.number > static_cast<uint32_t>(changes)) continue;
                delays_us.push_back(static_cast<double>(a.at_ns - sent[a.number - 1]) / 1e3);
                last = std::max(last, a.at_ns);
            }
            missing += static_cast<double>(changes) - static_cast<double>(got.size());
            rates.push_back(got.empty() ? 0
                                        : static_cast<double>(got.size()) /
                                              online_bench::seconds_between(sent.front(), last));
        }
    }
    const raw_nats::Latency delay = raw_nats::percentiles(delays_us);
    const double min_rate = *std::min_element(rates.begin(), rates.end());
    double mean_rate = 0;
    for (double r : rates)
        mean_rate += r / static_cast<double>(rates.size());
    std::sort(probes_s.begin(), probes_s.end());
    const double probe_max = probes_s.empty() ? -1 : probes_s.back();
    const double probe_p50 = probes_s.empty() ? -1 : probes_s[probes_s.size() / 2];
    state.counters["subscribers"] = n;
    state.counters["offered_per_s"] = offered;
    state.counters["delivered_min_per_s"] = min_rate;
    state.counters["delivered_mean_per_s"] = mean_rate;
    state.counters["ratio_delivered"] = min_rate / offered;
    state.counters["missing"] = missing;
    state.counters["delay_p50_us"] = delay.p50_us;
    state.counters["delay_p99_us"] = delay.p99_us;
    state.counters["shortinfo_p50_s"] = probe_p50;
    state.counters["shortinfo_max_s"] = probe_max;
    state.counters["shortinfo_failed"] = static_cast<double>(probe_failures);
    std::printf(
        "fan-out to %d subscribers for %d s: offered %.0f changes/s, delivered per subscriber "
        "min %.0f mean %.0f (ratio %.3f), %.0f missing; delay p50 %.0f us, p99 %.0f us; repl "
        "shortinfo answered in p50 %.3f s, max %.3f s (%zu probes, %ld failed)\n",
        n, g_fanout_seconds, offered, min_rate, mean_rate, min_rate / offered, missing,
        delay.p50_us, delay.p99_us, probe_p50, probe_max, probes_s.size(), probe_failures);
}
BENCHMARK(BM_FanOutAtSteadyRate)->Args({100, 1000})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // This program's options (see the header) are taken out before the library reads the rest.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--fanout_seconds=", 0) == 0) {
            g_fanout_seconds = std::max(1, atoi(argv[i] + 17));
        } else if (arg == "--store=sqlite") {
            g_store = carrow_testing::DsStore::sqlite;
        } else if (arg.rfind("--quotes=", 0) == 0) {
            g_quotes = static_cast<uint32_t>(std::max(1, atoi(argv[i] + 9)));
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    return online_bench::run_benchmarks(count, args.data());
}
