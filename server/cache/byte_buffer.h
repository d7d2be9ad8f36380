// ByteBuffer: a growable run of bytes in one malloc block, grown by realloc so that a large buffer
// grows in place (its pages are remapped, not copied) and new bytes are not zero-filled first.
// Bytes added by grow() are uninitialised; the pages of a large buffer are made present at once
// (prefault.h). Move-only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "server/cache/prefault.h"

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { std::free(data_); }
    ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        ByteBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Room for at least total bytes (doubling, so that growing one item at a time stays linear).
    // false when memory runs out (nothing changed).
    [[nodiscard]] bool reserve(size_t total) {
        if (total <= capacity_) return true;
        size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
        if (grown < total) grown = total;
        void* p = std::realloc(data_, grown);
        if (!p) return false;
        data_ = static_cast<uint8_t*>(p);
        prefault(data_, grown);
        capacity_ = grown;
        return true;
    }
    // n more bytes at the end, uninitialised: their start, or null when memory runs out.
    uint8_t* grow(size_t n) {
        if (!reserve(size_ + n)) return nullptr;
        uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void swap(ByteBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
