/*
 * Checks how COREMSG messages own their texts and body, and how they turn into bytes and back.
 * Tests build messages with the setters, msg_compose or msg_set_body, read them back through a
 * cursor that moves with each field, and then look at the raw fields. A small wrapper initialises
 * and releases each message, and shared helpers compare two messages or confirm that one is empty.
 * Expected bytes are written out low byte first, so the compound and flat tests fix the layout
 * itself and not only a round trip.
 */
#include "common/msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/sys.h"
#include "testing/rc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A message that releases itself.
struct Msg : COREMSG {
    Msg() { msg_init(this); }
    // Also runs for messages a test has already freed or moved from; their pointers are null by
    // then, so nothing is released twice.
    ~Msg() { msg_free(this); }
    // A memberwise copy would leave two messages with the same pointers, and both destructors
    // would free them.
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    Bytes bytes() const { return body ? Bytes(body, body + length) : Bytes(); }
};

// A message with every field set.
void fill(COREMSG* msg, const Bytes& body) {
    msg->code = 0x8101;
    msg->sendId = 0x1234;
    msg->priority = 12;
    msg->flags = MSG_FLAG_BROADCAST;
    // A failed ASSERT returns from this helper only, not from the calling test, and works only in
    // a function that returns void.
    ASSERT_RC_OK(msg_set_address(msg, "ROOT.master"));
    ASSERT_RC_OK(msg_set_subaddress(msg, "sub"));
    ASSERT_RC_OK(msg_set_origin(msg, "FIRM@ws.ds"));
    // Setting the body puts the cursor at 0, so tests that need another position set it after
    // fill.
    ASSERT_RC_OK(msg_set_body(msg, body.data(), static_cast<uint32_t>(body.size())));
}

// Turns texts into strings so that EXPECT_EQ compares characters; on plain char pointers it would
// compare addresses.
std::string text_of(const char* text) {
    return text ? text : "(null)";
}

// Leaves out flags, cursor and capacity, since these may rightly differ: the flat form carries no
// flags, and a reused buffer can be larger than its content.
void expect_same_content(const COREMSG& a, const COREMSG& b) {
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.sendId, b.sendId);
    EXPECT_EQ(a.priority, b.priority);
    EXPECT_EQ(text_of(a.address), text_of(b.address));
    EXPECT_EQ(text_of(a.subaddress), text_of(b.subaddress));
    EXPECT_EQ(text_of(a.origin), text_of(b.origin));
    // Must stop here on a mismatch, because memcmp below reads a.length bytes from both bodies.
    ASSERT_EQ(a.length, b.length);
    // An empty message may have a null body, which memcmp must not be given even for zero bytes.
    if (a.length > 0) {
        EXPECT_EQ(0, memcmp(a.body, b.body, a.length));
    }
}

// The state after msg_free, msg_reset or a move. A body emptied by msg_clear_body would not pass,
// as it keeps its buffer and capacity.
void expect_no_texts_or_body(const COREMSG& msg) {
    EXPECT_EQ(nullptr, msg.address);
    EXPECT_EQ(nullptr, msg.subaddress);
    EXPECT_EQ(nullptr, msg.origin);
    EXPECT_EQ(nullptr, msg.body);
    EXPECT_EQ(0u, msg.length);
    EXPECT_EQ(0u, msg.capacity);
    EXPECT_EQ(0u, msg.cursor);
}

