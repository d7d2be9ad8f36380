// Reads arbitrary bytes as a signed packet. No input may crash or read outside the packet; every
// recorded position must lie inside it, a refused packet must stay refused when read again, and an
// accepted one must give the same records twice.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/crypto/packet.h"
#include "client/crypto/verify.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that reading past the end is caught.
    std::vector<uint8_t> text(data, data + size);
    PacketBuf p;
    crypto_result rc = packet_parse(text.data(), text.size(), nullptr, &p);
    PacketBuf again;
    check(packet_parse(text.data(), text.size(), nullptr, &again) == rc);
    if (rc != CRYPTO_OK) return 0;
    check(p.body <= size && p.layers.size() == again.layers.size());
    for (size_t i = 0; i < p.layers.size(); ++i) {
        const PacketLayer& l = p.layers[i];
        check(l.start < p.body && l.kind >= KIND_SIGNED && l.kind <= KIND_SIMPLE);
        for (const PacketTagPos& t : l.tags) {
            if (t.token == SIZE_MAX) continue;
            check(t.token < p.body && t.value + t.length <= p.body);
        }
        for (int tag = 0; tag < TAG_COUNT; ++tag)
            check(packet_value(p, i, static_cast<PacketTag>(tag)) ==
                  packet_value(again, i, static_cast<PacketTag>(tag)));
        if (l.kind == KIND_SIGNED || l.kind == KIND_ASSURED) {
            std::vector<uint8_t> covered = packet_signed_text(p, i);
            check(covered.size() < size);
        }
    }
    RevocationList list;
    (void)list.load(p);
    return 0;
}
