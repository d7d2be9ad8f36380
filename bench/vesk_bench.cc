// The client library against the raw subscriber of the online protocol, on a real site
// (online_site.h: nats-server, the upstream tool, meridel with the client role holding 1,000,000
// Quote rows), in the same run and the same process, one after the other under the same address.
//
// Snapshot: rows per second delivered to the host's callback (each row's values as texts) during
// a snapshot of the whole Quote table, every column, timed from the open call until the
// synchronized event; the raw subscriber (which only counts the rows) is timed the same way from
// its open request until SYNCHRONIZED. Counter ratio: the library's rate over the raw subscriber's
// (aim: at least 0.8). Both take the rows as fast as the data server sends them, so the ratio says
// whether the library keeps up with the data server (a first snapshot, not timed, warms the data
// server up).
//
// Queued snapshot: the same, but each consumer's callback is held at the snapshot's begin until
// every row of it waits in this process (online_site.h, Backlog), and timed from its release until
// the synchronized event: the rate at which each consumer works through rows already there, its
// own cost per row without the data server's pace. The raw subscriber only reads two numbers of
// each row; the library turns every column into text for the host.
//
// Live changes: new rows made through the upstream tool in a range to which the subscriber is
// subscribed, each timed from just before the command until the callback has the row, one after
// the other. The library's added latency is its figure minus the raw subscriber's, p50 and p99.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/online_site.h"
#include "bench/raw_nats.h"
#include "client/vesk/vesk.h"

