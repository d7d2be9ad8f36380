// Loading an empty table of the cache (what initial replication, an import and the archive do):
// 100,000, 300,000 and 1,000,000 generated Quote records added in transactions of 100 rows to a
// memory-only (flat-file) table, until its seven indexes are complete. Anchors measured in the
// same run on the same records:
// - SQLite in memory (bench/load_anchors.h);
// - sort then build: the records appended to an array, then per index every record's key bytes
//   sorted (std::sort) and written out in order.
// Counters: vs_sqlite and vs_sort_build (the cache's rows per second over the anchor's),
// us_per_row, growth (microseconds per row over those at 100,000 rows: 1.0 is flat) and
// mem_per_record (resident bytes per row that the table holds, over the record's size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/load_anchors.h"

namespace {

using load_anchors::cache_load;
using load_anchors::make_rows;
using load_anchors::sqlite_load;

constexpr int32_t kIndexes = 7;

double sort_then_build(const std::vector<Quote_rec>& rows) {
    const auto start = BenchClock::now();
    std::vector<Quote_rec> table(rows.begin(), rows.end());
    for (int32_t i = 0; i < kIndexes; ++i) {
        const index_desc& ix = Quote_desc.indexes[i];
        const size_t stride = ix.key_len + sizeof(uint32_t);
        std::vector<uint8_t> keys(table.size() * stride);
        std::vector<uint32_t> order(table.size());
        for (uint32_t r = 0; r < table.size(); ++r) {
            ix.make_key(&keys[r * stride], &table[r]);
            memcpy(&keys[r * stride + ix.key_len], &r, sizeof r);
            order[r] = r;
        }
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            const int c = memcmp(&keys[a * stride], &keys[b * stride], ix.key_len);
            return c != 0 ? c < 0 : a < b;
        });
        std::vector<uint8_t> built(keys.size());
        for (size_t k = 0; k < order.size(); ++k)
            memcpy(&built[k * stride], &keys[order[k] * stride], stride);
        benchmark::DoNotOptimize(built.data());
    }
    return seconds_since(start);
}

double g_us_per_row_100k = 0;

void BM_LoadEmptyTable(benchmark::State& state) {
    bench_dir();
    static const bool started = ctbl_startup(0) == CORE_OK;
    if (!started) abort();
    const auto n = static_cast<uint32_t>(state.range(0));
    const std::vector<Quote_rec> rows = make_rows(n);
    double cache = 0, sqlite = 0, sorted = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        cache = cache_load(rows, &bytes);
        sqlite = sqlite_load(rows);
        sorted = sort_then_build(rows);
        state.SetIterationTime(cache);
    }
    const double us_per_row = cache * 1e6 / n;
    if (n == 100'000) g_us_per_row_100k = us_per_row;
    state.counters["rows_per_s"] = n / cache;
    state.counters["vs_sqlite"] = sqlite / cache;
    state.counters["vs_sort_build"] = sorted / cache;
    state.counters["us_per_row"] = us_per_row;
    state.counters["growth"] = g_us_per_row_100k > 0 ? us_per_row / g_us_per_row_100k : 0;
    state.counters["mem_per_record"] =
        static_cast<double>(bytes) / n / static_cast<double>(Quote_desc.rec_size);
}
BENCHMARK(BM_LoadEmptyTable)
    ->Arg(100'000)
    ->Arg(300'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
