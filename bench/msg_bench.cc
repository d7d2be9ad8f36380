// Composing and parsing a 40-field body (every layout code) against copying the same bytes with
// memcpy, measured in the same run; the counter ratio_vs_memcpy is the codec's time over the
// copy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "common/msg.h"

namespace {

struct Stamp {
    uint16_t year;
    uint8_t part[6];
};

// Ten codes, four times: 12 of '4', and 4 each of 'c', '2', 'o', '1', 'd', '%', 't'.
constexpr char LAYOUT[] =
    "44c2o1d4%t"
    "44c2o1d4%t"
    "44c2o1d4%t"
    "44c2o1d4%t";

struct Group {  // the values of one group of ten codes, read back
    uint32_t a, b, c;
    const char* text;
    uint16_t small;
    const char16_t* wide;
    uint8_t tiny;
    const void* data;
    uint32_t n;
    const void* raw;
    Stamp stamp;
};

void BM_ComposeParse40(benchmark::State& state) {
    const Stamp stamp{2024, {5, 6, 7, 8, 9, 10}};
    const char blob[24] = "0123456789abcdefghijklm";
    const char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    COREMSG msg;
    msg_init(&msg);
    Group g[4];

#define GROUP_IN \
    0x11223344u, 7u, "firm name", 0x1234, u"issue", 3, blob, 24u, 0xCAFEu, raw, 8u, &stamp
#define GROUP_OUT(i)                                                                        \
    &g[i].a, &g[i].b, &g[i].text, &g[i].small, &g[i].wide, &g[i].tiny, &g[i].data, &g[i].n, \
        &g[i].c, &g[i].raw, 8u, &g[i].stamp

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        msg_clear_body(&msg);
        if (msg_compose(&msg, LAYOUT, GROUP_IN, GROUP_IN, GROUP_IN, GROUP_IN) != CORE_OK ||
            msg_parse(&msg, LAYOUT, GROUP_OUT(0), GROUP_OUT(1), GROUP_OUT(2), GROUP_OUT(3)) !=
                CORE_OK) {
            state.SkipWithError("codec failed");
            break;
        }
        benchmark::DoNotOptimize(g);
    }
    const auto codec = std::chrono::steady_clock::now() - start;
#undef GROUP_IN
#undef GROUP_OUT

    // Baseline: the same bytes copied as often.
    const std::vector<uint8_t> source(msg.body, msg.body + msg.length);
    std::vector<uint8_t> target(source.size());
    const auto copy_start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) {
        memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    const auto copy = std::chrono::steady_clock::now() - copy_start;

    state.counters["body_bytes"] = static_cast<double>(msg.length);
    state.counters["ratio_vs_memcpy"] =
        std::chrono::duration<double>(codec) / std::chrono::duration<double>(copy);
    msg_free(&msg);
}
BENCHMARK(BM_ComposeParse40);

}  // namespace

BENCHMARK_MAIN();
