// The message scheme's reply read into the tree the host reads in place, its look-ups, the reply
// record, and the record a message becomes (packed or as XML text), without a network.
#include "client/vesk/msg_scheme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/vesk/reply_record.h"
#include "client/vesk/report.h"
#include "client/vesk/send_msg.h"
#include "client/vesk/signed_envelope.h"
#include "client/vesk/tests/msg_def.h"
#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"

namespace vesk_testing {
namespace {

using MsgSchemePtr = std::unique_ptr<MsgScheme, void (*)(MsgScheme*)>;
using Compose = std::function<void(CommServMsg*)>;

// Composes a scheme reply in memory and has the library parse it, giving a tree that
// veskCloseMsgScheme frees, or null when parsing fails. The tests look messages up in that tree,
// use it to read reply bodies into records and to build outgoing messages, and turn message bodies
// into XML text. The last error, the kept reply and the type ids live in the library and not in
// the tree, so they carry over from one test to the next. That is why tests clear the error and
// release the reply around their checks.
MsgSchemePtr read(const Compose& compose) {
    CarrowRecord r;
    compose(&r.msg);
    return MsgSchemePtr(vesk_read_msg_scheme(&r.msg), veskCloseMsgScheme);
}

// Gives an empty text when there is no error, so that "no error" can be compared like any other
// case.
std::string error_text() {
    const char* e = veskGetReplyError();
    return e != nullptr ? e : "";
}

// Every line printed through the messaging library while it lives.
class Printed {
  public:
    // Starts from an empty list, because the lines are static and would otherwise still hold those
    // of the previous object.
    Printed() {
        lines().clear();
        CommServRegisterPrintCallback(&Printed::keep);
    }
    // Stops the collecting but leaves the lines in place until the next object is made.
    ~Printed() { CommServRegisterPrintCallback(nullptr); }
    // Static because the print callback is a plain function with no pointer to an object. Two
    // objects alive at once would therefore share one list.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

