// In-memory streams: a growable byte buffer with a seek position, for objects that save and load
// their state (persistence). One stream is used by one thread at a time.
#pragma once

#include "platform/com/unknown.h"

struct ISequentialStream : IUnknown {
    static constexpr IID iid = IID_ISequentialStream;
    // Reads up to size bytes from the position; *done (optional) how many (fewer at the end).
    virtual HRESULT Read(void* data, uint32_t size, uint32_t* done) = 0;
    // Writes size bytes at the position, growing the stream as needed.
    virtual HRESULT Write(const void* data, uint32_t size, uint32_t* done) = 0;
};

inline constexpr uint32_t STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2;

struct IStream : ISequentialStream {
    static constexpr IID iid = IID_IStream;
    // Moves the position; STG_E_INVALIDFUNCTION for a position before the start or a bad origin.
    virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* position) = 0;
    // Cuts or extends (with zeros) the stream to size bytes; the position stays.
    virtual HRESULT SetSize(uint64_t size) = 0;
};

// A new empty stream.
HRESULT com_create_memory_stream(IStream** out);
