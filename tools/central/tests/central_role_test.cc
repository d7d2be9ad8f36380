// The central node's role on records made in the test: the scheme as the client library reads it,
// the verdicts on packed, text and signed messages and on the crypto test (a table of cases), the
// MsgReply that answers them, and records that wait for nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/vesk/msg_scheme.h"
#include "com/txmsg/codes.h"
#include "com/txmsg/txmsg.h"
#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"
#include "tools/central/central_role.h"

namespace {

// Packs a cleared order with the given action. Packing does not judge the action, so '\x01' packs
// as well and is refused only when the body is read back.
std::string packed_order(char action) {
    MsgOrder order;
    MsgOrder_clear(&order);
    order.msg_action = action;
    CoreMsg msg;
    EXPECT_EQ(CORE_OK, MsgOrder_tomsg(msg.get(), &order));
    return std::string(reinterpret_cast<const char*>(msg->body), msg->length);
}

std::string order_text() {
    MsgOrder order;
    MsgOrder_clear(&order);
    std::string text(MsgOrder_xml_size, '\0');
    EXPECT_EQ(CORE_OK, _struct_to_xml_MsgOrder(text.data(), MsgOrder_xml_size, &order));
    // The buffer has the largest size; keeping strlen + 1 bytes leaves one zero, at the very end,
    // as check_text demands.
    text.resize(strlen(text.c_str()) + 1);
    return text;
}

std::string order_image() {
    MsgOrder order;
    MsgOrder_clear(&order);
    return std::string(reinterpret_cast<const char*>(&order), sizeof order);
}

// A signed packet of one kit-signed layer around body, as the signing object writes it.
std::string packet(const char* ptype, const std::string& body) {
    // Lines of name~value~ end at the ~~ line, and the body follows. The body is appended as a
    // std::string, so the zero bytes of an image are kept.
    return std::string("PSTART~\r\nTO~ROOT.master~\r\nUID~") + std::string(32, 'A') +
           "~\r\nPTYPE~" + ptype + "~\r\nCID~200001~\r\nTYPE~PSIGNED~\r\nSIGN~" +
           std::string(132, 'W') + "~\r\n~~\r\n" + body;
}

// parsed means something only when parses is true; the crypto test's answers are plain text and
// are compared through reply.
struct Answer {
    bool accepted = false;
    std::string verdict;
    std::string reply;  // the reply's body
    MsgReply parsed{};
    bool parses = false;
};

Answer handle(CentralRole& role, const char* service, uint16_t code, const std::string& body) {
    CarrowRecord request, reply;
    request.msg.code = code;
    request.msg.priority = kTxmsgPriority;
    CommServSetMsgBody(&request.msg, body.data(), static_cast<uint32_t>(body.size()));
    const CentralRecord r = role.Handle(service, request.msg, &reply.msg);
    // The body is copied out because the reply record ends with this function.
    Answer a{r.accepted, r.verdict,
             std::string(reinterpret_cast<const char*>(reply.msg.body), reply.msg.bodyLength)};
    CoreMsg m;
    a.parses = msg_set_body(m.get(), a.reply.data(), static_cast<uint32_t>(a.reply.size())) ==
                   CORE_OK &&
               MsgReply_frommsg(&a.parsed, m.get()) == CORE_OK;
    return a;
}

TEST(CentralRole, TheSchemeReadsInTheClientLibrary) {
    CentralRole role;
    CarrowRecord request, reply;
    request.msg.code = VESK_MSG_SCHEME_REQUEST;
    EXPECT_TRUE(CentralRole::Claims(request.msg));
    role.Handle("master", request.msg, &reply.msg);
    MsgScheme* scheme = vesk_read_msg_scheme(&reply.msg);
    ASSERT_NE(nullptr, scheme);
    // MsgReply and the seven transaction messages. ASSERT stops the test here on a mismatch, since
    // messages[0] is read next.
    ASSERT_EQ(8u, scheme->messagesCount);
    EXPECT_STREQ("MsgReply", scheme->messages[0]->name);
    EXPECT_EQ(0xFF00, scheme->messages[0]->typeId);
    EXPECT_EQ(7u, scheme->messages[0]->fieldsCount);
    const MsgDef* order = vesk_msg_by_name(scheme, "MsgOrder");
    ASSERT_NE(nullptr, order);
    EXPECT_EQ(22, order->typeId);
    EXPECT_STREQ("msg_action", order->fields[0].name);
    EXPECT_STREQ("a", order->fields[0].type);
    // 39176, like 0xFF00 above, is over 32767, so the test would fail if type ids were read as
    // signed 16-bit numbers.
    EXPECT_EQ(39176, vesk_msg_by_name(scheme, "MsgAssetOut")->typeId);
    vesk_free_msg_scheme(scheme);
}

TEST(CentralRole, EveryFormIsCheckedAndAnswered) {
    const std::string text = order_text();
    std::string cut = text.substr(0, text.size() / 2);
    // Ending the half text with a zero gets it past the terminator test, so it is the XML reading
    // that fails.
    cut.push_back('\0');
    // 22 and 2070 are the packed and text codes of MsgOrder. In the signed cases the record's code
    // picks the envelope and the packet's PTYPE names the content, so each can be wrong alone. The
    // short image loses one byte of 156 and fails on its size before a field is read.
    struct Case {
        const char* name;
        const char* service;
        uint16_t code;
        std::string body;
        const char* verdict;
    } cases[] = {
        {"packed", "master", 22, packed_order('N'), "accepted"},
        {"packed, bad field", "master", 22, packed_order('\x01'),
         "refused: field 0 (msg_action) is invalid"},
        {"packed, cut short", "master", 22, packed_order('N').substr(0, 9),
         "refused: the body does not read (0x80000203)"},
        {"text", "master", 2070, text, "accepted"},
        {"text cut inside", "master", 2070, cut, "refused: field 13 (memo) is invalid"},
        {"text without terminator", "master", 2070, text.substr(0, text.size() - 1),
         "refused: the text is not one terminated text"},
        {"unknown code", "master", 77, "", "refused: code 77 names no message"},
        {"signed text", "check", MSG_SIGNED_XML, packet("2070", text), "accepted"},
        {"signed image", "check", MSG_SIGNED, packet("22", order_image()), "accepted"},
        {"signed image, short", "check", MSG_SIGNED, packet("22", order_image().substr(1)),
         "refused: the image has 155 bytes, not 156"},
        {"signed image, text type", "check", MSG_SIGNED, packet("2070", order_image()),
         "refused: the packet's type is 2070"},
        {"signed, no message", "check", MSG_SIGNED_XML, packet("9", text),
         "refused: the packet's type 9 names no message"},
        {"not a packet", "check", MSG_SIGNED_XML, text,
         "refused: the packet does not read (0xE016138E)"},
        {"plain at check", "check", 22, packed_order('N'), "refused: code 22 is not signed"},
    };
    // One role serves all the cases, so the numbers run on from one to the next.
    CentralRole role;
    uint32_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = handle(role, c.service, c.code, c.body);
        // Refused records are counted as well.
        ++number;
        EXPECT_EQ(c.verdict, a.verdict);
        ASSERT_TRUE(a.parses) << "the answer is a MsgReply";
        EXPECT_EQ(a.accepted ? 0 : 1, a.parsed.severity);
        EXPECT_EQ(number, a.parsed.id);
        EXPECT_EQ(number, a.parsed.reply_num);
        EXPECT_EQ(1251u, a.parsed.code_page);
        // The reply carries the whole verdict, so each one here must fit the description field, to
        // which copy_text would cut it.
        EXPECT_EQ(c.verdict, std::string(a.parsed.description));
        EXPECT_NE(0, a.parsed.time.year);
    }
    EXPECT_EQ(std::size(cases), role.records().size());
}