  private:
    static void keep(const char* text) { lines().push_back(text); }
};

// A scheme of the central node: the reply, an order, the two quote messages and a text command.
void compose_scheme(CommServMsg* m) {
    // The header is two four-byte numbers: version 7 and the count of messages, 5. The count must
    // match the "c24" groups below.
    CommServMsgCompose(m, "44", 7, 5);
    // A message is its name, its two-byte type id and its field count, followed by exactly that
    // many "cc" pairs of field name and type text. MsgReply announces 4 and has four pairs.
    CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 4);
    CommServMsgCompose(m, "cc", "severity", "u1");
    CommServMsgCompose(m, "cc", "number", "i4");
    CommServMsgCompose(m, "cc", "time", "t");
    CommServMsgCompose(m, "cc", "text", "c255");
    CommServMsgCompose(m, "c24", "MsgOrder", 22, 3);
    CommServMsgCompose(m, "cc", "price", "d12.2");
    CommServMsgCompose(m, "cc", "qty", "u4");
    CommServMsgCompose(m, "cc", "note", "c20");
    // With a count of 0 the next message follows directly.
    CommServMsgCompose(m, "c24", "MsgQuote", 24, 0);
    CommServMsgCompose(m, "c24", "MsgQuoteHdr", 25, 0);
    // The id is 32769 in decimal. A message built from this definition goes out as a command, as
    // the table in PackedByTheSchemeOrRefused shows.
    CommServMsgCompose(m, "c24", "MsgCommand", 0x8001, 1);
    CommServMsgCompose(m, "cc", "text", "c80");
}

TEST(MsgScheme, MessagesAndFieldsInReplyOrder) {
    MsgSchemePtr s = read(compose_scheme);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(7u, s->version);
    ASSERT_EQ(5u, s->messagesCount);
    MsgDef* order = veskGetMsg(s.get(), 1);
    EXPECT_STREQ("MsgOrder", order->name);
    EXPECT_EQ(22, order->typeId);
    ASSERT_EQ(3u, order->fieldsCount);
    EXPECT_STREQ("qty", veskGetMsgField(order, 1)->name);
    EXPECT_STREQ("d12.2", veskGetMsgField(order, 0)->type);
    // Index 3 is the first one past the three fields. It, a negative index and a null message all
    // give null and not a crash.
    EXPECT_EQ(nullptr, veskGetMsgField(order, 3));
    EXPECT_EQ(nullptr, veskGetMsgField(order, -1));
    EXPECT_EQ(nullptr, veskGetMsgField(nullptr, 0));
    EXPECT_EQ(0u, veskGetMsg(s.get(), 2)->fieldsCount);
    EXPECT_EQ(nullptr, veskGetMsg(s.get(), 5));
    EXPECT_EQ(nullptr, veskGetMsg(s.get(), -1));
    EXPECT_EQ(nullptr, veskGetMsg(nullptr, 0));
    // Compares addresses, not contents: a look-up by name must return the node inside the tree,
    // not a copy.
    EXPECT_EQ(order, veskFindMsg(s.get(), "MsgOrder"));
    EXPECT_EQ(&order->fields[2], veskFindMsgField(order, "note"));
    // The call takes no scheme, so the ids come from what the library recorded when it read one.
    const MsgTypeIds ids = vesk_msg_type_ids();
    EXPECT_EQ(0xFF00, ids.reply);
    EXPECT_EQ(24, ids.quote);
    EXPECT_EQ(25, ids.quote_header);
}

TEST(MsgScheme, LookupFailuresComeFirstUntilTheNextExport) {
    MsgSchemePtr s = read(compose_scheme);
    ASSERT_NE(nullptr, s);
    // A stored failure that the look-up errors below must cover for a while but not erase.
    vesk_report("an older failure");
    EXPECT_EQ(nullptr, veskFindMsg(s.get(), "msgorder"));  // case-sensitive
    EXPECT_EQ("veskFindMsg: unknown message msgorder", error_text());
    EXPECT_EQ(nullptr, veskFindMsgField(veskGetMsg(s.get(), 1), "Qty"));
    EXPECT_EQ("veskFindMsgField: unknown field Qty in message MsgOrder", error_text());
    // The call itself reports nothing, yet it drops the previous look-up error, so the older
    // failure shows again.
    EXPECT_EQ(nullptr, veskFindMsg(nullptr, "MsgOrder"));  // no scheme: no report
    EXPECT_EQ("an older failure", error_text());
    // The lookup text holds 255 characters.
    EXPECT_EQ(nullptr, veskFindMsg(s.get(), std::string(400, 'x').c_str()));
    // The 400 character name would make the text far longer; it is cut, with one place left for
    // the terminating zero.
    EXPECT_EQ(kLookupErrorSize - 1, error_text().size());
    // A successful look-up also ends the life of the look-up error.
    veskGetMsg(s.get(), 0);
    EXPECT_EQ("an older failure", error_text());
    vesk_clear_error();
}

TEST(MsgScheme, LongNamesAndTypesAreCut) {
    const std::string name(70, 'n');
    const std::string type(40, 't');
    MsgSchemePtr s = read([&](CommServMsg* m) {
        CommServMsgCompose(m, "44", 1, 2);
        // Needed for the scheme to be accepted at all: one without a MsgReply is refused.
        CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 0);
        CommServMsgCompose(m, "c24", name.c_str(), 3, 1);
        CommServMsgCompose(m, "cc", name.c_str(), type.c_str());
    });
    ASSERT_NE(nullptr, s);
    MsgDef* m = veskGetMsg(s.get(), 1);
    // Names keep 63 of the 70 characters and types 31 of the 40, which leaves room for the zero in
    // arrays of 64 and 32.
    EXPECT_EQ(std::string(63, 'n'), m->name);
    EXPECT_EQ(std::string(63, 'n'), m->fields[0].name);
    EXPECT_EQ(std::string(31, 't'), m->fields[0].type);
}

