/*
 * Keeps a stream's content in a byte vector with a separate position that Read, Write and Seek
 * share. The position may lie beyond the end: Read then yields nothing, and Write fills the gap
 * with zeros.
 */
#include "platform/com/stream.h"

#include <cstring>
#include <vector>

#include "platform/com/object.h"

namespace {

class MemoryStream final : public IStream, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    HRESULT Read(void* data, uint32_t size, uint32_t* done) override {
        if (!data && size) return E_POINTER;
        // The comparison guards the unsigned subtraction, which would wrap when the position is
        // past the end. Reading there succeeds with 0 bytes.
        uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, left));
        if (n) memcpy(data, bytes_.data() + position_, n);
        position_ += n;
        if (done) *done = n;
        return S_OK;
    }
    HRESULT Write(const void* data, uint32_t size, uint32_t* done) override {
        if (!data && size) return E_POINTER;
        if (position_ + size > bytes_.max_size()) return E_OUTOFMEMORY;
        // Growth happens only when the write passes the end. With 3 bytes stored and the position
        // at 5, writing 2 bytes gives size 7, with bytes 3 and 4 zero.
        if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
        if (size) memcpy(bytes_.data() + position_, data, size);
        position_ += size;
        if (done) *done = size;
        return S_OK;
    }
    HRESULT Seek(int64_t move, uint32_t origin, uint64_t* position) override {
        int64_t base;
        switch (origin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
            case STREAM_SEEK_END: base = static_cast<int64_t>(bytes_.size()); break;
            default: return STG_E_INVALIDFUNCTION;
        }
        // Rejects a target before the start without changing the position: from base 10, a move of
        // -10 is accepted and -11 is not.
        if (move < -base) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<uint64_t>(base + move);
        if (position) *position = position_;
        return S_OK;
    }
    HRESULT SetSize(uint64_t size) override {
        if (size > bytes_.max_size()) return E_OUTOFMEMORY;
        bytes_.resize(size);
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        // Static because the returned span only refers to the table.
        static const InterfaceEntry table[] = {com_entry<MemoryStream, IStream>(),
                                               com_entry<MemoryStream, ISequentialStream, IStream>()};
        return table;
    }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t position_ = 0;
};

}  // namespace

HRESULT com_create_memory_stream(IStream** out) {
    if (!out) return E_POINTER;
    HRESULT h;
    ComPtr<IStream> stream = com_make<MemoryStream, IStream>(&h);
    *out = stream.detach();
    return h;
}
