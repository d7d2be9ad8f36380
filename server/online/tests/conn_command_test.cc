// The conn command's answers: the count, the list in the given order, unknown words, and a reply
// buffer too small for the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/online/conn_command.h"

namespace {

// Fills the buffer with nonzero bytes first, so the text can only end at a terminator the command
// itself wrote. The bounded strnlen keeps an unterminated reply at its full size, which then fails
// the comparisons.
std::string answer(const char* rest, const std::vector<std::string>& keys, size_t size = 4096) {
    std::string reply(size, '\x7f');
    online_conn_command(rest, keys, reply.data(), size);
    reply.resize(strnlen(reply.data(), size));
    return reply;
}

TEST(ConnCommand, CountsListsAndRefusesOtherWords) {
    const std::vector<std::string> two = {"A@FIRM.app;1;Quote", "B@FIRM.app;7;Trade"};
    const std::string listed =
        "ds: online connections: 2\n  online connection: A@FIRM.app;1;Quote"
        "\n  online connection: B@FIRM.app;7;Trade";
    // The word is matched by case and ends at a blank, ';' or ','. Leading blanks are skipped but
    // a leading comma is not, so ",list" yields an empty, unknown word.
    struct Case {
        const char* rest;
        std::vector<std::string> keys;
        std::string reply;
    } cases[] = {
        {nullptr, {}, "ds: online connections: 0"},
        {"", two, "ds: online connections: 2"},
        {"  ", two, "ds: online connections: 2"},
        {"list", {}, "ds: online connections: 0"},
        {"list", two, listed},
        {" list", two, listed},
        {"list more", two, listed},
        {"list;", two, listed},
        {"List", two, "ds: conn - unknown parameter 'List'"},
        {"all", two, "ds: conn - unknown parameter 'all'"},
        {",list", two, "ds: conn - unknown parameter ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest != nullptr ? c.rest : "(none)");
        EXPECT_EQ(c.reply, answer(c.rest, c.keys));
    }
}

TEST(ConnCommand, AListLongerThanTheReplyIsCut) {
    std::vector<std::string> keys(300, std::string(40, 'k'));
    const std::string reply = answer("list", keys, 4096);
    // The whole answer would take 27 + 300 * 62 = 18627 characters; 4096 bytes leave room for 4095
    // and the terminator.
    EXPECT_EQ(4095u, reply.size());
    EXPECT_EQ(0u, reply.find("ds: online connections: 300\n  online connection: kkkk"));
    // Even the count line is cut: 11 bytes hold ten characters and the terminator.
    EXPECT_EQ("ds: online", answer("list", keys, 11));
}

}  // namespace
