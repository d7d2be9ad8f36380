// Export and import of the Quote table (memory-only cache) in MB/s, against a plain write and a
// plain read of a file of the same size through the same 1 MB stdio buffer (the write flushed to
// disk, as the export is). Each benchmark's time is the export's or the import's; the counter
// file/plain divides its throughput by the plain file's, measured in the same iterations. The
// export writes the 1,000,000-record table; the import reads files of 100,000, 300,000 and
// 1,000,000 records (the generated rows of bench/load_anchors.h) into the emptied table, and also
// counts rows_per_s against the anchors measured in the same run on the same rows: vs_sqlite
// (SQLite in memory) and vs_load (the cache loading an empty table), each the import's rows per
// second over the anchor's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <vector>

#include "bench/load_anchors.h"
#include "server/cache/impex.h"

namespace {

std::string export_path(const char* name = "quotes") {
    return bench_dir() + "/" + name + ".kvx";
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

double run_export(const std::string& path) {
    if (ctbl_begintrans() != CORE_OK) abort();
    const auto start = BenchClock::now();
    if (_impex(path.c_str(), "Quote", 0, nullptr) != CORE_OK) abort();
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
        const double seconds = run_export(export_path());
        const size_t size = file_size(export_path());
        plain_seconds += plain_write(size);
        file_seconds += seconds;
        bytes += static_cast<double>(size);
        state.SetIterationTime(seconds);
    }
    report(state, bytes, file_seconds, plain_seconds);
}

// Empties the table in a transaction of its own.
void empty(CTBL* t) {
    if (ctbl_begintrans() != CORE_OK || ctbl_truncate(t) != CORE_OK || ctbl_commit() != CORE_OK)
        abort();
}

// Imports the file of range(0) rows into the emptied table (the emptying is not timed).
void BM_Import(benchmark::State& state) {
    CTBL* t = quote_table();
    const auto n = static_cast<uint32_t>(state.range(0));
    const std::vector<Quote_rec> rows = load_anchors::make_rows(n);
    // The file: the rows loaded into the table, then exported.
    empty(t);
    for (size_t i = 0; i < rows.size(); i += load_anchors::kRowsPerTransaction) {
        if (ctbl_begintrans() != CORE_OK) abort();
        for (size_t k = i; k < std::min(rows.size(), i + load_anchors::kRowsPerTransaction); ++k)
            if (ctbl_add_rec(t, &rows[k]) != CORE_OK) abort();
        if (ctbl_commit() != CORE_OK) abort();
    }
    const std::string path = export_path(("rows" + std::to_string(n)).c_str());
    run_export(path);
    double file_seconds = 0, plain_seconds = 0, bytes = 0;
    for (auto _ : state) {
        empty(t);
        if (ctbl_begintrans() != CORE_OK) abort();
        const auto start = BenchClock::now();
        if (_impex(path.c_str(), "Quote", 1, "") != CORE_OK) abort();
        const double seconds = seconds_since(start);
        if (ctbl_commit() != CORE_OK || t->rec_count != static_cast<int32_t>(n)) abort();
        plain_seconds += plain_read(path);
        file_seconds += seconds;
        bytes += static_cast<double>(file_size(path));
        state.SetIterationTime(seconds);
    }
    report(state, bytes, file_seconds, plain_seconds);
    const double import_seconds = file_seconds / static_cast<double>(state.iterations());
    size_t held = 0;
    const double load_seconds = load_anchors::cache_load(rows, &held);
    const double sqlite_seconds = load_anchors::sqlite_load(rows);
    state.counters["rows_per_s"] = n / import_seconds;
    state.counters["vs_sqlite"] = sqlite_seconds / import_seconds;
    state.counters["vs_load"] = load_seconds / import_seconds;
}

BENCHMARK(BM_Export)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Import)
    ->Arg(100'000)
    ->Arg(300'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
