// Fresh memory for large blocks that are filled at once or read at random. prefault() makes the
// pages of a block present and writable in one call (no page fault per 4 KiB page on first
// write, which costs most in a virtual machine) and offers a block of several huge pages to the
// kernel's transparent huge pages (random reads then miss the TLB far less). PrefaultAllocator
// does this for a std::vector before the vector fills its room. Blocks under kPrefaultMin are left
// alone. Best effort: where the kernel cannot, the pages fault in on first write as before.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

inline constexpr size_t kPrefaultMin = 64 * 1024;
inline constexpr size_t kHugePage = 2 * 1024 * 1024;

inline void prefault(void* block, size_t size) {
    if (size < kPrefaultMin) return;
    // The whole pages the block touches. A block the allocator mapped on its own is exactly that
    // mapping (its first page holds the allocator's header), so it stays one piece and a later
    // realloc can still move or grow it in place; a block in the heap may share its edge pages
    // with neighbours, which populating and advising leave unchanged.
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
    void* const start = reinterpret_cast<void*>(begin);
#ifdef MADV_HUGEPAGE
    if (end - begin >= 2 * kHugePage) (void)madvise(start, end - begin, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    (void)madvise(start, end - begin, MADV_POPULATE_WRITE);
#endif
}

// A std::allocator whose large blocks are prefaulted before use.
template <class T>
struct PrefaultAllocator {
    using value_type = T;
    PrefaultAllocator() = default;
    template <class U>
    PrefaultAllocator(const PrefaultAllocator<U>&) {}
    T* allocate(size_t n) {
        T* p = std::allocator<T>().allocate(n);
        prefault(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
    friend bool operator==(const PrefaultAllocator&, const PrefaultAllocator&) { return true; }
};