TEST(MsgText, SettersKeepPrivateCopiesAndEmptyAsNull) {
    using Setter = core_result (*)(COREMSG*, const char*);
    // Pairs each setter with the member it must write, so one loop runs the same steps on all
    // three texts.
    struct Field {
        Setter set;
        char* COREMSG::*text;
    };
    const Field fields[] = {{msg_set_address, &COREMSG::address},
                            {msg_set_subaddress, &COREMSG::subaddress},
                            {msg_set_origin, &COREMSG::origin}};
    for (const Field& f : fields) {
        Msg msg;
        char text[] = "ROOT.check";
        ASSERT_RC_OK(f.set(&msg, text));
        // Changing the caller's array shows whether the setter stored a copy or just the pointer.
        text[0] = 'X';
        EXPECT_STREQ("ROOT.check", msg.*f.text);
        // The argument is the very text being replaced, so the setter has to copy it before
        // releasing the old one.
        ASSERT_RC_OK(f.set(&msg, msg.*f.text));  // its own text
        EXPECT_STREQ("ROOT.check", msg.*f.text);
        ASSERT_RC_OK(f.set(&msg, ""));
        EXPECT_EQ(nullptr, msg.*f.text);
        // Gives the field a text again; otherwise it would already be null and the next call would
        // prove nothing.
        ASSERT_RC_OK(f.set(&msg, "a"));
        ASSERT_RC_OK(f.set(&msg, nullptr));
        EXPECT_EQ(nullptr, msg.*f.text);
    }
}

TEST(MsgLifetime, FreeKeepsTheHeaderAndResetEmpties) {
    Msg msg;
    fill(&msg, {1, 2, 3});
    // A position other than 0, so that the return to 0 is visible.
    msg.cursor = 2;
    msg_free(&msg);
    expect_no_texts_or_body(msg);
    EXPECT_EQ(0x8101, msg.code);
    EXPECT_EQ(0x1234u, msg.sendId);
    EXPECT_EQ(12, msg.priority);
    EXPECT_EQ(MSG_FLAG_BROADCAST, msg.flags);

    // The freed message is filled again without another msg_init.
    fill(&msg, {1, 2, 3});
    msg_reset(&msg);
    expect_no_texts_or_body(msg);
    EXPECT_EQ(0, msg.code);
    EXPECT_EQ(0u, msg.sendId);
    EXPECT_EQ(0, msg.priority);
    EXPECT_EQ(0u, msg.flags);
}

TEST(MsgLifetime, MoveHandsOverTextsAndBody) {
    Msg src, dst;
    fill(&src, {1, 2, 3});
    src.cursor = 1;
    const uint8_t* body = src.body;
    msg_move(&dst, &src);
    // The same address shows that the buffer changed owner and was not copied.
    EXPECT_EQ(body, dst.body);
    EXPECT_EQ(1u, dst.cursor);
    EXPECT_STREQ("ROOT.master", dst.address);
    expect_no_texts_or_body(src);
    // Only texts and body leave the source; its header fields stay as they were.
    EXPECT_EQ(0x8101, src.code);
    EXPECT_EQ(MSG_FLAG_BROADCAST, src.flags);

    Msg other;
    fill(&other, Bytes(600, 1));
    msg_move_assign(&other, &dst);  // other's old texts and body are released
    EXPECT_EQ(body, other.body);
    EXPECT_EQ(nullptr, dst.body);
}

// 255 bytes take a buffer of 256, the next byte fills it exactly, and byte 257 forces the step to
// 512.
TEST(MsgCompose, BodyGrowsInStepsOf256) {
    Msg msg;
    const Bytes bytes(255, 0x11);
    ASSERT_RC_OK(msg_compose(&msg, "%", bytes.data(), bytes.size()));
    EXPECT_EQ(256u, msg.capacity);
    ASSERT_RC_OK(msg_compose(&msg, "1", 1));
    EXPECT_EQ(256u, msg.capacity);
    ASSERT_RC_OK(msg_compose(&msg, "1", 2));
    EXPECT_EQ(512u, msg.capacity);
    EXPECT_EQ(257u, msg.length);
}

