/*
 * Keeps named streams in a map in memory, behind IStorage. The map holds one reference to each
 * stream and callers get another to the same object, so what one writes the next opener reads, and
 * the seek position is shared as well.
 */
#include <map>
#include <string>

#include "platform/com/control/persist.h"
#include "platform/com/object.h"

namespace {

class MemoryStorage final : public IStorage, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    HRESULT CreateStream(const char16_t* name, uint32_t mode, IStream** out) override {
        if (!name || !out) return E_POINTER;
        *out = nullptr;
        auto found = streams_.find(name);
        if (found != streams_.end() && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
        ComPtr<IStream> stream;
        HRESULT h = com_create_memory_stream(stream.out());
        if (FAILED(h)) return h;
        // With STGM_CREATE this replaces a stream of the same name; callers still holding the old
        // one keep it.
        streams_[name] = stream;
        *out = stream.detach();
        return S_OK;
    }
    HRESULT OpenStream(const char16_t* name, uint32_t, IStream** out) override {
        if (!name || !out) return E_POINTER;
        *out = nullptr;
        auto found = streams_.find(name);
        if (found == streams_.end()) return STG_E_FILENOTFOUND;
        // Rewinds for the new caller, which also moves the position for anyone else holding this
        // stream.
        HRESULT h = found->second->Seek(0, STREAM_SEEK_SET, nullptr);
        if (FAILED(h)) return h;
        *out = ComPtr<IStream>(found->second).detach();
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<MemoryStorage, IStorage>()};
        return table;
    }

  private:
    std::map<std::u16string, ComPtr<IStream>> streams_;
};

}  // namespace

HRESULT com_create_memory_storage(IStorage** out) {
    if (!out) return E_POINTER;
    HRESULT h;
    ComPtr<IStorage> storage = com_make<MemoryStorage, IStorage>(&h);
    *out = storage.detach();
    return h;
}
