/*
 * Drives a CryptoSystem from opening to checking: a test picks a kit, opens the object on a key
 * source, signs a body into a packet, then parses and verifies that packet against the
 * certificates in the test key folder. The fixture's sign and check helpers are the two halves of
 * that path, and the packet string is all that passes between them. Most signing tests use the kit
 * medium, and several repeat the run with a certificate file to cover the second back end. Two
 * tests sign in a separate process, because what they examine happens at process exit. The
 * revocation list and error text tests need no signing object.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "client/crypto/cryptosystem.h"
#include "testing/crypto_fixture.h"
#include "client/crypto/verify.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

using std::string;

// A fixed time makes the TIME line predictable, so a whole packet can be compared as text. It is
// also long past, which NamedChecks uses as the stale time that LevelTime refuses.
const char kTime[] = "2012/06/15 14:00:04";

class SigningObject : public CryptoTest {
protected:
    // The kit folder that most tests sign with. Its name does not end in ".cer", so Open takes the
    // kit back end (mode 0).
    string medium() const { return keys_ + "/kit/participant"; }

    // Signs and returns the packet ("" on failure, rc in *rc).
    string sign(CryptoSystem& cs, const string& body, const char* time_text = kTime,
                int32_t* rc = nullptr, char* uid = nullptr) {
        char out[8192];
        // The length goes in as the room in the buffer and comes back as the packet's length. The
        // result is built from it and not from a terminator, since a body may hold zero bytes.
        int32_t len = sizeof out;
        int32_t r = cs.Sign(2053, "ROOT.check", body.data(), static_cast<int32_t>(body.size()),
                            out, &len, uid, time_text);
        // Stored before the return, so a caller that gets "" can still see which error caused it.
        if (rc != nullptr) *rc = r;
        return r == CSERR_OK ? string(out, static_cast<size_t>(len)) : string();
    }

    CertDepot depot() const { return test_depot(keys_); }

    // Returns the parser's error if the text does not parse and the verifier's result otherwise,
    // so an expected code may come from either step. The sender is handed to the parser; the
    // flags, list and named checks go to the verifier.
    crypto_result check(const string& packet, const CertDepot& d, unsigned flags = 0,
                        const RevocationList* crl = nullptr, const PacketChecks* checks = nullptr,
                        const char* sender = nullptr) {
        PacketBuf p;
        crypto_result rc = packet_parse(reinterpret_cast<const uint8_t*>(packet.data()),
                                        packet.size(), sender, &p);
        return rc != CRYPTO_OK ? rc : packet_verify(&p, flags, d, crl, checks);
    }
};

// The ending of the source name decides: ".cer" in any mix of cases means a certificate file (mode
// 1), anything else a kit medium (mode 0). So "file.cer.bak" is a medium although it contains
// ".cer". A failed Open leaves the mode at 0, even for a missing SIGN.CER.
TEST_F(SigningObject, OpenChoosesTheBackEnd) {
    struct Case {
        string kit;
        string source;
        int32_t rc;
        int mode;
    };
    // Each name holds what its back end reads, so that opening shows which one was chosen: a
    // certificate file as SIGN.CER and x.cEr, a kit medium as file.cer.bak.
    TempDir tmp("signing-object");
    const string certificate = read_file(keys_ + "/participant.cer");
    tmp.write("SIGN.CER", certificate);
    tmp.write("x.cEr", certificate);
    std::filesystem::copy(medium(), tmp.path("file.cer.bak"));
    const Case cases[] = {
        {"full", keys_ + "/participant.cer", CSERR_OK, 1},
        {"full", tmp.path("SIGN.CER"), CSERR_OK, 1},
        {"full", tmp.path("x.cEr"), CSERR_OK, 1},
        {"full", tmp.path("file.cer.bak"), CSERR_OK, 0},
        {"full", keys_ + "/none/SIGN.CER", CSERR_CANT_INIT_SIGN, 0},
        {"full", medium(), CSERR_OK, 0},
        {"sign4", medium(), CSERR_OK, 0},
        {"full", "A:\\", CSERR_CANT_INIT_SIGN, 0},
        {"full", "C:\\KEYDIR", CSERR_CANT_INIT_SIGN, 0},
        {"", medium(), CSERR_CANT_LOAD_VERBA, 0},
        {"nosign", medium(), CSERR_CANT_LOAD_VERBA, 0},
        {"nover", medium(), CSERR_CANT_LOAD_VERBA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kit + " " + c.source);
        // The kit is chosen before Open, because the three unusable kits must fail on the same
        // medium that opens with "full" and "sign4".
        use_kit(c.kit);
        CryptoSystem cs;
        EXPECT_EQ(c.rc, cs.Open(c.source.c_str(), "200001", nullptr, "FIRM01"));
        EXPECT_EQ(c.rc == CSERR_OK, cs.IsOpen());
        EXPECT_EQ(c.mode, cs.mode());
        if (c.mode == 1) {
            EXPECT_STREQ("100001", cs.cert_id());  // from the certificate file
        }
    }
}

// Follows one object through closed, open and closed again. Signing while closed is refused both
// before the first Open and after Close.
TEST_F(SigningObject, StatesAndIdentity) {
    CryptoSystem cs;
    char out[4096];
    int32_t len = sizeof out;
    EXPECT_EQ(CSERR_NOT_INITED, cs.Sign(1, "ROOT.check", "x", 1, out, &len, nullptr, nullptr));
    // The refused call leaves the caller's length as it was.
    EXPECT_EQ(int32_t{sizeof out}, len);
    // On an object that is not open this has no effect: the certificate id stays empty.
    cs.SetSignParam("111111", "222222222222", "nobody");
    EXPECT_STREQ("", cs.cert_id());
    // Each value is longer than its field and is cut to fit: 8 characters to 6 for the certificate
    // id, 13 to 12 for the key id, 40 to 32 for the from address.
    ASSERT_EQ(CSERR_OK, cs.Open(medium().c_str(), "12345678", "0001200001019", string(40, 'f').c_str()));
    EXPECT_STREQ("123456", cs.cert_id());
    EXPECT_STREQ("000120000101", cs.key_id());
    EXPECT_EQ(string(32, 'f'), cs.from_address());
    // Open on an open object changes nothing.
    EXPECT_EQ(CSERR_OK, cs.Open("elsewhere.cer", "999999", nullptr, nullptr));
    EXPECT_EQ(0, cs.mode());
    EXPECT_STREQ("123456", cs.cert_id());
    // On an open object the values are replaced, and an empty key id clears the old one instead of
    // keeping it.
    cs.SetSignParam("200001", "", "FIRM01@desk");
    EXPECT_STREQ("200001", cs.cert_id());
    EXPECT_STREQ("", cs.key_id());
    EXPECT_EQ(CSERR_OK, cs.Close());
    EXPECT_FALSE(cs.IsOpen());
    // Closing must also give up the kit: no state flag may stay set.
    EXPECT_EQ(0u, verba_kit_state().flags);
    EXPECT_EQ(CSERR_NOT_INITED, cs.Sign(1, "ROOT.check", "x", 1, out, &len, nullptr, nullptr));
}

// Compares the complete packet text, so a change in the order of the lines, their ends or the
// separators fails here. The id and signature differ from run to run and are taken from the call's
// own output.
TEST_F(SigningObject, KitPacketLayout) {
    CryptoSystem cs;
    ASSERT_EQ(CSERR_OK, cs.Open(medium().c_str(), "200001", nullptr, "FIRM01@desk"));
    // The explicit length keeps the closing zero byte: 11 characters of XML plus the zero make 12.
    // Without it the string would end before the zero, and the test would not show that zero bytes
    // are carried.
    string body("<MsgTrade/>\0", 12);
    char uid[33];
    string packet = sign(cs, body, kTime, nullptr, uid);
    ASSERT_FALSE(packet.empty());
    ASSERT_EQ(32u, strlen(uid));
    // "SIGN~" is 5 characters, so this is the first character of the value. A 98-byte signature is
    // 32 full groups of 3 bytes plus 2 left over, which gives 33 groups of 4, or 132 characters
    // with one "=" at index 131.
    size_t sign_at = packet.find("SIGN~") + 5;
    string sig = packet.substr(sign_at, 132);
    EXPECT_EQ("PSTART~\r\nTO~ROOT.check~\r\nUID~" + string(uid) +
                  "~\r\nPTYPE~2053~\r\nCID~200001~\r\nFROM~FIRM01@desk~\r\nTIME~2012/06/15 "
                  "14:00:04~\r\nTYPE~PSIGNED~\r\nSIGN~" +
                  sig + "~\r\n~~\r\n" + body,
              packet);
    EXPECT_EQ("=", sig.substr(131));
    EXPECT_EQ(CRYPTO_OK, check(packet, depot()));
    // No certificate id, no from address, no time and no body.
    cs.SetSignParam("", "", "");
    // A missing value drops its whole line: CID, FROM and TIME disappear, while TO, UID, PTYPE and
    // TYPE stay.
    packet = sign(cs, "", nullptr, nullptr, uid);
    sig = packet.substr(packet.find("SIGN~") + 5, 132);
    EXPECT_EQ("PSTART~\r\nTO~ROOT.check~\r\nUID~" + string(uid) +
                  "~\r\nPTYPE~2053~\r\nTYPE~PSIGNED~\r\nSIGN~" + sig + "~\r\n~~\r\n",
              packet);
}

TEST_F(SigningObject, OutputLengthIsChecked) {
    CryptoSystem cs;
    ASSERT_EQ(CSERR_OK, cs.Open(medium().c_str(), "200001", nullptr, "FIRM01"));
    string packet = sign(cs, "body");
    ASSERT_FALSE(packet.empty());
    // The id and the signature have fixed lengths, so signing the same inputs again needs exactly
    // this much room.
    const int32_t exact = static_cast<int32_t>(packet.size());
    // One byte less than the packet is refused and the exact size is accepted, so no room for a
    // terminator is asked for. Negative room counts as too little, while a negative body length is
    // a signing error.
    struct Case {
        int32_t body_length;
        int32_t room;
        int32_t rc;
    } cases[] = {
        {4, INT32_MIN, CSERR_NO_SPACE_FOR_BODY}, {4, -1, CSERR_NO_SPACE_FOR_BODY},
        {4, 0, CSERR_NO_SPACE_FOR_BODY},         {4, exact - 1, CSERR_NO_SPACE_FOR_BODY},
        {4, exact, CSERR_OK},                    {-1, exact, CSERR_SIGN_ERROR},
        {INT32_MIN, exact, CSERR_SIGN_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.body_length) + " into " + std::to_string(c.room));
        // The buffer is as long as the packet, so a write past a wrong room stays inside it.
        string out(packet.size(), '\xaa');
        char uid[33] = {};
        int32_t len = c.room;
        EXPECT_EQ(c.rc, cs.Sign(2053, "ROOT.check", "body", c.body_length, out.data(), &len, uid,
                                kTime));
        if (c.rc == CSERR_OK) {
            EXPECT_EQ(exact, len);
            // The body is the last part of the packet, with nothing written after it.
            EXPECT_EQ(packet.size(), out.find("body") + 4);
            continue;
        }
        // A refused call changes neither the length nor a byte of the buffer.
        EXPECT_EQ(c.room, len);
        EXPECT_EQ(string(packet.size(), '\xaa'), out);
        // The body length is checked before the unique id is made and the room after it. Too
        // little room therefore still leaves a 32-character id, and a bad body length leaves none.
        EXPECT_EQ(c.rc == CSERR_NO_SPACE_FOR_BODY ? 32u : 0u, strlen(uid));
    }
    // The room is sufficient here, so the error is due to the null buffer.
    int32_t len = exact;
    EXPECT_EQ(CSERR_SIGN_ERROR, cs.Sign(2053, "ROOT.check", "body", 4, nullptr, &len, nullptr, kTime));
    EXPECT_EQ(exact, len);
}

// A host that signs and ends without closing (the client library keeps its signing object for the
// process) exits with its own code: the kit's keys are freed before OpenSSL's exit clean-up.
TEST_F(SigningObject, EndingWithoutClosingExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, OpenSSL not yet set up
    // The child reaches exit code 3 after both Open and Sign have succeeded; a failed set-up gives
    // 1 and cannot pass for success. The object is held through a pointer, so its destructor does
    // not run and the kit is still open at exit.
    EXPECT_EXIT(
        {
            static CryptoSystem* kept = new CryptoSystem;
            if (kept->Open(medium().c_str(), "200001", nullptr, "FIRM01") != CSERR_OK ||
                sign(*kept, "body").empty())
                exit(1);
            exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

// A host whose signing object is in static storage, destroyed at exit after everything made once
// it was, ends with its own exit code every time without closing it, for either back end; the kit
// binding that the object closes on is still whole after it (the host reads it last).
TEST_F(SigningObject, StaticObjectEndsWithTheHostsCode) {
    for (const string& source : {medium(), keys_ + "/participant.cer"}) {
        SCOPED_TRACE(source);
        // 20 runs, each with its own exit code (none is 1, a sanitizer report's).
        for (int code = 41; code <= 60; ++code) {
            // The arguments are the kit folder, key source, store root and exit code, in the order
            // the host reads them.
            carrow_testing::Child host(
                {SIGNING_HOST, KITS_DIR "/full", source, keys_ + "/stores", std::to_string(code)});
            // The host's own failures end with 1, 2 or 70, all outside 41 to 60, so none can be
            // taken for the expected code.
            ASSERT_EQ(code, host.wait_exit(std::chrono::seconds(10)));
        }
    }
}

TEST_F(SigningObject, EveryChangedByteIsRefused) {
    CertDepot d = depot();
    for (const string& source : {medium(), keys_ + "/participant.cer"}) {
        SCOPED_TRACE(source);
        CryptoSystem cs;
        ASSERT_EQ(CSERR_OK, cs.Open(source.c_str(), "200001", nullptr, "FIRM01"));
        string packet = sign(cs, "<MsgOrder>42</MsgOrder>");
        ASSERT_FALSE(packet.empty());
        // The untouched packet must pass first, or the refusals below would prove nothing.
        ASSERT_EQ(CRYPTO_OK, check(packet, d));
        for (size_t i = 0; i < packet.size(); ++i) {
            string bad = packet;
            // Flipping one bit changes the byte whatever it was. A '4' (0x34) in the time becomes
            // '0' (0x30), which still parses, so that refusal has to come from the signature.
            bad[i] ^= 0x04;
            // The exact error is left open, because a flip may break the syntax, the signer lookup
            // or the signature.
            EXPECT_NE(CRYPTO_OK, check(bad, d)) << "byte " << i;
        }
    }
}

TEST_F(SigningObject, RevokedExpiredAndUnknownSignersAreRefused) {
    CertDepot d = depot();
    RevocationList crl;
    PacketBuf list;
    // The revocation list is itself a packet, so it is parsed first and then loaded.
    string list_text = read_file(keys_ + "/crl.pkt");
    ASSERT_EQ(CRYPTO_OK, packet_parse(reinterpret_cast<const uint8_t*>(list_text.data()),
                                      list_text.size(), nullptr, &list));
    ASSERT_EQ(CRYPTO_OK, crl.load(list));
    // With a kit the signer's id is what the caller gave to Open: one medium signs as 200001,
    // 200002 and 999999, and the verifier's result depends on that id. A certificate file brings
    // its own id, so "" is passed. The expired kit still signs and is refused at verification,
    // with no named check asked for.
    struct Case {
        string source;
        const char* cert_id;
        crypto_result rc;
    } cases[] = {
        {medium(), "200001", CRYPTO_OK},
        {keys_ + "/participant.cer", "", CRYPTO_OK},
        {keys_ + "/revoked.cer", "", DEPOT_REVOKED},
        {medium(), "200002", DEPOT_REVOKED},                              // revoked kit id
        {keys_ + "/kit/expired", "200003", PACKET_CHECK_CERT_ACTIVE},  // expired kit certificate
        {medium(), "999999", DEPOT_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.cert_id);
        CryptoSystem cs;
        ASSERT_EQ(CSERR_OK, cs.Open(c.source.c_str(), c.cert_id, nullptr, "FIRM01"));
        string packet = sign(cs, "body");
        ASSERT_FALSE(packet.empty());
        EXPECT_EQ(c.rc, check(packet, d, VERIFY_REVOCATION, &crl));
        if (c.rc == DEPOT_REVOKED && c.source.ends_with(".cer")) {
            // The X.509 path refuses a revoked signer from the stores' list alone.
            EXPECT_EQ(PROVIDER_BAD_SIGNATURE, check(packet, d));
        }
    }
    // An expired certificate file cannot sign at all.
    CryptoSystem cs;
    // Open accepts the expired file; the error comes from Sign. The two must be tested apart, as a
    // caller sees success first.
    ASSERT_EQ(CSERR_OK, cs.Open((keys_ + "/expired.cer").c_str(), nullptr, nullptr, nullptr));
    int32_t rc = 0;
    sign(cs, "body", kTime, &rc);
    EXPECT_EQ(CSERR_SIGN_ERROR, rc);
}

// A list whose bound passed an hour ago is current only while the allowed delay covers the hour.
TEST(RevocationList, AllowedDelay) {
    // The bound is placed relative to the present, so the test does not age.
    const time_t hour_ago = time(nullptr) - 3600;
    struct tm t {};
    localtime_r(&hour_ago, &t);
    char bound[32];
    strftime(bound, sizeof bound, "%Y/%m/%d %H:%M:%S", &t);
    // Six digits and 26 spaces make one entry of 32 characters, which crl.check(100002) finds
    // below.
    const string body = string("100002") + string(26, ' ');
    PacketBuf* text = packet_new(static_cast<uint32_t>(body.size()), 1, 0);
    ASSERT_NE(nullptr, text);
    PacketAttr attrs[] = {{TAG_TYPE, VALUE_TEXT, 0, "PSIMPLE"}, {TAG_TIME, VALUE_TEXT, 0, bound}};
    // The body goes in before the layer, since packet_set_body is refused once a layer has been
    // written.
    ASSERT_EQ(CRYPTO_OK, packet_set_body(text, body.data(), static_cast<uint32_t>(body.size())));
    ASSERT_EQ(CRYPTO_OK, packet_write_layer(text, attrs, 2, 3));
    // The text is copied out before the release, which ends the life of the packet's own memory.
    const string packet(reinterpret_cast<const char*>(text->text()), text->size());
    packet_release(text);
    PacketBuf list;
    ASSERT_EQ(CRYPTO_OK, packet_parse(reinterpret_cast<const uint8_t*>(packet.data()),
                                      packet.size(), nullptr, &list));

    RevocationList crl;
    // With no delay allowed, a bound one hour old is refused and the list is not kept.
    EXPECT_EQ(DEPOT_LIST_NOT_CURRENT, crl.load(list));
    EXPECT_FALSE(crl.loaded());
    // The call returns the former delay, here 0. Two hours are 2 * 3600 * 1000 = 7,200,000 ms,
    // more than the hour that has passed, so the same list now loads.
    EXPECT_EQ(0u, crl.set_allowed_delay(2 * 3600 * 1000));
    ASSERT_EQ(CRYPTO_OK, crl.load(list));
    EXPECT_TRUE(crl.current());
    EXPECT_EQ(DEPOT_REVOKED, crl.check(100002));
    EXPECT_NE(string::npos, crl.bound_text().find("[delta 7200000 MSec]"));
    // One second no longer covers the hour. The loaded list stops being current at once but stays
    // loaded, so the two states must be asked for separately.
    EXPECT_EQ(7200000u, crl.set_allowed_delay(1000));
    EXPECT_FALSE(crl.current());
    EXPECT_TRUE(crl.loaded());
}

// Takes one packet that verifies and removes one input at a time, so each error can be put down to
// what is absent.
TEST_F(SigningObject, VerificationNeedsItsInputs) {
    CertDepot d = depot();
    CryptoSystem cs;
    ASSERT_EQ(CSERR_OK, cs.Open(medium().c_str(), "200001", nullptr, "FIRM01"));
    string packet = sign(cs, "body");
    ASSERT_EQ(CRYPTO_OK, check(packet, d));
    // Revocation asked for without a list.
    EXPECT_EQ(DEPOT_LIST_NOT_LOADED, check(packet, d, VERIFY_REVOCATION));
    // An unknown signer fails the packet, also when asked to go on.
    CertDepot empty;
    EXPECT_EQ(DEPOT_NOT_FOUND, check(packet, empty));
    EXPECT_EQ(DEPOT_NOT_FOUND, check(packet, empty, VERIFY_CERT_REQUIRED));
    // Without a kit no kit signature verifies.
    cs.Close();
    // The packet and the depot are the ones that passed above; the kit is what has changed.
    use_kit("");
    EXPECT_EQ(KIT_NOT_AVAILABLE, check(packet, d));
}

TEST_F(SigningObject, NamedChecks) {
    CertDepot d = depot();
    CryptoSystem kit, authority;
    ASSERT_EQ(CSERR_OK, kit.Open(medium().c_str(), "200001", nullptr, "FIRM01@desk"));
    // The depot file's first record is the authority's own, self-issued.
    ASSERT_EQ(CSERR_OK, authority.Open((keys_ + "/depot.cer").c_str(), nullptr, nullptr, "x"));
    // LevelTime needs a packet signed about now, so the present time is written in the format of
    // the TIME line. The packet with kTime is its counterexample.
    char now[32];
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(now, sizeof now, "%Y/%m/%d %H:%M:%S", &tm);
    string current = sign(kit, "body", now);
    string old = sign(kit, "body", kTime);
    string by_authority = sign(authority, "body", now);
    string simple = read_file(keys_ + "/crl.pkt");
    // Changes the from address and keeps the certificate id, so FromOwner can be shown both
    // refusing "FIRM01@desk" and accepting "Participant" for one signer.
    kit.SetSignParam("200001", "", "Participant");
    string from_owner = sign(kit, "body", now);
    // Most checks appear with a packet they accept and one they refuse. FromSigner wants the whole
    // address, while FromSignerSGK accepts "FIRM01" for "FIRM01@desk" and refuses the full
    // address; both report the same error code.
    struct Case {
        const char* check;
        // References to the strings above, which outlive the loop.
        const string& packet;
        const char* sender;
        crypto_result rc;
    } cases[] = {
        {"TrustedPacket", current, "", CRYPTO_OK},
        {"CertActive", current, "", CRYPTO_OK},
        {"LevelTime", current, "", CRYPTO_OK},
        {"LevelTime", old, "", PACKET_CHECK_LEVEL_TIME},
        {"SelfSigned", current, "", CRYPTO_OK},
        {"SelfSigned", by_authority, "", PACKET_CHECK_SELF_SIGNED},
        {"SimplePacket", current, "", CRYPTO_OK},
        {"SimplePacket", simple, "", PACKET_CHECK_SIMPLE_PACKET},
        {"SimpleLevel", simple, "", PACKET_CHECK_SIMPLE_LEVEL},
        {"FromSigner", current, "FIRM01@desk", CRYPTO_OK},
        {"FromSigner", current, "FIRM02@desk", PACKET_CHECK_FROM_SIGNER},
        {"FromSignerSGK", current, "FIRM01", CRYPTO_OK},
        {"FromSignerSGK", current, "FIRM01@desk", PACKET_CHECK_FROM_SIGNER},
        {"FromOwner", current, "", PACKET_CHECK_FROM_OWNER},
        {"FromOwner", from_owner, "", CRYPTO_OK},
    };
    for (const Case& c : cases) {
        // A new set for each case, so the result belongs to the one check that was added.
        PacketChecks checks;
        ASSERT_TRUE(checks.add(c.check));
        EXPECT_EQ(c.rc, check(c.packet, d, 0, nullptr, &checks, c.sender))
            << c.check << " " << c.packet.substr(0, 60);
    }
    // add returns false for a name already in the set and for a name it does not know.
    PacketChecks checks;
    EXPECT_TRUE(checks.add("CertActive"));
    EXPECT_FALSE(checks.add("CertActive"));
    EXPECT_FALSE(checks.add("NoSuchCheck"));
}

TEST_F(SigningObject, UniqueIdsDiffer) {
    // Ids must be well formed and distinct with either kit, so the run is repeated for both.
    for (const char* kit : {"full", "nornd"}) {
        SCOPED_TRACE(kit);
        use_kit(kit);
        CryptoSystem cs;
        ASSERT_EQ(CSERR_OK, cs.Open(medium().c_str(), nullptr, nullptr, nullptr));
        std::set<string> seen;
        for (int i = 0; i < 500; ++i) {
            string id = crypto_make_unique_id();
            ASSERT_EQ(32u, id.size());
            // The 64 characters are those of the packet alphabet, with "-" where standard base64
            // has "/". None is "~", which would end the UID value early.
            EXPECT_EQ(string::npos, id.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"));
            EXPECT_TRUE(seen.insert(id).second) << id;
        }
    }
}

// The second argument picks the language, 0 for English and 1 for Russian. Codes outside the
// table, such as 7 and -1, still give a text that can be shown.
TEST(CryptoSystemErrorText, BothLanguages) {
    EXPECT_STREQ("OK", CryptoSystemErrorText(0, 0));
    EXPECT_STREQ("Not enough space for signed block", CryptoSystemErrorText(4, 0));
    EXPECT_STREQ("Ошибка подписи", CryptoSystemErrorText(5, 1));
    EXPECT_STREQ("Unknown error", CryptoSystemErrorText(7, 0));
    EXPECT_STREQ("Неизвестная ошибка", CryptoSystemErrorText(-1, 1));
}

}  // namespace
