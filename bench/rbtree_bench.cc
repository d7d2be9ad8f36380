// RBTREE against std::multimap on the same 1,000,000 keys: insert, find and erase of every key.
// Each benchmark's time is the RBTREE's; the counters divide it by each multimap baseline's time
// for the same work, measured in the same iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "common/rbtree.h"

namespace {

constexpr size_t kKeys = 1'000'000;

struct Keys {
    std::vector<uint32_t> values;  // random, a few repeated
    std::vector<size_t> order;     // a shuffled visiting order for find and erase
};

Keys& keys() {
    static Keys k = [] {
        Keys k;
        std::mt19937 rng(7);
        k.values.resize(kKeys);
        for (uint32_t& v : k.values)
            v = static_cast<uint32_t>(rng());
        k.order.resize(kKeys);
        for (size_t i = 0; i < kKeys; ++i)
            k.order[i] = i;
        std::shuffle(k.order.begin(), k.order.end(), rng);
        return k;
    }();
    return k;
}

int32_t compare_keys(const void* a, const void* b) {
    const uint32_t ka = *static_cast<const uint32_t*>(a);
    const uint32_t kb = *static_cast<const uint32_t*>(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

enum class Op { kInsert, kFind, kErase };

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds the RBTREE takes for op over every key; building and tearing down are not timed
// unless they are the op.
double run_tree(Op op) {
    Keys& k = keys();
    RBTREE tree;
    if (tree_init(&tree, compare_keys) != CORE_OK) abort();
    std::vector<RBNODE*> nodes(kKeys);
    double seconds = 0;
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kKeys; ++i)
        nodes[i] = tree_insert(&tree, &k.values[i]);
    if (op == Op::kInsert) seconds = seconds_since(start);

    start = Clock::now();
    if (op == Op::kFind) {
        for (size_t i : k.order)
            benchmark::DoNotOptimize(tree_find(&tree, &k.values[i]));
        seconds = seconds_since(start);
    } else if (op == Op::kErase) {
        for (size_t i : k.order)
            tree_erase(&tree, nodes[i]);
        seconds = seconds_since(start);
    }
    tree_destroy(&tree);
    tree_cleanup();
    return seconds;
}

// The multimap baselines hold the same data pointers. ByValue copies each key into its node, as a
// plain multimap would; ByPointer orders by the pointed-to key, the same indirection as RBTREE's
// compare callback, so that ratio compares the tree machinery alone.
struct ByValue {
    using Map = std::multimap<uint32_t, const uint32_t*>;
    static uint32_t key(const uint32_t* value) { return *value; }
};
struct ByPointer {
    struct Less {
        bool operator()(const uint32_t* a, const uint32_t* b) const { return *a < *b; }
    };
    using Map = std::multimap<const uint32_t*, const uint32_t*, Less>;
    static const uint32_t* key(const uint32_t* value) { return value; }
};

// The same work as run_tree on a multimap.
template <class Keying>
double run_multimap(Op op) {
    Keys& k = keys();
    typename Keying::Map map;
    std::vector<typename Keying::Map::iterator> nodes(kKeys);
    double seconds = 0;
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kKeys; ++i) {
        nodes[i] = map.emplace(Keying::key(&k.values[i]), &k.values[i]);
    }
    if (op == Op::kInsert) seconds = seconds_since(start);

    start = Clock::now();
    if (op == Op::kFind) {
        for (size_t i : k.order)
            benchmark::DoNotOptimize(map.find(Keying::key(&k.values[i])));
        seconds = seconds_since(start);
    } else if (op == Op::kErase) {
        for (size_t i : k.order)
            map.erase(nodes[i]);
        seconds = seconds_since(start);
    }
    return seconds;
}

void BM_RbtreeVsMultimap(benchmark::State& state, Op op) {
    // One untimed round of each first, so that none pays alone for growing the heap.
    run_tree(op);
    run_multimap<ByValue>(op);
    run_multimap<ByPointer>(op);
    double tree_total = 0;
    double by_value_total = 0;
    double by_pointer_total = 0;
    for (auto _ : state) {
        const double tree_seconds = run_tree(op);
        by_value_total += run_multimap<ByValue>(op);
        by_pointer_total += run_multimap<ByPointer>(op);
        tree_total += tree_seconds;
        state.SetIterationTime(tree_seconds);
    }
    state.counters["rbtree/multimap"] = tree_total / by_value_total;
    state.counters["rbtree/multimap_by_pointer"] = tree_total / by_pointer_total;
}

BENCHMARK_CAPTURE(BM_RbtreeVsMultimap, insert, Op::kInsert)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RbtreeVsMultimap, find, Op::kFind)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RbtreeVsMultimap, erase, Op::kErase)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
