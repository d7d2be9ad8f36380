// A large region of zero bytes that costs no memory until written, for tests of lengths past
// 32 bits or past OpenSSL's ints: the code under test must refuse such a length before it reads
// the bytes. A private anonymous mapping without reserve, unmapped when it goes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

class SparseBytes {
public:
    explicit SparseBytes(size_t size) : size_(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p != MAP_FAILED ? static_cast<uint8_t*>(p) : nullptr;
    }
    ~SparseBytes() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    SparseBytes(const SparseBytes&) = delete;
    SparseBytes& operator=(const SparseBytes&) = delete;

    bool mapped() const { return data_ != nullptr; }

    // The region's first `size` bytes, `head` written at their start.
    std::span<const uint8_t> with(std::string_view head, size_t size) {
        memcpy(data_, head.data(), head.size());
        return {data_, size};
    }

private:
    size_t size_;
    uint8_t* data_;
};
