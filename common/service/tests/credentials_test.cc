// Stored credentials: the hash, the scrambling, the stored form and the reading of the login
// block from an INI section.
#include "common/service/credentials.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/service/machine_key.h"
#include "common/service/tests/stdin_pipe.h"
#include "testing/temp_dir.h"

namespace {

// Checks stored passwords from the bottom up: first the hash and the key stream against fixed
// values, then whole stored forms, then their reading from an INI file. The lower tests pass this
// fixed key through encode and decode, so their results are the same on any machine. The INI tests
// must encode with GetMachineKey instead, because ReadPassword and LoadCommServID take no key from
// the caller.
constexpr uint32_t kKey = 0x0BADF00D;

// The word is written into the form itself, so decode needs only the text and the key.
std::string encode(const std::string& password, uint32_t word = 0x12345678, uint32_t key = kKey) {
    char out[STORED_FORM_SIZE];
    EXPECT_TRUE(EncodeStoredPassword(out, password.c_str(), word, key));
    return out;
}

// The decoded password, or "FAIL".
std::string decode(const std::string& value, uint32_t key = kKey) {
    char buffer[COMMSERVID_TEXT];
    bool ok = DecodeStoredPassword(buffer, value.c_str(), key);
    if (!ok) {
        EXPECT_STREQ(buffer, "") << "a failed read leaves no partial password";
    }
    return ok ? buffer : "FAIL";
}

TEST(TextHash, SignedBytesRotatedAfterXor) {
    EXPECT_EQ(TextHash(""), 0u);
    // 'A' is 0x41, and rotating it left by 3 bits gives 0x208. For "AB", 0x208 XOR 0x42 is 0x24A,
    // which rotates to 0x1250.
    EXPECT_EQ(TextHash("A"), 0x208u);
    EXPECT_EQ(TextHash("AB"), 0x1250u);
    EXPECT_EQ(TextHash("\xFF"), 0xFFFFFFFFu);  // the byte widens as -1
}

TEST(ScrambleBytes, KeyStreamIsFixedAndScramblingUndoesItself) {
    // The key stream is part of the stored form: the tool and every reader must agree.
    const unsigned char zeros[4] = {};
    unsigned char stream[4];
    // Scrambling zero bytes yields the key stream itself.
    ScrambleBytes(stream, zeros, 4, 0x12345678);
    EXPECT_EQ(stream[0], 0xE9);
    EXPECT_EQ(stream[1], 0x3F);
    EXPECT_EQ(stream[2], 0x0D);
    EXPECT_EQ(stream[3], 0xA1);

    char scrambled[9], back[9];
    ScrambleText(scrambled, "password", 77);
    EXPECT_EQ(scrambled[8], 0);
    // The length is given because a scrambled byte may be zero and would end a plain C string
    // early.
    EXPECT_NE(std::string(scrambled, 8), "password");
    ScrambleBytes(back, scrambled, 8, 77);
    back[8] = 0;
    EXPECT_STREQ(back, "password");
}

TEST(StoredForm, RoundTripsOnTheSameKeyOnly) {
    for (const std::string& password :
         {std::string(), std::string("pw-A@FIRM"), std::string("\xC0\xFF \t;=#"),
          std::string(STORED_PASSWORD_MAX, 'z')}) {
        std::string form = encode(password);
        // "@" is followed by two hex digits per byte: 4 for the word, 1 for the length, the
        // password and 1 check byte. Nine characters give 1 + 2 * 15 = 31.
        EXPECT_EQ(form.size(), 1 + 2 * (password.size() + 6));
        EXPECT_EQ(decode(form), password);
        // The empty password has no bytes to bind: any machine reads it.
        if (!password.empty()) {
            EXPECT_EQ(decode(form, kKey ^ 0x100), "FAIL") << "another machine must not read it";
        }
    }
    // Filled beforehand to show that a refused password clears the output.
    char out[STORED_FORM_SIZE] = "x";
    EXPECT_FALSE(
        EncodeStoredPassword(out, std::string(STORED_PASSWORD_MAX + 1, 'z').c_str(), 1, kKey));
    EXPECT_STREQ(out, "");
}

TEST(StoredForm, MalformedValuesFail) {
    const std::string good = encode("secret");  // "@" 8 digits word, "06", 12 digits, 2 check
    // Hex digits must be upper case. This row needs a form with at least one letter digit, or
    // lower would equal good; mind that when changing the word, key or password.
    std::string lower = good;
    for (char& c : lower)
        c = static_cast<char>(tolower(c));
    std::string long_n = good;
    // Index 9 is the length field, after "@" and the 8 digits of the word.
    long_n.replace(9, 2, "07");  // one byte more than the value holds
    std::string bad_check = good;
    // Swaps the last digit for one that surely differs: '0' becomes '1', anything else becomes
    // '0'.
    bad_check.back() = bad_check.back() == '0' ? '1' : '0';
    const std::string cases[] = {
        "@", "@12345678", good.substr(0, good.size() - 1), lower, long_n, bad_check, "@zz345678",
    };
    for (const auto& value : cases)
        EXPECT_EQ(decode(value), "FAIL") << value;

    EXPECT_EQ(decode(good + "ABCD"), "secret") << "bytes after the check byte are ignored";
    EXPECT_EQ(decode("@000000000000"), "") << "n = 0 is the empty password, check byte 0";
}

class IniFile : public ::testing::Test {
  protected:
    std::string write(const std::string& text) { return temp_.write("test.ini", text); }
    TempDir temp_{"service-cred"};
};

// A lone "*" asks the console, while "**" is an ordinary password. A missing key counts as an
// empty password and succeeds. A broken form fails but leaves its raw text in the buffer, unlike
// DecodeStoredPassword, which empties it.
TEST_F(IniFile, ReadPasswordForms) {
    const std::string stored = encode("from-tool", 99, GetMachineKey());
    const std::string path = write("[application]\nstored=" + stored + "\nplain=**\nempty=\n" +
                                   "console=*\nbroken=@00\n");
    const struct {
        const char* key;
        bool ok;
        std::string password;
    } cases[] = {
        {"STORED", true, "from-tool"}, {"Plain", true, "**"},    {"empty", true, ""},
        {"missing", true, ""},         {"broken", false, "@00"},
    };
    for (const auto& c : cases) {
        char buffer[COMMSERVID_TEXT];
        EXPECT_EQ(ReadPassword(c.key, path.c_str(), buffer, "APPLICATION"), c.ok) << c.key;
        EXPECT_EQ(std::string(buffer), c.password) << c.key;
    }
    StdinPipe typed("typed pw\nrest\n");
    char buffer[COMMSERVID_TEXT];
    EXPECT_TRUE(ReadPassword("console", path.c_str(), buffer, "APPLICATION"));
    EXPECT_STREQ(buffer, "typed pw");
}

TEST_F(IniFile, LoadCommServIDFillsTheBlock) {
    CommServID id;
    std::string path = write("[APPLICATION]\nname=A@FIRM\nPassword=pw\nEXTRAPASSWORD=" +
                             encode("extra", 5, GetMachineKey()) + "\n");
    ASSERT_TRUE(LoadCommServID(&id, path.c_str(), "APPLICATION", "ds"));
    EXPECT_STREQ(id.NAME, "A@FIRM");
    EXPECT_STREQ(id.PASSWORD, "pw");
    EXPECT_STREQ(id.EXTRAPASSWORD, "extra");
    EXPECT_STREQ(id.SERVICE, "ds") << "an empty SERVICE takes the default";

    path = write("[APPLICATION]\nNAME=B\nSERVICE=svc\n");
    ASSERT_TRUE(LoadCommServID(&id, path.c_str(), "APPLICATION", "ds"));
    EXPECT_STREQ(id.SERVICE, "svc");
    // The same block held "pw" from the first load, so a load must also reset entries the file
    // lacks.
    EXPECT_STREQ(id.PASSWORD, "");

    // A stored form made with another machine's key stops the start.
    path = write("[APPLICATION]\nNAME=B\nSERVICE=svc\nEXTRAPASSWORD=" +
                 encode("extra", 5, GetMachineKey() ^ 1) + "\n");
    EXPECT_FALSE(LoadCommServID(&id, path.c_str(), "APPLICATION", "ds"));
    // The file names svc and the previous load had stored it, so the empty text shows that a
    // failed load clears the field.
    EXPECT_STREQ(id.SERVICE, "");
}

}  // namespace
