// Binary searches over a sorted array of count elements of size bytes.
// cmp(element, key) orders like memcmp. Plain functions without state.
#pragma once

#include <cstddef>

using array_cmp_fn = int (*)(const void* element, const void* key);

// The first element for which cmp(element, key) is not negative, or base + count * size.
const void* array_lower_bound(const void* key, const void* base, size_t count, size_t size,
                              array_cmp_fn cmp);
// The first element for which cmp(element, key) is positive, or the end.
const void* array_upper_bound(const void* key, const void* base, size_t count, size_t size,
                              array_cmp_fn cmp);
// The lower bound when it compares equal to the key, else null.
const void* array_find(const void* key, const void* base, size_t count, size_t size,
                       array_cmp_fn cmp);
