// The standard property stream's bytes for tests: writing the expected bytes field by field, a
// stream's whole content, and a stream holding given bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/com/stream.h"
#include "platform/com/variant.h"

inline void put_u16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
}
inline void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// A serialized VT_BSTR of the text (UTF-16 units).
inline void put_text(std::vector<uint8_t>& b, std::u16string_view text) {
    put_u16(b, VT_BSTR);
    put_u32(b, uint32_t((text.size() + 1) * 2));
    for (char16_t c : text) put_u16(b, c);
    put_u16(b, 0);
}

// Everything the stream holds; the position is back at the start.
inline std::vector<uint8_t> bytes_of(IStream* stream) {
    uint64_t end = 0;
    stream->Seek(0, STREAM_SEEK_END, &end);
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    std::vector<uint8_t> out(end);
    uint32_t done = 0;
    stream->Read(out.data(), static_cast<uint32_t>(out.size()), &done);
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    return out;
}

// A new stream holding the bytes, positioned at the start.
inline ComPtr<IStream> stream_of(const std::vector<uint8_t>& bytes) {
    ComPtr<IStream> stream;
    EXPECT_EQ(com_create_memory_stream(stream.out()), S_OK);
    stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    return stream;
}
