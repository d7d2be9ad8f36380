// The client library against a raw subscriber of the online protocol, in the same run, on the
// in-process bus: rows per second delivered to the host's callback during a 1,000,000-row
// snapshot (ratio: the library's rate over the raw subscriber's, which only parses each row's
// values), and the latency the library adds to one live change (posted, then awaited by the
// receiving callback). The data server's side is played by an endpoint of this process that
// accepts every open request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "client/vesk/connection.h"
#include "client/vesk/vesk.h"
#include "common/bcd.h"
#include "common/dt.h"
#include "platform/carrow/carrow.h"
#include "platform/carrow/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kSnapshotRows = 1000000;
constexpr int kChanges = 2000;
constexpr long kInFlight = 50000;  // rows posted ahead of the receiver at most
constexpr const char* kLogin = "BENCH";
constexpr const char* kClient = "BENCH.online";
constexpr const char* kFormat = "u4,c12,d10.2,t,s12.4";

// Rows received by whichever callback is registered; a waiter sleeps until a target is reached.
struct Counter {
    std::atomic<long> count{0};
    std::mutex mu;
    std::condition_variable cv;
    void add() {
        ++count;
        std::lock_guard lock(mu);
        cv.notify_all();
    }
    bool wait_for(long goal) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count.load() >= goal; });
    }
};
Counter received;

std::atomic<uint32_t> connection_id{0};
std::atomic<bool> accepted{false};

uint32_t data_server(CommServMsg* msg, CommServMsg*) {
    uint32_t id = 0;
    if (msg != nullptr && msg->code == LIBMSG_ONLINESRV_OPEN && CommServMsgParse(msg, "4", &id)) {
        connection_id = id;
    }
    return COMMSERV_HANDLED;  // an empty answer: every request is accepted
}

int32_t host(int32_t event, const uintptr_t*) {
    if (event == VESK_EV_ADD_ROW || event == VESK_EV_UPDATE_ROW) received.add();
    if (event == VESK_EV_CONNECTED) accepted = true;
    return 0;
}

// The raw subscriber: parses each row's values and counts the row.
uint32_t raw(CommServMsg* msg, CommServMsg*) {
    if (msg == nullptr) return COMMSERV_HANDLED;
    uint32_t id = 0, record = 0, number = 0;
    const char* name = nullptr;
    const uint8_t *price = nullptr, *amount = nullptr;
    DATETIME when;
    if ((msg->code == LIBMSG_ONLINESRV_ADDROW || msg->code == LIBMSG_ONLINESRV_UPDATEROW) &&
        CommServMsgParse(msg, "444c%t%", &id, &record, &number, &name, &price, 6u, &when, &amount,
                         7u)) {
        received.add();
    }
    return COMMSERV_HANDLED;
}

