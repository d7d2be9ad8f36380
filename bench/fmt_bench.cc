// The formatter against the C library's snprintf on the same log-style line, timed in the same
// run: the counter vs_libc is the formatter's time per line divided by snprintf's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "common/fmt.h"

namespace {

template <class Format>
double seconds_for(int64_t lines, Format format) {
    char buf[256];
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < lines; ++i) {
        format(buf, sizeof buf, static_cast<int>(i));
        benchmark::DoNotOptimize(buf);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LogLine(benchmark::State& state) {
    const auto core = [](char* buf, uint32_t size, int i) {
        core_snprintf(buf, size, "repl: table %s, rev %u, %5d rows, flags %#x\n", "Trade",
                      static_cast<unsigned>(i), i & 0xFFFF, i & 0xFF);
    };
    const auto libc = [](char* buf, uint32_t size, int i) {
        snprintf(buf, size, "repl: table %s, rev %u, %5d rows, flags %#x\n", "Trade",
                 static_cast<unsigned>(i), i & 0xFFFF, i & 0xFF);
    };
    int64_t lines = 0;
    double core_seconds = 0;
    for (auto _ : state) {
        core_seconds += seconds_for(1000, core);
        lines += 1000;
    }
    const double libc_seconds = seconds_for(lines, libc);
    state.counters["vs_libc"] = core_seconds / libc_seconds;
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
