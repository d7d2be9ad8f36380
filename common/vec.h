// VEC: a growable array of fixed-size elements in one block, over a record the caller owns.
// Not thread-safe: a vector is used from one thread at a time, and the last-error text below is
// one process-wide slot shared by every vector. The vector owns its block; elements are raw bytes.
#pragma once

#include <cstdint>

struct VEC {
    int32_t elem_size;  // bytes per element
    int32_t count;      // elements in use
    int32_t capacity;   // elements allocated
    void* data;         // the elements, or null
};

// An empty vector of elem_size-byte elements (elem_size > 0): count and capacity 0, no data.
void vec_init(VEC* v, int32_t elem_size);
// An empty vector with room for n elements allocated at once (none when n is not positive).
// When that allocation fails the vector stays empty with capacity 0; no error text is recorded.
void vec_init_n(VEC* v, int32_t elem_size, int32_t n);
// target takes all four fields of source; source keeps its element size and becomes empty.
// Whatever target held before is not freed (see vec_assign).
void vec_move(VEC* target, VEC* source);
// Frees target's data, then vec_move. Assigning a vector to itself changes nothing.
void vec_assign(VEC* target, VEC* source);
// Frees the data and leaves every field as it was: only for a vector that is discarded next.
void vec_free(VEC* v);
// Frees the data and empties the vector (count, capacity 0, no data); it can be reused.
void vec_clear(VEC* v);

// Element index, or null with "vec_get(): out of range" when index is negative or >= count.
void* vec_get(VEC* v, int32_t index);
// Appends n uninitialised elements and returns the first of them for the caller to fill.
// Null when n < 1 ("vec_add_n(): wrong size") or when the block cannot grow
// ("vec_add_n(): insufficient memory"); the vector and its elements are then unchanged.
// Growth: when count + n exceeds the capacity it becomes count + n + max(16, (count + n) / 4).
// An element pointer stays valid only until the next call that may grow the vector.
void* vec_add_n(VEC* v, int32_t n);
// Inserts n uninitialised elements before position (position == count appends); elements from
// position on move up by n. Returns the first new element, or null when n < 1
// ("vec_insert_n(): wrong size"), position < 0 or > count ("vec_insert_n(): out of range") or the
// block cannot grow ("vec_insert_n(): insufficient memory"); the vector is then unchanged.
// Grows as vec_add_n.
void* vec_insert_n(VEC* v, int32_t position, int32_t n);
// Removes n elements at position; the rest moves down and the capacity stays. Returns 1, or 0
// with "vec_erase_n(): out of range" when n < 1, position < 0 or position + n > count.
int vec_erase_n(VEC* v, int32_t position, int32_t n);

// The text of the last failing vec_ call and clears it: null when none failed since the last
// call. The text stays readable until the next failing vec_ call.
const char* vec_last_error();
