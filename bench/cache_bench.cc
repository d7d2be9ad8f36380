// The table cache in memory-only mode (1,000,000 Quote records, seven indexes) against a
// std::multimap-based equivalent holding the same records: one multimap per index ordered by the
// index's key_compare, entries with their iterators as back pointers, and an undo log of record
// copies. Each benchmark's time is the cache's; the counter cache/multimap divides it by the
// equivalent's time for the same work, measured in the same iterations.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "bench/quote_table.h"

namespace {

// Also the length of visit_order(). The change benchmarks step through ids by 9, so the last id
// from a start of 7 is 7 + 9 * 99,999 = 899,998, still inside the 1,000,000 records.
constexpr int32_t kChanges = 100'000;
// Must not exceed the number of entries in Quote_desc.indexes, which the loops below read by
// position.
constexpr int32_t kIndexes = 7;

// The multimap equivalent of the cache's table.
class MapTable {
    struct Entry;
    // Turns the three-way key_compare into the less-than that std::multimap wants. The function is
    // a member and not a template argument, so one Map type serves all seven indexes.
    struct Less {
        key_compare_fn compare;
        bool operator()(const void* a, const void* b) const { return compare(a, b) < 0; }
    };
    using Map = std::multimap<const void*, Entry*, Less>;
    // The maps' keys point at rec itself, so an Entry must keep its address while linked, and a
    // field that an index compares may change only while the entry is out of that index's map.
    // nodes[i] is its place in maps_[i], for erasing without a search.
    struct Entry {
        Quote_rec rec;
        Map::iterator nodes[kIndexes];
    };

  public:
    MapTable() {
        for (int32_t i = 0; i < kIndexes; ++i)
            maps_.emplace_back(Less{Quote_desc.indexes[i].key_compare});
        std::mt19937 rng(5);
        for (uint32_t id = 1; id <= kQuotes; ++id) {
            const Quote_rec q = make_quote(id, id, rng);
            add(q);
        }
        // add() logs what it inserts; without this the first rollback would take out the loaded
        // records.
        log_.clear();
    }
    // The key needs only the fields that the chosen index compares. The result points into the
    // table and dies with the entry, which remove() and rollback() may delete.
    const Quote_rec* get(int32_t index, const Quote_rec& key) const {
        auto it = maps_[index].find(&key);
        return it == maps_[index].end() ? nullptr : &it->second->rec;
    }
    // Both bounds are inclusive, and lower must not sort after upper. For ids 5 to 104, first
    // stands at 5 and last at 105, so the descending walk steps back before it reads and starts
    // with 104.
    template <class Fn>
    void walk(int32_t index, const Quote_rec& lower, const Quote_rec& upper, bool descending,
              Fn fn) const {
        const Map& m = maps_[index];
        auto first = m.lower_bound(&lower);
        auto last = m.upper_bound(&upper);
        if (descending) {
            while (last != first)
                fn((--last)->second->rec);
        } else {
            for (; first != last; ++first)
                fn(first->second->rec);
        }
    }
    void add(const Quote_rec& q) {
        auto e = std::make_unique<Entry>();
        // The record has to be in place before the first emplace, which compares it through the
        // pointer used as key.
        e->rec = q;
        for (int32_t i = 0; i < kIndexes; ++i)
            e->nodes[i] = maps_[i].emplace(&e->rec, e.get());
        log_.push_back({'a', q});
        // From here the maps' raw pointers hold the entry, and unlink() deletes it.
        e.release();
    }
    // Finds the entry by index 0, so the id must exist and cannot itself be changed here. Only
    // maps whose key differs are touched; the others keep their node, since its key points at the
    // same rec.
    void update(const Quote_rec& q) {
        auto it = maps_[0].find(&q);
        Entry* e = it->second;
        log_.push_back({'d', e->rec});
        bool changed[kIndexes];
        // Comparing and erasing come before the assignment to e->rec: afterwards the old key is
        // gone, and a node still in its map would sit at the wrong place in the order.
        for (int32_t i = 0; i < kIndexes; ++i) {
            changed[i] = Quote_desc.indexes[i].key_compare(&q, &e->rec) != 0;
            if (changed[i]) maps_[i].erase(e->nodes[i]);
        }
        e->rec = q;
        for (int32_t i = 0; i < kIndexes; ++i)
            if (changed[i]) e->nodes[i] = maps_[i].emplace(&e->rec, e);
        log_.push_back({'a', q});
    }
    void remove(const Quote_rec& key) {
        Entry* e = maps_[0].find(&key)->second;
        // Copies the record before unlink() frees it.
        log_.push_back({'d', e->rec});
        unlink(e);
    }
    void commit() {
        log_.clear();
        // clear() alone would keep the capacity, so this asks for the log's memory back and makes
        // freeing it part of the measured commit.
        log_.shrink_to_fit();
    }
    // Goes backwards because an update logs 'd' with the old record, then 'a' with the new one.
    // Undoing 'a' first removes the new record while it is the only one with its id; then 'd' puts
    // the old one back.
    void rollback() {
        for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
            if (it->first == 'a') {
                unlink(maps_[0].find(&it->second)->second);
            } else {
                // Repeats the body of add() without its logging, as a push_back to log_ would
                // disturb the iteration over it.
                auto e = std::make_unique<Entry>();
                e->rec = it->second;
                for (int32_t i = 0; i < kIndexes; ++i)
                    e->nodes[i] = maps_[i].emplace(&e->rec, e.get());
                e.release();
            }
        }
        commit();
    }

