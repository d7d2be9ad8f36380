// 1,000,000 replicated row changes of the Quote table (adds, updates of a live row, deletions)
// applied the way the replication client applies them: through the engine's record layer in TBL
// transactions of 1,000 changes, on a memory-only cache (flat file, cache mode 3), with the
// data server's input glue and its checksum upkeep and deletion markers. The baseline applies the
// same changes straight to the table cache in cache transactions of 1,000. The counter
// engine/cache is the engine's speed as a fraction of the cache's (1.0: no cost of its own).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/quote_table.h"
#include "server/online/dx.h"
#include "server/repl/repl.h"
#include "server/repl/repli.h"

namespace {

constexpr uint32_t kChanges = 1'000'000;
constexpr uint32_t kPerTransaction = 1'000;

enum class Op { add, update, remove };

// The change sequence, the same for both paths: from a seed, with the live ids it produces.
class Changes {
  public:
    // The next change: its kind and the record (for a removal only its id counts).
    Op next(Quote_rec* rec) {
        const uint32_t r = rng_() % 10;
        Op op = live_.size() < 1000 || r < 4 ? Op::add : r < 8 ? Op::update : Op::remove;
        uint32_t id = next_id_;
        if (op == Op::add) {
            live_.push_back(next_id_++);
        } else {
            const size_t i = rng_() % live_.size();
            id = live_[i];
            if (op == Op::remove) {
                live_[i] = live_.back();
                live_.pop_back();
            }
        }
        *rec = make_quote(id, next_rev_++, rng_);
        return op;
    }

  private:
    std::mt19937 rng_{11};
    std::vector<uint32_t> live_;
    uint32_t next_id_ = 1, next_rev_ = 1;
};

void check(core_result rc) {
    if (rc != CORE_OK) abort();
}

// The changes straight into the table cache.
double apply_to_cache() {
    check(ctbl_startup(0));
    CTBL* t = nullptr;
    check(ctbl_open_table(&t, &Quote_desc));
    check(ctbl_begintrans());
    check(ctbl_init_table(t));
    check(ctbl_commit());
    Changes changes;
    Quote_rec q;
    const auto start = BenchClock::now();
    for (uint32_t done = 0; done < kChanges;) {
        check(ctbl_begintrans());
        for (uint32_t k = 0; k < kPerTransaction; ++k, ++done) {
            switch (changes.next(&q)) {
                case Op::add:
                    check(ctbl_add_rec(t, &q));
                    break;
                case Op::update:
                    check(ctbl_update_rec(t, 0, &q));
                    break;
                case Op::remove:
                    check(ctbl_delete_rec(t, 0, &q));
                    break;
            }
        }
        check(ctbl_commit());
    }
    const double seconds = seconds_since(start);
    check(ctbl_close_table(t));
    ctbl_cleanup();
    return seconds;
}

// The same changes as the replication client applies them through the engine.
double apply_through_engine() {
    dx_install();
    const repl_config config{1, nullptr, SCHEMA_PREV_VERSION, SCHEMA_VERSION, 1};
    check(repl_startup(&config, repl_tables::only));
    REPLTBL* t = nullptr;
    check(repl_open_table(&t, &Quote_desc));
    repl_begintrans(REPL_TBL);
    check(repl_init_table(t));
    repl_commit(REPL_TBL);
    if (!t->input) abort();
    Changes changes;
    Quote_rec q;
    auto* old = reinterpret_cast<Quote_rec*>(t->rec2.get());
    const auto start = BenchClock::now();
    for (uint32_t done = 0; done < kChanges;) {
        repl_begintrans(REPL_TBL);
        for (uint32_t k = 0; k < kPerTransaction; ++k, ++done) {
            const Op op = changes.next(&q);
            int32_t found = 0;
            switch (op) {
                case Op::add:
                    check(repli_add_rec(t, &q));
                    break;
                case Op::update:
                    old->id = q.id;
                    check(ctbl_get_rec(t->table, 0, old, &found));
                    check(real_update_rec_ex(t, 0, old, &q));
                    break;
                case Op::remove:
                    check(repli_delete_rec(t, 0, &q, q.rev));
                    break;
            }
        }
        repl_commit(REPL_TBL);
    }
    const double seconds = seconds_since(start);
    check(repl_close_table(t));
    repl_cleanup();
    return seconds;
}

// A client data server whose every table has an input, with the traces on the measured path off
// as a production INI has them.
void configure() {
    for (auto [key, value] : {std::pair{"mode", "client"},
                              {"children", ""},
                              {"server", "ROOT.ds"},
                              {"client_trans_mode", "A"}})
        check(ini_write_string("repl", key, value));
    check(ini_write_int("inputs", "equal_to_tables", 1));
    for (const char* format :
         {"ds: dx_input_on_add(%s)", "ds: dx_input_on_update(%s)", "ds: dx_input_on_delete(%s)",
          "repl: begintrans(%s,%s) >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>",
          "repl: commit(%s,%s) <<<<<<<<<<",
          "repl: commit(%s,%s) <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<"})
        check(ini_write_int("trace", format, 0));
}

void BM_ReplicatedChanges(benchmark::State& state) {
    bench_dir();
    configure();
    // The two paths take turns, and each keeps its best of kRounds, so that load from elsewhere
    // on the machine weighs on both alike.
    constexpr int kRounds = 3;
    double engine = 1e9, cache = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            cache = std::min(cache, apply_to_cache());
            engine = std::min(engine, apply_through_engine());
        }
        state.SetIterationTime(engine);
    }
    state.counters["rows/s"] = kChanges / engine;
    state.counters["cache rows/s"] = kChanges / cache;
    state.counters["engine/cache"] = cache / engine;
}
BENCHMARK(BM_ReplicatedChanges)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
