// Carrow against the raw NATS client on the same nats-server, in the same run: one-way posts of
// 100 bytes and of 4 KB (published and received by this process's callback) and synchronous round
// trips (answered on this process's callback thread). The counter ratio is Carrow's rate over the
// raw client's (bench/raw_nats.h); for the round trips beside a login at the site's limits, the
// rate beside it over the rate alone. The benchmark starts its own site (testing/carrow_site.h)
// with a nats-server on a free loopback port.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/raw_nats.h"
#include "platform/carrow/carrow.h"
#include "testing/carrow_site.h"

namespace {

using Clock = raw_nats::Clock;
constexpr int kBatch = 20000;      // posts per measured batch
constexpr int kRoundTrips = 2000;  // round trips per measured batch
constexpr uint32_t kRoundTripBody = 64;
constexpr const char* kLogin = "A@FIRM";
// The site's limits: subscriptions per connection and connections.
constexpr long long kSubscriptionLimit = 10000;
constexpr long long kConnectionLimit = 64;

raw_nats::Counter carrow_received;

uint32_t on_message(CommServMsg* msg, CommServMsg* reply) {
    if (msg == nullptr || msg->msgClass == COMMSERV_CLASS_SYSTEM) return COMMSERV_HANDLED;
    if (reply != nullptr) CommServSetMsgBody(reply, msg->body, msg->bodyLength);
    carrow_received.add();
    return COMMSERV_HANDLED;
}

// The site, Carrow logged in as A@FIRM.main, and raw connections of the same login: one with a
// subscriber of posts, and one whose subscriber answers requests at once (as Carrow answers).
class Bench {
  public:
    Bench()
        : limited_(limit(site_)),
          raw_(site_, kLogin),
          answerer_(site_, kLogin, raw_nats::Sending::at_once),
          sink_(raw_, "raw"),
          answers_(answerer_, "answers", raw_nats::Sink::Mode::answer) {
        ok_ = limited_ && raw_.ok() && sink_.ok() && answers_.ok() &&
              CommServOpenPath(site_.ini().c_str()) &&
              CommServIdentify(kLogin, carrow_testing::Site::password(kLogin).c_str(), "") &&
              CommServRegisterCallback("main", on_message);
    }
    ~Bench() { CommServClose(); }
    bool ok() const { return ok_; }
    raw_nats::Connection& raw() { return raw_; }
    raw_nats::Sink& sink() { return sink_; }
    raw_nats::Sink& answers() { return answers_; }
    carrow_testing::Site& site() { return site_; }

  private:
    static bool limit(carrow_testing::Site& site) {
        site.set_limits(kSubscriptionLimit, kConnectionLimit);
        return true;
    }

    carrow_testing::Site site_;
    bool limited_;
    raw_nats::Connection raw_, answerer_;
    raw_nats::Sink sink_, answers_;
    bool ok_ = false;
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
    const std::vector<std::string> posts(kBatch, std::string(post_size, '\0'));
    return raw_nats::publish_all(bench().raw(), bench().sink(), posts);
}

double carrow_posts() {
    std::vector<char> body(post_size);
    CommServMsg msg;
    CommServConstructMsg(&msg);
    CommServSetMsgToAddress(&msg, ".main");
    CommServSetMsgBody(&msg, body.data(), post_size);
    auto start = Clock::now();
    const bool arrived = carrow_received.wait_more(kBatch, [&] {
        for (int i = 0; i < kBatch; ++i)
            CommServPostMsg(&msg);
    });
    double s = seconds_since(start);
    CommServDestructMsg(&msg);
    return arrived ? s : -1;
}

double raw_round_trips() {
    return raw_nats::round_trips(bench().raw(), bench().answers(), kRoundTrips, kRoundTripBody);
}

double carrow_round_trips() {
    char body[kRoundTripBody] = {};
    CommServMsg msg, reply;
    CommServConstructMsg(&msg);
    CommServConstructMsg(&reply);
    CommServSetMsgToAddress(&msg, ".main");
    CommServSetMsgBody(&msg, body, kRoundTripBody);
    auto start = Clock::now();
    bool answered = true;
    for (int i = 0; i < kRoundTrips && answered; ++i)
        answered = CommServSendMsg(&msg, &reply);
    double s = seconds_since(start);
    CommServDestructMsg(&msg);
    CommServDestructMsg(&reply);
    return answered ? s : -1;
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
        const double r = raw(), c = carrow();
        if (r < 0 || c < 0) {
            state.SkipWithError("messages lost or not answered in time");
            return;
        }
        raw_s += r;
        carrow_s += c;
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

// Round trips alone, then while the login C@FIRM holds a connection with nearly as many
// subscriptions as a connection may have and as many connections as the server takes, and has a
// connection that asked for more subscriptions closed.
void BM_RoundTripsBesideALoginAtTheLimits(benchmark::State& state) {
    if (!bench().ok()) {
        state.SkipWithError("no server or no login");
        return;
    }
    double alone_s = 0, beside_s = 0;
    for (auto _ : state) {
        const double alone = carrow_round_trips();
        auto holder = bench().site().raw("C@FIRM", {"cmd"});
        auto connector = bench().site().raw("C@FIRM", {"cmd"});
        auto greedy = bench().site().raw("C@FIRM", {"cmd"});
        holder->send("subs " + std::to_string(kSubscriptionLimit - 100) + " cw.C@FIRM.idle.*.*");
        connector->send("conns " + std::to_string(kConnectionLimit));
        greedy->send("subs " + std::to_string(2 * kSubscriptionLimit) + " cw.C@FIRM.idle.*.*");
        const bool at_limits = holder->expect("OPEN") == "OPEN" &&
                               connector->expect("CONNS").rfind("CONNS", 0) == 0 &&
                               greedy->expect("CLOSED").rfind("CLOSED", 0) == 0;
        const double beside = carrow_round_trips();
        if (!at_limits || alone < 0 || beside < 0) {
            state.SkipWithError("the login did not reach the limits, or round trips failed");
            return;
        }
        alone_s += alone;
        beside_s += beside;
    }
    state.counters["ratio"] = alone_s / beside_s;
    std::printf("round trips beside a login at the limits: %.0f/s, alone %.0f/s, ratio %.2f\n",
                kRoundTrips * static_cast<double>(state.iterations()) / beside_s,
                kRoundTrips * static_cast<double>(state.iterations()) / alone_s,
                alone_s / beside_s);
}
BENCHMARK(BM_RoundTripsBesideALoginAtTheLimits)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
