// Persistence of objects: into a stream (IPersistStreamInit) and into a storage of named streams
// (IPersistStorage), with the layer's in-memory storage. A storage is used by one thread at a
// time.
#pragma once

#include "platform/com/stream.h"

inline constexpr IID IID_IPersist = make_guid("0000010C-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersistStreamInit = make_guid("7FD52380-4E07-101B-AE2D-08002B2EC713");
inline constexpr IID IID_IPersistStorage = make_guid("0000010A-0000-0000-C000-000000000046");
inline constexpr IID IID_IStorage = make_guid("0000000B-0000-0000-C000-000000000046");
inline constexpr HRESULT STG_E_FILENOTFOUND = hr(0x80030002);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = hr(0x80030050);

// Storage modes (the ones the layer looks at).
inline constexpr uint32_t STGM_READ = 0x0, STGM_WRITE = 0x1, STGM_READWRITE = 0x2;
inline constexpr uint32_t STGM_SHARE_EXCLUSIVE = 0x10, STGM_CREATE = 0x1000;

struct IPersist : IUnknown {
    static constexpr IID iid = IID_IPersist;
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistStreamInit : IPersist {
    static constexpr IID iid = IID_IPersistStreamInit;
    // S_OK when the object changed since it was last saved, else S_FALSE.
    virtual HRESULT IsDirty() = 0;
    // Reads the object's state from the stream's position; on failure the object is unchanged.
    virtual HRESULT Load(IStream* stream) = 0;
    // Writes the state at the stream's position; clear_dirty marks the object saved.
    virtual HRESULT Save(IStream* stream, int32_t clear_dirty) = 0;
    virtual HRESULT GetSizeMax(uint64_t* size) = 0;
    virtual HRESULT InitNew() = 0;
};

// A storage: named streams.
struct IStorage : IUnknown {
    static constexpr IID iid = IID_IStorage;
    // A new empty stream under the name; STG_E_FILEALREADYEXISTS when the name is taken and
    // mode lacks STGM_CREATE (with it the old stream is replaced).
    virtual HRESULT CreateStream(const char16_t* name, uint32_t mode, IStream** out) = 0;
    // The stream of the name, positioned at its start; STG_E_FILENOTFOUND when there is none.
    virtual HRESULT OpenStream(const char16_t* name, uint32_t mode, IStream** out) = 0;
};

struct IPersistStorage : IPersist {
    static constexpr IID iid = IID_IPersistStorage;
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT InitNew(IStorage* storage) = 0;
    virtual HRESULT Load(IStorage* storage) = 0;
    virtual HRESULT Save(IStorage* storage, int32_t same_as_load) = 0;
    virtual HRESULT SaveCompleted(IStorage* storage) = 0;
    virtual HRESULT HandsOffStorage() = 0;
};

// A new empty storage kept in memory.
HRESULT com_create_memory_storage(IStorage** out);
