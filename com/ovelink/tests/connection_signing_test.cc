// The Connection's signing object and crypto test on a real site with the tests' central node
// (testing/central_node.h): the test's signed packet as the central check reads it, the answers
// before Open and after Close and without a signing object, answers that are not "OK" (short,
// unterminated, refused), and signatures in one thread while another opens and closes the
// signing object.
#include <atomic>
#include <chrono>
#include <thread>

#include "client/crypto/packet.h"
#include "com/ovelink/connection_signing.h"
#include "com/ovelink/tests/connection_fixture.h"
#include "com/txmsg/codes.h"
#include "platform/carrow/record_holder.h"
#include "testing/central_node.h"
#include "testing/cert_record_file.h"
#include "testing/temp_dir.h"

namespace {

using namespace carrow_testing;

struct TestAnswer {
    std::string description;
    int32_t crypto = -1;
    VARIANT_BOOL ok = VARIANT_FALSE;
};

class ConnectionSigningTest : public SiteModuleTest {
  protected:
    void SetUp() override {
        SiteModuleTest::SetUp();
        ini_ = client_ini("A@FIRM", "A@FIRM");
        central_ = std::make_unique<CentralNode>(ini_);
        ASSERT_TRUE(central_->ok());
        connection_ = create<IConnection>(CLSID_Connection);
        ASSERT_TRUE(connection_);
    }
    void TearDown() override {
        VARIANT_BOOL done;
        int32_t crypto = 0;
        if (connection_) {
            connection_->CloseCryptoSystem(&crypto, &done);
            connection_->Close(&done);
        }
        connection_.reset();
        central_.reset();
        CommServClose();
        SiteModuleTest::TearDown();
    }
    void open() {
        Bstr file(ini_);
        VARIANT_BOOL opened = VARIANT_FALSE;
        ASSERT_EQ(S_OK, connection_->Open(file.get(), nullptr, nullptr, nullptr, &opened));
        ASSERT_EQ(VARIANT_TRUE, opened);
    }
    HRESULT open_signing(const char* dir, const char* cert, const char* from, int32_t* crypto,
                         VARIANT_BOOL* ok) {
        Bstr d{std::string_view(dir)}, c{std::string_view(cert)}, f{std::string_view(from)};
        return connection_->OpenCryptoSystem(d.get(), c.get(), f.get(), crypto, ok);
    }
    TestAnswer test() {
        TestAnswer a;
        Bstr description;
        EXPECT_EQ(S_OK, connection_->TestCryptoSystem(description.out(), &a.crypto, &a.ok));
        a.description = description.utf8();
        return a;
    }