TEST(MsgCompose, ClearedBodyKeepsItsBuffer) {
    Msg msg;
    ASSERT_RC_OK(msg_compose(&msg, "4444", 1, 2, 3, 4));
    msg.cursor = 8;
    const uint8_t* buffer = msg.body;
    msg_clear_body(&msg);
    EXPECT_EQ(0u, msg.length);
    EXPECT_EQ(0u, msg.cursor);
    EXPECT_EQ(256u, msg.capacity);
    // Writing starts again at offset 0 in the same buffer, so the body is just the two bytes of 7,
    // low byte first.
    ASSERT_RC_OK(msg_compose(&msg, "2", 7));
    EXPECT_EQ(buffer, msg.body);
    EXPECT_EQ((Bytes{7, 0}), msg.bytes());
}

TEST(MsgCompose, FailedGrowthReleasesTheBodyAndRewinds) {
    Msg msg;
    ASSERT_RC_OK(msg_compose(&msg, "4", 1));
    msg.cursor = 4;
    const char byte = 0;
    // The 4 bytes in use plus 0xFFFFFFFF exceed a 32-bit length. The call has to fail before it
    // copies, as only one byte stands behind the pointer, and the earlier 4 bytes are lost as
    // well.
    EXPECT_RC(ERR_NO_MEMORY, msg_compose(&msg, "d", &byte, 0xFFFFFFFFu));
    expect_no_texts_or_body(msg);
}

TEST(MsgSetBody, RewindsAndReusesABufferWithLittleSlack) {
    const Bytes payload(100, 0x42);
    for (uint32_t capacity : {1124u, 1125u}) {
        SCOPED_TRACE(capacity);
        Msg msg;
        const Bytes old(capacity, 1);
        ASSERT_RC_OK(msg_set_body(&msg, old.data(), capacity));
        msg.cursor = 50;
        ASSERT_RC_OK(msg_set_body(&msg, payload.data(), 100));
        // For 100 bytes, a buffer of 1124 has 1024 to spare and is kept; 1125 has 1025 to spare
        // and gives way to one of exactly 100.
        EXPECT_EQ(capacity == 1124 ? 1124u : 100u, msg.capacity);
        EXPECT_EQ(payload, msg.bytes());
        EXPECT_EQ(0u, msg.cursor);
    }
}

TEST(MsgParse, FailureMidWayKeepsWhatWasRead) {
    Msg msg;
    const Bytes body{1, 0, 0, 0, 'a', 'b'};  // an integer and two letters without a terminator
    ASSERT_RC_OK(msg_set_body(&msg, body.data(), 6));
    uint32_t value = 0;
    const char* text = nullptr;
    // The integer takes 4 bytes and is stored. The text then finds no zero byte before the end, so
    // its output stays untouched and the cursor stays at 4, in front of the failed field.
    EXPECT_RC(ERR_MSG_FORMAT, msg_parse(&msg, "4c", &value, &text));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(4u, msg.cursor);

    msg_rewind(&msg);
    uint16_t low = 0;
    ASSERT_RC_OK(msg_parse(&msg, "2", &low));
    EXPECT_EQ(1, low);
    EXPECT_EQ(2u, msg.cursor);
}

TEST(MsgPartial, ReservesNowAndStoresLater) {
    Msg msg;
    // The result is an offset, not a pointer, so it stays valid if a later msg_compose moves the
    // buffer.
    const uint32_t count_at = msg_partial_begin(&msg, '2');
    EXPECT_EQ(0u, count_at);
    ASSERT_RC_OK(msg_compose(&msg, "c", "row"));
    // An unsupported size letter gives 0xFFFFFFFF and reserves nothing: the length stays 2
    // reserved bytes plus 4 for "row" and its terminator.
    EXPECT_EQ(0xFFFFFFFFu, msg_partial_begin(&msg, '3'));
    EXPECT_EQ(6u, msg.length);
    // Only the low 16 bits fit the reserved field, so 0x10001 is stored as 1.
    msg_partial_end(&msg, count_at, '2', 0x10001);
    // An unknown letter must write nothing; otherwise the first two bytes would now be 0xFF.
    msg_partial_end(&msg, count_at, 'x', 0xFFFF);
    EXPECT_EQ((Bytes{1, 0, 'r', 'o', 'w', 0}), msg.bytes());
}

