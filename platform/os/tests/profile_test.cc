/*
 * Checks reading and rewriting of INI files on real files in a temporary directory. The fixture's
 * helpers share path_: write() lays down exact bytes, get() and put() go through the library, and
 * content() fetches the bytes back for comparison. The reading tests cover name matching, quotes,
 * numbers and short buffers. The writing tests cover which bytes an edit leaves alone, which names
 * and values are refused, and how the old file gives way to the new one.
 */
#include "platform/os/profile.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/tests/child.h"

namespace {

class Profile : public ::testing::Test {
  protected:
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next call reads it.
    void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
    std::string content() const { return read_whole_file(path_); }
    std::string get(const char* section, const char* key, const char* defaults = "dflt") {
        char buf[256];
        os_profile_read_string(section, key, defaults, buf, sizeof buf, path_.c_str());
        return buf;
    }
    // A null value removes the key; a null key together with a null value removes the whole
    // section.
    bool put(const char* section, const char* key, const char* value) {
        return os_profile_write_string(section, key, value, path_.c_str());
    }
    // A result of 1 after a rewrite means that only the INI file itself is there and no temporary
    // file stayed behind.
    size_t files_in_dir() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path()))
            ++n;
        return n;
    }

    TempDir dir_;
    std::string path_ = dir_.file("test.ini");
};

TEST_F(Profile, ReadsNamesWithoutRegardToCase) {
    // The sample repeats a key and a section. The second [APPLICATION] is not searched even for
    // Late, a key that the first one lacks.
    write(
        "; comment\n"
        "[Application]\n"
        "  Name  =  svc one  \n"
        "Empty=\n"
        "name=second\n"
        "[ other ]\n"
        "Key=v\r\n"
        "[APPLICATION]\n"
        "Late=x\n");
    EXPECT_EQ("svc one", get("APPLICATION", "NAME"));
    EXPECT_EQ("svc one", get("application", "name")) << "the first key of a name counts";
    EXPECT_EQ("", get("APPLICATION", "EMPTY"));
    EXPECT_EQ("v", get("OTHER", "key")) << "CRLF line ends and blanks in the header";
    EXPECT_EQ("dflt", get("APPLICATION", "LATE")) << "the first section of a name counts";
    EXPECT_EQ("dflt", get("APPLICATION", "MISSING"));
    EXPECT_EQ("dflt", get("MISSING", "NAME"));
    EXPECT_EQ("dflt", get("APPLICATION", "MISSING", "dflt   ")) << "default's trailing blanks go";
    // A null default counts as an empty text.
    EXPECT_EQ("", get("APPLICATION", "MISSING", nullptr));
    // The helpers now point at a file that does not exist, which must read like a missing key.
    path_ = dir_.file("missing.ini");
    EXPECT_EQ("dflt", get("APPLICATION", "NAME"));
}

TEST_F(Profile, OnePairOfDoubleQuotesAroundAValueIsDropped) {
    // One enclosing pair goes, and only one: ""z"" becomes "z". A lone quote is no pair, and a"b"
    // does not begin with one. Blanks outside the quotes are trimmed, those inside are kept.
    write(
        "[s]\nquoted=\"x y\"\nblanks = \" a \" \ntwice=\"\"z\"\"\nempty=\"\"\nlone=\"\n"
        "open=\"x\ninner=a\"b\"\nsingle='x'\nnumber=\"12\"\n");
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"quoted", "x y"}, {"blanks", " a "}, {"twice", "\"z\""},  {"empty", ""},
        {"lone", "\""},    {"open", "\"x"},   {"inner", "a\"b\""}, {"single", "'x'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, get("s", c.key)) << c.key;
    EXPECT_EQ(12u, os_profile_read_int("s", "number", 5, path_.c_str()));
    char buf[64];
    const uint32_t n = os_profile_read_section("s", buf, sizeof buf, path_.c_str());
    // The first line of the section is 12 characters long; min keeps the string within what was
    // read if less came back.
    EXPECT_EQ("quoted=\"x y\"", std::string(buf, std::min<size_t>(n, 12)))
        << "a section is read as its lines stand";
}

TEST_F(Profile, StringCopiesAreBounded) {
    write("[s]\nk=abcdef\n");
    // Four bytes hold three characters and the terminator, so abcdef is cut to abc, and the
    // returned count of 3 leaves the terminator out.
    char buf[4] = "zzz";
    EXPECT_EQ(3u, os_profile_read_string("s", "k", "", buf, sizeof buf, path_.c_str()));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(0u, os_profile_read_string("s", "k", "", buf, 0, path_.c_str()));
    // One byte has room for the terminator alone: the count is 0, as for size 0, but the buffer
    // becomes an empty string.
    EXPECT_EQ(0u, os_profile_read_string("s", "k", "", buf, 1, path_.c_str()));
    EXPECT_STREQ("", buf);
}

