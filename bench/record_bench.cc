// Record compose, parse and hash of Quote and Trade rows against a memcpy of the record, the
// cheapest way to move a row. Each benchmark's time is the record routine's; the counter
// vs_memcpy divides it by the time memcpy takes for the same rows in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/msg.h"
#include "schema/tables.h"

namespace {

// One pair of clock readings covers this many rows, so the cost of reading the clock is spread
// over 256 calls.
constexpr size_t kRows = 256;

// Typical rows: texts half their length, small decimals, a valid date-time.
void fill_row(const table_desc& t, uint8_t* rec, std::mt19937& rng) {
    // The loop below leaves some bytes unwritten: the second half of each text, the leading bytes
    // of longer decimals and fields of other types. Those keep what rec_clear put there.
    t.rec_clear(rec);
    // The field table has no count; an entry with a null name ends it.
    for (const field_desc* f = t.fields; f->name != nullptr; ++f) {
        uint8_t* p = rec + f->offset;
        switch (f->type) {
            case FIELD_U: {
                const uint32_t v = static_cast<uint32_t>(rng());
                // Copies f->len bytes out of a 4-byte value, so a FIELD_U field must not be longer
                // than 4.
                memcpy(p, &v, f->len);
                break;
            }
            case FIELD_A:
                p[0] = static_cast<uint8_t>('A' + rng() % 26);
                break;
            case FIELD_C:
            case FIELD_W:
                // A text of length 12 gets 6 letters; one of length 1 gets none.
                for (uint32_t i = 0; i < f->len / 2; ++i)
                    p[i] = static_cast<uint8_t>('A' + rng() % 26);
                break;
            case FIELD_T: {
                const DATETIME dt{2024, 3, 5, 10, static_cast<uint8_t>(rng() % 60), 30, 40};
                memcpy(p, &dt, sizeof dt);
                break;
            }
            case FIELD_D:
            case FIELD_S:
                p[f->size - 1] = 0x50;
                // A one-byte field has room for the last byte only.
                if (f->size > 1) p[f->size - 2] = static_cast<uint8_t>(0x10 + rng() % 9);
                break;
            default:
                break;
        }
    }
}

// The rows of one table and a second buffer of the same size, the target of both memcpy and
// parsing. The fixed seed gives each benchmark of a table the same rows.
struct Rows {
    explicit Rows(const table_desc& t) : desc(t), size(t.rec_size) {
        std::mt19937 rng(11);
        // Counted in 8-byte words: at 100 bytes a row, 25,600 bytes are 3,200 words, plus one that
        // covers any remainder the division drops.
        data.resize(kRows * size / sizeof(uint64_t) + 1);
        copy.resize(data.size());
        for (size_t i = 0; i < kRows; ++i)
            fill_row(t, row(i), rng);
    }
    uint8_t* row(size_t i) { return reinterpret_cast<uint8_t*>(data.data()) + i * size; }
    uint8_t* copy_row(size_t i) { return reinterpret_cast<uint8_t*>(copy.data()) + i * size; }

    const table_desc& desc;
    size_t size;
    std::vector<uint64_t> data;
    std::vector<uint64_t> copy;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double memcpy_rows(Rows& rows) {
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kRows; ++i) {
        memcpy(rows.copy_row(i), rows.row(i), rows.size);
        // Makes the compiler treat the copy as observed; nothing reads it, so it could otherwise
        // be dropped.
        benchmark::ClobberMemory();
    }
    return seconds_since(start);
}

enum class Op { kCompose, kParse, kHash };

// Each iteration times op over all rows, then memcpy over the same rows, and reports only the
// former as its time.
void run(benchmark::State& state, const table_desc& t, Op op) {
    Rows rows(t);
    COREMSG msg;
    msg_init(&msg);
    std::vector<COREMSG> bodies(kRows);  // each row composed once, for parsing
    for (size_t i = 0; i < kRows; ++i) {
        msg_init(&bodies[i]);
        if (t.rec_compose(&bodies[i], rows.row(i)) != CORE_OK) abort();
    }
    double op_seconds = 0;
    double memcpy_seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < kRows; ++i) {
            switch (op) {
                case Op::kCompose:
                    // One message serves all rows, so the previous row's body has to go first.
                    msg_clear_body(&msg);
                    if (t.rec_compose(&msg, rows.row(i)) != CORE_OK) abort();
                    break;
                case Op::kParse:
                    // The same bodies are parsed again in each iteration, so each goes back to its
                    // start before the parse.
                    msg_rewind(&bodies[i]);
                    if (t.rec_parse(rows.copy_row(i), &bodies[i]) != CORE_OK) abort();
                    break;
                case Op::kHash:
                    benchmark::DoNotOptimize(t.rec_hash(rows.row(i)));
                    break;
            }
            // The same barrier as in memcpy_rows, so both sides of the ratio carry it once per
            // row.
            benchmark::ClobberMemory();
        }
        const double seconds = seconds_since(start);
        op_seconds += seconds;
        // Runs after seconds has been taken, so the baseline does not add to the reported time.
        memcpy_seconds += memcpy_rows(rows);
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    // A ratio of sums over all iterations: 80 ms against 10 ms gives 8, meaning eight times the
    // cost of memcpy.
    state.counters["vs_memcpy"] = op_seconds / memcpy_seconds;
    msg_free(&msg);
    for (COREMSG& m : bodies)
        msg_free(&m);
}

void BM_QuoteCompose(benchmark::State& s) {
    run(s, Quote_desc, Op::kCompose);
}
void BM_QuoteParse(benchmark::State& s) {
    run(s, Quote_desc, Op::kParse);
}
void BM_QuoteHash(benchmark::State& s) {
    run(s, Quote_desc, Op::kHash);
}
void BM_TradeCompose(benchmark::State& s) {
    run(s, Trade_desc, Op::kCompose);
}
void BM_TradeParse(benchmark::State& s) {
    run(s, Trade_desc, Op::kParse);
}
void BM_TradeHash(benchmark::State& s) {
    run(s, Trade_desc, Op::kHash);
}

// Manual time is needed here: it makes the library use the value from SetIterationTime instead of
// the whole loop body, which includes the memcpy pass.
BENCHMARK(BM_QuoteCompose)->UseManualTime();
BENCHMARK(BM_QuoteParse)->UseManualTime();
BENCHMARK(BM_QuoteHash)->UseManualTime();
BENCHMARK(BM_TradeCompose)->UseManualTime();
BENCHMARK(BM_TradeParse)->UseManualTime();
BENCHMARK(BM_TradeHash)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