  private:
    // Erases by the stored iterators, and deletes the entry only when no map points at it any
    // more.
    void unlink(Entry* e) {
        for (int32_t i = 0; i < kIndexes; ++i)
            maps_[i].erase(e->nodes[i]);
        delete e;
    }
    std::vector<Map> maps_;
    // 'a' holds a record that was put in, 'd' one that was taken out; an update leaves one of
    // each. Empty between transactions.
    std::vector<std::pair<char, Quote_rec>> log_;
};

MapTable& map_table() {
    static MapTable table;
    return table;
}

// The ids that the benchmarks visit, in a fixed random order.
const std::vector<uint32_t>& visit_order() {
    static const std::vector<uint32_t> order = [] {
        std::vector<uint32_t> ids(kChanges);
        std::mt19937 rng(9);
        // The remainder runs from 0 to kQuotes - 1, so adding 1 gives ids that exist. An id may
        // occur more than once.
        for (uint32_t& id : ids)
            id = 1 + rng() % kQuotes;
        return ids;
    }();
    return order;
}

Quote_rec id_key(uint32_t id) {
    Quote_rec q{};
    q.id = id;
    return q;
}

// Runs cache_work and map_work once per iteration and reports the ratio of their times.
template <class Cache, class Map>
void compare(benchmark::State& state, Cache cache_work, Map map_work) {
    // Both tables are fetched before the loop, so building them on first use falls in no
    // iteration.
    CTBL* t = quote_table();
    MapTable& m = map_table();
    double cache_total = 0;
    double map_total = 0;
    for (auto _ : state) {
        // Each work function times itself and returns seconds, which lets it prepare and undo its
        // changes off the clock.
        const double c = cache_work(t);
        map_total += map_work(m);
        cache_total += c;
        state.SetIterationTime(c);
    }
    // A ratio of totals, below 1 when the cache is faster: 0.02 s against 0.05 s gives 0.4.
    state.counters["cache/multimap"] = cache_total / map_total;
}

void BM_GetById(benchmark::State& state) {
    compare(
        state,
        [](CTBL* t) {
            const auto start = BenchClock::now();
            for (uint32_t id : visit_order()) {
                // q goes in as the key and comes back as the whole record.
                Quote_rec q = id_key(id);
                int32_t found = 0;
                if (ctbl_get_rec(t, 0, &q, &found) != CORE_OK || !found) abort();
                benchmark::DoNotOptimize(q);
            }
            return seconds_since(start);
        },
        [](MapTable& m) {
            const auto start = BenchClock::now();
            for (uint32_t id : visit_order()) {
                const Quote_rec* q = m.get(0, id_key(id));
                if (!q) abort();
                // Copied to match the cache's lookup, which fills the caller's record.
                Quote_rec copy = *q;
                benchmark::DoNotOptimize(copy);
            }
            return seconds_since(start);
        });
}

// 1,000 ranges of 100 ids each, by IDX_ID, in the direction of the argument.
void BM_RangeEnum(benchmark::State& state) {
    const bool descending = state.range(0) != 0;
    compare(
        state,
        [descending](CTBL* t) {
            const auto start = BenchClock::now();
            uint64_t sum = 0;
            for (size_t k = 0; k < 1000; ++k) {
                // Keeps the whole range inside the table: from is at most 999,900, so its last id
                // is at most 999,999. A visited id of 1,000,000 gives 100 + 1, the range 101 to
                // 200.
                const uint32_t from = visit_order()[k] % (kQuotes - 100) + 1;
                const Quote_rec lower = id_key(from), upper = id_key(from + 99);
                auto add = [](int32_t, const void* rec, void* context) {
                    *static_cast<uint64_t*>(context) += static_cast<const Quote_rec*>(rec)->rev;
                    return 1;
                };
                if (ctbl_enum_recs(t, 0, &lower, &upper, descending ? CTBL_DESCENDING : 0, add,
                                   &sum) != CORE_OK)
                    abort();
            }
            benchmark::DoNotOptimize(sum);
            return seconds_since(start);
        },
        [descending](MapTable& m) {
            const auto start = BenchClock::now();
            uint64_t sum = 0;
            for (size_t k = 0; k < 1000; ++k) {
                const uint32_t from = visit_order()[k] % (kQuotes - 100) + 1;
                m.walk(0, id_key(from), id_key(from + 99), descending,
                       [&sum](const Quote_rec& q) { sum += q.rev; });
            }
            benchmark::DoNotOptimize(sum);
            return seconds_since(start);
        });
}

