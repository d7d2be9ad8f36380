/*
 * Checks a parser that reads a message body in pieces while the caller keeps the position in a
 * plain uint32_t. Each test composes a record, sets the position with Begin, reads with format
 * strings through Parse and closes with End. Together they show that the split of the format does
 * not matter, that a failed read does not move the position, and that several positions can walk
 * one record.
 */
#include "common/channel/partial_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/channel/tests/record.h"

namespace {

// A body of "14c2": 0x7A, 0x01020304, "text", 0xBEEF.
struct Body : Record {
    Body() { EXPECT_NE(0, CommServMsgCompose(&msg, "14c2", 0x7A, 0x01020304u, "text", 0xBEEF)); }
};

// The defaults differ from the values in the body, so a step that reports success without storing
// its field is noticed.
struct Fields {
    uint8_t b = 0;
    uint32_t word = 0;
    const char* text = nullptr;
    uint16_t half = 0;
};
using Step = bool (*)(CommServMsg* msg, uint32_t* state, Fields& f);

TEST(PartialParser, ReadsTheBodyPieceByPieceWhateverTheSplit) {
    // The argument types of Parse follow from its format, so each piece needs a call written out.
    // The lambdas capture nothing and therefore convert to the Step function pointer.
    Step b = [](CommServMsg* m, uint32_t* s, Fields& f) {
        return PartialParser::Parse(m, s, "1", &f.b);
    };
    Step word = [](CommServMsg* m, uint32_t* s, Fields& f) {
        return PartialParser::Parse(m, s, "4", &f.word);
    };
    Step text = [](CommServMsg* m, uint32_t* s, Fields& f) {
        return PartialParser::Parse(m, s, "c", &f.text);
    };
    Step half = [](CommServMsg* m, uint32_t* s, Fields& f) {
        return PartialParser::Parse(m, s, "2", &f.half);
    };
    Step b_word = [](CommServMsg* m, uint32_t* s, Fields& f) {
        return PartialParser::Parse(m, s, "14", &f.b, &f.word);
    };
    Step text_half = [](CommServMsg* m, uint32_t* s, Fields& f) {
        return PartialParser::Parse(m, s, "c2", &f.text, &f.half);
    };
    Step all = [](CommServMsg* m, uint32_t* s, Fields& f) {
        return PartialParser::Parse(m, s, "14c2", &f.b, &f.word, &f.text, &f.half);
    };
    // Each row covers "14c2" once and in order, with four calls, two calls and one call.
    std::vector<std::vector<Step>> splits = {{b, word, text, half}, {b_word, text_half}, {all}};
    for (const std::vector<Step>& split : splits) {
        SCOPED_TRACE(split.size());
        Body body;
        Fields f;
        // A start value other than zero shows that Begin sets the position itself.
        uint32_t state = 99;
        PartialParser::Begin(&body.msg, &state);
        for (Step step : split)
            EXPECT_TRUE(step(&body.msg, &state, f));
        EXPECT_EQ(0x7A, f.b);
        EXPECT_EQ(0x01020304u, f.word);
        ASSERT_NE(nullptr, f.text);
        EXPECT_STREQ("text", f.text);
        EXPECT_EQ(0xBEEF, f.half);
        // Once everything is read, the position equals the body length; even the smallest read,
        // one byte, must then fail.
        EXPECT_EQ(body.msg.bodyLength, state);
        EXPECT_FALSE(b(&body.msg, &state, f)) << "read past the end";
        PartialParser::End(&body.msg, &state);
    }
}

TEST(PartialParser, FailedReadKeepsThePositionForTheNextCall) {
    Body body;
    uint32_t state;
    PartialParser::Begin(&body.msg, &state);
    uint8_t b;
    uint32_t word;
    const char* text;
    ASSERT_TRUE(PartialParser::Parse(&body.msg, &state, "14c", &b, &word, &text));
    // Only the two bytes of 0xBEEF remain, so the read of four fails. Had it moved the position,
    // the "2" below could not find them.
    uint32_t before = state;
    EXPECT_FALSE(PartialParser::Parse(&body.msg, &state, "4", &word));  // only 2 bytes are left
    EXPECT_EQ(before, state);
    uint16_t half = 0;
    EXPECT_TRUE(PartialParser::Parse(&body.msg, &state, "2", &half));
    EXPECT_EQ(0xBEEF, half);
    PartialParser::End(&body.msg, &state);
}

TEST(PartialParser, StatesOfOneRecordAreIndependentAndBeginRestarts) {
    Record list(COMMSERV_CLASS_SYSTEM, COMMSERV_ADDRESSES_GONE, {"A.x", "B", "C.y"});
    uint32_t outer;
    uint32_t inner;
    const char* name;
    PartialParser::Begin(&list.msg, &outer);
    ASSERT_TRUE(PartialParser::Parse(&list.msg, &outer, "c", &name));
    EXPECT_STREQ("A.x", name);
    PartialParser::Begin(&list.msg, &inner);
    // Both texts go to the same pointer, so the second, "B", is what remains. The outer position
    // still stands after "A.x" and must deliver "B" on its own.
    ASSERT_TRUE(PartialParser::Parse(&list.msg, &inner, "cc", &name, &name));
    EXPECT_STREQ("B", name);
    ASSERT_TRUE(PartialParser::Parse(&list.msg, &outer, "c", &name));
    EXPECT_STREQ("B", name);
    PartialParser::End(&list.msg, &inner);
    // A second Begin on a position already in use puts it back to the first text.
    PartialParser::Begin(&list.msg, &outer);
    ASSERT_TRUE(PartialParser::Parse(&list.msg, &outer, "c", &name));
    EXPECT_STREQ("A.x", name);
    PartialParser::End(&list.msg, &outer);
}

}  // namespace