TEST_F(Profile, ReadsIntegersAsTheWindowsFunctionDoes) {
    // Reading stops at the first character that does not belong to the number: 12abc gives 12, and
    // abc gives 0 and not the default. The default of 5 is used for an empty value and for a
    // missing key. A negative number wraps to 32 bits, so -1 gives 0xFFFFFFFF.
    write("[s]\na=12\nb=-1\nc=0x1F\nd=12abc\ne=abc\nf=\ng= +7 \nh=4294967295\n");
    const struct {
        const char* key;
        uint32_t value;
    } cases[] = {
        {"a", 12}, {"b", 0xFFFFFFFF}, {"c", 31},         {"d", 12},      {"e", 0},
        {"f", 5},  {"g", 7},          {"h", 0xFFFFFFFF}, {"missing", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, os_profile_read_int("S", c.key, 5, path_.c_str())) << c.key;
    }
    EXPECT_EQ(0xFFFFFFFFu, os_profile_read_int("S", "missing", -1, path_.c_str()));
}

TEST_F(Profile, ReadsASectionAsTexts) {
    // Blank lines and comments are left out and the blanks around '=' go, but a line without '='
    // is kept as a text of its own.
    write("[WATCHDOG]\nMASTER = ds\n\n; note\nSLAVE=gw\nloose line\n[next]\nx=1\n");
    char buf[64];
    const uint32_t n = os_profile_read_section("watchdog", buf, sizeof buf, path_.c_str());
    // The length is given because a literal alone would end at its first null byte. The three
    // texts with their null bytes take 10 + 9 + 11 = 30. The returned count leaves out the further
    // null that closes the list, hence n + 1 below.
    const std::string expected("MASTER=ds\0SLAVE=gw\0loose line\0", 30);
    EXPECT_EQ(expected.size(), n);
    EXPECT_EQ(expected + '\0', std::string(buf, n + 1));

    char small[16];
    // MASTER=ds and its null byte take 10 of the 16 bytes. SLAVE=gw needs 9 more and the list its
    // closing null, 20 in all, so the second text is dropped whole. The result 14 marks the
    // shortage and is not the length of the data.
    EXPECT_EQ(14u, os_profile_read_section("watchdog", small, sizeof small, path_.c_str()))
        << "a list that does not fit gives size - 2";
    EXPECT_EQ(std::string("MASTER=ds\0\0", 11), std::string(small, 11)) << "whole texts only";
    EXPECT_EQ(0u, os_profile_read_section("none", buf, sizeof buf, path_.c_str()));
    EXPECT_EQ('\0', buf[0]);
}

TEST_F(Profile, EveryCallReadsTheFileAnew) {
    write("[s]\nk=one\n");
    EXPECT_EQ("one", get("s", "k"));
    write("[s]\nk=two\n");
    EXPECT_EQ("two", get("s", "k"));
    EXPECT_TRUE(put("s", "k", "three"));
    // This change comes right after a write through the library, so a copy kept by the writing
    // side would show up as "three".
    write("[s]\nk=four\n");
    EXPECT_EQ("four", get("s", "k"));
}

TEST_F(Profile, WritesKeepTheRestOfTheFile) {
    write("; head\r\n[App]\r\nName = old\r\nOther=1\r\n\r\n[Env]\r\nA=1\r\n");
    // The file's own spelling of the key stays, while the blanks around '=' go. Added lines take
    // over the file's CRLF ends: a new key follows the last key of its section, ahead of the blank
    // line, and a new section goes to the end behind a blank line.
    EXPECT_TRUE(put("APP", "NAME", "new"));
    EXPECT_TRUE(put("app", "Added", "2"));
    EXPECT_TRUE(put("Fresh", "k", "v"));
    EXPECT_EQ(
        "; head\r\n[App]\r\nName=new\r\nOther=1\r\nAdded=2\r\n\r\n[Env]\r\nA=1\r\n"
        "\r\n[Fresh]\r\nk=v\r\n",
        content());
    EXPECT_TRUE(put("app", "other", nullptr));
    // The header of Env, its key and one of the two blank lines around it disappear, so App and
    // Fresh stay one blank line apart.
    EXPECT_TRUE(put("env", nullptr, nullptr));
    EXPECT_TRUE(put("gone", "k", nullptr)) << "removing what is missing succeeds";
    EXPECT_EQ("; head\r\n[App]\r\nName=new\r\nAdded=2\r\n\r\n[Fresh]\r\nk=v\r\n", content());
}