TEST(MsgScheme, FailuresGiveNullWithTheReason) {
    struct Case {
        Compose compose;
        std::vector<std::string> printed;  // the reports, in order; the last is kept
    } cases[] = {
        {[](CommServMsg* m) { CommServSetReplyError(m, "no responders"); },
         {"OpenMsgScheme cannot get message scheme - \"no responders\""}},
        {[](CommServMsg* m) { CommServMsgCompose(m, "4", 7); },
         {"OpenMsgScheme cannot parse version, messagesCount"}},
        // Counts far beyond the body never size an allocation.
        {[](CommServMsg* m) { CommServMsgCompose(m, "44", 7, 0xFFFFFFFFu); },
         {"ParseMessages cannot parse parameters for message 0",
          "OpenMsgScheme cannot parse messages"}},
        {[](CommServMsg* m) {
             CommServMsgCompose(m, "44", 7, 2);
             CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 0);
             CommServMsgCompose(m, "c2", "MsgOrder", 22);  // the fields count is missing
         },
         {"ParseMessages cannot parse parameters for message 1",
          "OpenMsgScheme cannot parse messages"}},
        {[](CommServMsg* m) {
             // One field is present and about four billion are announced. Field 0 is read and
             // field 1 is the first to fail, so the body sets the limit and not the count.
             CommServMsgCompose(m, "44", 7, 1);
             CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 0xFFFFFFFFu);
             CommServMsgCompose(m, "cc", "severity", "u1");
         },
         {"ParseFields cannot parse parameters for field 1",
          "OpenMsgScheme cannot parse messages"}},
        {[](CommServMsg* m) {
             CommServMsgCompose(m, "44", 7, 1);
             CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 1);
             CommServMsgCompose(m, "c", "severity");  // the type text is missing
         },
         {"ParseFields cannot parse parameters for field 0",
          "OpenMsgScheme cannot parse messages"}},
        {[](CommServMsg* m) {
             // This body parses without trouble; it is refused because no message is named
             // MsgReply.
             CommServMsgCompose(m, "44", 7, 1);
             CommServMsgCompose(m, "c24", "MsgOrder", 22, 0);
         },
         {"veskSendMsg: Don`t found message 'MsgReply'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed.back());
        // Made inside the loop so that each case starts with an empty list.
        Printed printed;
        vesk_clear_error();
        EXPECT_EQ(nullptr, read(c.compose));
        EXPECT_EQ(c.printed.back(), error_text());
        std::vector<std::string> expected;
        // The prefix and the newline are added when a report is printed. The stored error has
        // neither, as the comparison before this one shows.
        for (const std::string& p : c.printed)
            expected.push_back("ERROR! DSOnline: " + p + "\n");
        // Compares the whole list, so an extra, missing or reordered report fails the case.
        EXPECT_EQ(expected, Printed::lines());
    }
    vesk_clear_error();
}

// The reply record -------------------------------------------------------------------------------

class ReplyRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scheme_ = read(compose_scheme);
        ASSERT_NE(nullptr, scheme_);
        // Drops a reply that an earlier test may have left in the library, so that the name is
        // null at the start.
        vesk_release_reply();
    }
    void TearDown() override {
        vesk_release_reply();
        vesk_clear_error();
    }
    // A reply body of the scheme's reply message.
    static void compose_reply(COREMSG* m, const char* text) {
        // The values must follow the order and types of MsgReply's fields in compose_scheme,
        // because the body carries no names. The first two take 1 and 4 bytes.
        ASSERT_EQ(CORE_OK, msg_compose_text(m, "u1", "2"));
        ASSERT_EQ(CORE_OK, msg_compose_text(m, "i4", "-17"));
        ASSERT_EQ(CORE_OK, msg_compose_text(m, "t", "2026/12/14 10:30:05"));
        ASSERT_EQ(CORE_OK, msg_compose_text(m, "c255", text));
    }

    // A unique_ptr with a function pointer as deleter has no default constructor, so the closer is
    // given here.
    MsgSchemePtr scheme_{nullptr, veskCloseMsgScheme};
};

