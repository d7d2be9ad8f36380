// Arbitrary message bodies through every structure's unpack. The first byte picks the structure
// (modulo their count). Whatever is accepted must pack into a body that unpacks to the same image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "com/txmsg/txmsg.h"
#include "common/msg_holder.h"

namespace {

void require(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const txmsg_desc& d = txmsg_list[data[0] % TXMSG_COUNT];
    CoreMsg in;
    if (msg_set_body(in.get(), data + 1, static_cast<uint32_t>(size - 1)) != CORE_OK) return 0;
    std::vector<uint64_t> s(d.size / 8 + 1), back(d.size / 8 + 1);
    d.clear(s.data());
    const core_result rc = d.frommsg(s.data(), in.get());
    require(in->cursor <= in->length);
    if (rc != CORE_OK) return 0;

    CoreMsg out;
    require(d.tomsg(out.get(), s.data()) == CORE_OK);
    d.clear(back.data());
    require(d.frommsg(back.data(), out.get()) == CORE_OK);
    require(out->cursor == out->length);
    require(memcmp(s.data(), back.data(), d.size) == 0);
    return 0;
}
