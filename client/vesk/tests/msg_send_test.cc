// The message scheme and transaction messages on a real nats-server, against the tests' central
// node (testing/central_node.h) answering with the tests' own scheme: the scheme request in both
// forms, sends with their replies, posts, refusals, and signed messages whose packets the crypto
// library verifies.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "client/crypto/packet.h"
#include "client/crypto/verba_medium.h"
#include "client/crypto/verify.h"
#include "client/vesk/library.h"
#include "client/vesk/msg_scheme.h"
#include "client/vesk/signed_envelope.h"
#include "client/vesk/tests/central_scheme.h"
#include "client/vesk/tests/msg_def.h"
#include "client/vesk/tests/vesk_fixture.h"
#include "common/msg_holder.h"
#include "testing/central_node.h"
#include "testing/cert_record_file.h"
#include "testing/crypto_fixture.h"
#include "testing/temp_dir.h"

namespace vesk_testing {
namespace {

using MsgSchemePtr = std::unique_ptr<MsgScheme, void (*)(MsgScheme*)>;

// The order's fields read from a received body.
std::string order_fields(const std::string& body) {
    // The tests' own definition decodes the body, so a wrong layout shows up as wrong text. It
    // prints every field: an order sent with price 10.5 and qty 3 reads "price=10.50 qty=3
    // max_qty=0". It is static because one definition serves all calls.
    static const TestMsgDef order("MsgOrder", 22,
                                  {{"price", "d12.2"}, {"qty", "u4"}, {"max_qty", "u4"}});
    CoreMsg msg;
    EXPECT_EQ(CORE_OK, msg_set_body(msg.get(), body.data(), static_cast<uint32_t>(body.size())));
    return order.Read(msg.get());
}

// A std::string must not be built from a null pointer, so a missing value becomes "(null)" and the
// comparison fails with readable text instead of crashing.
std::string text_or_null(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Fixture that starts a central node, points the library at the same INI file, logs in as A@FIRM
// and opens the message scheme. Opening the scheme is itself a request to the node, so record 1 is
// in place before a test body starts and a test's first message is record 2.
class MsgSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Events::get().reset(false);
        ini_ = write_vesk_ini(site_);
        central_ = std::make_unique<carrow_testing::CentralNode>(ini_);
        // Both handlers must be in place before veskOpenMsgScheme below, which waits for the
        // node's answer.
        central_->role().SetScheme(compose_central_scheme);
        central_->role().SetReply(compose_central_reply);
        ASSERT_TRUE(central_->ok());
        veskSetIniPathEx(ini_.c_str(), 0);
        ASSERT_EQ(1, veskIdentify("A@FIRM", carrow_testing::Site::password("A@FIRM").c_str(), ""));
        ASSERT_NE(0, veskRegisterCallback(&Events::callback));
        scheme_.reset(veskOpenMsgScheme());
        ASSERT_NE(nullptr, scheme_) << error_text();
    }
    void TearDown() override {
        // Teardown goes from the dependent to what it depends on: signing, then the scheme, then
        // the library, and the node last. A test may already have dropped the node, since
        // resetting an empty pointer does nothing.
        veskCloseCryptoSign();
        scheme_.reset();
        veskClose();
        central_.reset();
        // The offset lives in the library's global state and would otherwise shift the signing
        // time in later tests.
        vesk_library().time_offset = 0;
    }

    static std::string error_text() {
        const char* e = veskGetReplyError();
        return e != nullptr ? e : "";
    }
    // Waits until the central node has received n records; the last one.
    CentralRecord received(size_t n) {
        // n counts from 1 over everything since the node started, so received(2) returns r[1]. A
        // timeout is a non-fatal failure and yields an empty record, so the caller's own checks go
        // on and fail without reading past the end.
        EXPECT_TRUE(wait_until([&] { return central_->records().size() >= n; }));
        std::vector<CentralRecord> r = central_->records();
        return r.size() >= n ? r[n - 1] : CentralRecord{};
    }