TEST_F(ReplyRecordTest, FieldsAreReadByName) {
    CoreMsg reply(0xFF00, 8);
    compose_reply(reply.get(), "order accepted");
    ReplyRecord record;
    ASSERT_TRUE(vesk_read_reply(*scheme_, 0xFF00, reply.get(), &record));
    // Reading fills only the caller's record. The exports see the reply after vesk_keep_reply has
    // taken it over.
    EXPECT_EQ(nullptr, veskGetReplyName());
    vesk_keep_reply(std::move(record));
    EXPECT_STREQ("MsgReply", veskGetReplyName());
    // Field names are case-sensitive, and an unknown one sets an error, whereas an empty or null
    // name gives null with no error. The time comes back with hundredths added.
    struct Case {
        const char* field;
        const char* value;  // null: no value
        const char* error;
    } cases[] = {
        {"severity", "2", ""},
        {"number", "-17", ""},
        {"time", "2026/12/14 10:30:05.00", ""},
        {"text", "order accepted", ""},
        {"Text", nullptr, "Unknown field: \"Text\""},
        {"", nullptr, ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        // Guards the null field name, which can't be printed as a text.
        SCOPED_TRACE(c.field != nullptr ? c.field : "(null)");
        vesk_clear_error();
        const char* value = veskGetReplyValue(c.field);
        // Checks first that both are null or both are not, so the text comparison only runs on
        // real texts.
        EXPECT_EQ(c.value == nullptr, value == nullptr);
        if (c.value != nullptr && value != nullptr) {
            EXPECT_STREQ(c.value, value);
        }
        EXPECT_EQ(c.error, error_text());
    }
    vesk_release_reply();
    EXPECT_EQ(nullptr, veskGetReplyName());
    EXPECT_EQ(nullptr, veskGetReplyValue("text"));
}

TEST_F(ReplyRecordTest, BadRepliesAreRefused) {
    CoreMsg full(0xFF00, 8);
    compose_reply(full.get(), "x");
    // Each cut shows which field is the first that can't be read. Five bytes hold severity (1) and
    // number (4), so field 2, the time, fails. Dropping only the last byte leaves the first three
    // fields whole and breaks field 3.
    struct Case {
        const char* name;
        uint32_t keep;  // bytes of the full reply kept
        const char* error;
    } cases[] = {
        {"empty", 0, "Invalid reply message (field 0)"},
        {"without the time", 5, "Invalid reply message (field 2)"},
        {"the text cut", full->length - 1, "Invalid reply message (field 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_clear_error();
        CoreMsg reply(0xFF00, 8);
        // Copies just the first keep bytes, so the full reply can serve all the cases.
        ASSERT_EQ(CORE_OK, msg_set_body(reply.get(), full->body, c.keep));
        ReplyRecord record;
        EXPECT_FALSE(vesk_read_reply(*scheme_, 0xFF00, reply.get(), &record));
        EXPECT_EQ(c.error, error_text());
    }
    // A scheme without the reply message (type id 0xFF00).
    MsgSchemePtr other = read([](CommServMsg* m) {
        CommServMsgCompose(m, "44", 1, 1);
        // The name is right, so the scheme itself is accepted, but the id is 77, and reading a
        // reply under that id is refused.
        CommServMsgCompose(m, "c24", "MsgReply", 77, 0);
    });
    ASSERT_NE(nullptr, other);
    ReplyRecord record;
    EXPECT_FALSE(vesk_read_reply(*other, 77, full.get(), &record));
    EXPECT_EQ("Unknown type Id for reply message 77", error_text());
}

TEST_F(ReplyRecordTest, AHugeTypeSizeIsBoundedByTheReply) {
    // The scheme comes from the network: a type text of 2^31 characters sizes no buffer.
    MsgSchemePtr huge = read([](CommServMsg* m) {
        CommServMsgCompose(m, "44", 1, 1);
        CommServMsgCompose(m, "c24", "MsgReply", 0xFF00, 2);
        // The announced sizes are 2147483647 and 4294967295, while the body holds only two short
        // texts. Sizing a buffer by the type would ask for gigabytes.
        CommServMsgCompose(m, "cc", "text", "c2147483647");
        CommServMsgCompose(m, "cc", "more", "w4294967295");
    });
    ASSERT_NE(nullptr, huge);
    CoreMsg reply(0xFF00, 8);
    ASSERT_EQ(CORE_OK, msg_compose(reply.get(), "cc", "accepted", "and more"));
    ReplyRecord record;
    ASSERT_TRUE(vesk_read_reply(*huge, 0xFF00, reply.get(), &record));
    ASSERT_EQ(2u, record.fields.size());
    // The texts have the length that was sent, not the size in the type.
    EXPECT_EQ("accepted", record.fields[0].second);
    EXPECT_EQ("and more", record.fields[1].second);
}

// The record a message becomes ------------------------------------------------------------------

TEST(MsgRecord, PackedByTheSchemeOrRefused) {
    MsgSchemePtr s = read(compose_scheme);
    ASSERT_NE(nullptr, s);
    // The class and code columns count only for messages that are built; the refused ones hold
    // zeros there.
    struct Case {
        const char* message;
        const char* destination;
        bool built;
        uint8_t msg_class;
        uint16_t code;
        const char* error;
    } cases[] = {
        {"MsgOrder", "ROOT.master", true, COMMSERV_CLASS_ORDINARY, 22, ""},
        {"MsgOrder", "B@FIRM.desk", true, COMMSERV_CLASS_ORDINARY, 22, ""},
        {"MsgCommand", "ROOT.master", true, COMMSERV_CLASS_COMMAND, COMMSERV_CODE_TEXT, ""},
        {"MsgQuote", "ROOT.master", false, 0, 0,
         "Can`t send 'MsgQuoteHdr' and 'MsgQuote' messages."},
        {"MsgQuoteHdr", "ROOT.master", false, 0, 0,
         "Can`t send 'MsgQuoteHdr' and 'MsgQuote' messages."},
        {"MsgNone", "ROOT.master", false, 0, 0, "Unknown message: \"MsgNone\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " to " + c.destination);
        vesk_clear_error();
        CarrowRecord r;
        // Empty field and value lists are enough to build a record, so the cases differ only in
        // message and destination.
        ASSERT_EQ(c.built, vesk_build_msg(s.get(), c.message, "", "", c.destination, 0, &r.msg));
        EXPECT_EQ(c.error, error_text());
        // A refused message has no contents to compare.
        if (!c.built) continue;
        EXPECT_EQ(c.msg_class, r.msg.msgClass);
        // For MsgCommand the code is COMMSERV_CODE_TEXT and not its type id 0x8001; for MsgOrder
        // the code is the type id, 22.
        EXPECT_EQ(c.code, r.msg.code);
        EXPECT_EQ(8, r.msg.priority);
        EXPECT_STREQ(c.destination, r.msg.address);
    }
    vesk_clear_error();
    CarrowRecord r;
    // A null scheme is reported as an error of its own, before any message name matters.
    EXPECT_FALSE(vesk_build_msg(nullptr, "MsgOrder", "", "", "ROOT.master", 0, &r.msg));
    EXPECT_EQ("Message scheme is null", error_text());
    vesk_clear_error();
}

TEST(MsgRecord, XmlTextOfTheFields) {
    // Four kinds of type, to show that the values are written in normal form: 10.5 as d12.2
    // becomes 10.50, and the time gains ".00".
    TestMsgDef order("MsgOrder", 22,
                     {{"price", "d12.2"}, {"qty", "u4"}, {"when", "t"}, {"note", "c20"}});
    CoreMsg msg;
    ASSERT_EQ(CORE_OK, msg_compose_text(msg.get(), "d12.2", "10.5"));
    ASSERT_EQ(CORE_OK, msg_compose_text(msg.get(), "u4", "3"));
    ASSERT_EQ(CORE_OK, msg_compose_text(msg.get(), "t", "2026/12/14 10:30:05"));
    ASSERT_EQ(CORE_OK, msg_compose_text(msg.get(), "c20", "a,b"));
    msg->cursor = msg->length;  // the text is read from the start whatever the cursor
    std::string xml;
    ASSERT_TRUE(vesk_xml_text(order.def(), msg.get(), &xml));
    EXPECT_EQ(
        "<MsgOrder>\n<price>10.50</price>\n<qty>3</qty>\n<when>2026/12/14 10:30:05.00</when>\n"
        "<note>a,b</note>\n</MsgOrder>",
        xml);
    // A value that cannot be read leaves its element empty.
    CoreMsg cut;
    // Three bytes are too few for the price, so already the first element is empty. The call still
    // succeeds.
    ASSERT_EQ(CORE_OK, msg_set_body(cut.get(), msg->body, 3));
    ASSERT_TRUE(vesk_xml_text(order.def(), cut.get(), &xml));
    // Position 0 means that the text starts this way; what follows isn't checked.
    EXPECT_EQ(0u, xml.find("<MsgOrder>\n<price></price>\n"));
}

TEST(MsgRecord, XmlTextRefusesValuesHoldingMarkup) {
    TestMsgDef note("MsgNote", 3, {{"text", "c40"}});
    // Values go into the XML unescaped, so '<' and '&' have to be refused. The second value would
    // otherwise close its element and add another one. '>' and quotes do no harm inside an element
    // and pass.
    struct {
        const char* value;
        bool sent;
    } cases[] = {
        {"a > b; \"q\" 'x'", true}, {"x</text><text>0", false}, {"R&D", false}, {"<", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        vesk_clear_error();
        CoreMsg msg;
        ASSERT_EQ(CORE_OK, msg_compose_text(msg.get(), "c40", c.value));
        std::string xml;
        EXPECT_EQ(c.sent, vesk_xml_text(note.def(), msg.get(), &xml));
        EXPECT_EQ(
            c.sent
                ? ""
                : "Impossible to send xml-message, the value of field \"text\" holds '<' or '&'.",
            error_text());
    }
    vesk_clear_error();
}

TEST(MsgRecord, XmlTextMustFitItsRoom) {
    // The type is wide enough for the long values, so the XML room is the limit being tested and
    // not the field.
    TestMsgDef note("MsgNote", 3, {{"text", "w70000"}});
    // The two lengths lie on either side of the limit. With the 34 characters around it, the first
    // makes kXmlTextRoom - 1 and fits; the second makes kXmlTextRoom, one too many.
    for (size_t length : {kXmlTextRoom - 1 - 34, kXmlTextRoom - 34}) {
        SCOPED_TRACE(length);
        vesk_clear_error();
        CoreMsg msg;
        ASSERT_EQ(CORE_OK, msg_compose_text(msg.get(), "w70000", std::string(length, 'v').c_str()));
        std::string xml;
        const bool fits = vesk_xml_text(note.def(), msg.get(), &xml);
        // "<MsgNote>\n<text></text>\n</MsgNote>" is 34 characters.
        EXPECT_EQ(length + 34 <= kXmlTextRoom - 1, fits);
        EXPECT_EQ(fits ? "" : "Impossible to send xml-message, memory size not enought.",
                  error_text());
        if (fits) {
            // The longest text that fits fills the room except for one last place.
            EXPECT_EQ(kXmlTextRoom - 1, xml.size());
        }
    }
    vesk_clear_error();
}

TEST(MsgRecord, InnerTypesAndTheCentralTime) {
    // Pairs of type id and inner id. 5, 22 and 26 are raised by 2048 and 39176 by 144, while 24, 0
    // and 2053 come back unchanged.
    const std::pair<uint16_t, int32_t> types[] = {
        {5, 2053}, {22, 2070}, {26, 2074}, {39176, 39320}, {24, 24}, {0, 0}, {2053, 2053}};
    for (const auto& [type, inner] : types)
        EXPECT_EQ(inner, vesk_inner_type_id(type)) << type;

    auto local = [](time_t t) {
        tm parts{};
        localtime_r(&t, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &parts);
        return std::string(text);
    };
    // The clock may pass to the next second during the call, so the time is taken before and after
    // it and a match with either is accepted. The argument is subtracted: 3600 gives the local
    // time one hour ago.
    const time_t before = time(nullptr);
    const std::string text = vesk_central_time_text(3600);
    const time_t after = time(nullptr);
    EXPECT_TRUE(text == local(before - 3600) || text == local(after - 3600)) << text;
}

}  // namespace
}  // namespace vesk_testing