namespace {

using online_bench::now_ns;
using online_bench::OnlineSite;
using online_bench::RawSubscriber;

constexpr uint32_t kQuotes = 1'000'000;
constexpr int kChanges = 500;
constexpr int kWarmChanges = 5;

OnlineSite& site() {
    return online_bench::shared_site(kQuotes);
}

// What the host's callback saw of its one connection.
struct Host {
    std::atomic<online_bench::Backlog*> backlog{nullptr};
    std::atomic<VESK_HANDLE> handle{0};
    std::atomic<long> rows{0};
    std::atomic<int64_t> synchronized_ns{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::vector<int64_t> changes;  // arrivals of the rows after the snapshot

    void reset(VESK_HANDLE h) {
        rows = 0;
        synchronized_ns = 0;
        failed = false;
        std::lock_guard lock(mu);
        changes.clear();
        handle = h;
    }
};
Host host;

int32_t on_event(int32_t event, const uintptr_t* data) {
    if (data == nullptr || data[0] != host.handle.load() || host.handle.load() == 0) return 0;
    switch (event) {
        case VESK_EV_BEGIN:
            if (online_bench::Backlog* backlog = host.backlog.load()) backlog->at_begin();
            break;
        case VESK_EV_ADD_ROW:
        case VESK_EV_UPDATE_ROW:
            if (host.synchronized_ns.load() == 0) {
                ++host.rows;
            } else {
                const int64_t at = now_ns();
                std::lock_guard lock(host.mu);
                host.changes.push_back(at);
            }
            break;
        case VESK_EV_SYNCHRONIZED:
            host.synchronized_ns = now_ns();
            break;
        case VESK_EV_ERROR:
            host.failed = true;
            break;
        default:
            break;
    }
    return 0;
}

// The library, opened on the site under this process's login, its callback registered.
bool library_ready() {
    static const bool ready = [] {
        auto& s = site();
        const std::string password = carrow_testing::Site::password(online_bench::kLogin);
        return s.ok() && veskSetIniPathEx(s.site().ini().c_str(), 0) == 0 &&
               veskIdentify(online_bench::kLogin, password.c_str(), "") == 1 && veskOpen() >= 0;
    }();
    return ready && veskRegisterCallback(on_event) != 0;
}

// A library subscription, its snapshot received; 0 when it failed. With a backlog the snapshot is
// held until it is in, and *opened_ns is its release.
VESK_HANDLE library_subscribe(const char* fields, const char* index, const char* min,
                              const char* max, int64_t* opened_ns,
                              online_bench::Backlog* backlog = nullptr) {
    if (!library_ready()) return 0;
    const VESK_HANDLE handle = veskGetNextConnectionID();
    host.reset(handle);
    if (backlog != nullptr) backlog->arm(online_bench::Backlog::posted(site()));
    host.backlog = backlog;
    *opened_ns = now_ns();
    const bool opened =
        veskOpenConnectionEx(0, "Quote", fields, index, min, max, 0, handle) == handle;
    if (backlog != nullptr) *opened_ns = backlog->release(site());
    if (!opened || *opened_ns == 0 ||
        !wait_until([] { return host.synchronized_ns.load() != 0 || host.failed.load(); },
                    online_bench::kLimit) ||
        host.failed) {
        veskCloseConnection(handle);
        return 0;
    }
    return handle;
}

// Takes the library's snapshot of the columns (held until it is in, with a backlog): its time
// and rows. False after marking the benchmark with the error.
bool library_snapshot(benchmark::State& state, const std::string& columns,
                      online_bench::Backlog* backlog, double* seconds, long* rows) {
    int64_t opened = 0;
    const VESK_HANDLE handle =
        library_subscribe(columns.c_str(), "firm_name", nullptr, nullptr, &opened, backlog);
    if (handle == 0) {
        state.SkipWithError("the library's snapshot did not complete");
        return false;
    }
    *seconds = online_bench::seconds_between(opened, host.synchronized_ns.load());
    *rows = host.rows.load();
    veskCloseConnection(handle);
    return true;
}

RawSubscriber& raw() {
    static RawSubscriber r("online");  // the library's service name: the same address
    return r;
}

bool ready(benchmark::State& state) {
    if (site().ok()) return true;
    state.SkipWithError(site().error().c_str());
    return false;
}

// The rates of both consumers and their ratio, as counters and a line; an error when either
// lost rows of the snapshot.
void report_snapshot(benchmark::State& state, const char* what, long raw_rows, double raw_s,
                     long library_rows, double library_s) {
    if (raw_rows < static_cast<long>(kQuotes) || library_rows < static_cast<long>(kQuotes)) {
        state.SkipWithError("rows of a snapshot were lost");
        return;
    }
    const double raw_rate = raw_rows / raw_s, library_rate = library_rows / library_s;
    state.counters["raw_rows_per_s"] = raw_rate;
    state.counters["library_rows_per_s"] = library_rate;
    state.counters["ratio"] = library_rate / raw_rate;
    std::printf("%s of %ld rows: library %.0f rows/s, raw subscriber %.0f rows/s, ratio %.2f\n",
                what, library_rows, library_rate, raw_rate, library_rate / raw_rate);
}

void BM_SnapshotRowsVsRawSubscriber(benchmark::State& state) {
    if (!ready(state)) return;
    double raw_s = 0, library_s = 0;
    long raw_rows = 0, library_rows = 0;
    const std::string columns = online_bench::quote_columns();
    // The data server's first snapshot of a run is slower than the next ones (its buffers and the
    // network's grow): one not timed comes first, so that neither consumer is timed on it.
    if (!library_ready() || !raw().attach() || !raw().open(1, columns, "firm_name", "", "") ||
        !raw().wait_synchronized()) {
        state.SkipWithError("the first snapshot did not complete");
        return;
    }
    raw().close();
    for (auto _ : state) {
        if (!raw().attach() || !raw().open(1, columns, "firm_name", "", "") ||
            !raw().wait_synchronized()) {
            state.SkipWithError("the raw subscriber's snapshot did not complete");
            return;
        }
        raw().close();
        raw_s = online_bench::seconds_between(raw().opened_ns(), raw().synchronized_ns());
        raw_rows = raw().rows();

        if (!library_snapshot(state, columns, nullptr, &library_s, &library_rows)) return;
    }
    report_snapshot(state, "snapshot", raw_rows, raw_s, library_rows, library_s);
}
BENCHMARK(BM_SnapshotRowsVsRawSubscriber)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QueuedSnapshotRowsVsRawSubscriber(benchmark::State& state) {
    if (!ready(state)) return;
    double raw_s = 0, library_s = 0;
    long raw_rows = 0, library_rows = 0;
    const std::string columns = online_bench::quote_columns();
    online_bench::Backlog backlog;
    for (auto _ : state) {
        raw().set_backlog(&backlog);
        backlog.arm(online_bench::Backlog::posted(site()));
        const bool raw_opened =
            library_ready() && raw().attach() && raw().open(1, columns, "firm_name", "", "");
        const int64_t released = backlog.release(site());
        if (!raw_opened || released == 0 || !raw().wait_synchronized()) {
            raw().set_backlog(nullptr);
            state.SkipWithError("the raw subscriber's snapshot did not complete");
            return;
        }
        raw().set_backlog(nullptr);
        raw().close();
        raw_s = online_bench::seconds_between(released, raw().synchronized_ns());
        raw_rows = raw().rows();

        const bool taken = library_snapshot(state, columns, &backlog, &library_s, &library_rows);
        host.backlog = nullptr;
        if (!taken) return;
    }
    report_snapshot(state, "queued snapshot", raw_rows, raw_s, library_rows, library_s);
}
BENCHMARK(BM_QueuedSnapshotRowsVsRawSubscriber)->Iterations(1)->Unit(benchmark::kMillisecond);

uint32_t next_change = 1;

// kWarmChanges + kChanges live changes, each awaited through arrived(i) (the i-th arrival after
// the snapshot, 0 while it has not come); the counted ones' latencies in microseconds, or none.
template <class Arrival>
std::vector<double> timed_changes(Arrival arrived) {
    std::vector<double> samples;
    for (int i = 0; i < kWarmChanges + kChanges; ++i) {
        const int64_t sent = now_ns();
        int64_t at = 0;
        if (!site().change(next_change++) ||
            !wait_until([&] { return (at = arrived(static_cast<size_t>(i))) != 0; },
                        online_bench::kLimit))
            return {};
        if (i >= kWarmChanges) samples.push_back(static_cast<double>(at - sent) / 1e3);
    }
    return samples;
}

void BM_LiveChangeLatencyVsRawSubscriber(benchmark::State& state) {
    if (!ready(state)) return;
    raw_nats::Latency raw_latency, library_latency;
    for (auto _ : state) {
        if (!library_ready() || !raw().attach() ||
            !raw().open(2, "ext_id", online_bench::kChangeIndex, online_bench::kChangeKey,
                        online_bench::kChangeKey) ||
            !raw().wait_synchronized()) {
            state.SkipWithError("the raw subscriber did not subscribe");
            return;
        }
        raw_latency =
            raw_nats::percentiles(timed_changes([](size_t i) { return raw().change_ns(i); }));
        raw().close();

        int64_t opened = 0;
        const VESK_HANDLE handle =
            library_subscribe("ext_id", online_bench::kChangeIndex, online_bench::kChangeKey,
                              online_bench::kChangeKey, &opened);
        if (handle == 0) {
            state.SkipWithError("the library did not subscribe");
            return;
        }
        library_latency = raw_nats::percentiles(timed_changes([](size_t i) -> int64_t {
            std::lock_guard lock(host.mu);
            return i < host.changes.size() ? host.changes[i] : 0;
        }));
        veskCloseConnection(handle);
    }
    if (raw_latency.p50_us <= 0 || library_latency.p50_us <= 0) {
        state.SkipWithError("a live change did not arrive");
        return;
    }
    state.counters["raw_p50_us"] = raw_latency.p50_us;
    state.counters["raw_p99_us"] = raw_latency.p99_us;
    state.counters["library_p50_us"] = library_latency.p50_us;
    state.counters["library_p99_us"] = library_latency.p99_us;
    state.counters["added_p50_us"] = library_latency.p50_us - raw_latency.p50_us;
    state.counters["added_p99_us"] = library_latency.p99_us - raw_latency.p99_us;
    state.counters["ratio_p50"] = raw_latency.p50_us / library_latency.p50_us;
    std::printf(
        "live change: library p50 %.0f us, p99 %.0f us; raw subscriber p50 %.0f us, p99 %.0f us; "
        "added p50 %.0f us, p99 %.0f us\n",
        library_latency.p50_us, library_latency.p99_us, raw_latency.p50_us, raw_latency.p99_us,
        library_latency.p50_us - raw_latency.p50_us, library_latency.p99_us - raw_latency.p99_us);
}
BENCHMARK(BM_LiveChangeLatencyVsRawSubscriber)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return online_bench::run_benchmarks(argc, argv);
}