    std::string ini_;
    std::unique_ptr<CentralNode> central_;
    ComPtr<IConnection> connection_;
};

TEST_F(ConnectionSigningTest, TheCentralCheckAcceptsTheSignedTestText) {
    TestAnswer a = test();
    EXPECT_EQ("Connection isn't open", a.description);
    EXPECT_EQ(0, a.crypto);
    EXPECT_EQ(VARIANT_FALSE, a.ok);
    ASSERT_NO_FATAL_FAILURE(open());
    a = test();
    EXPECT_EQ("CryptoSystem isn't open", a.description);
    EXPECT_EQ(0, a.crypto);

    // Without a CertId or a FromAddress nothing opens and the result stays as it was.
    int32_t crypto = 77;
    VARIANT_BOOL ok = VARIANT_TRUE;
    ASSERT_EQ(S_OK, open_signing("C:\\KEYDIR", "200001", "", &crypto, &ok));
    EXPECT_EQ(77, crypto);
    EXPECT_EQ(VARIANT_FALSE, ok);
    EXPECT_EQ("CryptoSystem isn't open", test().description);

    // Any key folder opens the placeholder signing.
    ASSERT_EQ(S_OK, open_signing("C:\\KEYDIR", "200001", "A@FIRM", &crypto, &ok));
    EXPECT_EQ(0, crypto);
    EXPECT_EQ(VARIANT_TRUE, ok);
    a = test();
    EXPECT_EQ("Test OK", a.description);
    EXPECT_EQ(0, a.crypto);
    EXPECT_EQ(VARIANT_TRUE, a.ok);

    const std::vector<CentralRecord> records = central_->records();
    ASSERT_EQ(1u, records.size());
    const CentralRecord& r = records[0];
    EXPECT_EQ("ROOT.check", r.to);
    EXPECT_EQ(MSG_CRYPTO_TEST, r.code);
    EXPECT_EQ(12, r.priority);
    EXPECT_TRUE(r.waits);
    EXPECT_EQ("accepted", r.verdict);
    PacketBuf packet;
    ASSERT_EQ(CRYPTO_OK, packet_parse(reinterpret_cast<const uint8_t*>(r.body.data()),
                                      r.body.size(), nullptr, &packet));
    EXPECT_EQ("2074", packet_value(packet, 0, TAG_PTYPE));
    EXPECT_EQ("ROOT.master", packet_value(packet, 0, TAG_TO));
    EXPECT_EQ("200001", packet_value(packet, 0, TAG_CID));
    EXPECT_EQ("A@FIRM", packet_value(packet, 0, TAG_FROM));
    EXPECT_EQ(19u, packet_value(packet, 0, TAG_TIME).size());
    EXPECT_EQ(132u, packet_value(packet, 0, TAG_SIGN).size());
    EXPECT_EQ(kCryptoTestText,
              std::string_view(reinterpret_cast<const char*>(packet.base) + packet.body,
                               packet.end - packet.body));

    // Closed signing, then a closed Connection.
    ASSERT_EQ(S_OK, connection_->CloseCryptoSystem(&crypto, &ok));
    EXPECT_EQ(VARIANT_TRUE, ok);
    EXPECT_EQ("CryptoSystem isn't open", test().description);
    ASSERT_EQ(S_OK, open_signing("/keys", "200001", "A@FIRM", &crypto, &ok));
    VARIANT_BOOL closed = VARIANT_FALSE;
    ASSERT_EQ(S_OK, connection_->Close(&closed));
    EXPECT_EQ("Connection isn't open", test().description);
    EXPECT_EQ(1u, central_->records().size());
}

// The extended opening and the identity change, as a script calls them by name: both need a
// CertId and a FromAddress, and the test's packet then carries the identity given last. A
// signing object opened on a certificate file cannot sign in this build: the test answers
// "CryptoSystem error" with the signer's 5.
TEST_F(ConnectionSigningTest, ExtendedOpeningAndIdentityThroughDispatch) {
    ASSERT_NO_FATAL_FAILURE(open());
    TempDir dir("ovelink-signing");
    const std::string cer = dir.write("signer.cer", keyless_certificate_record("300003"));
    IDispatch* object = connection_.get();  // a dual interface
    // Calls a crypto method by its dispid with the texts, as a script does.
    auto call = [&](DISPID id, std::vector<std::string> texts, int32_t* crypto) {
        Variant out_crypto;
        out_crypto.vt = VT_I4;
        out_crypto.lVal = *crypto;
        std::vector<Variant> args(texts.size() + 1);
        args[0].vt = VT_BYREF | VT_VARIANT;
        args[0].pvarVal = &out_crypto;
        for (size_t i = 0; i < texts.size(); ++i) {
            args[texts.size() - i].vt = VT_BSTR;
            args[texts.size() - i].bstrVal = bstr_from_utf8(texts[i]);
        }
        DISPPARAMS params{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
        Variant result;
        EXPECT_EQ(S_OK, object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.out(),
                                       nullptr, nullptr));
        *crypto = out_crypto.vt == VT_I4 ? out_crypto.lVal : -1;
        return result.vt == VT_BOOL && result.boolVal == VARIANT_TRUE;
    };
    constexpr DISPID kOpenEx = 107, kSetParamEx = 108;
    struct Case {
        const char* name;
        DISPID method;
        std::vector<std::string> texts;
        bool ok;           // true, with the crypto result 0, when the call went through
        const char* test;  // the crypto test's description
        const char* cid;   // the test packet's CID and FROM when it was sent
        const char* from;
    } cases[] = {
        {"open without a FromAddress",
         kOpenEx,
         {"C:\\KEYDIR", "200001", "KEY1", ""},
         false,
         "CryptoSystem isn't open",
         nullptr,
         nullptr},
        {"open without a CertId",
         kOpenEx,
         {"C:\\KEYDIR", "", "KEY1", "A@FIRM"},
         false,
         "CryptoSystem isn't open",
         nullptr,
         nullptr},
        {"open",
         kOpenEx,
         {"C:\\KEYDIR", "200001", "KEY1", "A@FIRM"},
         true,
         "Test OK",
         "200001",
         "A@FIRM"},
        {"identity without a CertId",
         kSetParamEx,
         {"", "KEY2", "B@FIRM"},
         false,
         "Test OK",
         "200001",
         "A@FIRM"},
        {"identity without a FromAddress",
         kSetParamEx,
         {"300002", "KEY2", ""},
         false,
         "Test OK",
         "200001",
         "A@FIRM"},
        {"identity",
         kSetParamEx,
         {"300002", "KEY2", "B@FIRM"},
         true,
         "Test OK",
         "300002",
         "B@FIRM"},
        {"open again changes nothing",
         kOpenEx,
         {cer, "200001", "KEY1", "A@FIRM"},
         true,
         "Test OK",
         "300002",
         "B@FIRM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = central_->records().size();
        int32_t crypto = 77;
        EXPECT_EQ(c.ok, call(c.method, c.texts, &crypto));
        if (c.ok) {
            EXPECT_EQ(0, crypto);
        }
        const TestAnswer a = test();
        EXPECT_EQ(c.test, a.description);
        if (c.cid == nullptr) continue;
        const std::vector<CentralRecord> records = central_->records();
        ASSERT_EQ(before + 1, records.size());
        PacketBuf packet;
        ASSERT_EQ(CRYPTO_OK,
                  packet_parse(reinterpret_cast<const uint8_t*>(records.back().body.data()),
                               records.back().body.size(), nullptr, &packet));
        EXPECT_EQ(c.cid, packet_value(packet, 0, TAG_CID));
        EXPECT_EQ(c.from, packet_value(packet, 0, TAG_FROM));
    }
    // On a certificate file.
    int32_t crypto = -1;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, connection_->CloseCryptoSystem(&crypto, &ok));
    EXPECT_TRUE(call(kOpenEx, {cer, "200001", "KEY1", "A@FIRM"}, &crypto));
    EXPECT_EQ(0, crypto);
    const size_t before = central_->records().size();
    const TestAnswer a = test();
    EXPECT_EQ("CryptoSystem error", a.description);
    EXPECT_EQ(5, a.crypto);
    EXPECT_EQ(VARIANT_FALSE, a.ok);
    EXPECT_EQ(before, central_->records().size());
}

// The answer's body is read as a text only within its length.
TEST_F(ConnectionSigningTest, OnlyTheTextOkPassesTheTest) {
    ASSERT_NO_FATAL_FAILURE(open());
    int32_t crypto = 0;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, open_signing("C:\\KEYDIR", "200001", "A@FIRM", &crypto, &ok));
    struct Case {
        const char* name;
        std::string body;   // the answer's body, unless error is set
        const char* error;  // a refusal's text
        const char* expected;
    } cases[] = {
        {"empty", "", nullptr, "Test failed"},
        {"one letter", "O", nullptr, "Test failed"},
        {"unterminated", "OK", nullptr, "Test OK"},
        {"terminated", std::string("OK\0", 3), nullptr, "Test OK"},
        {"longer", std::string("OKAY\0", 5), nullptr, "Test failed"},
        {"refused", "", "no such check", "no such check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        central_->role().SetReply([&c](const CommServMsg*, CommServMsg* reply) {
            if (c.error != nullptr) {
                CommServSetReplyError(reply, c.error);
            } else {
                CommServSetMsgBody(reply, c.body.data(), static_cast<uint32_t>(c.body.size()));
            }
        });
        const TestAnswer a = test();
        EXPECT_EQ(c.expected, a.description);
        EXPECT_EQ(std::string(c.expected) == "Test OK" ? VARIANT_TRUE : VARIANT_FALSE, a.ok);
        EXPECT_EQ(0, a.crypto);
    }
}

