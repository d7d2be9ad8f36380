/*
 * Checks what the signature of an assured packet layer covers and how verification answers an
 * encrypted layer. One test builds a packet, adds attributes and a signature through the kit or
 * CryptoAPI, then parses and verifies the resulting text, first as made and then with single bytes
 * changed. The kit's signing key must be opened before the kit writes its layer, and both ways are
 * checked against the same certificate depot. The other test feeds handwritten packets straight to
 * the parser and verifier.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/crypto/cert_records.h"
#include "client/crypto/packet.h"
#include "testing/crypto_fixture.h"

namespace {

using std::string;

struct PacketDeleter {
    void operator()(PacketBuf* p) const { packet_release(p); }
};
using PacketPtr = std::unique_ptr<PacketBuf, PacketDeleter>;

class AssuredLayer : public CryptoTest {
protected:
    crypto_result check(const string& packet, const CertDepot& depot) {
        PacketBuf p;
        crypto_result rc = packet_parse(reinterpret_cast<const uint8_t*>(packet.data()),
                                        packet.size(), nullptr, &p);
        if (rc != CRYPTO_OK) return rc;
        // A changed byte may still parse, for example into another layer kind; refusing anything
        // but one assured layer keeps such a packet from being counted as verified.
        if (p.layers.size() != 1 || p.layers[0].kind != KIND_ASSURED) return PACKET_BAD_TYPE;
        return packet_verify(&p, 0, depot, nullptr);
    }
};

// An assured layer written through the kit (SIGN) and through CryptoAPI (SIGNX) verifies; its
// signature covers the header up to the end line, so a changed body still verifies and a
// changed header byte does not.
TEST_F(AssuredLayer, CoversTheHeaderAndNotTheBody) {
    CertDepot depot = test_depot(keys_);
    ASSERT_EQ(CRYPTO_OK, verba_sign_init((keys_ + "/kit/participant").c_str(), ""));
    CertificateBufX cert;
    ASSERT_EQ(CRYPTO_OK, cert.read_file(keys_ + "/participant.cer"));
    using Assure = std::function<crypto_result(PacketBuf*, const PacketAttr*, uint8_t)>;
    struct Case {
        const char* cid;
        string sign_tag;
        Assure assure;
    } cases[] = {
        {"200001", "SIGN",
         [](PacketBuf* p, const PacketAttr* a, uint8_t n) {
             return packet_assure_kit(p, nullptr, a, n);
         }},
        {"100001", "SIGNX",
         [&cert](PacketBuf* p, const PacketAttr* a, uint8_t n) {
             return packet_assure_cryptoapi(p, cert, a, n, nullptr);
         }},
    };
    const string body = "<MsgOrder>42</MsgOrder>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sign_tag);
        PacketPtr p(packet_new(static_cast<uint32_t>(body.size()), 1, 0));
        ASSERT_EQ(CRYPTO_OK,
                  packet_set_body(p.get(), body.data(), static_cast<uint32_t>(body.size())));
        PacketAttr attrs[] = {{TAG_CID, VALUE_TEXT, 0, c.cid}, {TAG_FROM, VALUE_TEXT, 0, "FIRM01"}};
        ASSERT_EQ(CRYPTO_OK, c.assure(p.get(), attrs, 2));
        const string packet(reinterpret_cast<const char*>(p->text()), p->size());
        // TYPE and the signature tag are not among the attributes passed in: the assuring call
        // adds them. group stops where the signature's value begins.
        const string group = "PSTART~\r\nCID~" + string(c.cid) +
                             "~\r\nFROM~FIRM01~\r\nTYPE~PASSURED~\r\n" + c.sign_tag + "~";
        EXPECT_EQ(0u, packet.find(group)) << packet;
        // The 7 bytes are the end of the signature's line, 3, and the end line, 4.
        EXPECT_EQ("~\r\n~~\r\n" + body, packet.substr(packet.size() - body.size() - 7));
        EXPECT_EQ(CRYPTO_OK, check(packet, depot));

        string other_body = packet;
        other_body.back() ^= 0x01;
        EXPECT_EQ(CRYPTO_OK, check(other_body, depot));
        const size_t signature = group.size();
        // Goes over the header up to the '~' after the signature tag and then the first three
        // characters of the value itself.
        for (size_t i = 0; i < signature + 3; ++i) {
            string bad = packet;
            bad[i] ^= 0x04;
            EXPECT_NE(CRYPTO_OK, check(bad, depot)) << "byte " << i;
        }
    }
}

// Encrypted layers are never taken for checked ones, and a packet holds at most one.
TEST(PacketVerify, EncryptedLayersAreRefused) {
    // 132 characters, the fixed length of a SIGN value, so the parser is not stopped by the
    // signature's size.
    const string sign = "SIGN~" + string(128, 'Q') + "QQ==~\r\n";
    struct Case {
        const char* name;
        string text;
        crypto_result parse, verify;
    } cases[] = {
        {"encrypted", "PSTART~\r\nCID~100001~\r\nTYPE~PENCRYPTED~\r\n~~\r\nbody", CRYPTO_OK,
         PACKET_ENCRYPTED_LAYER},
        {"encrypted through CryptoAPI", "PSTART~\r\nCID~100001~\r\nTYPE~PENCRYPTEDX~\r\n~~\r\n",
         CRYPTO_OK, PACKET_ENCRYPTED_LAYER},
        {"second encrypted layer after a signed one",
         "PSTART~\r\nCID~1~\r\nTYPE~PENCRYPTED~\r\nPSTART~\r\nCID~1~\r\nTYPE~PSIGNED~\r\n" + sign +
             "PSTART~\r\nCID~1~\r\nTYPE~PENCRYPTED~\r\n~~\r\n",
         PACKET_TWO_ENCRYPTED, PACKET_BAD_ARGUMENT},
    };
    // Left empty: the answers expected here come from the layers' kinds and not from a
    // certificate.
    CertDepot depot;
    for (const Case& c : cases) {
        PacketBuf p;
        EXPECT_EQ(c.parse, packet_parse(reinterpret_cast<const uint8_t*>(c.text.data()),
                                        c.text.size(), nullptr, &p))
            << c.name;
        EXPECT_EQ(c.verify, packet_verify(&p, 0, depot, nullptr)) << c.name;
        EXPECT_NE(1, p.state) << c.name;
    }
}

}  // namespace
