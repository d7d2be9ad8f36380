/*
 * Threads share out work by drawing task numbers from one atomic counter until it passes count.
 */
#include "server/cache/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

unsigned parallel_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails where the kernel's CPU mask outgrows cpu_set_t; the count below then stands in, itself
    // 0 when unknown.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

void parallel_for(size_t count, unsigned threads, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        // Relaxed order is enough: fetch_add gives out each number once, and join publishes the
        // tasks' writes.
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            task(k);
    };
    std::vector<std::thread> helpers;
    // The caller works too: 8 threads for 3 tasks start 2 helpers.
    const size_t wanted = threads > 1 && count > 1 ? std::min<size_t>(threads, count) - 1 : 0;
    try {
        helpers.reserve(wanted);
        for (size_t i = 0; i < wanted; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: the tasks are shared among those that started.
    } catch (const std::bad_alloc&) {
    }
    work();
    // Helpers use next and task by reference, so they must end before this returns.
    for (std::thread& t : helpers)
        t.join();
}
