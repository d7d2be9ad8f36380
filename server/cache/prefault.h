// Fresh memory for large blocks that are filled at once or read at random. prefault() makes the
// pages of a block present and writable in one call (no page fault per 4 KiB page on first
// write, which costs most in a virtual machine). PrefaultAllocator does this for a std::vector
// before the vector fills its room; PrefaultedBlock owns a block mapped on its own, whole huge
// pages at a huge-page boundary, so that freeing it gives its memory straight back (and a system
// whose transparent huge pages are always on may back it by huge pages). Blocks are not advised
// to take huge pages: in a virtual machine a fresh huge page cost several times what as many
// 4 KiB pages cost to fault in and zero (zeroing huge pages was over 40% of the data server's
// time in an initial replication of 1,000,000 rows). Blocks under kPrefaultMin are left alone.
// Best effort: where the kernel cannot, the pages fault in on first write as before.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

inline constexpr size_t kPrefaultMin = 64 * 1024;
inline constexpr size_t kHugePage = 2 * 1024 * 1024;

inline void prefault(void* block, size_t size) {
    if (size < kPrefaultMin) return;
    // The whole pages the block touches. A block the allocator mapped on its own is exactly that
    // mapping (its first page holds the allocator's header), so a later realloc can still move or
    // grow it in place; a block in the heap may share its edge pages with neighbours, which
    // populating leaves unchanged.
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
    void* const start = reinterpret_cast<void*>(begin);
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

// An owned block of fresh, prefaulted memory. A block of whole huge pages, or one that rounding
// up to whole huge pages grows by at most an eighth, is mapped on its own, aligned to a huge page
// (size() tells the room); other blocks come from the heap. Empty (get() null) when memory runs
// out. Move-only.
class PrefaultedBlock {
  public:
    PrefaultedBlock() = default;
    explicit PrefaultedBlock(size_t size) {
        const size_t room = (size + kHugePage - 1) & ~(kHugePage - 1);
        if (size < kHugePage || room - size > size / 8) {
            data_ = static_cast<uint8_t*>(std::malloc(size));
            if (data_) size_ = size;
        } else {
            map(room);
        }
        if (data_) prefault(data_, size_);
    }
    ~PrefaultedBlock() { release(); }
    PrefaultedBlock(PrefaultedBlock&& other) noexcept { swap(other); }
    PrefaultedBlock& operator=(PrefaultedBlock&& other) noexcept {
        PrefaultedBlock(std::move(other)).swap(*this);
        return *this;
    }
    PrefaultedBlock(const PrefaultedBlock&) = delete;
    PrefaultedBlock& operator=(const PrefaultedBlock&) = delete;

    uint8_t* get() const { return data_; }
    size_t size() const { return size_; }
    void swap(PrefaultedBlock& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(mapped_, other.mapped_);
    }

  private:
    // Maps room (whole huge pages) at a huge-page boundary: one more huge page than needed, the
    // edges outside the aligned part unmapped again.
    void map(size_t room) {
        void* raw = mmap(nullptr, room + kHugePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return;
        const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t start = (at + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
        if (start > at) (void)munmap(raw, start - at);
        if (const size_t tail = at + room + kHugePage - (start + room); tail > 0)
            (void)munmap(reinterpret_cast<void*>(start + room), tail);
        data_ = reinterpret_cast<uint8_t*>(start);
        size_ = room;
        mapped_ = true;
    }
    void release() {
        if (!data_) return;
        if (mapped_)
            (void)munmap(data_, size_);
        else
            std::free(data_);
        data_ = nullptr;
        size_ = 0;
        mapped_ = false;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};
