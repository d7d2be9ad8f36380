// The kit binding of the placeholder build: no kit is searched or loaded. Loading sets every
// flag, signing starts and ends without doing anything, the signer writes 98 bytes of "X" and
// every check succeeds; random bytes come from the 15-bit generator, seeded with the time in
// seconds at each load.
#include <cstring>
#include <ctime>

#include "client/crypto/verba.h"
#include "common/rand15.h"

namespace {

constexpr uint32_t kEveryFlag = VERBA_FULL_KIT | VERBA_LOADED | VERBA_NEW_ENTRIES |
                                VERBA_CRYPT_OPEN | VERBA_SIGN_OPEN | VERBA_HAS_RANDOM;
constexpr uint32_t kSignatureBytes = 98;

// The generator and the bytes taken from each of its values: (15 + 7) / 8.
struct RandomSource {
    Rand15 generator;
    uint8_t bytes_per_call = 0;
};

RandomSource& random_source() {
    static RandomSource source;
    return source;
}

// Everything but the fallback counter, which outlives loads.
void clear_state(VerbaKitState& s) {
    s.module = nullptr;
    s.version = 0;
    s.flags = 0;
    s.key_path.clear();
    s.open_key_dir.clear();
    std::fill(std::begin(s.entries), std::end(s.entries), nullptr);
    s.error.clear();
}

}  // namespace

crypto_result verba_kit_load() {
    VerbaKitState& s = verba_kit_state_writable();
    random_source().generator.Seed(static_cast<uint32_t>(time(nullptr)));
    random_source().bytes_per_call = (15 + 7) / 8;
    clear_state(s);
    s.flags = kEveryFlag;
    return CRYPTO_OK;
}

crypto_result verba_sign_init(const char*, const char*) {
    return CRYPTO_OK;
}

crypto_result verba_sign_done() {
    return CRYPTO_OK;
}

crypto_result verba_kit_unload() {
    clear_state(verba_kit_state_writable());
    random_source().bytes_per_call = 0;
    return CRYPTO_OK;
}

crypto_result verba_random(void* buffer, uint32_t length) {
    RandomSource& source = random_source();
    // Without a load there are no bytes per value: nothing is given rather than looping.
    if (source.bytes_per_call == 0) return KIT_NOT_AVAILABLE;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length;) {
        const uint32_t value = source.generator.Next();
        for (uint32_t k = 0; k < source.bytes_per_call && i < length; ++k, ++i)
            out[i] = static_cast<uint8_t>(value >> (8 * k));
    }
    return CRYPTO_OK;
}

crypto_result CVerba::sign(const void*, const void*, uint32_t, uint8_t* signature, uint32_t,
                           uint32_t*, const char*) {
    if (signature != nullptr) memset(signature, 'X', kSignatureBytes);
    return CRYPTO_OK;
}

crypto_result CVerba::verify(const void*, const void*, uint32_t, const uint8_t*, uint32_t,
                             uint32_t, uint32_t, bool) {
    return CRYPTO_OK;
}

CVerbaHashStream::CVerbaHashStream() : status_(0) {}
CVerbaHashStream::~CVerbaHashStream() = default;

crypto_result CVerbaHashStream::add(const void*, uint32_t) {
    return CRYPTO_OK;
}

crypto_result CVerbaHashStream::sign_hash(const char*, uint8_t*, uint32_t*) {
    return CRYPTO_OK;
}

crypto_result CVerbaHashStream::verify_hash(const void*, const uint8_t*, uint32_t) {
    return CRYPTO_OK;
}
