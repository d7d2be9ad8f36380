// The message objects' sends on a real site (nats-server) against a central node of the test
// process: every class with every field at its widest goes out whole in the four forms, and the
// central node reads each form back (the packed body by the record's layout, the XML text by its
// reader, the signed packets by the crypto library's packet reader); and the failures a client
// meets: no open Connection, no signing object, no answer, an answer too short, a record the
// checks refuse, a second send from inside the first one's wait.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/crypto/packet.h"
#include "com/ovelink/tests/connection_fixture.h"
#include "com/ovelink/tests/message_values.h"
#include "common/msg_holder.h"
#include "testing/central_node.h"
#include "testing/cert_record_file.h"
#include "testing/temp_dir.h"

namespace {

using carrow_testing::CentralNode;

constexpr DATETIME kReplyTime{2026, 12, 13, 10, 20, 30, 0};

// An answer of the test's own: a MsgReply of severity 200 whose id is the request's code.
void compose_reply(const CommServMsg* request, CommServMsg* reply) {
    CommServMsgCompose(reply, "14tcc42", 200, request->code, &kReplyTime, "text", "accepted", 1251,
                       7);
}

// What one SendExt gave back.
struct Sent {
    VARIANT_BOOL result = VARIANT_FALSE;
    std::string desc;
    int32_t severity = -1, id = -1, code_page = -1, crypto = -1;
    uint16_t reply_num = 0;
    Variant time, uid;
};

template <class I>
Sent send_ext(I* object, int32_t is_signed, int32_t is_xml) {
    Sent s;
    Bstr desc;
    EXPECT_EQ(S_OK, object->SendExt(is_signed, is_xml, desc.out(), &s.severity, &s.id, &s.time,
                                    &s.code_page, &s.reply_num, &s.crypto, &s.uid, &s.result));
    s.desc = desc.utf8();
    return s;
}

// Sends by name through IDispatch, as a script does: SendExt(isSigned, isXML, ...outs).
Sent dispatch_send(IDispatch* object, int32_t is_signed, int32_t is_xml) {
    Sent s;
    // Arguments in reverse order: pUID, pCryptoRes, reply_num, pCode_page, pTime, pId, pSeverity,
    // pDesc (each a reference to a VARIANT of the caller's), then the two ins.
    Variant outs[8];
    Variant args[10];
    for (int i = 0; i < 8; ++i) {
        args[i].vt = VT_BYREF | VT_VARIANT;
        args[i].pvarVal = &outs[i];
    }
    args[8].vt = VT_I4, args[8].lVal = is_xml;
    args[9].vt = VT_I4, args[9].lVal = is_signed;
    DISPPARAMS call{args, nullptr, 10, 0};
    Variant result;
    EXPECT_EQ(S_OK, object->Invoke(104, IID_NULL, 0, DISPATCH_METHOD, &call, result.out(), nullptr,
                                   nullptr));
    s.result = result.vt == VT_BOOL ? result.boolVal : VARIANT_FALSE;
    s.desc = text_of(outs[7]);
    return s;
}

class MessageSendTest : public SiteModuleTest {
  protected:
    void SetUp() override {
        SiteModuleTest::SetUp();
        connection_ = create<IConnection>(CLSID_Connection);
        ASSERT_TRUE(connection_);
    }
    // The Connection is the process's one object: the next test must find it closed, with its
    // signing object closed.
    void TearDown() override {
        VARIANT_BOOL closed;
        int32_t crypto = 0;
        if (connection_) connection_->CloseCryptoSystem(&crypto, &closed);
        if (connection_) connection_->Close(&closed);
        connection_.reset();
        central_.reset();
        SiteModuleTest::TearDown();
    }
    // The central node; with own_reply, answering with compose_reply instead of its verdicts.
    void start_central(bool own_reply = true) {
        central_ = std::make_unique<CentralNode>(site_.ini());
        ASSERT_TRUE(central_->ok());
        if (own_reply) central_->role().SetReply(compose_reply);
    }
    void open() {
        const std::string ini = client_ini("A@FIRM", "A@FIRM");
        Bstr file(ini), name(std::string_view("A@FIRM")),
            password(std::string_view(carrow_testing::Site::password("A@FIRM")));
        VARIANT_BOOL result = VARIANT_FALSE;
        ASSERT_EQ(S_OK, connection_->Open(file.get(), name.get(), password.get(), nullptr, &result));
        ASSERT_EQ(VARIANT_TRUE, result);
    }
    void open_signing(const std::string& key_dir = "keys") {
        Bstr dir{std::string_view(key_dir)}, cert(std::string_view("123456")),
            from(std::string_view("A@FIRM"));
        int32_t crypto = -1;
        VARIANT_BOOL result = VARIANT_FALSE;
        ASSERT_EQ(S_OK, connection_->OpenCryptoSystem(dir.get(), cert.get(), from.get(), &crypto, &result));
        ASSERT_EQ(0, crypto);
        ASSERT_EQ(VARIANT_TRUE, result);
    }
    // The records the central node received so far, from the count'th on, once there are n.
    std::vector<CentralRecord> received(size_t from, size_t n) {
        std::vector<CentralRecord> got;
        EXPECT_TRUE(wait_until([&] { return central_->records().size() >= from + n; }));
        got = central_->records();
        return std::vector<CentralRecord>(got.begin() + static_cast<long>(std::min(from, got.size())),
                                          got.end());
    }