// Builds a fresh compound for each test, with its cursor at the start: one sub-message with 4
// bytes of data, then one with none. Both sources are gone when SetUp returns, so the compound
// must hold their bytes itself.
class MsgCompound : public testing::Test {
  protected:
    void SetUp() override {
        Msg first, second;
        first.code = 0x8110;
        ASSERT_RC_OK(msg_compose(&first, "4", 0xA1A2A3A4u));
        second.code = 0x8111;  // empty body
        ASSERT_RC_OK(msg_compound_add(&compound_, &first));
        ASSERT_RC_OK(msg_compound_add(&compound_, &second));
    }
    Msg compound_;
};

TEST_F(MsgCompound, BodyIsASequenceOfCodeAndData) {
    // Each entry is a 2-byte code, a 4-byte length and the data. The first takes 6 + 4 = 10 bytes,
    // so the second starts at offset 10, and the body ends at 16 without an end mark.
    EXPECT_EQ((Bytes{0x10, 0x81, 4, 0, 0, 0, 0xA4, 0xA3, 0xA2, 0xA1, 0x11, 0x81, 0, 0, 0, 0}),
              compound_.bytes());
}

TEST_F(MsgCompound, YieldsEachSubMessageThenTheEnd) {
    Msg sub;
    ASSERT_RC_OK(msg_set_address(&sub, "left over"));
    ASSERT_RC_OK(msg_compound_get(&compound_, &sub));
    EXPECT_EQ(0x8110, sub.code);
    EXPECT_EQ(nullptr, sub.address);
    EXPECT_EQ((Bytes{0xA4, 0xA3, 0xA2, 0xA1}), sub.bytes());
    EXPECT_EQ(4u, sub.capacity);  // a private copy
    EXPECT_EQ(0u, sub.cursor);
    ASSERT_RC_OK(msg_compound_get(&compound_, &sub));
    EXPECT_EQ(0x8111, sub.code);
    EXPECT_EQ(nullptr, sub.body);
    // Asked twice, because reaching the end must be a lasting answer.
    EXPECT_RC(ERR_NOT_FOUND, msg_compound_get(&compound_, &sub));
    EXPECT_RC(ERR_NOT_FOUND, msg_compound_get(&compound_, &sub));
}

TEST_F(MsgCompound, TruncatedLastSubMessageIsAFormatError) {
    // A cut at 10 would fall between the two entries and look like a normal end, so the loop
    // starts at 11.
    for (uint32_t cut = 11; cut < compound_.length; ++cut) {  // inside the second sub-message
        SCOPED_TRACE(cut);
        Msg truncated, sub;
        ASSERT_RC_OK(msg_set_body(&truncated, compound_.body, cut));
        ASSERT_RC_OK(msg_compound_get(&truncated, &sub));
        EXPECT_RC(ERR_MSG_FORMAT, msg_compound_get(&truncated, &sub));
        // The code 0x8110 from the successful call before must not survive the failure.
        EXPECT_EQ(0, sub.code);
        EXPECT_EQ(nullptr, sub.body);
    }
    Msg cut_in_first, sub;
    ASSERT_RC_OK(msg_set_body(&cut_in_first, compound_.body, 9));  // its data lacks a byte
    EXPECT_RC(ERR_MSG_FORMAT, msg_compound_get(&cut_in_first, &sub));
}

TEST(MsgCopy, CopyIsIndependentWithAnExactBuffer) {
    Msg src, dst;
    fill(&src, Bytes(300, 9));
    src.cursor = 7;
    ASSERT_RC_OK(msg_copy(&dst, &src));
    expect_same_content(src, dst);
    EXPECT_EQ(MSG_FLAG_BROADCAST, dst.flags);
    EXPECT_EQ(7u, dst.cursor);
    // Exactly the body length, not rounded up to 512 as msg_compose would do.
    EXPECT_EQ(300u, dst.capacity);
    EXPECT_NE(src.body, dst.body);
    EXPECT_NE(src.address, dst.address);
    EXPECT_NE(src.origin, dst.origin);
}