// One thread signs while another closes and opens the signing object: every signature is a
// whole packet or the closed object's 3, never a packet of a half-closed one.
TEST(ConnectionSigning, SignaturesMeetOpeningAndClosingWhole) {
    ConnectionSigning signing;
    ASSERT_EQ(0, signing.Open("C:\\KEYDIR", "200001", "KEY", "A@FIRM"));
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            signing.Close();
            signing.Open("C:\\KEYDIR", "200001", "KEY", "A@FIRM");
        }
    });
    int signed_count = 0, closed_count = 0;
    // On a crowded machine the closer can hold the object closed for many thousands of tries,
    // each of which returns at once: go on (within a bound in time) until some signatures met
    // the race.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 2000 || (signed_count == 0 && std::chrono::steady_clock::now() < give_up);
         ++i) {
        char out[16 + 2048];
        int32_t length = sizeof out;
        const int32_t rc = signing.Sign(kCryptoTestTypeId, "ROOT.master", kCryptoTestText.data(),
                                        16, out, &length, nullptr, "2026/12/15 10:00:00");
        if (rc == 3) {
            ++closed_count;
            continue;
        }
        ASSERT_EQ(0, rc);
        ++signed_count;
        PacketBuf packet;
        ASSERT_EQ(CRYPTO_OK, packet_parse(reinterpret_cast<const uint8_t*>(out),
                                          static_cast<size_t>(length), nullptr, &packet));
        EXPECT_EQ("200001", packet_value(packet, 0, TAG_CID));
        EXPECT_EQ("A@FIRM", packet_value(packet, 0, TAG_FROM));
    }
    stop = true;
    closer.join();
    EXPECT_GT(signed_count, 0);
    RecordProperty("closed", closed_count);
}

}  // namespace