    carrow_testing::Site site_;
    std::string ini_;
    std::unique_ptr<carrow_testing::CentralNode> central_;
    // Starts out null because the scheme can be opened only after SetUp has logged in; the deleter
    // is not called for a null pointer.
    MsgSchemePtr scheme_{nullptr, veskCloseMsgScheme};
};

TEST_F(MsgSendTest, SchemeRequestInBothForms) {
    EXPECT_EQ(6u, scheme_->messagesCount);
    EXPECT_EQ(22, veskFindMsg(scheme_.get(), "MsgOrder")->typeId);
    // This is the request SetUp made when it opened the scheme, not one made by this test.
    const CentralRecord request = received(1);
    EXPECT_EQ("ROOT.master", request.to);
    EXPECT_EQ(VESK_MSG_SCHEME_REQUEST, request.code);
    EXPECT_EQ(8, request.priority);
    EXPECT_EQ("", request.body);

    // A non-zero return says only that the request went out. The outcome comes to the callback as
    // event 19, with the message count on success.
    ASSERT_NE(0, veskOpenMsgSchemeAsynch());
    EXPECT_TRUE(Events::get().wait("ev 19 messages=6")) << Events::get().dump();

    central_->role().SetScheme([](CommServMsg* r) { CommServSetReplyError(r, "scheme not ready"); });
    EXPECT_EQ(nullptr, veskOpenMsgScheme());
    EXPECT_EQ("OpenMsgScheme cannot get message scheme - \"scheme not ready\"", error_text());
    // A refusal does not change the return value of the asynchronous form; it is seen only as
    // event 19 with a null scheme.
    ASSERT_NE(0, veskOpenMsgSchemeAsynch());
    EXPECT_TRUE(Events::get().wait("ev 19 null")) << Events::get().dump();

    // Without a central node the request fails at once.
    central_.reset();
    EXPECT_EQ(nullptr, veskOpenMsgScheme());
    // rfind with position 0 is a "starts with" test: the library's wording is fixed, while the
    // quoted reason is left open.
    EXPECT_EQ(0u, error_text().rfind("OpenMsgScheme cannot get message scheme - \"", 0))
        << error_text();
}

TEST_F(MsgSendTest, SendWaitsForTheReplyAndPostDoesNot) {
    // Values are matched to field names by position, and the space after the comma is tolerated. A
    // field not named, here max_qty, goes out as zero.
    ASSERT_EQ(1, veskSendMsg(scheme_.get(), "MsgOrder", "price,qty", "10.5, 3")) << error_text();
    CentralRecord order = received(2);
    EXPECT_EQ("ROOT.master", order.to);
    EXPECT_EQ("A@FIRM.online", order.from);
    EXPECT_EQ(COMMSERV_CLASS_ORDINARY, order.msg_class);
    EXPECT_EQ(22, order.code);
    EXPECT_EQ(8, order.priority);
    EXPECT_TRUE(order.waits);
    EXPECT_EQ("price=10.50 qty=3 max_qty=0", order_fields(order.body));
    EXPECT_STREQ("MsgReply", veskGetReplyName());
    EXPECT_EQ("0", text_or_null(veskGetReplyValue("severity")));
    // The tests' reply numbers itself 1000 plus the code it answers, here 1000 + 22, which ties
    // the reply to this order.
    EXPECT_EQ("1022", text_or_null(veskGetReplyValue("number")));
    EXPECT_EQ("accepted", text_or_null(veskGetReplyValue("text")));
    // Asking for a field the reply does not have returns null and sets the error text, although
    // the send itself succeeded.
    EXPECT_EQ(nullptr, veskGetReplyValue("price"));
    EXPECT_EQ("Unknown field: \"price\"", error_text());

    // A post goes to the address given, waits for nothing and leaves no reply.
    ASSERT_EQ(1, veskPostMsg(scheme_.get(), "MsgOrder", "max_qty", "9", "ROOT.check"))
        << error_text();
    order = received(3);
    EXPECT_EQ("ROOT.check", order.to);
    EXPECT_FALSE(order.waits);
    EXPECT_EQ("price=0.00 qty=0 max_qty=9", order_fields(order.body));
    // The reply to the earlier send is gone too: a post clears it, so a caller cannot take an old
    // reply for an answer to the post.
    EXPECT_EQ(nullptr, veskGetReplyName());

    // A text command.
    ASSERT_EQ(1, veskPostMsg(scheme_.get(), "MsgCommand", "text", "STATUS", "ROOT.master"));
    const CentralRecord command = received(4);
    EXPECT_EQ(COMMSERV_CLASS_COMMAND, command.msg_class);
    EXPECT_EQ(COMMSERV_CODE_TEXT, command.code);
    // The explicit length 7 keeps the terminating zero in the expected string: six letters plus
    // the zero byte that travels in the body.
    EXPECT_EQ(std::string("STATUS\0", 7), command.body);
}

TEST_F(MsgSendTest, FailuresAreReportedAndNothingIsKept) {
    // Each case runs one call and gives the report it must leave. An empty error marks a call that
    // must succeed. The last three cases do reach the node and fail on its answer, which is why
    // sent is true for them.
    struct Case {
        const char* name;
        std::function<int()> call;
        std::string error;  // the report, or its beginning when it ends in "..."
        bool sent;          // the central node received a record
    } cases[] = {
        {"unknown message", [&] { return veskSendMsg(scheme_.get(), "MsgNope", "", ""); },
         "Unknown message: \"MsgNope\"", false},
        {"no scheme", [&] { return veskSendMsg(nullptr, "MsgOrder", "", ""); },
         "Message scheme is null", false},
        {"quote", [&] { return veskSendMsg(scheme_.get(), "MsgQuote", "", ""); },
         "Can`t send 'MsgQuoteHdr' and 'MsgQuote' messages.", false},
        {"quote header",
         [&] { return veskPostMsg(scheme_.get(), "MsgQuoteHdr", "", "", "ROOT.master"); },
         "Can`t send 'MsgQuoteHdr' and 'MsgQuote' messages.", false},
        {"unknown field", [&] { return veskSendMsg(scheme_.get(), "MsgOrder", "qty,size", "1,2"); },
         "Unknown fields in message \"MsgOrder\": size", false},
        {"bad address",
         [&] { return veskPostMsg(scheme_.get(), "MsgOrder", "", "", "no address!"); },
         "Impossible to post message. ...", false},
        {"nobody there",
         [&] { return veskPostMsg(scheme_.get(), "MsgOrder", "", "", "B@FIRM.desk"); }, "", false},
        {"refused",
         [&] {
             central_->role().SetReply(
                 [](const CommServMsg*, CommServMsg* r) { CommServSetReplyError(r, "no limit"); });
             return veskSendMsg(scheme_.get(), "MsgOrder", "", "");
         },
         "Impossible to send message. no limit.", true},
        {"not an ordinary reply",
         [&] {
             // The answer arrives, but in the command class, so it cannot be read as a reply
             // message and the send fails.
             central_->role().SetReply([](const CommServMsg*, CommServMsg* r) {
                 r->msgClass = COMMSERV_CLASS_COMMAND;
                 CommServMsgCompose(r, "c", "?");
             });
             return veskSendMsg(scheme_.get(), "MsgOrder", "", "");
         },
         "Unknown reply message: (type 126, userType 0)", true},
        {"reply cut short",
         [&] {
             // Only two values are composed, so the reply ends before its last field. The library
             // reports that and keeps no partial reply.
             central_->role().SetReply(
                 [](const CommServMsg*, CommServMsg* r) { CommServMsgCompose(r, "14", 1, 2); });
             return veskSendMsg(scheme_.get(), "MsgOrder", "", "");
         },
         "Invalid reply message (field 2)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases install a reply of their own. The normal one has to be back before the next
        // line, whose send must succeed.
        central_->role().SetReply(compose_central_reply);
        ASSERT_EQ(1, veskSendMsg(scheme_.get(), "MsgOrder", "qty", "1"));  // a reply to lose
        // Counted after the preparatory send, so record before + 1 belongs to the case itself.
        const size_t before = central_->records().size();
        const int result = c.call();
        // A post to nobody is accepted; everything else fails.
        EXPECT_EQ(c.error.empty() ? 1 : 0, result);
        if (c.error.ends_with("...")) {
            // The three dots are cut off and the rest is compared as a prefix, so the detail after
            // "Impossible to post message. " may vary.
            EXPECT_EQ(0u, error_text().rfind(c.error.substr(0, c.error.size() - 3), 0))
                << error_text();
        } else if (!c.error.empty()) {
            EXPECT_EQ(c.error, error_text());
        }
        // Holds for the accepted post as well as for the failures: the reply obtained just before
        // the call must be gone in each case.
        EXPECT_EQ(nullptr, veskGetReplyName());
        if (c.sent) {
            EXPECT_EQ(22, received(before + 1).code);
        } else {
            EXPECT_EQ(before, central_->records().size());
        }
    }
}

// Adds test keys and a chosen crypto kit to the messaging fixture. Both are prepared before the
// base SetUp starts the library, and the kit choice is changed again only after the base TearDown
// has closed signing and the library.
class SignedMsgTest : public MsgSendTest {
  protected:
    void SetUp() override {
        keys_ = test_keys();
        ASSERT_FALSE(keys_.empty()) << "crypto-testkeys failed";
        use_kit("full");
        MsgSendTest::SetUp();
    }
    void TearDown() override {
        MsgSendTest::TearDown();
        use_kit("");
    }

    std::string keys_;
};

TEST_F(SignedMsgTest, SignedXmlGoesToCheckAndVerifies) {
    // Signing can be opened from a key folder or from a certificate file; the same expectations
    // apply to both.
    const std::string sources[] = {keys_ + "/kit/participant", keys_ + "/participant.cer"};
    // The central node's clock runs a day behind ours.
    vesk_library().time_offset = 86400;
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        ASSERT_EQ(1, veskInitCryptoSign(source.c_str(), "200001", "A@FIRM")) << error_text();
        EXPECT_EQ(1, veskInitCryptoSign("elsewhere", "1", "x"));  // one is open: nothing else
        const size_t before = central_->records().size();
        // The signing time is the local time less time_offset, so with 86400 seconds the packet
        // must carry yesterday's date.
        const time_t day_before = time(nullptr) - 86400;
        ASSERT_EQ(1, veskSendMsg(scheme_.get(), "MsgOrder", "price,qty", "10.5,3")) << error_text();
        EXPECT_EQ("34793", text_or_null(veskGetReplyValue("number")));  // 1000 + 0x8401
        ASSERT_EQ(1, veskPostMsg(scheme_.get(), "MsgLimit", "amount", "-5", "B@FIRM.desk"))
            << error_text();
        const CertDepot depot = test_depot(keys_);
        // What differs between the two packets. The order that waits for a reply has type 2070,
        // which is its code 22 plus 2048; the posted limit has a plain 24.
        struct Expect {
            bool waits;
            const char* type;
            std::string xml;
        } expects[] = {
            {true, "2070",
             "<MsgOrder>\n<price>10.50</price>\n<qty>3</qty>\n<max_qty>0</max_qty>\n</MsgOrder>"},
            {false, "24", "<MsgLimit>\n<amount>-5.00</amount>\n</MsgLimit>"},
        };
        for (size_t i = 0; i < 2; ++i) {
            // The send has returned before the post starts, so the order is record before + 1 and
            // the limit before + 2.
            const CentralRecord r = received(before + 1 + i);
            EXPECT_EQ("ROOT.check", r.to);
            EXPECT_EQ(expects[i].waits, r.waits);
            EXPECT_EQ(COMMSERV_CLASS_ORDINARY, r.msg_class);
            EXPECT_EQ(MSG_SIGNED_XML, r.code);
            EXPECT_EQ(8, r.priority);
            PacketBuf packet;
            ASSERT_EQ(CRYPTO_OK, packet_parse(reinterpret_cast<const uint8_t*>(r.body.data()),
                                              r.body.size(), nullptr, &packet));
            EXPECT_EQ(CRYPTO_OK, packet_verify(&packet, 0, depot, nullptr));
            EXPECT_EQ(expects[i].type, packet_value(packet, 0, TAG_PTYPE));
            EXPECT_EQ("ROOT.check", packet_value(packet, 0, TAG_TO));
            EXPECT_EQ("A@FIRM", packet_value(packet, 0, TAG_FROM));
            char date[16];
            tm parts{};
            localtime_r(&day_before, &parts);
            strftime(date, sizeof date, "%Y/%m/%d", &parts);
            // Only the leading date is compared; the time of day is left open.
            EXPECT_EQ(0u, packet_value(packet, 0, TAG_TIME).rfind(date, 0))
                << packet_value(packet, 0, TAG_TIME);
            // body and end are offsets from base, so their difference is the length of the signed
            // text.
            const std::string body(reinterpret_cast<const char*>(packet.base) + packet.body,
                                   packet.end - packet.body);
            // The signed text includes a terminating zero byte, which has to be added to the
            // expected XML.
            EXPECT_EQ(expects[i].xml + std::string(1, '\0'), body);
        }
        // Needed before the next source: an init while signing is open returns 1 but opens nothing
        // new.
        EXPECT_EQ(1, veskCloseCryptoSign());
    }
    // Closed: messages go packed to the central node again.
    const size_t before = central_->records().size();
    ASSERT_EQ(1, veskSendMsg(scheme_.get(), "MsgOrder", "qty", "3"));
    const CentralRecord r = received(before + 1);
    EXPECT_EQ("ROOT.master", r.to);
    EXPECT_EQ(22, r.code);
}

TEST_F(SignedMsgTest, SigningThatCannotStartIsReported) {
    EXPECT_EQ(0, veskInitCryptoSign("C:\\KEYDIR", "200001", "A@FIRM"));
    EXPECT_EQ("CryptoSystem error: can't init", error_text());
    use_kit("");
    EXPECT_EQ(0, veskInitCryptoSign((keys_ + "/kit/participant").c_str(), "200001", "A@FIRM"));
    EXPECT_EQ("CryptoSystem error: can't load verba", error_text());
    // Nothing is open: the message goes packed.
    const size_t before = central_->records().size();
    ASSERT_EQ(1, veskSendMsg(scheme_.get(), "MsgOrder", "qty", "3"));
    EXPECT_EQ(22, received(before + 1).code);
    // An expired certificate opens but cannot sign: nothing is sent.
    ASSERT_EQ(1, veskInitCryptoSign((keys_ + "/expired.cer").c_str(), nullptr, "A@FIRM"));
    EXPECT_EQ(0, veskSendMsg(scheme_.get(), "MsgOrder", "qty", "3"));
    EXPECT_EQ("CryptoSystem error: sign error", error_text());
    // The count still includes only the packed message above; a failed signature does not fall
    // back to sending unsigned.
    EXPECT_EQ(before + 1, central_->records().size());

    // A certificate so large that its signature outgrows the packet's 2048 bytes of room.
    EXPECT_EQ(1, veskCloseCryptoSign());
    TempDir dir("vesk-large-certificate");
    const std::string store = dir.path("MY"), log = dir.path("openssl.log");
    ASSERT_EQ(0, mkdir(store.c_str(), 0755));
    // The 1500-character comment is what makes the certificate large. The key and certificate go
    // into the MY folder, which comes under the store root set below.
    ASSERT_EQ(0, run_program({"openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2001",
                              "-pkeyopt", "paramset:A", "-nodes", "-keyout", store + "/large.key",
                              "-out", store + "/large.crt", "-subj", "/CN=Large", "-days", "2",
                              "-addext", "nsComment=" + std::string(1500, 'x')},
                             log))
        << read_file(log);
    // openssl wrote the certificate as PEM text, while the record is built from its DER bytes.
    ASSERT_EQ(0, run_program({"openssl", "x509", "-in", store + "/large.crt", "-outform", "DER",
                              "-out", dir.path("large.der")},
                             log));
    const std::string cer =
        dir.write("large.cer", certificate_record("300004", read_file(dir.path("large.der"))));
    capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, dir.dir());
    // Opening succeeds; the size matters only when a message is signed.
    ASSERT_EQ(1, veskInitCryptoSign(cer.c_str(), nullptr, "A@FIRM"));
    EXPECT_EQ(0, veskSendMsg(scheme_.get(), "MsgOrder", "qty", "3"));
    EXPECT_EQ("CryptoSystem error: no space for body", error_text());
    EXPECT_EQ(before + 1, central_->records().size());
}