TEST(MsgCopy, AssignReusesTheTargetsBuffer) {
    Msg src, dst;
    fill(&src, Bytes(300, 9));
    src.cursor = 7;
    const Bytes old(1000, 1);
    ASSERT_RC_OK(msg_set_body(&dst, old.data(), 1000));
    ASSERT_RC_OK(msg_set_origin(&dst, "old origin"));
    const uint8_t* buffer = dst.body;
    // The 300 bytes leave 700 of the 1000 unused, so the old buffer is kept.
    ASSERT_RC_OK(msg_assign(&dst, &src));
    expect_same_content(src, dst);
    EXPECT_EQ(7u, dst.cursor);
    EXPECT_EQ(buffer, dst.body);
    EXPECT_EQ(1000u, dst.capacity);

    // Assigning a message to itself must not release the content it is about to read.
    ASSERT_RC_OK(msg_assign(&dst, &dst));
    expect_same_content(src, dst);
    EXPECT_EQ(7u, dst.cursor);
}

TEST(MsgFlat, ByteForm) {
    Msg msg;
    msg.code = 0x0102;
    msg.sendId = 0x03040506;
    msg.priority = 7;
    ASSERT_RC_OK(msg_set_address(&msg, "ab"));
    ASSERT_RC_OK(msg_set_origin(&msg, "c"));
    ASSERT_RC_OK(msg_compose(&msg, "1", 0xEE));
    // Code (2 bytes), sendId (4), priority (1), then address, subaddress and origin, each with its
    // terminator, then the body length (4) and the body: 18 bytes here. The unset subaddress is a
    // lone zero byte.
    const Bytes expected{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 7, 'a', 'b',
                         0,    0,    'c',  0,    1,    0,    0, 0,   0xEE};
    EXPECT_EQ(expected.size(), msg_flat_size(&msg));
    uint8_t* flat = nullptr;
    uint32_t size = 0;
    ASSERT_RC_OK(msg_to_flat(&msg, &flat, &size));
    EXPECT_EQ(expected, Bytes(flat, flat + size));
    // The caller owns the flat buffer; a size of 0 releases it.
    mem_realloc(flat, 0);
}

TEST(MsgFlat, RoundTripAndTruncation) {
    Msg full, bare;
    fill(&full, Bytes{5, 4, 3, 2, 1});
    // Has no texts and no body, so the empty strings in its flat form must come back as null.
    bare.code = 3;
    for (const COREMSG* original : {static_cast<COREMSG*>(&full), static_cast<COREMSG*>(&bare)}) {
        uint8_t* flat = nullptr;
        uint32_t size = 0;
        ASSERT_RC_OK(msg_to_flat(original, &flat, &size));
        ASSERT_EQ(msg_flat_size(original), size);

        Msg back;
        back.flags = 0x40;
        ASSERT_RC_OK(msg_from_flat(&back, flat, size));
        expect_same_content(*original, back);
        EXPECT_EQ(0x40u, back.flags);  // not part of the flat form
        EXPECT_EQ(0u, back.cursor);

        // Every shorter prefix must be refused, from no bytes at all up to one byte short.
        for (uint32_t cut = 0; cut < size; ++cut) {
            SCOPED_TRACE(cut);
            Msg truncated;
            // Starts with content, so the checks below show that a failed read also clears the
            // target.
            fill(&truncated, {1});
            const Bytes part(flat, flat + cut);  // its own allocation, so reads past it are caught
            EXPECT_RC(ERR_MSG_FORMAT, msg_from_flat(&truncated, part.data(), cut));
            expect_no_texts_or_body(truncated);
            EXPECT_EQ(0, truncated.code);
        }
        mem_realloc(flat, 0);
    }
}

}  // namespace
