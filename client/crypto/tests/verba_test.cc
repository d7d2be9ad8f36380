/*
 * Runs the kit binding against several kit variants and checks what gets bound, what works and
 * what error is reported. The first test walks a table of variants through load, start, sign,
 * verify, hash and random bytes. The others compare the hash stream with the one-shot signer, go
 * through starting, ending and unloading, and look at the packet counter. All of them work on the
 * one process-wide kit state, so each result depends on the calls before it, and the fixture
 * supplies the kit folder and the key files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/crypto_fixture.h"
#include "client/crypto/verba.h"

namespace {

using std::string;

class KitBinding : public CryptoTest {
protected:
    string medium() const { return keys_ + "/kit/participant"; }
    string open_key() const { return read_file(medium() + "/0001.pub"); }
};

// The array keeps the terminating zero, so sizeof kData is 18: 17 characters of text plus that
// byte. The tests sign and verify all 18.
const uint8_t kData[] = "a message to sign";

TEST_F(KitBinding, VariantsBindTheirEntries) {
    struct Case {
        const char* variant;
        crypto_result load;
        uint32_t flags;
        bool hash_stream;
        const char* error;  // part of the load error text
    } cases[] = {
        {"full", CRYPTO_OK, VERBA_LOADED | VERBA_FULL_KIT | VERBA_NEW_ENTRIES | VERBA_HAS_RANDOM,
         true, ""},
        {"sign5", CRYPTO_OK, VERBA_LOADED | VERBA_NEW_ENTRIES | VERBA_HAS_RANDOM, true, ""},
        // Version 4 looks for its random source only in the full kit.
        {"sign4", CRYPTO_OK, VERBA_LOADED, false, ""},
        // Without Rndm the rest of its group (the hash entries) stays unbound.
        {"nornd", CRYPTO_OK, VERBA_LOADED | VERBA_NEW_ENTRIES, false, ""},
        {"nosign", KIT_NOT_AVAILABLE, 0, false, "lacks the required entry SignMemSeparate"},
        {"nover", KIT_NOT_AVAILABLE, 0, false, "has no version resource"},
        {"absent", KIT_NOT_AVAILABLE, 0, false, "no crypto kit (wbotho.so or wsigno.so)"},
        {"", KIT_NOT_AVAILABLE, 0, false, "no crypto kit folder is configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        // verba_kit_load does nothing while flags are set and the loop never unloads, so every row
        // relies on this call leaving no kit loaded.
        use_kit(c.variant);
        EXPECT_EQ(c.load, verba_kit_load());
        // A reference to the live state, not a snapshot: the checks after verba_sign_init below
        // see the flags that call has set.
        const VerbaKitState& s = verba_kit_state();
        EXPECT_EQ(c.flags, s.flags);
        EXPECT_NE(string::npos, s.error.find(c.error)) << s.error;
        // Stands for both entry checks below because the one full-kit row also has
        // VERBA_NEW_ENTRIES. A full kit below major version 5 would bind CryptoInit but not
        // EnCryptMemEx.
        bool full = (c.flags & VERBA_FULL_KIT) != 0;
        EXPECT_EQ(full, s.entries[E_CryptoInit] != nullptr);
        EXPECT_EQ(full, s.entries[E_EnCryptMemEx] != nullptr);
        if (c.load != CRYPTO_OK) {
            EXPECT_EQ(nullptr, s.module);
            continue;
        }
        // The open-key directory matters for sign4: without one, verba_sign_init drops AddOpenKey
        // and the verify below would answer KIT_NOT_AVAILABLE.
        ASSERT_EQ(CRYPTO_OK, verba_sign_init(medium().c_str(), keys_.c_str()));
        EXPECT_TRUE((s.flags & VERBA_SIGN_OPEN) != 0);
        EXPECT_EQ(full, (s.flags & VERBA_CRYPT_OPEN) != 0);
        // Sign and check through the kit; a changed byte does not verify.
        uint8_t sig[98];
        CVerba kit;
        ASSERT_EQ(CRYPTO_OK, kit.sign(nullptr, kData, sizeof kData, sig, 0, nullptr, nullptr));
        string key = open_key();
        EXPECT_EQ(CRYPTO_OK, kit.verify(key.data(), kData, sizeof kData, sig, 0, 98, 0, false));
        uint8_t changed[sizeof kData];
        memcpy(changed, kData, sizeof kData);
        // Flips the lowest bit of the fourth byte, turning "message" into "mdssage", so only the
        // content differs and not the length.
        changed[3] ^= 1;
        EXPECT_EQ(PROVIDER_BAD_SIGNATURE,
                  kit.verify(key.data(), changed, sizeof changed, sig, 0, 98, 0, false));
        // Must be built after verba_sign_init, because the constructor looks at the flags once and
        // add only reports what it found.
        CVerbaHashStream h;
        EXPECT_EQ(c.hash_stream ? CRYPTO_OK : KIT_NOT_AVAILABLE, h.add(kData, sizeof kData));
        uint8_t random[16] = {};
        EXPECT_EQ((c.flags & VERBA_HAS_RANDOM) != 0 ? CRYPTO_OK : KIT_NOT_AVAILABLE,
                  verba_random(random, sizeof random));
    }
}

TEST_F(KitBinding, HashStreamMatchesTheSigner) {
    ASSERT_EQ(CRYPTO_OK, verba_kit_load());
    ASSERT_EQ(CRYPTO_OK, verba_sign_init(medium().c_str(), ""));
    string key = open_key();
    uint8_t sig[98];
    // In and out: the room in sig on entry, the signature's size on return.
    uint32_t len = sizeof sig;
    {
        CVerbaHashStream h;
        ASSERT_EQ(CRYPTO_OK, h.add(kData, 5));
        // Feeds the 18 bytes as 5 and 13. The signature must still verify over the whole message
        // below, which shows that the split does not change the hash.
        ASSERT_EQ(CRYPTO_OK, h.add(kData + 5, sizeof kData - 5));
        ASSERT_EQ(CRYPTO_OK, h.sign_hash("000120000101", sig, &len));
        EXPECT_EQ(98u, len);
        EXPECT_EQ(CRYPTO_OK, h.verify_hash(key.data(), sig, len));
    }
    EXPECT_EQ(CRYPTO_OK, CVerba().verify(key.data(), kData, sizeof kData, sig, 0, 98, 0, false));
    // A key id that is not loaded.
    CVerbaHashStream h;
    ASSERT_EQ(CRYPTO_OK, h.add(kData, sizeof kData));
    // len is still 98 here, so the refusal comes from the key id and not from too little room.
    EXPECT_EQ(KIT_ERROR_BASE + kit::kKeyNotLoaded, h.sign_hash("999920000199", sig, &len));
    // Room for less than a whole signature is refused and nothing is written.
    for (uint32_t room : {0u, 97u}) {
        uint8_t out[98];
        // The fill pattern makes a write visible: out[0] must still be 0xaa after the refusal.
        memset(out, 0xaa, sizeof out);
        len = room;
        EXPECT_EQ(KIT_ERROR_BASE + kit::kBadArgument, h.sign_hash("000120000101", out, &len));
        EXPECT_EQ(room, len);
        EXPECT_EQ(0xaa, out[0]);
    }
}

TEST_F(KitBinding, StartingAndEnding) {
    CVerba kit;
    uint8_t sig[98];
    // Nothing signs before the kit is loaded and started, or after it ended.
    EXPECT_EQ(KIT_NOT_AVAILABLE, kit.sign(nullptr, kData, sizeof kData, sig, 0, nullptr, nullptr));
    ASSERT_EQ(CRYPTO_OK, verba_kit_load());
    // Loading sets VERBA_LOADED but not VERBA_SIGN_OPEN, and sign asks for the latter.
    EXPECT_EQ(KIT_NOT_AVAILABLE, kit.sign(nullptr, kData, sizeof kData, sig, 0, nullptr, nullptr));
    struct Case {
        string path;
        // The key path the state should hold afterwards. It is kept even when the kit then rejects
        // the medium; the overlong path is refused before it is stored (260 characters plus "/" is
        // 261, above 254), so that row leaves this empty and skips the check.
        string stored;
        crypto_result rc;
    } cases[] = {
        {medium(), medium() + "/", CRYPTO_OK},
        {medium() + "/", medium() + "/", CRYPTO_OK},
        {"A:\\", "A:\\", KIT_ERROR_BASE + kit::kKeyMedium},
        {keys_ + "/nothing", keys_ + "/nothing/", KIT_ERROR_BASE + kit::kKeyMedium},
        {string(260, 'k'), "", KIT_ERROR_BASE + kit::kBadArgument},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, verba_sign_init(c.path.c_str(), "")) << c.path;
        if (!c.stored.empty()) {
            EXPECT_EQ(c.stored, verba_kit_state().key_path);
        }
    }
    ASSERT_EQ(CRYPTO_OK, verba_sign_init(medium().c_str(), ""));
    ASSERT_EQ(CRYPTO_OK, verba_sign_init(medium().c_str(), ""));  // starting twice is fine
    EXPECT_EQ(CRYPTO_OK, kit.sign("000120000101", kData, sizeof kData, sig, 0, nullptr, nullptr));
    EXPECT_EQ(KIT_ERROR_BASE + kit::kKeyNotLoaded,
              kit.sign("000320000301", kData, sizeof kData, sig, 0, nullptr, nullptr));
    verba_sign_done();
    // Ending clears only the two open flags; the kit stays loaded until verba_kit_unload.
    EXPECT_EQ(0u, verba_kit_state().flags & (VERBA_SIGN_OPEN | VERBA_CRYPT_OPEN));
    EXPECT_EQ(KIT_NOT_AVAILABLE, kit.sign(nullptr, kData, sizeof kData, sig, 0, nullptr, nullptr));
    verba_kit_unload();
    EXPECT_EQ(0u, verba_kit_state().flags);
    EXPECT_EQ(nullptr, verba_kit_state().module);
}

TEST_F(KitBinding, FallbackCounterDoesNotStartAtAFixedValue) {
    // A fixed start would repeat the ids of the previous run after a restart.
    uint64_t first = verba_next_counter();
    EXPECT_NE(100u, first);
    // Expects consecutive values, so nothing else may take a counter between the two calls.
    EXPECT_EQ(first + 1, verba_next_counter());
}

}  // namespace
