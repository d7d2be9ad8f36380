/*
 * Runs three lookups on one halving search that yields an index, which is then turned into an
 * element address; the array must already be sorted consistently with cmp, as nothing here checks
 * it.
 */
#include "common/array.h"

namespace {

const char* at(const void* base, size_t i, size_t size) {
    return static_cast<const char*>(base) + i * size;
}

// The first index in [0, count) whose element is not before the key (strict: element <= key
// counts as before as well, for the upper bound).
size_t partition(const void* key, const void* base, size_t count, size_t size, array_cmp_fn cmp,
                 bool strict) {
    size_t lo = 0, hi = count;
    // Elements below lo count as before the key, those from hi on do not. For 1, 3, 3, 5 and key 3
    // this ends at 1, or at 3 when strict.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int c = cmp(at(base, mid, size), key);
        if (c < 0 || (strict && c == 0)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

const void* array_lower_bound(const void* key, const void* base, size_t count, size_t size,
                              array_cmp_fn cmp) {
    return at(base, partition(key, base, count, size, cmp, false), size);
}

const void* array_upper_bound(const void* key, const void* base, size_t count, size_t size,
                              array_cmp_fn cmp) {
    return at(base, partition(key, base, count, size, cmp, true), size);
}

const void* array_find(const void* key, const void* base, size_t count, size_t size,
                       array_cmp_fn cmp) {
    const size_t i = partition(key, base, count, size, cmp, false);
    // The index test must come first: a key above every element gives count, where cmp would read
    // past the array.
    return i < count && cmp(at(base, i, size), key) == 0 ? at(base, i, size) : nullptr;
}