    ComPtr<IConnection> connection_;
    std::unique_ptr<CentralNode> central_;
};

// The signed packet's content: parsed by the crypto library's reader, one signed layer whose
// PTYPE is the type id; "" after a failure.
std::string packet_content(const std::string& body, long type_id) {
    PacketBuf packet;
    const crypto_result rc =
        packet_parse(reinterpret_cast<const uint8_t*>(body.data()), body.size(), nullptr, &packet);
    if (rc != 0) {
        ADD_FAILURE() << "the packet does not parse: " << std::hex << rc;
        return "";
    }
    EXPECT_EQ(1u, packet.layers.size());
    if (packet.layers.empty()) return "";
    EXPECT_EQ(KIND_SIGNED, packet.layers[0].kind);
    EXPECT_EQ(std::to_string(type_id), packet_value(packet, 0, TAG_PTYPE));
    return std::string(reinterpret_cast<const char*>(packet.base + packet.body), packet.end - packet.body);
}

// An XML body as the central node reads it: the whole text with its terminator, which reads
// back into the expected record.
void expect_xml(const txmsg_desc& d, const std::string& body, const std::vector<uint8_t>& expected) {
    ASSERT_FALSE(body.empty());
    EXPECT_EQ('\0', body.back()) << "the text goes with its terminator";
    const std::string text = body.substr(0, body.size() - 1);
    EXPECT_EQ(std::string::npos, text.find('\0'));
    const std::string closing = std::string("</") + d.name + ">\n";
    ASSERT_GE(text.size(), closing.size());
    EXPECT_EQ(closing, text.substr(text.size() - closing.size())) << "the text is whole";
    std::vector<uint8_t> read(d.size);
    d.clear(read.data());
    EXPECT_EQ(CORE_OK, d.from_xml(read.data(), text.c_str()));
    EXPECT_EQ(expected, read);
}

TEST_F(MessageSendTest, EveryClassAtItsWidestGoesWholeInTheFourForms) {
    ASSERT_NO_FATAL_FAILURE(start_central(false));
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(open_signing());
    for (const MessageClass& c : kMessageClasses) {
        SCOPED_TRACE(c.name);
        const txmsg_desc& d = record_desc(c.record);
        const txmsg_codes& codes = record_codes(c.record);
        ComPtr<IDispatch> object = create<IDispatch>(c.clsid);
        ASSERT_TRUE(object);
        put_widest(object.get(), c);
        const std::vector<uint8_t> expected = widest_record(c);

        struct Form {
            int32_t is_signed, is_xml;
            const char* to;
            uint16_t code;
        } forms[] = {
            {0, 0, "ROOT.master", codes.binary_code},
            {0, 1, "ROOT.master", codes.xml_code},
            {1, 1, "ROOT.check", MSG_SIGNED_XML},
            {1, 0, "ROOT.check", MSG_SIGNED},
        };
        for (const Form& f : forms) {
            SCOPED_TRACE(std::to_string(f.is_signed) + "/" + std::to_string(f.is_xml));
            const size_t before = central_->records().size();
            Sent s = dispatch_send(object.get(), f.is_signed, f.is_xml);
            EXPECT_EQ(VARIANT_TRUE, s.result) << s.desc;
            // The node's verdict after its own reading of the form: "<time> 0 accepted".
            EXPECT_EQ(" 0 accepted", s.desc.substr(std::min(s.desc.size(), size_t{19})));
            const std::vector<CentralRecord> got = received(before, 1);
            ASSERT_EQ(1u, got.size());
            const CentralRecord& r = got[0];
            EXPECT_TRUE(r.accepted) << r.verdict;
            EXPECT_EQ(c.record, r.name);
            EXPECT_EQ(f.to, r.to);
            EXPECT_EQ(f.code, r.code);
            EXPECT_EQ(12, r.priority);
            EXPECT_EQ(COMMSERV_CLASS_ORDINARY, r.msg_class);
            if (!f.is_signed && !f.is_xml) {
                CoreMsg body;
                ASSERT_EQ(CORE_OK, msg_set_body(body.get(), r.body.data(), uint32_t(r.body.size())));
                std::vector<uint8_t> read(d.size);
                d.clear(read.data());
                EXPECT_EQ(CORE_OK, d.frommsg(read.data(), body.get()));
                EXPECT_EQ(expected, read);
            } else if (!f.is_signed) {
                expect_xml(d, r.body, expected);
            } else if (f.is_xml) {
                expect_xml(d, packet_content(r.body, codes.xml_code), expected);
            } else {
                const std::string image = packet_content(r.body, codes.binary_code);
                EXPECT_EQ(std::string(expected.begin(), expected.end()), image)
                    << "the signed image is the record's bytes, gaps zero";
            }
        }
    }
}

// SendExt's outputs through the interface: the reply's parts, the crypto result and the UID; the
// short forms leave what they do not return.
TEST_F(MessageSendTest, RepliesFillTheOutputs) {
    ASSERT_NO_FATAL_FAILURE(start_central());
    ASSERT_NO_FATAL_FAILURE(open());
    ComPtr<IGMsgAssetOut> asset = create<IGMsgAssetOut>(CLSID_GMsgAssetOut);
    ASSERT_TRUE(asset);
    Sent s = send_ext(asset.get(), 0, 0);
    EXPECT_EQ(VARIANT_TRUE, s.result);
    EXPECT_EQ(200, s.severity) << "a severity above 127 stays positive";
    EXPECT_EQ(39176, s.id);
    EXPECT_EQ(1251, s.code_page);
    EXPECT_EQ(7, s.reply_num);
    EXPECT_EQ(0, s.crypto);
    EXPECT_EQ("2026/12/13 10:20:30", text_of(s.time));
    EXPECT_EQ(VT_EMPTY, s.uid.vt);
    s = send_ext(asset.get(), 0, 1);
    EXPECT_EQ(39320, s.id);

    ASSERT_NO_FATAL_FAILURE(open_signing());
    s = send_ext(asset.get(), 1, 1);
    EXPECT_EQ(VARIANT_TRUE, s.result);
    EXPECT_EQ(0, s.crypto);
    ASSERT_EQ(VT_BSTR, s.uid.vt);
    EXPECT_EQ(32u, SysStringLen(s.uid.bstrVal));

    Bstr desc;
    int32_t severity = -1, id = -1, code_page = -1;
    Variant time;
    VARIANT_BOOL result = VARIANT_FALSE;
    ASSERT_EQ(S_OK, asset->SendXML(desc.out(), &severity, &id, &time, &code_page, &result));
    EXPECT_EQ(VARIANT_TRUE, result);
    EXPECT_EQ(39320, id);
    ASSERT_EQ(S_OK, asset->Send(desc.out(), &result));
    EXPECT_EQ(VARIANT_TRUE, result);
    EXPECT_EQ("2026/12/13 10:20:30 200 accepted", desc.utf8());
}

// Every failure answers S_OK with false and a description ("*": any text but the empty one), and
// leaves the caller's reply outputs as they were.
TEST_F(MessageSendTest, FailuresAreDescribedAndLeaveTheReplyOutputs) {
    ComPtr<IGMsgTrade> trade = create<IGMsgTrade>(CLSID_GMsgTrade);
    ASSERT_TRUE(trade);
    auto expect_failure = [&](int32_t is_signed, int32_t is_xml, const std::string& desc) {
        Sent s;
        s.time.vt = VT_I4, s.time.lVal = 77;
        Bstr text;
        EXPECT_EQ(S_OK, trade->SendExt(is_signed, is_xml, text.out(), &s.severity, &s.id, &s.time,
                                       &s.code_page, &s.reply_num, &s.crypto, &s.uid, &s.result));
        EXPECT_EQ(VARIANT_FALSE, s.result) << desc;
        if (desc == "*") {
            EXPECT_NE("", text.utf8());
        } else {
            EXPECT_EQ(desc, text.utf8());
        }
        EXPECT_EQ(-1, s.severity) << desc;
        EXPECT_EQ(VT_I4, s.time.vt) << desc;
        EXPECT_EQ(77, s.time.lVal) << desc;
        return s;
    };
    // Before any Open.
    for (int form = 0; form < 4; ++form) expect_failure(form / 2, form % 2, "Connection isn't open");

    ASSERT_NO_FATAL_FAILURE(open());
    // Nobody holds the central node's addresses: Carrow's reason.
    expect_failure(0, 0, "*");
    ASSERT_NO_FATAL_FAILURE(start_central());
    // A signed form without an open signing object.
    EXPECT_EQ(0, expect_failure(1, 1, "CryptoSystem isn't open").crypto);
    EXPECT_EQ(0, expect_failure(1, 0, "CryptoSystem isn't open").crypto);

    // An answer too short to be a MsgReply.
    central_->role().SetReply([](const CommServMsg*, CommServMsg* reply) {
        CommServMsgCompose(reply, "14", 0, 5);
    });
    expect_failure(0, 0, "ERROR: Cannot parse reply message");
    central_->role().SetReply(compose_reply);

    // A text the record's check refuses stops the plain binary send, while the signed image goes
    // out unchecked; a '<' stops the XML forms, which cannot carry it.
    Bstr control(SysAllocString(u"\x01"));
    ASSERT_EQ(S_OK, trade->put_Issue_name(control.get()));
    expect_failure(0, 0, "MsgTrade_frommsg error");
    ASSERT_NO_FATAL_FAILURE(open_signing());
    EXPECT_EQ(VARIANT_TRUE, send_ext(trade.get(), 1, 0).result);
    Bstr angle(SysAllocString(u"a<b"));
    ASSERT_EQ(S_OK, trade->put_Issue_name(angle.get()));
    expect_failure(0, 1, "_xml_to_struct_MsgTrade error");
    expect_failure(1, 1, "_xml_to_struct_MsgTrade error");

    // After Close.
    VARIANT_BOOL closed = VARIANT_FALSE;
    ASSERT_EQ(S_OK, connection_->Close(&closed));
    ASSERT_EQ(VARIANT_TRUE, closed);
    expect_failure(0, 0, "Connection isn't open");
    expect_failure(1, 1, "Connection isn't open");
}

// A call dispatched during a send's wait may send again: the inner send completes inside the
// outer one's wait, and each gets its own answer.
TEST_F(MessageSendTest, ASecondSendFromInsideTheWaitGetsItsOwnReply) {
    ASSERT_NO_FATAL_FAILURE(start_central());
    ASSERT_NO_FATAL_FAILURE(open());
    ComPtr<IGMsgOrder> order = create<IGMsgOrder>(CLSID_GMsgOrder);
    ComPtr<IGMsgLimit> limit = create<IGMsgLimit>(CLSID_GMsgLimit);
    ASSERT_TRUE(order && limit);
    std::atomic<bool> outer_running{false}, inner_done{false};
    Sent inner;
    ASSERT_TRUE(com_apartment_post(com_current_apartment(), [&] {
        EXPECT_TRUE(outer_running.load()) << "runs inside the outer send's wait";
        inner = send_ext(limit.get(), 0, 1);
        inner_done = true;
    }));
    outer_running = true;
    Sent outer = send_ext(order.get(), 0, 0);
    outer_running = false;
    EXPECT_TRUE(inner_done.load());
    EXPECT_EQ(VARIANT_TRUE, outer.result) << outer.desc;
    EXPECT_EQ(22, outer.id);
    EXPECT_EQ(VARIANT_TRUE, inner.result) << inner.desc;
    EXPECT_EQ(2081, inner.id);
}

}  // namespace
