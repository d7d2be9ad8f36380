// Every structure: its layout, field count and size, a cleared structure through pack and unpack,
// and random valid structures through pack and unpack, image for image.

#include <ostream>
#include <string>

#include "com/txmsg/tests/txmsg_testing.h"
#include "testing/rc.h"

namespace {

// Pins the shape of each structure and sends it through pack and unpack. kShapes is the hand-kept
// table that drives everything: each line becomes one set of parameterized tests, which look up
// the descriptor by name and work through its function pointers. A count test ties the length of
// the table to TXMSG_COUNT, so a new structure cannot be left out unnoticed.
struct Shape {
    const char* name;
    // One character for each field in order, so its length equals the field count: 41 for
    // MsgRecordStatus is a four-byte field and a one-byte field.
    const char* layout;
    int fields;
    // Size in memory, with padding at the end: MsgRecordStatus has 5 bytes of fields and takes 8.
    uint32_t bytes;
};

// clang-format off
const Shape kShapes[] = {
    {"MsgTrade",         "141114cc44%%%1t1%%%1cc44c14ctc4c", 32, 200},
    {"MsgTradeSingle",   "141114cc%%%1t1%%%1cc44c1ctc4cc", 30, 196},
    {"MsgOrder",         "1414cc4c1%%%1c4c1111%%1211", 26, 156},
    {"MsgQuoteS",        "14414c41%%%1c1c4c11211", 22, 116},
    {"MsgRepoQuotes",    "144cc1cc%%c%%2cc1c421", 21, 408},
    {"MsgLimit",         "cc1%1%1111%1%11", 15, 77},
    {"MsgAssetOut",      "1ccccc1%4", 9, 60},
    {"MsgCryptoTest",    "1", 1, 1},
    {"MsgReply",         "14tcc42", 7, 536},
    {"MsgFirm",          "14ccccoco1", 10, 1844},
    {"MsgIssue",         "14ccccoc%cc%4%11tt%11%%%1%1%1%1%1%1%%%%%%%%%tt11cc", 50, 1036},
    {"MsgWorkstation",   "144cccccc1", 10, 888},
    {"MsgRecordStatus",  "41", 2, 8},
    {"MsgRegistry",      "14ccc1", 6, 332},
    {"MsgNews",          "14c1coccot", 10, 8756},
    {"MsgBond",          "144t%", 5, 28},
    {"MsgRightSale",     "144c4c11", 8, 36},
    {"MsgTradeReport",   "114cc%%%%cc4c44c1c4c44c1c4cccc", 30, 228},
    {"MsgPriceYield",    "4%%", 3, 20},
    {"MsgSettlement",    "c11%%4%44%41%%4%44%411%%44%%441%%44%%4411%44%441%44%441%%t%tc%t%%tt%t%t%44%%t4%%tt", 82, 496},
    {"MsgStamp",         "4t2c", 4, 80},
    {"MsgAsset",         "1114ccc1cc%c", 12, 88},
    {"MsgSettlPair",     "11ccccccccc11c11111c", 20, 167},
    {"MsgFlags",         "11c1", 4, 7},
    {"MsgIsCode",        "1ccc", 4, 35},
    {"MsgCurrencyRates", "1tc%c%", 6, 34},
    {"MsgLegalLimit",    "114c%%c", 7, 52},
    {"MsgIssuePrice",    "11c%", 4, 18},
    {"MsgIssuePrices",   "11cc%%%%", 8, 46},
    {"MsgTradeState",    "41111cc%%%%tt4cccc1cc1c1", 24, 136},
    {"MsgIssueType",     "14c41c%", 7, 36},
    {"MsgIssueDate",     "1ct", 3, 18},
    {"MsgWksLogin",      "1414ccc", 7, 60},
    {"MsgPriceRange",    "4c%%", 4, 28},
};
// clang-format on

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

// The test framework uses this as the suffix of the test name, which must be unique and made of
// letters, digits and underscores.
std::string name_of(const ::testing::TestParamInfo<Shape>& info) {
    return info.param.name;
}

class EveryStructure : public ::testing::TestWithParam<Shape> {};

TEST(Structures, ThirtyFourInAll) {
    EXPECT_EQ(std::size(kShapes), TXMSG_COUNT);
}

TEST_P(EveryStructure, HasItsLayoutFieldsAndSize) {
    const Shape& want = GetParam();
    const txmsg_desc& d = txmsg_named(want.name);
    EXPECT_STREQ(want.layout, d.layout);
    EXPECT_EQ(want.fields, field_count(d));
    EXPECT_EQ(want.bytes, d.size);
}

// The two buffers start with different fills, 0xA5 and 0x5A. Their images can agree only if clear
// sets every byte, padding included, as the fields alone travel through the message.
TEST_P(EveryStructure, ClearedStructurePassesItsOwnChecks) {
    const txmsg_desc& d = txmsg_named(GetParam().name);
    Struct s(d, 0xA5);
    d.clear(s.get());
    Msg m;
    ASSERT_RC_OK(d.tomsg(m.get(), s.get()));
    Struct back(d, 0x5A);
    d.clear(back.get());
    ASSERT_RC_OK(d.frommsg(back.get(), m.get()));
    EXPECT_EQ(s.bytes(), back.bytes());
    EXPECT_EQ(0u, m.unread());
}

// The seed is fixed and each structure starts its own generator, so one failing round does not
// depend on which other tests ran. The assertions end the test at the first bad round.
TEST_P(EveryStructure, RandomStructuresComeBackImageForImage) {
    const txmsg_desc& d = txmsg_named(GetParam().name);
    std::mt19937 rng(11);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const Struct s = random_struct(d, rng);
        Msg m;
        ASSERT_RC_OK(d.tomsg(m.get(), s.get()));
        Struct back(d);
        d.clear(back.get());
        ASSERT_RC_OK(d.frommsg(back.get(), m.get()));
        ASSERT_EQ(s.bytes(), back.bytes());
        ASSERT_EQ(0u, m.unread());
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, EveryStructure, ::testing::ValuesIn(kShapes), name_of);

}  // namespace