enum class Change { kAdd, kUpdate, kDelete };

// A new content for record id: a new rev and price, so that the price indexes move it.
Quote_rec changed_quote(CTBL* t, uint32_t id) {
    Quote_rec q = id_key(id);
    int32_t found = 0;
    if (ctbl_get_rec(t, 0, &q, &found) != CORE_OK || !found) abort();
    q.rev += kQuotes;
    // The exclusive or always alters the value, and a second one restores it, so repeated commits
    // switch between two prices.
    q.price[7] ^= 0x11;
    return q;
}

// 100,000 changes of one kind in a transaction, timed; the rollback after them is not.
void BM_Change(benchmark::State& state, Change change) {
    std::vector<uint32_t> ids;  // distinct ids for updates and deletes
    for (uint32_t id = 7; ids.size() < static_cast<size_t>(kChanges); id += 9)
        ids.push_back(id);
    compare(
        state,
        [&](CTBL* t) {
            // The records are made before the clock starts, so the lookups in changed_quote() are
            // not timed. Adds use ids above kQuotes, from 1,000,007 on, which are not yet taken.
            std::vector<Quote_rec> recs;
            std::mt19937 rng(3);
            for (uint32_t id : ids)
                recs.push_back(change == Change::kAdd ? make_quote(kQuotes + id, kQuotes + id, rng)
                               : change == Change::kUpdate ? changed_quote(t, id)
                                                           : id_key(id));
            if (ctbl_begintrans() != CORE_OK) abort();
            const auto start = BenchClock::now();
            for (const Quote_rec& q : recs) {
                const core_result rc = change == Change::kAdd      ? ctbl_add_rec(t, &q)
                                       : change == Change::kUpdate ? ctbl_update_rec(t, 0, &q)
                                                                   : ctbl_delete_rec(t, 0, &q);
                if (rc != CORE_OK) abort();
            }
            const double seconds = seconds_since(start);
            // Restores the table, so the next iteration can add, update or delete the same ids
            // again.
            if (ctbl_rollback() != CORE_OK) abort();
            return seconds;
        },
        [&](MapTable& m) {
            std::vector<Quote_rec> recs;
            // The same seed as on the cache's side, so both add identical records.
            std::mt19937 rng(3);
            for (uint32_t id : ids) {
                Quote_rec q = change == Change::kAdd ? make_quote(kQuotes + id, kQuotes + id, rng)
                                                     : *m.get(0, id_key(id));
                if (change == Change::kUpdate) {
                    q.rev += kQuotes;
                    q.price[7] ^= 0x11;
                }
                recs.push_back(q);
            }
            const auto start = BenchClock::now();
            for (const Quote_rec& q : recs) {
                if (change == Change::kAdd) m.add(q);
                if (change == Change::kUpdate) m.update(q);
                if (change == Change::kDelete) m.remove(q);
            }
            const double seconds = seconds_since(start);
            m.rollback();
            return seconds;
        });
}

// 100,000 updates, then the commit (argument 1) or the rollback (0), which alone is timed. A
// commit keeps the changed records, which the next round changes again.
void BM_EndTransaction(benchmark::State& state) {
    const bool commit = state.range(0) != 0;
    compare(
        state,
        [commit](CTBL* t) {
            if (ctbl_begintrans() != CORE_OK) abort();
            // Ids 3, 12, 21 and so on to 899,994. BM_Change starts at 7 with the same step, so the
            // two never change the same record.
            for (uint32_t id = 3; id < 3 + 9 * static_cast<uint32_t>(kChanges); id += 9) {
                const Quote_rec q = changed_quote(t, id);
                if (ctbl_update_rec(t, 0, &q) != CORE_OK) abort();
            }
            const auto start = BenchClock::now();
            if ((commit ? ctbl_commit() : ctbl_rollback()) != CORE_OK) abort();
            return seconds_since(start);
        },
        [commit](MapTable& m) {
            for (uint32_t id = 3; id < 3 + 9 * static_cast<uint32_t>(kChanges); id += 9) {
                Quote_rec q = *m.get(0, id_key(id));
                q.rev += kQuotes;
                q.price[7] ^= 0x11;
                m.update(q);
            }
            // The log now holds 200,000 entries, two per update: a commit just drops them, a
            // rollback replays them all into the maps.
            const auto start = BenchClock::now();
            if (commit)
                m.commit();
            else
                m.rollback();
            return seconds_since(start);
        });
}

BENCHMARK(BM_GetById)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeEnum)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Change, add, Change::kAdd)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Change, update, Change::kUpdate)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Change, delete, Change::kDelete)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Registered last because its commits leave changed records behind, while the benchmarks above
// restore what they change.
BENCHMARK(BM_EndTransaction)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