class Bench {
  public:
    Bench() {
        CommServConstructMsg(&row_);
        dir_ = std::filesystem::temp_directory_path() / ("vesk-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        ini_ = (dir_ / "vesk.ini").string();
        std::ofstream(ini_) << "[Carrow]\nurl = inproc:\n[Online]\nServiceName=online\n";
        veskSetIniPathEx(ini_.c_str(), 0);
        ok_ = veskIdentify(kLogin, "bench", "") && ds_.open(ini_) &&
              ds_.identify(kLogin, "bench", "") && ds_.register_callback("ds", data_server) &&
              veskRegisterCallback(host) && veskOpen() >= 0;
        if (!ok_) return;
        handle_ = veskOpenConnection(0, "Quote", "number,name,price,when,amount", "id", nullptr,
                                     nullptr, 0);
        auto end = Clock::now() + std::chrono::seconds(20);
        while (!accepted && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ok_ = accepted && Post(LIBMSG_ONLINESRV_BEGIN, [](CommServMsg* m, uint32_t id) {
                  CommServMsgCompose(m, "44c", id, 5, kFormat);
              });
        row_.code = LIBMSG_ONLINESRV_ADDROW;
        CommServSetMsgToAddress(&row_, kClient);
        uint8_t price[6] = {}, amount[7] = {};
        ok_ = ok_ && bcd_from_text(price, bcd_make_prec(10, 2), "1234.56") == 0 &&
              bcd_from_text(amount, bcd_make_prec(12, 4, true), "-12.5") == 0;
        DATETIME when{2026, 12, 14, 10, 30, 5, 0};
        CommServMsgCompose(&row_, "444c%t%", connection_id.load(), 1, 42, "INSTRUMENT01", price,
                           6u, &when, amount, 7u);
    }
    ~Bench() {
        CommServDestructMsg(&row_);
        veskCloseConnection(handle_);
        veskClose();
        ds_.close();
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }

    template <class F>
    bool Post(uint16_t code, F compose) {
        CommServMsg m;
        CommServConstructMsg(&m);
        m.code = code;
        CommServSetMsgToAddress(&m, kClient);
        compose(&m, connection_id.load());
        bool posted = ds_.post(&m);
        CommServDestructMsg(&m);
        return posted;
    }

    // Posts the rows of a snapshot, never more than kInFlight ahead of the receiver; seconds.
    double Snapshot(long rows) {
        const long base = received.count.load();
        auto start = Clock::now();
        for (long i = 1; i <= rows; ++i) {
            ds_.post(&row_);
            if (i % 10000 == 0) received.wait_for(base + i - kInFlight);
        }
        received.wait_for(base + rows);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    // One change after another, each awaited; seconds in all.
    double Changes(int n) {
        row_.code = LIBMSG_ONLINESRV_UPDATEROW;
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const long goal = received.count.load() + 1;
            ds_.post(&row_);
            received.wait_for(goal);
        }
        row_.code = LIBMSG_ONLINESRV_ADDROW;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Switches the receiving side.
    void UseLibrary() { veskRegisterCallback(host); }
    void UseRaw() { CommServRegisterCallback("online", raw); }

  private:
    std::filesystem::path dir_;
    std::string ini_;
    carrow::Endpoint ds_;
    bool ok_ = false;
    VESK_HANDLE handle_ = 0;
    CommServMsg row_{};
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_SnapshotRowsVsRawSubscriber(benchmark::State& state) {
    if (!bench().ok()) {
        state.SkipWithError("the library could not subscribe");
        return;
    }
    double raw_s = 0, library_s = 0;
    long n = 0;
    for (auto _ : state) {
        bench().UseRaw();
        raw_s += bench().Snapshot(kSnapshotRows);
        bench().UseLibrary();
        library_s += bench().Snapshot(kSnapshotRows);
        n += kSnapshotRows;
    }
    state.counters["raw_rows_per_s"] = n / raw_s;
    state.counters["library_rows_per_s"] = n / library_s;
    state.counters["ratio"] = raw_s / library_s;
    std::printf("snapshot rows: library %.0f/s, raw subscriber %.0f/s, ratio %.2f\n", n / library_s,
                n / raw_s, raw_s / library_s);
}
BENCHMARK(BM_SnapshotRowsVsRawSubscriber)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LiveChangeLatencyVsRawSubscriber(benchmark::State& state) {
    if (!bench().ok()) {
        state.SkipWithError("the library could not subscribe");
        return;
    }
    double raw_s = 0, library_s = 0;
    long n = 0;
    for (auto _ : state) {
        bench().UseRaw();
        raw_s += bench().Changes(kChanges);
        bench().UseLibrary();
        library_s += bench().Changes(kChanges);
        n += kChanges;
    }
    state.counters["raw_us"] = raw_s * 1e6 / n;
    state.counters["library_us"] = library_s * 1e6 / n;
    state.counters["added_us"] = (library_s - raw_s) * 1e6 / n;
    state.counters["ratio"] = raw_s / library_s;
    std::printf("live change: library %.1f us, raw subscriber %.1f us, added %.1f us\n",
                library_s * 1e6 / n, raw_s * 1e6 / n, (library_s - raw_s) * 1e6 / n);
}
BENCHMARK(BM_LiveChangeLatencyVsRawSubscriber)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