// A key added to a section goes after its last key, before a comment block that speaks of the next
// section (as kvxpwd adds PASSWORD to an INI file made of the site's lines and a sample).
TEST_F(Profile, AnAddedKeyStaysBeforeTheCommentsOfTheNextSection) {
    write(
        "[APPLICATION]\nNAME=HUB\n\n; The data server of the demo.\n; Its "
        "replication:\n[repl]\nmode=inter\n");
    EXPECT_TRUE(put("APPLICATION", "PASSWORD", "x"));
    EXPECT_EQ(
        "[APPLICATION]\nNAME=HUB\nPASSWORD=x\n\n; The data server of the demo.\n; Its "
        "replication:\n"
        "[repl]\nmode=inter\n",
        content());
}

TEST_F(Profile, WriteCreatesAMissingFile) {
    // A new file has no line ends to follow and gets plain LF, with no blank line before its first
    // section.
    EXPECT_TRUE(put("WATCHDOG", "EXITTIMEOUT", "45"));
    EXPECT_EQ("[WATCHDOG]\nEXITTIMEOUT=45\n", content());
    EXPECT_EQ(45u, os_profile_read_int("watchdog", "exittimeout", -1, path_.c_str()));
}

TEST_F(Profile, RefusesTextsThatWouldChangeTheFileStructure) {
    write("[s]\nk=v\n");
    // Written as they stand, such texts would be read back as something else: the line break in
    // the first value would add a PASSWORD key, a=b would be split at its '=', [t] would look like
    // a header and ;k like a comment. Empty names and a null section are refused as well.
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"s", "k", "v\nPASSWORD=x"}, {"s", "k", "v\r"}, {"s", "a=b", "v"},
        {"s", "[t]", "v"},           {"s", ";k", "v"},  {"s]", "k", "v"},
        {"s\n", "k", "v"},           {"", "k", "v"},    {"s", "", "v"},
        {nullptr, "k", "v"},
    };
    for (const auto& c : cases) {
        // Only the section is tested for null before printing, as no row has a null key or value;
        // a null char pointer must not be streamed.
        EXPECT_FALSE(put(c.section, c.key, c.value))
            << (c.section ? c.section : "(null)") << " / " << c.key << " / " << c.value;
    }
    EXPECT_EQ("[s]\nk=v\n", content());
}

TEST_F(Profile, AFailedRewriteLeavesTheFileIntact) {
    // The long comment makes the file larger than the 1024 bytes allowed below, and a rewrite has
    // to copy it.
    const std::string original = "[s]\nk=v\n; " + std::string(2000, 'x') + "\n";
    write(original);
    // In a child whose files may not grow past 1 KiB, the temporary file cannot be written.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With the signal ignored, a write past the limit fails with an error. By default SIGXFSZ
        // would kill the child before the failure could be reported and the temporary file
        // removed.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is set in the child alone; without privilege a lowered hard limit cannot be
        // raised again and would bind the later tests.
        const rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The forked copy must not return into the test framework, and _exit also keeps it from
        // flushing output buffers inherited from the parent. Status 0 stands for the expected
        // failure of the write.
        _exit(put("s", "k", "changed") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the write must report its failure";
    EXPECT_EQ(original, content());
    EXPECT_EQ(1u, files_in_dir()) << "no temporary file is left behind";
}

TEST_F(Profile, RewriteReplacesTheFileAndKeepsItsMode) {
    write("[s]\nk=v\n");
    chmod(path_.c_str(), 0600);
    struct stat before;
    ASSERT_EQ(0, stat(path_.c_str(), &before));
    // As long as it is open, the old inode number cannot be given to another file, so the
    // comparison of st_ino below is meaningful.
    std::ifstream reader(path_);  // a reader that opened the old file
    EXPECT_TRUE(put("s", "k", "new"));
    struct stat after;
    ASSERT_EQ(0, stat(path_.c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file was renamed into place";
    EXPECT_EQ(0600u, after.st_mode & 0777);
    EXPECT_EQ("[s]\nk=v\n", std::string(std::istreambuf_iterator<char>(reader), {}))
        << "the reader still sees the whole old file";
    EXPECT_EQ(1u, files_in_dir());
}

TEST_F(Profile, WriteThroughASymbolicLinkKeepsTheLink) {
    write("[s]\nk=v\n");
    const std::string link = dir_.file("link.ini");
    ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
    EXPECT_TRUE(os_profile_write_string("s", "k", "new", link.c_str()));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. Renaming a new file onto the
    // link's own name would turn it into a plain file and leave the old content in the target.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("[s]\nk=new\n", content());
}

}  // namespace
