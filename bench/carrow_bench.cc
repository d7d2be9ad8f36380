// Carrow against the raw NATS client on the same nats-server, in the same run: one-way posts of
// 100 bytes and of 4 KB (published and received by this process's callback) and synchronous round
// trips (answered on this process's callback thread). The counter ratio is Carrow's rate over the
// raw client's. The benchmark starts its own nats-server (from the site configuration) on a free
// loopback port.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/password.h"
#include "platform/carrow/site_config.h"
#include "testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 20000;      // posts per measured batch
constexpr int kRoundTrips = 2000;  // round trips per measured batch
constexpr uint32_t kRoundTripBody = 64;
constexpr const char* kLogin = "BENCH";
constexpr const char* kPassword = "bench";

// Counters of received messages; a waiting thread sleeps until one reaches its target.
struct Counter {
    std::atomic<long> count{0};
    std::atomic<long> target{-1};
    std::mutex mu;
    std::condition_variable cv;

    void add() {
        if (++count == target.load()) {
            std::lock_guard lock(mu);
            cv.notify_all();
        }
    }
    // Waits (at most a minute) until count reaches count-now + n.
    void wait_more(long n, const std::function<void()>& work) {
        long goal = count.load() + n;
        target = goal;
        work();
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return count.load() >= goal; });
        target = -1;
    }
};

Counter carrow_received;

uint32_t on_message(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr || msg->msgClass == COMMSERV_CLASS_SYSTEM) return COMMSERV_HANDLED;
    if (reply != nullptr) CommServSetMsgBody(reply, msg->body, msg->bodyLength);
    carrow_received.add();
    return COMMSERV_HANDLED;
}

Counter raw_received;

void on_raw(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    if (const char* reply = natsMsg_GetReply(msg)) {
        natsConnection_Publish(nc, reply, natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    }
    raw_received.add();
    natsMsg_Destroy(msg);
}

// The server, Carrow logged in as BENCH.main, and a raw connection of the same login.
class Bench {
  public:
    Bench() {
        char pattern[] = "/tmp/carrow-bench-XXXXXX";
        dir_ = mkdtemp(pattern);
        port_ = loopback_free_port();
        carrow::Directory d;
        d.users[kLogin] = carrow::password_hash(carrow::password_derive(kPassword, ""), 4);
        std::string conf_text, error;
        carrow::site_config_text(d, "127.0.0.1", port_, {}, &conf_text, &error);
        std::ofstream(dir_ + "/nats.conf") << conf_text;
        std::string url = "nats://127.0.0.1:" + std::to_string(port_);
        std::ofstream(dir_ + "/bench.ini") << "[Carrow]\nurl = " << url << "\n";
        server_ = fork();
        if (server_ == 0) {
            std::string conf = dir_ + "/nats.conf";
            execlp("nats-server", "nats-server", "-c", conf.c_str(), nullptr);
            execl("/usr/sbin/nats-server", "nats-server", "-c", conf.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 2000 && !loopback_port_open(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ok_ = CommServOpenPath((dir_ + "/bench.ini").c_str()) &&
              CommServIdentify(kLogin, kPassword, "") &&
              CommServRegisterCallback("main", on_message);

        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        natsOptions_SetUserInfo(opts, kLogin, carrow::password_derive(kPassword, "").c_str());
        // Answers come on subjects of the form Carrow's rights allow: cwa.<to>.<from>...
        natsOptions_SetCustomInboxPrefix(opts, "cwa.BENCH.BENCH");
        ok_ =
            ok_ && natsConnection_Connect(&nc_, opts) == NATS_OK &&
            natsConnection_Subscribe(&sub_, nc_, "cw.BENCH.raw.*.*", on_raw, nullptr) == NATS_OK &&
            natsSubscription_SetPendingLimits(sub_, -1, -1) == NATS_OK;
        natsOptions_Destroy(opts);
    }
    ~Bench() {
        CommServClose();
        if (sub_ != nullptr) natsSubscription_Destroy(sub_);
        if (nc_ != nullptr) natsConnection_Destroy(nc_);
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    natsConnection* nc() const { return nc_; }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t server_ = -1;
    bool ok_ = false;
    natsConnection* nc_ = nullptr;
    natsSubscription* sub_ = nullptr;
};

Bench& bench() {
    static Bench b;
    return b;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The body size of the posts being measured.
uint32_t post_size = 100;

double raw_posts() {
    std::vector<char> body(post_size);
    auto start = Clock::now();
    raw_received.wait_more(kBatch, [&] {
        for (int i = 0; i < kBatch; ++i) {
            natsConnection_Publish(bench().nc(), "cw.BENCH.raw.BENCH.x", body.data(),
                                   static_cast<int>(body.size()));
        }
    });
    return seconds_since(start);
}

double carrow_posts() {
    std::vector<char> body(post_size);
    CommServMsg msg;
    CommServConstructMsg(&msg);
    CommServSetMsgToAddress(&msg, ".main");
    CommServSetMsgBody(&msg, body.data(), post_size);
    auto start = Clock::now();
    carrow_received.wait_more(kBatch, [&] {
        for (int i = 0; i < kBatch; ++i)
            CommServPostMsg(&msg);
    });
    double s = seconds_since(start);
    CommServDestructMsg(&msg);
    return s;
}

double raw_round_trips() {
    char body[kRoundTripBody] = {};
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, bench().nc(), "cw.BENCH.raw.BENCH.x", body,
                                   kRoundTripBody, 5000) == NATS_OK) {
            natsMsg_Destroy(reply);
        }
    }
    return seconds_since(start);
}

double carrow_round_trips() {
    char body[kRoundTripBody] = {};
    CommServMsg msg, reply;
    CommServConstructMsg(&msg);
    CommServConstructMsg(&reply);
    CommServSetMsgToAddress(&msg, ".main");
    CommServSetMsgBody(&msg, body, kRoundTripBody);
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i)
        CommServSendMsg(&msg, &reply);
    double s = seconds_since(start);
    CommServDestructMsg(&msg);
    CommServDestructMsg(&reply);
    return s;
}

// Runs both sides per iteration and reports each rate and Carrow's share of the raw rate.
void compare(benchmark::State& state, const char* what, double (*raw)(), double (*carrow)(),
             int per_batch) {
    if (!bench().ok()) {
        state.SkipWithError("no server or no login");
        return;
    }
    double raw_s = 0, carrow_s = 0;
    long n = 0;
    for (auto _ : state) {
        raw_s += raw();
        carrow_s += carrow();
        n += per_batch;
    }
    state.counters["raw_per_s"] = n / raw_s;
    state.counters["carrow_per_s"] = n / carrow_s;
    state.counters["ratio"] = raw_s / carrow_s;
    std::printf("%s: Carrow %.0f/s, raw NATS %.0f/s, ratio %.2f\n", what, n / carrow_s, n / raw_s,
                raw_s / carrow_s);
}

void BM_PostsVsRawPublish(benchmark::State& state) {
    post_size = static_cast<uint32_t>(state.range(0));
    std::string what = "posts of " + std::to_string(post_size) + " bytes";
    compare(state, what.c_str(), raw_posts, carrow_posts, kBatch);
}
BENCHMARK(BM_PostsVsRawPublish)->Arg(100)->Arg(4096)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RoundTripsVsRawRequest(benchmark::State& state) {
    compare(state, "round trips", raw_round_trips, carrow_round_trips, kRoundTrips);
}
BENCHMARK(BM_RoundTripsVsRawRequest)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
