// The replication protocol's byte forms, checked against byte vectors written by hand from the
// message tables, and its log names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/msg_holder.h"
#include "schema/tables.h"
#include "server/repl/repl_proto.h"
#include "testing/rc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hand-written pieces of a body: a `c` text with its 0 byte, a little-endian u32 or u16.
Bytes text(const char* s) {
    Bytes out(s, s + strlen(s));
    out.push_back(0);
    return out;
}
Bytes le32(uint32_t v) {
    // The bytes are taken out by shifting, lowest first, so the result does not depend on the byte
    // order of the machine that runs the tests.
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
Bytes le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes body_of(const COREMSG* msg) {
    // Takes the body from its first byte regardless of the cursor, so it can be used right after a
    // compose call without rewinding.
    return Bytes(msg->body, msg->body + msg->length);
}

// A message whose body is the given bytes, cursor 0.
CoreMsg msg_with(const Bytes& bytes) {
    CoreMsg m;
    EXPECT_RC_OK(msg_set_body(m.get(), bytes.data(), static_cast<uint32_t>(bytes.size())));
    return m;
}

// Bond: id, rev, issueID (u 4), delivery_date (t), nkd_1 (d 16 5: 8 bytes).
Bond_rec bond() {
    Bond_rec r;
    // Cleared first so that a field not set below has a defined value when rows are compared.
    Bond_desc.rec_clear(&r);
    r.id = 7;
    r.rev = 20;
    r.issueID = 0x0102;
    r.delivery_date = DATETIME{2024, 3, 15, 0, 0, 0, 0};
    const uint8_t nkd[8] = {0, 0, 0, 0, 0, 0x15, 0, 0};  // 1.5
    memcpy(r.nkd_1, nkd, sizeof nkd);
    return r;
}
// Has to be kept in step with bond() by hand: the compose cases and the row parse test both
// compare against these bytes.
const Bytes kBondBytes = {
    0x07, 0x00, 0x00, 0x00,                          // id 7
    0x14, 0x00, 0x00, 0x00,                          // rev 20
    0x02, 0x01, 0x00, 0x00,                          // issueID 0x102
    0xE8, 0x07, 0x03, 0x0F, 0x00, 0x00, 0x00, 0x00,  // 2024-03-15 00:00:00.00
    0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00,  // 1.50000
};

// One message form: compose writes into an empty message, and the body must then equal the
// expected bytes exactly, in length as well as content.
struct ComposeCase {
    const char* what;
    std::function<core_result(COREMSG*)> compose;
    Bytes expected;
};

TEST(ReplProto, BodiesHaveTheirByteForms) {
    const Bond_rec row = bond();
    Bond_rec updated = row;
    // Only issueID shows up in the mask. The revision differs as well, but it travels in the
    // message as the new revision, so the mask stays 0x01.
    updated.issueID = 0x0203;
    updated.rev = 21;
    const ComposeCase cases[] = {
        {"REPLS_START head",
         [](COREMSG* m) {
             // Three numbers of four bytes each: version, life and retry. The inputs follow them
             // as sub-messages.
             return repl_compose_start_head(m, {80, 3, 1});
         },
         {0x50, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0, 0, 0}},
        {"REPLS_START input",
         [](COREMSG* m) {
             // An input is appended as a sub-message: a two-byte code, here 0, a four-byte length
             // and then the body. The length 0x0A is 5 bytes of name with its terminator, 4 of
             // revision and 1 for the empty dependency text.
             return repl_compose_start_input(m, {"Firm", 4, ""});
         },
         {0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 'F', 'i', 'r', 'm', 0x00, 0x04, 0x00, 0x00, 0x00,
          0x00}},
        {"REPLS_START input with group dependencies",
         [](COREMSG* m) {
             // The length 15 is made of 7 bytes for the name, 4 for the revision and 4 for the
             // dependency text, both texts counted with their terminator.
             return repl_compose_start_input(m, {"Quotes", 1, "A;B"});
         },
         cat({le16(0), le32(15), text("Quotes"), le32(1), text("A;B")})},
        {"REPLC_BEGIN from the start",
         [](COREMSG* m) {
             // REPL_CUT_ALL goes out as 0x7FFFFFFF, an ordinary number in the cut field, so the
             // form is the same as with a real cut.
             return repl_compose_begin(m, {"Quote", REPL_CUT_ALL, ""});
         },
         {'Q', 'u', 'o', 't', 'e', 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
        {"REPLC_BEGIN with a cut and dependencies",
         [](COREMSG* m) {
             return repl_compose_begin(m, {"Quote", 4, "grp"});
         },
         cat({text("Quote"), le32(4), text("grp")})},
        {"REPLC_ROW", [&](COREMSG* m) { return repl_compose_row(m, "Bond", &Bond_desc, &row); },
         cat({text("Bond"), kBondBytes})},
        {"REPLC_DELETED_ROW",
         [](COREMSG* m) {
             // REPLC_DELETED_ROW and REPLC_SKIPPED share this form of a name and two numbers. The
             // body does not say which one it is; only the message code does.
             return repl_compose_pair(m, {"Bond", 9, 21});
         },
         cat({text("Bond"), le32(9), le32(21)})},
        {"REPLC_SKIPPED",
         [](COREMSG* m) {
             return repl_compose_pair(m, {"Bond", 6, 8});
         },
         {'B', 'o', 'n', 'd', 0x00, 0x06, 0, 0, 0, 0x08, 0, 0, 0}},
        {"REPLC_END_BLOCK", [](COREMSG* m) { return repl_compose_name(m, "Bond"); }, text("Bond")},
        {"REPLC_END",
         [](COREMSG* m) {
             // The crc goes out lowest byte first like the other numbers: 0xDEADBEEF becomes EF BE
             // AD DE.
             return repl_compose_end(m, {"Bond", 0xDEADBEEF});
         },
         {'B', 'o', 'n', 'd', 0x00, 0xEF, 0xBE, 0xAD, 0xDE}},
        {"REPLC_DELETE_ROW_SEQ",
         [](COREMSG* m) {
             return repl_compose_delete_seq(m, {"Bond", 7, 20, 2});
         },
         cat({text("Bond"), le32(7), le32(20), le32(2)})},
        {"REPLC_ONLINE_ADD",
         [&](COREMSG* m) { return repl_compose_row(m, "Bonds", &Bond_desc, &row); },
         cat({text("Bonds"), kBondBytes})},
        {"REPLC_ONLINE_UPDATE: issueID changed (mask bit 0)",
         [&](COREMSG* m) {
             // The new row is passed before the old one. After the head comes the mask and then
             // just the fields that differ, so here a single four-byte value follows the mask
             // byte.
             return repl_compose_online_update(m, {"Bond", 7, 20, 0x11223344, 21}, &Bond_desc,
                                               &updated, &row);
         },
         cat({text("Bond"), le32(7), le32(20), le32(0x11223344), le32(21), {0x01}, le32(0x0203)})},
        {"REPLC_ONLINE_DELETE",
         [](COREMSG* m) {
             return repl_compose_online_rev(m, {"Bond", 7, 20, 22});
         },
         cat({text("Bond"), le32(7), le32(20), le32(22)})},
        {"REPLC_ONLINE_SKIPPED without base",
         [](COREMSG* m) {
             // A missing base is written as revision 0 and not left out, so the body keeps the
             // length it has in REPLC_ONLINE_DELETE.
             return repl_compose_online_rev(m, {"Bond", 8, 0, 23});
         },
         cat({text("Bond"), le32(8), le32(0), le32(23)})},
        {"REPLC_ONLINE_DELETE_EMPTY",
         [](COREMSG* m) {
             return repl_compose_online_change(m, {"Bond", 7, 20, 5, 24});
         },
         cat({text("Bond"), le32(7), le32(20), le32(5), le32(24)})},
        {"REPLC_UNKNOWN_INPUT",
         [](COREMSG* m) { return repl_compose_name(m, "News"); },
         {'N', 'e', 'w', 's', 0x00}},
        {"REPLC_WRONG_VERSION",
         [](COREMSG* m) { return repl_compose_value(m, 80); },
         {0x50, 0x00, 0x00, 0x00}},
        {"REPLC_WRONG_LIFE",
         [](COREMSG* m) { return repl_compose_value(m, 0x01020304); },
         {0x04, 0x03, 0x02, 0x01}},
        {"REPLC_COMPRESSED_MSG",
         [](COREMSG* m) {
             // A complete sub-message of 11 bytes: code 0x8205, length 5 and the name with its
             // terminator. The packed form puts two sizes in front of it, both 11 because the data
             // goes in unchanged.
             const uint8_t composite[] = {0x05, 0x82, 0x05, 0, 0, 0, 'B', 'o', 'n', 'd', 0};
             return repl_compose_compressed(m, composite, sizeof composite);
         },
         cat({le32(11), le32(11), {0x05, 0x82, 0x05, 0, 0, 0, 'B', 'o', 'n', 'd', 0}})},
    };
    for (const ComposeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new message for each case, so no bytes of the previous body can be left in the
        // comparison.
        CoreMsg m;
        ASSERT_RC_OK(c.compose(m.get()));
        EXPECT_EQ(c.expected, body_of(m.get()));
    }
}

TEST(ReplProto, CompoundsHoldTheirSubMessages) {
    // A composite: REPLC_BEGIN("Bond", cut 4, "") and REPLC_END("Bond", 0x10).
    CoreMsg composite;
    // The code matters here, unlike in the tests of single bodies, because the compound writes it
    // in front of each part.
    CoreMsg sub(REPLC_BEGIN, 0);
    ASSERT_RC_OK(repl_compose_begin(sub.get(), {"Bond", 4, ""}));
    ASSERT_RC_OK(msg_compound_add(composite.get(), sub.get()));
    // One message serves for both parts. It is emptied and given a new code before the second body
    // is composed, so the second part holds nothing of the first.
    msg_reset(sub.get());
    sub->code = REPLC_END;
    ASSERT_RC_OK(repl_compose_end(sub.get(), {"Bond", 0x10}));
    ASSERT_RC_OK(msg_compound_add(composite.get(), sub.get()));
    // Each part costs 6 bytes before its body. The lengths are 0x0A for the begin, with 5 bytes of
    // name, 4 of cut and 1 of empty text, and 0x09 for the end, with 5 of name and 4 of crc.
    const Bytes expected = {0x01, 0x82, 0x0A, 0, 0, 0, 'B', 'o', 'n', 'd', 0, 4,    0, 0, 0, 0,
                            0x06, 0x82, 0x09, 0, 0, 0, 'B', 'o', 'n', 'd', 0, 0x10, 0, 0, 0};
    EXPECT_EQ(expected, body_of(composite.get()));

    // A REPLC_ONLINE compound with one REPLC_ONLINE_DELETE, read back sub by sub.
    CoreMsg online = msg_with(
        cat({le16(REPLC_ONLINE_DELETE), le32(17), text("Bond"), le32(7), le32(20), le32(22)}));
    CoreMsg got;
    // Reads one part and moves on past it. The part length of 17 written above is 5 bytes of name
    // and three numbers of 4 bytes.
    ASSERT_RC_OK(msg_compound_get(online.get(), got.get()));
    EXPECT_EQ(REPLC_ONLINE_DELETE, got->code);
    repl_online_rev del{};
    ASSERT_RC_OK(repl_parse_online_rev(got.get(), &del));
    EXPECT_STREQ("Bond", del.name);
    EXPECT_EQ(7u, del.id);
    EXPECT_EQ(20u, del.base_rev);
    EXPECT_EQ(22u, del.rev);
    // This code is the normal end of a compound, which lets a reader loop until it comes. It
    // differs from ERR_MSG_FORMAT, which the parse calls return for a damaged body.
    EXPECT_RC(ERR_NOT_FOUND, msg_compound_get(online.get(), got.get()));
}

TEST(ReplProto, ParsesReadTheHandWrittenForms) {
    {
        CoreMsg m = msg_with(cat(
            {le32(80), le32(2), le32(3), le16(0), le32(12), text("Quote"), le32(9), text("x")}));
        repl_start_head head{};
        // Leaves the cursor behind the 12 bytes of the head, where the first sub-message begins,
        // so the head has to be read before the inputs.
        ASSERT_RC_OK(repl_parse_start_head(m.get(), &head));
        EXPECT_EQ(80u, head.version);
        EXPECT_EQ(2u, head.life);
        EXPECT_EQ(3u, head.retry);
        CoreMsg sub;
        ASSERT_RC_OK(msg_compound_get(m.get(), sub.get()));
        // The two-byte code in the hand-written message is 0, so this also pins the value of the
        // constant.
        EXPECT_EQ(REPLS_START_INPUT_CODE, sub->code);
        repl_start_input input{};
        ASSERT_RC_OK(repl_parse_start_input(sub.get(), &input));
        EXPECT_STREQ("Quote", input.name);
        EXPECT_EQ(9u, input.next_rev);
        EXPECT_STREQ("x", input.group_deps);
    }
    {
        CoreMsg m = msg_with(cat({text("Bond"), le32(REPL_CUT_ALL), text("")}));
        repl_begin begin{};
        ASSERT_RC_OK(repl_parse_begin(m.get(), &begin));
        EXPECT_STREQ("Bond", begin.name);
        EXPECT_EQ(REPL_CUT_ALL, begin.cut_rev);
        EXPECT_STREQ("", begin.group_deps);
    }
    {
        CoreMsg m = msg_with(cat({text("Bond"), kBondBytes}));
        const char* name = nullptr;
        // A row message is read in two steps: the name first, then the record from where the name
        // ended. Reading the name gives the caller the chance to pick the table whose description
        // parses the rest.
        ASSERT_RC_OK(repl_parse_name(m.get(), &name));
        EXPECT_STREQ("Bond", name);
        // Not cleared on purpose of the comparison below: what rec_equal() looks at has to come
        // from the parse.
        Bond_rec r;
        ASSERT_RC_OK(Bond_desc.rec_parse(&r, m.get()));
        const Bond_rec want = bond();
        EXPECT_EQ(1, Bond_desc.rec_equal(&want, &r));
    }
    {
        CoreMsg m = msg_with(cat({text("Bond"), le32(5), le32(10), le32(2)}));
        repl_delete_seq seq{};
        ASSERT_RC_OK(repl_parse_delete_seq(m.get(), &seq));
        EXPECT_EQ(5u, seq.id);
        EXPECT_EQ(10u, seq.rev);
        EXPECT_EQ(2u, seq.count);
    }
    {
        CoreMsg m = msg_with(cat({text("Bond"), le32(7), le32(20), le32(0xAABBCCDD), le32(21)}));
        repl_online_change change{};
        // Reads the part that REPLC_ONLINE_UPDATE and REPLC_ONLINE_DELETE_EMPTY have in common. In
        // an update the mask and the changed fields come after it.
        ASSERT_RC_OK(repl_parse_online_change(m.get(), &change));
        EXPECT_EQ(7u, change.id);
        EXPECT_EQ(20u, change.base_rev);
        EXPECT_EQ(0xAABBCCDDu, change.base_crc);
        EXPECT_EQ(21u, change.new_rev);
    }
    {
        CoreMsg m = msg_with(cat({text("Bond"), le32(12), le32(14)}));
        repl_pair pair{};
        ASSERT_RC_OK(repl_parse_pair(m.get(), &pair));
        EXPECT_EQ(12u, pair.first);
        EXPECT_EQ(14u, pair.second);
        // The message is replaced by a new one with its cursor at 0, so each form is read from its
        // own first byte.
        m = msg_with(cat({text("Bond"), le32(0x01020304)}));
        repl_end end{};
        ASSERT_RC_OK(repl_parse_end(m.get(), &end));
        EXPECT_EQ(0x01020304u, end.crc);
        m = msg_with(le32(79));
        uint32_t value = 0;
        ASSERT_RC_OK(repl_parse_value(m.get(), &value));
        EXPECT_EQ(79u, value);
    }
}

TEST(ReplProto, ShortBodiesAreRefused) {
    struct Case {
        const char* what;
        Bytes body;
        std::function<core_result(COREMSG*)> parse;
    };
    // Each body stops just before something its form needs: the retry number, the terminator, the
    // count, the new revision or the dependency text. The last case shows that an empty dependency
    // text still has to send its 0 byte.
    const Case cases[] = {
        {"REPLS_START head of 8 bytes", cat({le32(80), le32(0)}),
         [](COREMSG* m) {
             repl_start_head h{};
             return repl_parse_start_head(m, &h);
         }},
        {"name without terminator",
         {'B', 'o', 'n', 'd'},
         [](COREMSG* m) {
             const char* n = nullptr;
             return repl_parse_name(m, &n);
         }},
        {"REPLC_DELETE_ROW_SEQ without count", cat({text("Bond"), le32(1), le32(2)}),
         [](COREMSG* m) {
             repl_delete_seq s{};
             return repl_parse_delete_seq(m, &s);
         }},
        {"REPLC_ONLINE_UPDATE without new revision", cat({text("Bond"), le32(1), le32(2), le32(3)}),
         [](COREMSG* m) {
             repl_online_change c{};
             return repl_parse_online_change(m, &c);
         }},
        {"REPLC_BEGIN without dependencies", cat({text("Bond"), le32(1)}),
         [](COREMSG* m) {
             repl_begin b{};
             return repl_parse_begin(m, &b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreMsg m = msg_with(c.body);
        EXPECT_RC(ERR_MSG_FORMAT, c.parse(m.get()));
    }
}

TEST(ReplProto, PackedSizeMustMatchItsData) {
    // 5000 equal bytes would shrink well, yet they go out as they are, with both sizes 5000.
    const Bytes composite(5000, 0xAB);
    CoreMsg m;
    ASSERT_RC_OK(repl_compose_compressed(m.get(), composite.data(), 5000));
    EXPECT_EQ(cat({le32(5000), le32(5000), composite}), body_of(m.get()));
    // Reading goes by the cursor, so the message just composed is taken back to its first byte
    // before it is parsed.
    msg_rewind(m.get());
    const void* data = nullptr;
    uint32_t length = 0;
    ASSERT_RC_OK(repl_parse_compressed(m.get(), &data, &length));
    EXPECT_EQ(5000u, length);
    EXPECT_EQ(0, memcmp(composite.data(), data, 5000));

    struct Case {
        const char* what;
        Bytes body;
    };
    // The first size must equal the second, and the second must be covered by bytes that are
    // present. 6 and 3 against 4 break the first rule in both directions, a length of 4 with 2
    // bytes of data breaks the second, and the last body is too short even for the first size.
    const Case bad[] = {
        {"stated size above the data", cat({le32(6), le32(4), {1, 2, 3, 4}})},
        {"stated size below the data", cat({le32(3), le32(4), {1, 2, 3, 4}})},
        {"data shorter than its length", cat({le32(4), le32(4), {1, 2}})},
        {"no size", {1, 2}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        CoreMsg b = msg_with(c.body);
        // Still set from the successful parse above or the case before, so both are cleared to
        // show that a refused body hands out neither a pointer nor a length.
        data = nullptr;
        length = 0;
        EXPECT_RC(ERR_MSG_FORMAT, repl_parse_compressed(b.get(), &data, &length));
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0u, length);
    }
}

TEST(ReplProto, LogNames) {
    struct Case {
        uint16_t code;
        const char* client;
        const char* server;
    };
    // Each function names codes from its own list and falls back to the number. The client list
    // has REPLC codes and the server list REPLS codes, and some codes, such as 0x8207 and 0x8240,
    // are in neither. The fallbacks differ for small codes: 0x0012 is padded to four digits by the
    // client and printed as 0x12 by the server.
    const Case cases[] = {
        {REPLS_START, "msg 0x8101", "REPLS_START"},
        {REPLS_START_SUB, "msg 0x8102", "REPLS_START_SUB"},
        {REPLC_BEGIN, "REPLC_BEGIN", "msg 0x8201"},
        {REPLC_DELETED_ROW, "REPLC_DELETED_ROW", "msg 0x8203"},
        {REPLC_END, "REPLC_END", "msg 0x8206"},
        {REPLC_DELETE_ROW_SEQ, "msg 0x8207", "msg 0x8207"},
        {REPLC_ONLINE_DELETE_EMPTY, "REPLC_ONLINE_DELETE_EMPTY", "msg 0x8214"},
        {REPLC_ONLINE_BEGIN, "msg 0x8215", "msg 0x8215"},
        {REPLC_ONLINE, "REPLC_ONLINE", "msg 0x8220"},
        {REPLC_START_REPL, "REPLC_START_REPL", "msg 0x8221"},
        {REPLC_CONTINUE_REPL, "REPLC_CONTINUE_REPL", "msg 0x8222"},
        {REPLC_SERVER_BUSY, "msg 0x8223", "msg 0x8223"},
        {REPLC_COMPOSITE_MSG, "msg 0x8240", "msg 0x8240"},
        {0x0012, "msg 0x0012", "msg 0x12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The names come back as temporary strings, so their text is used within the same
        // statement and not kept.
        EXPECT_STREQ(c.client, replc_msg_name(c.code).c_str());
        EXPECT_STREQ(c.server, repls_msg_name(c.code).c_str());
    }
}

TEST(ReplProto, AnswersGoToTheOriginFirst) {
    CoreMsg m;
    // Without an address or an origin there is nobody to answer, and a caller has to be ready for
    // null.
    EXPECT_EQ(nullptr, repl_sender(m.get()));
    ASSERT_RC_OK(msg_set_address(m.get(), "KID.ds"));
    EXPECT_STREQ("KID.ds", repl_sender(m.get()));
    // The address set before stays in place, so this shows that the origin wins when both are
    // present.
    ASSERT_RC_OK(msg_set_origin(m.get(), "GRANDKID.ds"));
    EXPECT_STREQ("GRANDKID.ds", repl_sender(m.get()));
}

}  // namespace
