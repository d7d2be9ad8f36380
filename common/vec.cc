/*
 * Keeps equal-sized raw elements in one block obtained from mem_realloc. Appending and inserting
 * first go through grow_for, which may move the block, and then hand back the address of the new
 * slots for the caller to fill. Erasing closes the gap by moving the tail down. A refused get,
 * add, insert or erase leaves its text in one shared slot, which vec_last_error hands out once.
 */
#include "common/vec.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/sys.h"

namespace {

constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();

// The process-wide last error: the failing call copies its text into the buffer.
char last_error_text[64];
const char* last_error = nullptr;

void set_error(const char* text) {
    snprintf(last_error_text, sizeof last_error_text, "%s", text);
    last_error = last_error_text;
}

char* element_at(const VEC* v, int64_t index) {
    return static_cast<char*>(v->data) + static_cast<size_t>(index) * v->elem_size;
}

// Makes room for n more elements (n >= 1). False, with the vector untouched, when the block
// cannot grow or the count would no longer fit in 32 bits.
bool grow_for(VEC* v, int32_t n) {
    // The sum is taken in 64 bits, so a count near the 32-bit limit cannot wrap and pass the
    // capacity test.
    const int64_t need = int64_t{v->count} + n;
    if (need <= v->capacity) return true;
    if (need > kMaxCount) return false;
    // A need of 20 gives 20 + 16 = 36 elements, a need of 100 gives 100 + 25 = 125; the cap keeps
    // the result within the 32-bit capacity field.
    const int64_t capacity = std::min<int64_t>(need + std::max<int64_t>(16, need / 4), kMaxCount);
    // The result goes to a local first, so a failure does not overwrite the pointer to the old
    // block.
    void* data = mem_realloc(v->data, static_cast<size_t>(capacity) * v->elem_size);
    if (data == nullptr) return false;
    v->data = data;
    v->capacity = static_cast<int32_t>(capacity);
    return true;
}

}  // namespace

void vec_init(VEC* v, int32_t elem_size) {
    assert(elem_size > 0);
    v->elem_size = elem_size;
    v->count = 0;
    v->capacity = 0;
    v->data = nullptr;
}

void vec_init_n(VEC* v, int32_t elem_size, int32_t n) {
    vec_init(v, elem_size);
    if (n <= 0) return;
    v->data = mem_realloc(nullptr, static_cast<size_t>(n) * elem_size);
    if (v->data != nullptr) v->capacity = n;
}

void vec_move(VEC* target, VEC* source) {
    *target = *source;
    // The source must let go of the block, or both vectors would free it.
    source->count = 0;
    source->capacity = 0;
    source->data = nullptr;
}

void vec_assign(VEC* target, VEC* source) {
    if (target == source) return;
    vec_free(target);
    vec_move(target, source);
}

void vec_free(VEC* v) {
    mem_realloc(v->data, 0);
}

void vec_clear(VEC* v) {
    vec_free(v);
    v->count = 0;
    v->capacity = 0;
    v->data = nullptr;
}

void* vec_get(VEC* v, int32_t index) {
    if (index < 0 || index >= v->count) {
        set_error("vec_get(): out of range");
        return nullptr;
    }
    return element_at(v, index);
}

void* vec_add_n(VEC* v, int32_t n) {
    if (n < 1) {
        set_error("vec_add_n(): wrong size");
        return nullptr;
    }
    if (!grow_for(v, n)) {
        set_error("vec_add_n(): insufficient memory");
        return nullptr;
    }
    char* first = element_at(v, v->count);
    v->count += n;
    return first;
}

void* vec_insert_n(VEC* v, int32_t position, int32_t n) {
    if (n < 1) {
        set_error("vec_insert_n(): wrong size");
        return nullptr;
    }
    if (position < 0 || position > v->count) {
        set_error("vec_insert_n(): out of range");
        return nullptr;
    }
    if (!grow_for(v, n)) {
        set_error("vec_insert_n(): insufficient memory");
        return nullptr;
    }
    char* first = element_at(v, position);
    // The ranges can overlap, hence memmove. With count 5, position 2 and n 1, three elements move
    // from index 2 to 3; at position == count nothing moves.
    memmove(element_at(v, int64_t{position} + n), first,
            static_cast<size_t>(v->count - position) * v->elem_size);
    v->count += n;
    return first;
}

int vec_erase_n(VEC* v, int32_t position, int32_t n) {
    if (n < 1 || position < 0 || int64_t{position} + n > v->count) {
        set_error("vec_erase_n(): out of range");
        return 0;
    }
    // With count 10, position 3 and n 2, the tail is 5 elements, moved from index 5 to 3.
    const int32_t tail = v->count - position - n;
    memmove(element_at(v, position), element_at(v, position + n),
            static_cast<size_t>(tail) * v->elem_size);
    v->count -= n;
    return 1;
}

const char* vec_last_error() {
    const char* text = last_error;
    last_error = nullptr;
    return text;
}