TEST_F(SignedMsgTest, TheKitFolderAndKeyMediaComeFromTheLibrarysSettings) {
    // The library has to be closed and started again, with the same steps as in SetUp, to work
    // from the settings appended below.
    veskClose();
    use_kit("");
    const TempDir medium("medium-a");
    // The temporary stream is closed at the end of this statement, so the section is on disk
    // before the library is given the file again.
    std::ofstream(ini_, std::ios::app) << "[Crypto]\nKitFolder=" << KITS_DIR << "/full\n"
                                       << "MediumA=" << medium.dir() << "\n";
    veskSetIniPathEx(ini_.c_str(), 0);
    ASSERT_EQ(1, veskIdentify("A@FIRM", carrow_testing::Site::password("A@FIRM").c_str(), ""));
    ASSERT_NE(0, veskRegisterCallback(&Events::callback));
    EXPECT_EQ(1, veskInitCryptoSign((keys_ + "/kit/participant").c_str(), "200001", "A@FIRM"))
        << error_text();
    // A: is the configured folder (empty, so the kit finds no key there); B: is no medium.
    EXPECT_NE(KIT_NOT_DRIVE_AB, verba_load_key("A:", nullptr));
    EXPECT_EQ(KIT_NOT_DRIVE_AB, verba_load_key("B:", nullptr));
}

}  // namespace
}  // namespace vesk_testing
