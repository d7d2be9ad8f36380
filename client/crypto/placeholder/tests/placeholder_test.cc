// The placeholder build of the crypto library: any key folder opens, every signature is the same
// 98 bytes of "X" in packets the library's reader takes, unique ids differ within one clock tick
// (generator after an opening, counter before), the generator's bytes hold 15 bits, and a
// certificate never signs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "client/crypto/base64.h"
#include "client/crypto/cryptosystem.h"
#include "client/crypto/packet.h"
#include "client/crypto/verba.h"
#include "testing/test_keys.h"

namespace {

// Signs body as type 2074 with a fixed time and returns the packet. A failed Sign gives an empty
// string and leaves its code in *rc, so a caller checks rc before reading the packet.
std::string sign(CryptoSystem& crypto, const std::string& body, int32_t* rc) {
    // The 2048 bytes beyond the body are room for the header. length goes in as the room in out
    // and comes back as the packet's size, to which out is then cut.
    std::string out(body.size() + 2048, '\0');
    int32_t length = static_cast<int32_t>(out.size());
    *rc = crypto.Sign(2074, "ROOT.master", body.data(), static_cast<int32_t>(body.size()),
                      out.data(), &length, nullptr, "2026/12/15 10:00:00");
    out.resize(*rc == CSERR_OK ? static_cast<size_t>(length) : 0);
    return out;
}

class PlaceholderCrypto : public ::testing::Test {
  protected:
    // The kit state is shared by the whole process; without unloading, the flags of one test would
    // meet the next, and RandomBytesHoldFifteenBitsAndNeedALoad has to start from no load.
    void TearDown() override { verba_kit_unload(); }
};

TEST_F(PlaceholderCrypto, AnyFolderOpensAndEverySignatureIsTheSame) {
    const std::vector<uint8_t> x98(98, 'X');
    const std::string expected_sign = base64_encode(x98, Base64Alphabet::packet);
    ASSERT_EQ(132u, expected_sign.size());
    // None of these needs to exist, since loading looks at no folder; the empty name is taken too.
    for (const char* folder : {"A:\\", "C:\\KEYDIR", "/nowhere/at/all", ""}) {
        SCOPED_TRACE(folder);
        CryptoSystem crypto;
        ASSERT_EQ(CSERR_OK, crypto.Open(folder, "200001", nullptr, "A@FIRM"));
        EXPECT_EQ(VERBA_FULL_KIT | VERBA_LOADED | VERBA_NEW_ENTRIES | VERBA_CRYPT_OPEN |
                      VERBA_SIGN_OPEN | VERBA_HAS_RANDOM,
                  verba_kit_state().flags);
        // The explicit length 16 keeps the closing NUL, 15 characters and one zero byte, so the
        // comparison of bodies also covers binary data; the other body is empty.
        for (const std::string& body : {std::string("<MsgCryptoTest>\0", 16), std::string()}) {
            int32_t rc = -1;
            const std::string packet = sign(crypto, body, &rc);
            ASSERT_EQ(CSERR_OK, rc);
            PacketBuf parsed;
            ASSERT_EQ(CRYPTO_OK, packet_parse(reinterpret_cast<const uint8_t*>(packet.data()),
                                              packet.size(), nullptr, &parsed));
            EXPECT_EQ(expected_sign, packet_value(parsed, 0, TAG_SIGN));
            EXPECT_EQ("2074", packet_value(parsed, 0, TAG_PTYPE));
            EXPECT_EQ("200001", packet_value(parsed, 0, TAG_CID));
            EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(parsed.base) + parsed.body,
                                        parsed.end - parsed.body));
        }
        EXPECT_EQ(CSERR_OK, crypto.Close());
        EXPECT_EQ(0u, verba_kit_state().flags);
    }
}

TEST_F(PlaceholderCrypto, UniqueIdsDifferWithinOneTick) {
    // Before any opening the counter keeps them apart; afterwards the generator's bytes do.
    for (bool opened : {false, true}) {
        // The order matters: opening loads the kit, so the counter is exercised first, while no
        // load has happened.
        SCOPED_TRACE(opened ? "opened" : "never opened");
        CryptoSystem crypto;
        if (opened) {
            ASSERT_EQ(CSERR_OK, crypto.Open("C:\\KEYDIR", "1", nullptr, nullptr));
        }
        std::set<std::string> ids;
        for (int i = 0; i < 50; ++i)
            ids.insert(crypto_make_unique_id());
        // A set drops repeats, so 50 members mean that no two ids were equal.
        EXPECT_EQ(50u, ids.size());
        for (const std::string& id : ids) {
            EXPECT_EQ(32u, id.size());
            EXPECT_EQ(std::string::npos, id.find('='));
        }
    }
}

TEST_F(PlaceholderCrypto, RandomBytesHoldFifteenBitsAndNeedALoad) {
    uint8_t bytes[257];
    memset(bytes, 0xFF, sizeof bytes);
    EXPECT_EQ(KIT_NOT_AVAILABLE, verba_random(bytes, sizeof bytes));
    EXPECT_EQ(0xFF, bytes[0]) << "nothing given without a load";
    ASSERT_EQ(CRYPTO_OK, verba_kit_load());
    ASSERT_EQ(CRYPTO_OK, verba_random(bytes, sizeof bytes));  // an odd length ends on one byte
    // Each generated value gives its low byte, then bits 8 to 14; the odd places hold those seven
    // bits, so at most 0x7F. Place 256 is the low byte of a last value.
    for (size_t i = 1; i < sizeof bytes; i += 2)
        EXPECT_LT(bytes[i], 0x80) << i;
}

TEST_F(PlaceholderCrypto, ACertificateOpensButNeverSigns) {
    const std::string& keys = test_keys_folder(TESTKEYS);
    ASSERT_FALSE(keys.empty()) << "crypto-testkeys failed";
    CryptoSystem crypto;
    ASSERT_EQ(CSERR_OK, crypto.Open((keys + "/participant.cer").c_str(), nullptr, nullptr, "A"));
    EXPECT_EQ(1, crypto.mode());
    int32_t rc = -1;
    EXPECT_EQ("", sign(crypto, "body", &rc));
    EXPECT_EQ(CSERR_SIGN_ERROR, rc);
}

}  // namespace
