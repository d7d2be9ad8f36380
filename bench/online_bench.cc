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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "bench/online_site.h"
#include "bench/raw_nats.h"
#include "platform/carrow/record.h"
#include "platform/carrow/wire_format.h"
#include "server/online/online_wire.h"

namespace {

using online_bench::OnlineSite;
using online_bench::RawSubscriber;
using online_testing::Subscriber;

constexpr uint32_t kQuotes = 1'000'000;
constexpr int kChanges = 200;    // counted live changes per run
constexpr int kWarmChanges = 5;  // made first, not counted
constexpr int kHopSamples = 2000;

OnlineSite& site() {
    return online_bench::shared_site(kQuotes);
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
        if (rows < static_cast<long>(kQuotes)) {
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
    std::string subscribe() {
        const online_testing::Bytes open =
            online_testing::open_body(1, 0, "Quote", "ext_id", online_bench::kChangeIndex,
                                      online_bench::kChangeKey, online_bench::kChangeKey, 0);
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
    // Waits until every subscriber has n new rows; "" or which one did not.
    std::string wait_rows(size_t n) {
        for (auto& s : subscribers_)
            if (!s->wait([&] { return rows(*s) >= n; }, online_bench::kLimit))
                return s->address() + " received " + std::to_string(rows(*s)) + " of " +
                       std::to_string(n) + " live changes";
        return "";
    }
    // Microseconds from sent[number - base] to each arrival, the change found by its ext_id.
    std::vector<double> samples(const std::vector<int64_t>& sent, uint32_t base) const {
        std::vector<double> out;
        for (const auto& s : subscribers_) {
            for (const auto& r : s->records()) {
                const online_testing::Bytes& b = r.body;
                if (r.code != online_testing::ADDROW || b.size() < 12) continue;
                const uint32_t number =
                    b[8] | b[9] << 8 | b[10] << 16 | static_cast<uint32_t>(b[11]) << 24;
                if (number < base || number - base >= sent.size()) continue;
                out.push_back(static_cast<double>(r.at_ns - sent[number - base]) / 1e3);
            }
        }
        return out;
    }

  private:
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
            if (!site().change(next_change++)) {
                state.SkipWithError("the upstream tool did not make a live change");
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
        if (three.p50_us <= 0 || fanned.p50_us <= 0 || two.p50_us <= 0) {
            state.SkipWithError("the plain NATS baseline did not complete");
            return;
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

}  // namespace

int main(int argc, char** argv) {
    return online_bench::run_benchmarks(argc, argv);
}
