// Export and import of the 1,000,000-record Quote table (memory-only cache) in MB/s, against a
// plain write and a plain read of a file of the same size through the same 1 MB stdio buffer
// (the write flushed to disk, as the export is). Each benchmark's time is the export's or the
// import's; the counter file/plain divides its throughput by the plain file's, measured in the
// same iterations.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <vector>

#include "bench/quote_table.h"
#include "server/cache/impex.h"

namespace {

std::string export_path() {
    return bench_dir() + "/quotes.kvx";
}

std::string plain_path() {
    return bench_dir() + "/plain.bin";
}

size_t file_size(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

double plain_write(size_t size) {
    static const std::vector<char> chunk(1 << 20, 'x');
    const auto start = BenchClock::now();
    FILE* f = fopen(plain_path().c_str(), "wb");
    if (!f) abort();
    setvbuf(f, nullptr, _IOFBF, 1 << 20);
    for (size_t left = size; left > 0;) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        if (fwrite(chunk.data(), 1, n, f) != n) abort();
        left -= n;
    }
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) abort();
    fclose(f);
    return seconds_since(start);
}

double plain_read(const std::string& path) {
    static std::vector<char> chunk(1 << 20);
    const auto start = BenchClock::now();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) abort();
    setvbuf(f, nullptr, _IOFBF, 1 << 20);
    while (fread(chunk.data(), 1, chunk.size(), f) > 0) {
    }
    fclose(f);
    return seconds_since(start);
}

double run_export() {
    if (ctbl_begintrans() != CORE_OK) abort();
    const auto start = BenchClock::now();
    if (_impex(export_path().c_str(), "Quote", 0, nullptr) != CORE_OK) abort();
    const double seconds = seconds_since(start);
    if (ctbl_commit() != CORE_OK) abort();
    return seconds;
}

// Reports the throughputs and their ratio for total bytes.
void report(benchmark::State& state, double bytes, double file_seconds, double plain_seconds) {
    state.counters["MB/s"] = bytes / 1e6 / file_seconds;
    state.counters["plain_MB/s"] = bytes / 1e6 / plain_seconds;
    state.counters["file/plain"] = plain_seconds / file_seconds;
}

void BM_Export(benchmark::State& state) {
    CTBL* t = quote_table();
    (void)t;
    double file_seconds = 0, plain_seconds = 0, bytes = 0;
    for (auto _ : state) {
        const double seconds = run_export();
        const size_t size = file_size(export_path());
        plain_seconds += plain_write(size);
        file_seconds += seconds;
        bytes += static_cast<double>(size);
        state.SetIterationTime(seconds);
    }
    report(state, bytes, file_seconds, plain_seconds);
}

// Imports into the emptied table (the emptying is not timed).
void BM_Import(benchmark::State& state) {
    CTBL* t = quote_table();
    if (file_size(export_path()) == 0) run_export();
    double file_seconds = 0, plain_seconds = 0, bytes = 0;
    for (auto _ : state) {
        if (ctbl_begintrans() != CORE_OK || ctbl_truncate(t) != CORE_OK || ctbl_commit() != CORE_OK)
            abort();
        if (ctbl_begintrans() != CORE_OK) abort();
        const auto start = BenchClock::now();
        if (_impex(export_path().c_str(), "Quote", 1, "") != CORE_OK) abort();
        const double seconds = seconds_since(start);
        if (ctbl_commit() != CORE_OK || t->rec_count != static_cast<int32_t>(kQuotes)) abort();
        plain_seconds += plain_read(export_path());
        file_seconds += seconds;
        bytes += static_cast<double>(file_size(export_path()));
        state.SetIterationTime(seconds);
    }
    report(state, bytes, file_seconds, plain_seconds);
}

BENCHMARK(BM_Export)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Import)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