TEST(CentralRole, TheCryptoTestIsAnsweredWithOk) {
    CentralRole role;
    const std::string test_text(kCryptoTestText);
    Answer a = handle(role, "check", MSG_CRYPTO_TEST, packet("2074", test_text));
    EXPECT_EQ("accepted", a.verdict);
    // The length 3 keeps the terminator, which the answer carries.
    EXPECT_EQ(std::string("OK\0", 3), a.reply);
    // The comparison is exact, and the bare tag is not the whole of kCryptoTestText.
    a = handle(role, "check", MSG_CRYPTO_TEST, packet("2074", "<MsgCryptoTest>"));
    EXPECT_EQ("refused: the test text is not <MsgCryptoTest>", a.verdict);
    EXPECT_EQ(a.verdict + '\0', a.reply);
    // The type is tested before the text, so the right text under 2070 is refused for its type.
    a = handle(role, "check", MSG_CRYPTO_TEST, packet("2070", test_text));
    EXPECT_EQ("refused: the packet's type is 2070", a.verdict);
}

TEST(CentralRole, ARecordThatWaitsForNothingIsKeptUnanswered) {
    CentralRole role;
    CarrowRecord request;
    request.msg.code = 22;
    const std::string body = packed_order('N');
    CommServSetMsgBody(&request.msg, body.data(), static_cast<uint32_t>(body.size()));
    // A null reply means that the sender does not wait.
    const CentralRecord r = role.Handle("master", request.msg, nullptr);
    EXPECT_FALSE(r.waits);
    EXPECT_EQ("MsgOrder", r.name);
    EXPECT_EQ(1u, role.records().size());
}

}  // namespace
