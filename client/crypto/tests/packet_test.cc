/*
 * Pins down the text form of a packet from both sides, with no kit or certificate: signatures here
 * are filler of the right length. On the writing side a packet is created, given its body, then
 * its layers, and its text is compared byte for byte. On the reading side literal text goes
 * through packet_parse, and the result code, layer records and signed text are examined. The
 * base64 tests cover the encoding that signature values use, and a last test covers message type
 * names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/crypto/base64.h"
#include "client/crypto/packet.h"
#include "client/crypto/packet_msgtypes.h"

namespace {

using std::string;

// Packets from packet_new are given back through packet_release, so the smart pointer needs this
// in place of delete.
struct PacketDeleter {
    void operator()(PacketBuf* p) const { packet_release(p); }
};
using PacketPtr = std::unique_ptr<PacketBuf, PacketDeleter>;

// Copies by length, because a body may contain zero bytes.
string text_of(const PacketBuf& p) {
    return string(reinterpret_cast<const char*>(p.text()), p.size());
}

// Makes a packet with room for exactly this body and sets it at once, since the body must come
// before the first layer.
PacketPtr with_body(const string& body, uint8_t layers = 1) {
    PacketPtr p(packet_new(static_cast<uint32_t>(body.size()), layers, 0));
    EXPECT_EQ(CRYPTO_OK, packet_set_body(p.get(), body.data(), static_cast<uint32_t>(body.size())));
    return p;
}

// 26 capitals, 4 small letters and the two signs of the packet alphabet make the 32 characters of
// a unique id.
const string kUid = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd+-";
// 128 + 4 = 132 characters, the length required of a SIGN value. Parsing looks at the form alone,
// so it need not be a real signature.
const string kSign = string(128, 'Q') + "QQ==";

TEST(Base64, AlphabetsAndPadding) {
    // The alphabets differ in the sign for 63: "-" in packets, "/" in the standard. The bytes FB
    // FF split into the 6-bit values 62, 63 and 60, giving "+-8=" and "+/8=".
    struct Case {
        std::vector<uint8_t> bytes;
        const char* packet;
        const char* standard;
    } cases[] = {
        {{}, "", ""},
        {{'f'}, "Zg==", "Zg=="},
        {{'f', 'o'}, "Zm8=", "Zm8="},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy", "Zm9vYmFy"},
        {{0xFB, 0xFF}, "+-8=", "+/8="},
        {{0xFB, 0xEF, 0xFF}, "++--", "++//"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.packet, base64_encode(c.bytes, Base64Alphabet::packet));
        EXPECT_EQ(c.standard, base64_encode(c.bytes, Base64Alphabet::standard));
        EXPECT_EQ(c.bytes, base64_decode(c.packet, Base64Alphabet::packet).value());
        EXPECT_EQ(c.bytes, base64_decode(c.standard, Base64Alphabet::standard).value());
    }
    // A kit signature of 98 bytes: 132 characters, the last group with one "=".
    string sig = base64_encode(std::vector<uint8_t>(98, 0xA5), Base64Alphabet::packet);
    // 98 bytes are 32 groups of 3 and 2 bytes over, so 33 * 4 = 132 characters, and the short last
    // group takes a single "=".
    EXPECT_EQ(132u, sig.size());
    EXPECT_EQ("=", sig.substr(131));
    EXPECT_NE("=", sig.substr(130, 1));
    // In turn: a length that is not a multiple of 4, too much padding, a sign of the other
    // alphabet, a character after the padding, and one outside both alphabets.
    for (const char* bad : {"Zg=", "Z===", "+/8=", "Zg=a", "Zm9v!mFy"})
        EXPECT_FALSE(base64_decode(bad, Base64Alphabet::packet).has_value()) << bad;
    EXPECT_FALSE(base64_decode("+-8=", Base64Alphabet::standard).has_value());
}

// Signing takes two writes. The first lays out the layer without a signature, and the second puts
// the SIGN line in front of the end line, leaving the other bytes as they were.
TEST(PacketWriter, SignedLayoutByteForByte) {
    // An XML message of inner type 2053 signed for ROOT.check, as the signing object lays it out.
    string body("<MsgTrade/>\0", 12);
    PacketPtr p = with_body(body);
    // The number is the length for VALUE_BYTES; VALUE_TEXT runs to its terminator and leaves it 0.
    // The lines come out in the order of this array.
    PacketAttr attrs[] = {
        {TAG_TO, VALUE_TEXT, 0, "ROOT.check"},
        {TAG_UID, VALUE_BYTES, 32, kUid.data()},
        {TAG_PTYPE, VALUE_TEXT, 0, "2053"},
        {TAG_CID, VALUE_TEXT, 0, "123456"},
        {TAG_FROM, VALUE_TEXT, 0, "FIRM01@desk_2"},
        {TAG_TIME, VALUE_TEXT, 0, "2012/06/15 14:00:04"},
        {TAG_TYPE, VALUE_BYTES, 7, "PSIGNED"},
    };
    // The last argument is a pair of bits: 1 writes the PSTART line and 2 the end line, so 3
    // writes both. The 0 used for the signature adds its line to the layer already there.
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(p.get(), attrs, 7, 3));
    const string group =
        "PSTART~\r\nTO~ROOT.check~\r\nUID~" + kUid +
        "~\r\nPTYPE~2053~\r\nCID~123456~\r\nFROM~FIRM01@desk_2~\r\nTIME~2012/06/15 14:00:04~\r\n"
        "TYPE~PSIGNED~\r\n";
    EXPECT_EQ(group + "~~\r\n" + body, text_of(*p));
    PacketAttr sign{TAG_SIGN, VALUE_BYTES, 132, kSign.data()};
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(p.get(), &sign, 1, 0));
    EXPECT_EQ(group + "SIGN~" + kSign + "~\r\n~~\r\n" + body, text_of(*p));
}

// VALUE_NONE has two forms depending on the tag: ANCHOR is a bare flag line with one "~", while
// RUID keeps an empty value and so has two. A byte value stops at its count, so 3 of "abcdef"
// gives "abc", and times are padded with zeros.
TEST(PacketWriter, ValueKindsAndFlagLines) {
    PacketPtr p = with_body("");
    PacketTime t{2026, 3, 7, 9, 5, 1};
    PacketAttr attrs[] = {
        {TAG_TIME, VALUE_TIME, 0, &t},
        {TAG_ANCHOR, VALUE_NONE, 0, nullptr},
        {TAG_SUBJ, VALUE_BYTES, 3, "abcdef"},
        {TAG_RUID, VALUE_NONE, 0, nullptr},
    };
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(p.get(), attrs, 4, 3));
    EXPECT_EQ("PSTART~\r\nTIME~2026/03/07 09:05:01~\r\nANCHOR~\r\nSUBJ~abc~\r\nRUID~~\r\n~~\r\n",
              text_of(*p));
}

TEST(PacketWriter, LaterLayersGoBeforeTheEndLine) {
    PacketPtr p = with_body("B", 2);
    PacketAttr first{TAG_SUBJ, VALUE_TEXT, 0, "one"};
    PacketAttr second{TAG_SUBJ, VALUE_TEXT, 0, "two"};
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(p.get(), &first, 1, 3));
    // The value 1 opens a second layer without another end line; with 3 there would be two end
    // lines.
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(p.get(), &second, 1, 1));
    EXPECT_EQ("PSTART~\r\nSUBJ~one~\r\nPSTART~\r\nSUBJ~two~\r\n~~\r\nB", text_of(*p));
}

TEST(PacketWriter, ErrorsLeaveThePacketUnchanged) {
    string big(5000, 'a');
    string near_full(4000, 'a');
    // Each bad attribute is tried on a new packet, whose text before and after the call must
    // match: a refused layer must leave nothing half written.
    struct Case {
        const char* name;
        PacketAttr attr;
        crypto_result rc;
    } cases[] = {
        {"tag index above 14", {15, VALUE_TEXT, 0, "x"}, PACKET_BAD_ARGUMENT},
        {"value kind 2", {TAG_SUBJ, 2, 0, "x"}, PACKET_BAD_ARGUMENT},
        {"value longer than the layer buffer", {TAG_SUBJ, VALUE_BYTES, 5000, big.data()},
         PACKET_BUFFER_FULL},
    };
    for (const Case& c : cases) {
        PacketPtr p = with_body("body");
        string before = text_of(*p);
        EXPECT_EQ(c.rc, packet_write_layer(p.get(), &c.attr, 1, 3)) << c.name;
        EXPECT_EQ(before, text_of(*p)) << c.name;
    }
    // A second layer whose lines no longer fit below the header.
    PacketPtr p = with_body("body");
    // 4000 bytes fit and nearly fill the header, so the next 200 no longer do. This error,
    // PACKET_NO_ROOM, concerns the space left in the packet; PACKET_BUFFER_FULL concerns one layer
    // that is too long by itself.
    PacketAttr fill{TAG_SUBJ, VALUE_BYTES, 4000, near_full.data()};
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(p.get(), &fill, 1, 3));
    string before = text_of(*p);
    PacketAttr more{TAG_SUBJ, VALUE_BYTES, 200, near_full.data()};
    EXPECT_EQ(PACKET_NO_ROOM, packet_write_layer(p.get(), &more, 1, 0));
    EXPECT_EQ(before, text_of(*p));
}

// The room is fixed at creation: 5 bytes into 4 are refused, and a fitting body may still follow.
// After the first layer even a shorter body is refused, as the header already stands before it.
TEST(PacketWriter, BodyRules) {
    PacketPtr p(packet_new(4, 1, 0));
    EXPECT_EQ(PACKET_REFUSED, packet_set_body(p.get(), "12345", 5));
    ASSERT_EQ(CRYPTO_OK, packet_set_body(p.get(), "1234", 4));
    PacketAttr a{TAG_SUBJ, VALUE_TEXT, 0, "x"};
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(p.get(), &a, 1, 3));
    EXPECT_EQ(PACKET_REFUSED, packet_set_body(p.get(), "12", 2));
}

struct ParseCase {
    const char* name;
    string text;
    crypto_result rc;
};

TEST(PacketReader, RefusesMalformedPackets) {
    const string sign = "SIGN~" + kSign + "~\r\n";
    // The accepted cases show that the small texts are otherwise sound, so each refusal comes from
    // the one thing its name states. Broken form gives PACKET_MALFORMED: an address of 33
    // characters is too long, a SIGN of 131 is one short. Well-formed lines that contradict each
    // other, such as a signed layer without CID, have codes of their own.
    const ParseCase cases[] = {
        {"plain layer", "PSTART~\r\nTYPE~PSIMPLE~\r\n~~\r\nbody", CRYPTO_OK},
        {"no layer", "~~\r\n", CRYPTO_OK},
        {"signed layer", "PSTART~\r\nCID~1~\r\nTYPE~PSIGNED~\r\n" + sign + "~~\r\n", CRYPTO_OK},
        {"unknown tag read as a subject", "PSTART~\r\nXYZ~a b~\r\n~~\r\n", CRYPTO_OK},
        {"signature line first", sign + "~~\r\n", PACKET_MALFORMED},
        {"33-character address", "PSTART~\r\nTO~" + string(33, 'a') + "~\r\n~~\r\n",
         PACKET_MALFORMED},
        {"short fixed-length SIGN",
         "PSTART~\r\nCID~1~\r\nTYPE~PSIGNED~\r\nSIGN~" + string(131, 'A') + "~\r\n~~\r\n",
         PACKET_MALFORMED},
        {"character outside the class", "PSTART~\r\nPTYPE~12a~\r\n~~\r\n", PACKET_MALFORMED},
        {"tag name of 33 letters", "PSTART~\r\n" + string(33, 'A') + "~x~\r\n~~\r\n",
         PACKET_MALFORMED},
        {"no end line", "PSTART~\r\nTYPE~PSIMPLE~\r\n", PACKET_MALFORMED},
        {"bare line end", "PSTART~\r\nTYPE~PSIMPLE~\n~~\r\n", PACKET_MALFORMED},
        {"unknown kind", "PSTART~\r\nTYPE~PBOGUS~\r\n~~\r\n", PACKET_BAD_TYPE},
        {"two encrypted layers",
         "PSTART~\r\nCID~1~\r\nTYPE~PENCRYPTED~\r\nPSTART~\r\nCID~2~\r\nTYPE~PENCRYPTEDX~\r\n~~\r\n",
         PACKET_TWO_ENCRYPTED},
        {"signed layer without signature", "PSTART~\r\nCID~1~\r\nTYPE~PSIGNED~\r\n~~\r\n",
         PACKET_NO_SIGNATURE},
        {"signature on a plain layer", "PSTART~\r\nCID~1~\r\n" + sign + "~~\r\n",
         PACKET_STRAY_SIGNATURE},
        {"signed layer without CID", "PSTART~\r\nTYPE~PSIGNED~\r\n" + sign + "~~\r\n",
         PACKET_NO_CID},
        {"tag twice in a layer", "PSTART~\r\nTO~a~\r\nTO~b~\r\n~~\r\n", PACKET_REFUSED},
    };
    for (const ParseCase& c : cases) {
        // A new packet for each case, so nothing read earlier can affect the result.
        PacketBuf p;
        EXPECT_EQ(c.rc, packet_parse(reinterpret_cast<const uint8_t*>(c.text.data()),
                                     c.text.size(), nullptr, &p))
            << c.name;
    }
    string layers;
    // 17 start lines are more layers than a packet can hold. The text also lacks an end line, yet
    // the layer limit is what gets reported.
    for (int i = 0; i < 17; ++i) layers += "PSTART~\r\n";
    PacketBuf p;
    EXPECT_EQ(PACKET_NO_ROOM, packet_parse(reinterpret_cast<const uint8_t*>(layers.data()),
                                           layers.size(), nullptr, &p));
}

TEST(PacketReader, ReadsLayerRecordsAndNeverPastTheEnd) {
    // A second "~~" line follows the end line on purpose: it belongs to the body, and the reader
    // must stop at the first one.
    const string text = "PSTART~\r\nTO~ROOT.check~\r\nPTYPE~2053~\r\nCID~123456~\r\n"
                        "TIME~2012/06/15 14:00:04~\r\nANCHOR~\r\nTYPE~PSIGNED~\r\nSIGN~" +
                        kSign + "~\r\n~~\r\n~~\r\n\x01\xFF";
    PacketBuf p;
    ASSERT_EQ(CRYPTO_OK, packet_parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      "FIRM", &p));
    ASSERT_EQ(1u, p.layers.size());
    const PacketLayer& l = p.layers[0];
    EXPECT_EQ(KIND_SIGNED, l.kind);
    EXPECT_EQ(2053, l.ptype);
    // The date is packed as year * 10000 + month * 100 + day: 20120000 + 600 + 15.
    EXPECT_EQ(20120615u, l.time_date);
    // The index of the layer that holds the ANCHOR line, here the first.
    EXPECT_EQ(0, p.first_anchor);
    EXPECT_FALSE(p.simple);
    EXPECT_EQ("ROOT.check", packet_value(p, 0, TAG_TO));
    EXPECT_EQ("~~\r\n\x01\xFF", text.substr(p.body));
    // The signed text: everything before the signature line, the end line and the body.
    std::vector<uint8_t> covered = packet_signed_text(p, 0);
    size_t sig_at = text.find("SIGN~");
    // The part left out is the whole signature line: 5 characters of "SIGN~", 132 of value and 3
    // of "~\r\n". The body is covered as well as the header.
    EXPECT_EQ(text.substr(0, sig_at) + text.substr(sig_at + 5 + 132 + 3),
              string(covered.begin(), covered.end()));
    // Every cut of the packet short of its end line is refused, reading only what it was given.
    size_t end_line = text.find("~~\r\n", sig_at);
    // The longest cut still lacks the last byte of the end line; the first is empty.
    for (size_t n = 0; n < end_line + 4; ++n) {
        // Each cut gets its own buffer of exactly n bytes, so a memory checker can notice a read
        // beyond it.
        std::vector<uint8_t> cut(text.begin(), text.begin() + static_cast<long>(n));
        PacketBuf q;
        EXPECT_NE(CRYPTO_OK, packet_parse(cut.data(), cut.size(), nullptr, &q)) << n;
    }
}

TEST(PacketReader, CopiesTheCallersExtraData) {
    const string text = "PSTART~\r\nTYPE~PSIMPLE~\r\n~~\r\nbody";
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    string extra = "caller's own bytes";
    PacketBuf p;
    ASSERT_EQ(CRYPTO_OK, packet_parse(t, text.size(), nullptr, &p, extra.data(),
                                      static_cast<uint32_t>(extra.size())));
    extra.assign(extra.size(), '-');  // a copy, not the caller's memory
    // The span shows the packet's own storage, so the packet must outlive it.
    std::span<uint8_t> kept = packet_extra(p);
    EXPECT_EQ("caller's own bytes", string(kept.begin(), kept.end()));
    PacketBuf none;
    ASSERT_EQ(CRYPTO_OK, packet_parse(t, text.size(), nullptr, &none));
    EXPECT_TRUE(packet_extra(none).empty());
    // A length of 4 with no data is an error, whereas no data and no length means no extra room.
    EXPECT_EQ(PACKET_BAD_ARGUMENT, packet_parse(t, text.size(), nullptr, &none, nullptr, 4));
    // A written packet's extra room lies below its header.
    PacketPtr w(packet_new(4, 1, 8));
    ASSERT_EQ(8u, packet_extra(*w).size());
    ASSERT_EQ(CRYPTO_OK, packet_set_body(w.get(), "body", 4));
    // A layer with no attributes writes just the start and end lines, enough to put a header in
    // place.
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(w.get(), nullptr, 0, 3));
    // The 8 extra bytes must end at or before the first header byte, or writing a layer would
    // overwrite the caller's data.
    EXPECT_LE(packet_extra(*w).data() + 8, w->text());
}

TEST(CryptoMessageTypes, Names) {
    // The cases sit at the edges of the named ranges, each beside a number just outside: 0x8928
    // has a name, 0x8929 does not. 0x18800 shows that the high bits count, since cut to 16 bits it
    // would be 0x8800 and get that name.
    struct Case {
        uint32_t type;
        const char* name;
    } cases[] = {
        {0x8800, "CRYPTOMAN_CRYPTOPACKETTYPE"}, {0x8801, "CRYPTOMAN_8801"},
        {0x8810, "CRYPTOMAN_8810"},             {0x8811, "USER_TYPE"},
        {0x88FE, "CRYPTOMAN_88FE"},             {0x88FF, "CRYPTOMAN_88FF"},
        {0x8900, "MAILBOX_8900"},               {0x8928, "MAILBOX_8928"},
        {0x8929, "USER_TYPE"},                  {0x8B00, "CERTDEPOT_REJECT"},
        {0x8B01, "CERTDEPOT_LOG"},              {0x8B02, "USER_TYPE"},
        {0x8C00, "VERIF_8C00"},                 {0x8C03, "VERIF_8C03"},
        {0x8C04, "USER_TYPE"},                  {2053, "USER_TYPE"},
        {0x18800, "USER_TYPE"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, crypto_message_type_name(c.type)) << c.type;
}

}  // namespace
