/*
 * Drives the ini functions through real files in the fixture's directory and checks results, file
 * contents and log text. The functions take no handle: a start-up reads the main file and its
 * includes into one tree held by the module, and later calls work on that tree. Reads are answered
 * from it, while a write changes it and then rewrites the one file that holds the section.
 * Settings must be started before they are written, and changing the flags takes a cleanup and a
 * new start-up.
 */
#include "common/ini.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_env.h"
#include "testing/rc.h"

namespace {

using IniTest = LogEnv;

// Every keyed item of a section as "key=value" lines.
std::string items_of(const char* section) {
    std::string out;
    const core_result rc = ini_enum_section(
        section,
        [](const char* key, const char* value, void* context) {
            *static_cast<std::string*>(context) += std::string(key) + "=" + value + "\n";
            // 1 asks for the next item; 0 would end the enumeration.
            return 1;
        },
        &out);
    // A missing section must look different from an empty one, which gives an empty string.
    return rc == CORE_OK ? out : "<no section>";
}

// Every section name, one a line.
std::string sections() {
    std::string out;
    // Must succeed even when nothing is loaded: ReadingErrors calls this after a failed start-up
    // and expects no names.
    EXPECT_RC_OK(ini_enum_sections(
        [](const char* name, void* context) {
            *static_cast<std::string*>(context) += std::string(name) + "\n";
            return 1;
        },
        &out));
    return out;
}

std::string get_string(const char* section, const char* key) {
    // Values longer than 63 characters would be cut here. Errors come back in angle brackets, so
    // they cannot be taken for one of the values in these tests.
    char buf[64];
    const core_result rc = ini_get_string(buf, sizeof buf, section, key, "<default>");
    return rc == CORE_OK ? std::string(buf) : "<" + rc_describe(rc) + ">";
}

// Blanks are trimmed at the ends of a line but kept around "=", so "  spaced = v" has the key
// "spaced " and the value " v". Blanks inside section brackets count too. Lines that start with
// ";" or "=" are comments, a line without "=" is a key with an empty value, and items ahead of the
// first section are dropped. A repeated key is kept twice, and a lookup finds the first.
TEST_F(IniTest, ReadsItemsAsWritten) {
    const std::string ini = write("main.ini",
                                  "before=the first section\n"
                                  "[s]\n"
                                  "plain=1\n"
                                  "  spaced = v  \t\n"
                                  "; a comment\n"
                                  "=a comment too\n"
                                  "noeq\n"
                                  "empty=\n"
                                  "\n"
                                  "crlf=yes\r\n"
                                  "dup=first\n"
                                  "dup=second\n"
                                  "[ S p ]\n"
                                  "k=v\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    EXPECT_EQ(1, ini_is_started());
    EXPECT_EQ("s\n S p \n", sections());
    EXPECT_EQ("plain=1\nspaced = v\nnoeq=\nempty=\ncrlf=yes\ndup=first\ndup=second\n",
              items_of("s"));
    EXPECT_EQ(" v", get_string("s", "spaced "));
    EXPECT_EQ("<" + rc_describe(ERR_NOT_FOUND) + ">", get_string("s", "spaced"));
    EXPECT_EQ("", get_string("s", "noeq"));
    EXPECT_EQ("first", get_string("s", "dup"));
    EXPECT_EQ("yes", get_string("s", "crlf"));
    EXPECT_EQ("v", get_string(" S p ", "k"));
    EXPECT_EQ("<" + rc_describe(ERR_NOT_FOUND) + ">", get_string("S p", "k"));
}

// Hexadecimal is written with a bare "x". "0x1F" is therefore read as decimal and stops at the "x"
// with 0, just as "12abc" stops at 12. An item that is present but holds no number gives 0 and not
// the default of 5, and xFFFFFFFF wraps to -1.
TEST_F(IniTest, Numbers) {
    const std::string ini = write("main.ini",
                                  "[n]\n"
                                  "hex=x1F\n"
                                  "hexb= X1f\n"
                                  "zerox=0x1F\n"
                                  "trail=12abc\n"
                                  "neg= -7\n"
                                  "plus=+8\n"
                                  "noeq\n"
                                  "empty=\n"
                                  "word=abc\n"
                                  "big=xFFFFFFFF\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    const std::pair<const char*, int> cases[] = {
        {"hex", 31}, {"hexb", 31}, {"zerox", 0}, {"trail", 12}, {"neg", -7},
        {"plus", 8}, {"noeq", 0},  {"empty", 0}, {"word", 0},   {"big", -1},
    };
    for (const auto& [key, expected] : cases) {
        // 99 is neither the default nor an expected value, so a call that stores nothing is
        // noticed.
        int value = 99;
        EXPECT_RC_OK(ini_get_int(&value, "n", key, 5)) << key;
        EXPECT_EQ(expected, value) << key;
    }
}

// The default is stored even though the call returns ERR_NOT_FOUND, so a caller may use the value
// without looking at the code.
TEST_F(IniTest, MissingSectionOrItemWarnsAndKeepsDefault) {
    const std::string ini = write("main.ini", "[s]\nk=v\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), 0));
    int value = 0;
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(
        "ini: warning - item 'nope' in section 's' not found\n"
        "ini: warning - section 'none' not found\n"
        "ini: warning - section 'none' not found\n",
        capture([&] {
            EXPECT_RC(ERR_NOT_FOUND, ini_get_int(&value, "s", "nope", 7));
            EXPECT_RC(ERR_NOT_FOUND, ini_get_string(buf, sizeof buf, "none", "k", "ab"));
            EXPECT_RC(ERR_NOT_FOUND,
                      ini_enum_section(
                          "none", [](const char*, const char*, void*) { return 1; }, nullptr));
        }));
    EXPECT_EQ(7, value);
    // The rest of the buffer is filled with zeros, not just ended with one.
    EXPECT_EQ(std::string("ab\0\0\0\0\0\0", 8), std::string(buf, 8));

    // INI_QUIET is given at start-up, so silencing the warnings takes a restart.
    ini_cleanup();
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    EXPECT_EQ("", capture([&] { EXPECT_RC(ERR_NOT_FOUND, ini_get_int(&value, "s", "x", 1)); }));
}

// With a size of 4 the value is cut to "abc" plus the terminator, and the bytes beyond stay
// untouched. The result is still CORE_OK, so the code does not tell a caller about the cut.
TEST_F(IniTest, GetStringIsBoundedAndZeroFilled) {
    const std::string ini = write("main.ini", "[s]\nk=abcdef\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), 0));
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_RC_OK(ini_get_string(buf, 4, "s", "k", ""));
    EXPECT_EQ(std::string("abc\0xxxx", 8), std::string(buf, 8));
    EXPECT_RC_OK(ini_get_string(buf, sizeof buf, "s", "k", ""));
    EXPECT_EQ(std::string("abcdef\0\0", 8), std::string(buf, 8));
}

// The sections of a file come first and then its included files, each followed by its own
// includes: main.ini, a.ini, c.ini, b.ini. Only keys named "file" are followed. $include is the
// one section name here that may appear in several files, though only once in each.
TEST_F(IniTest, IncludesReadDepthFirstAndInOrder) {
    write("c.ini", "[c]\nk=from c\n");
    write("a.ini", "[a]\nk=from a\n[$include]\nfile=" + path("c.ini") + "\n");
    write("b.ini", "[$include]\n[b]\nk=from b\n");
    const std::string ini =
        write("main.ini", "[$include]\nfile=" + path("a.ini") +
                              "\nother=skipped\nfile=" + path("b.ini") + "\n[main]\nk=from main\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    EXPECT_EQ("$include\nmain\na\n$include\nc\n$include\nb\n", sections());
    EXPECT_EQ("from c", get_string("c", "k"));
    EXPECT_EQ("from b", get_string("b", "k"));
}

// Reading errors: the message, then the start-up's failure line; the code; nothing is kept.
TEST_F(IniTest, ReadingErrors) {
    const std::string main = path("main.ini");
    const std::string other = path("other.ini");
    const std::string missing = path("missing.ini");
    const std::string failed = "ini_startup(" + main + ") FAILED.\n";
    // The code is errno 2 on top of a base of 0x7FFFFF00. The system's wording is asked for rather
    // than written out, as it may differ between platforms.
    const std::string no_file =
        " (error 2147483394=0x7FFFFF02 - '" + std::string(strerror(2)) + "')\n";
    // The logged line, and the reason ini_failure gives (the line's text, with the system's
    // reason for a file that cannot be opened).
    const struct {
        std::string main_text, other_text, message;
        core_result rc;
        std::string failure;
    } cases[] = {
        {"[s]\n[t]\n[s]\n", "",
         "ini: section 's' in file '" + main + "' is already present in file '" + main + "'\n",
         ERR_INVALID_PARAM,
         "section 's' in file '" + main + "' is already present in file '" + main + "'"},
        {"[s]\n[$include]\nfile=" + other + "\n", "[x]\n[s]\n",
         "ini: section 's' in file '" + other + "' is already present in file '" + main + "'\n",
         ERR_INVALID_PARAM,
         "section 's' in file '" + other + "' is already present in file '" + main + "'"},
        {"[$include]\n[s]\n[$include]\n", "",
         "ini: duplicated section $include in file '" + main + "'\n", ERR_INVALID_PARAM,
         "duplicated section $include in file '" + main + "'"},
        {"[$include]\nfile=" + missing + "\n", "",
         "ini: cannot open file '" + missing + "'" + no_file, ERR_ERRNO_BASE + 2,
         "cannot open file '" + missing + "': " + strerror(2)},
        {"[$include]\nfile=\n", "", "ini: cannot open file ''" + no_file, ERR_ERRNO_BASE + 2,
         std::string("cannot open file '': ") + strerror(2)},
        {"[$include]\nfile=" + main + "\n", "", "ini: too many files included\n", ERR_TOO_MANY,
         "too many files included"},
    };
    // In the last case main.ini includes itself. Its only section is $include, which may recur
    // from file to file, so no duplicate is reported and the limit on files ends the recursion.
    for (const auto& c : cases) {
        write("main.ini", c.main_text);
        write("other.ini", c.other_text);
        // INI_QUIET silences the warnings about missing items, but not these errors.
        EXPECT_EQ(c.message + failed,
                  capture([&] { EXPECT_RC(c.rc, ini_startup(main.c_str(), INI_QUIET)); }))
            << c.main_text;
        EXPECT_EQ(c.failure, ini_failure()) << c.main_text;
        EXPECT_EQ(0, ini_is_started());
        // The sections read before the error must not stay behind.
        EXPECT_EQ("", sections());
    }
    EXPECT_EQ("ini: cannot open file '" + missing + "'" + no_file + "ini_startup(" + missing +
                  ") FAILED.\n",
              capture([&] { EXPECT_RC(ERR_ERRNO_BASE + 2, ini_startup(missing.c_str(), 0)); }));
    // A success forgets the last failure.
    write("main.ini", "[s]\n");
    ASSERT_RC_OK(ini_startup(main.c_str(), INI_QUIET));
    EXPECT_STREQ("", ini_failure());
}

// With "[s", 3 and "]\n" this gives the lines [s0], [s1] and [s2].
std::string numbered(const char* prefix, int count, const char* suffix) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += prefix + std::to_string(i) + suffix;
    return text;
}

// The limits are 512 sections and 1024 items in a section. One more of either is refused, while
// 511 numbered sections plus [last], holding 1024 items, are read in full.
TEST_F(IniTest, LimitsWhileReading) {
    const std::string main = path("main.ini");
    const struct {
        std::string text, message;
    } cases[] = {
        {numbered("[s", 513, "]\n"), "ini: too many sections\n"},
        {"[s]\n" + numbered("k", 1025, "=v\n"),
         "ini: too many items in section 's' in file '" + main + "'\n"},
    };
    for (const auto& c : cases) {
        write("main.ini", c.text);
        EXPECT_EQ(c.message + "ini_startup(" + main + ") FAILED.\n",
                  capture([&] { EXPECT_RC(ERR_TOO_MANY, ini_startup(main.c_str(), 0)); }));
    }
    // Exactly at the limits the file is read.
    write("main.ini", numbered("[s", 511, "]\n") + "[last]\n" + numbered("k", 1024, "=v\n"));
    ASSERT_RC_OK(ini_startup(main.c_str(), INI_QUIET));
    EXPECT_EQ("v", get_string("last", "k1023"));
}

// A line longer than any read buffer stays one item, whole, and survives a rewrite.
TEST_F(IniTest, LongLineIsOneItem) {
    // The value ends in "[x]", which could pass for a section header if the end of the line were
    // ever read as a line of its own.
    const std::string value = std::string(3000, 'v') + "[x]";
    const std::string ini = write("main.ini", "[s]\nlong=" + value + "\nnext=1\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    EXPECT_EQ("long=" + value + "\nnext=1\n", items_of("s"));
    EXPECT_EQ("s\n", sections());
    ASSERT_RC_OK(ini_write_int("s", "next", 2));
    // The rewrite puts an empty line after each section, hence the second line break at the end.
    EXPECT_EQ("[s]\nlong=" + value + "\nnext=2\n\n", read("main.ini"));
}

// The file is written anew from the tree, so whatever reading dropped is gone: text ahead of the
// first section, empty lines, and blanks at the ends of lines. Comments inside a section stay in
// place, and "noeq" comes back as "noeq=".
TEST_F(IniTest, RewriteKeepsWhatTheTreeHolds) {
    write("inc.ini", "[inc]\nx=1\n");
    const std::string ini = write("main.ini",
                                  "; lost: before the first section\n"
                                  "top=lost\n"
                                  "[a]\n"
                                  "  k1 = v1  \n"
                                  "\t; kept comment\n"
                                  "noeq\n"
                                  "\n"
                                  "\n"
                                  "empty=\n"
                                  "[$include]\n"
                                  "file=" +
                                      path("inc.ini") +
                                      "\n"
                                      "[b]\n"
                                      "y=old\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    ASSERT_RC_OK(ini_write_string("b", "y", "new"));
    // An unknown key is added at the end of its section.
    ASSERT_RC_OK(ini_write_int("b", "z", -5));
    // An unknown section is created at the end of the main file.
    ASSERT_RC_OK(ini_write_string("created", "w", "1"));
    const std::string rewritten =
        "[a]\n"
        "k1 = v1\n"
        "; kept comment\n"
        "noeq=\n"
        "empty=\n"
        "\n"
        "[$include]\n"
        "file=" +
        path("inc.ini") +
        "\n"
        "\n"
        "[b]\n"
        "y=new\n"
        "z=-5\n"
        "\n"
        "[created]\n"
        "w=1\n"
        "\n";
    EXPECT_EQ(rewritten, read("main.ini"));
    EXPECT_EQ("[inc]\nx=1\n", read("inc.ini"));  // untouched until one of its settings changes

    // The section came from inc.ini, so that file alone is rewritten and main.ini keeps its text.
    ASSERT_RC_OK(ini_write_string("inc", "x", "2"));
    EXPECT_EQ("[inc]\nx=2\n\n", read("inc.ini"));
    EXPECT_EQ(rewritten, read("main.ini"));

    // The rewritten tree reads back the same.
    ini_cleanup();
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    // Comments are written back to the file but never handed to the enumeration.
    EXPECT_EQ("k1 = v1\nnoeq=\nempty=\n", items_of("a"));
    EXPECT_EQ("new", get_string("b", "y"));
    EXPECT_EQ("2", get_string("inc", "x"));
}

// The rewrite replaces the file only when the new content is complete: a write that fails part
// way (here: the file size limit) leaves the old file whole and no temporary file behind.
TEST_F(IniTest, FailedRewriteKeepsTheOldFile) {
    // The text is 1694 bytes long, well past the limit of 512 set below, so the rewrite has to
    // fail part way.
    const std::string text = "[s]\n" + numbered("key", 100, "=some value\n");
    const std::string ini = write("main.ini", text);
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));

    rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead.
    const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit;
    // Only the soft limit is lowered, so the old value can be put back without privileges.
    limit.rlim_cur = 512;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    core_result rc = CORE_OK;
    const std::string out = capture([&] { rc = ini_write_string("s", "key1", "changed"); });
    // The limit holds for the whole process, so it is lifted before the checks, whose own output
    // might go to a file.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_RC(ERR_ERRNO_BASE + EFBIG, rc);
    EXPECT_NE(std::string::npos, out.find("ini: cannot write file '" + ini + "' (error "));
    EXPECT_EQ(text, read("main.ini"));
    int files = 0;
    // Counts everything in the directory; a temporary file left there would make it 2.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_))
        ++files;
    EXPECT_EQ(1, files);
}

// The new content has to reach the target of the link. Replacing the path as given would turn
// link.ini into a plain file and leave real.ini old. The new file also has to take over the mode
// 0640.
TEST_F(IniTest, RewriteKeepsModeAndFollowsLinks) {
    const std::string real = write("real.ini", "[s]\nk=1\n");
    ASSERT_EQ(0, chmod(real.c_str(), 0640));
    std::filesystem::create_symlink(real, path("link.ini"));
    ASSERT_RC_OK(ini_startup(path("link.ini").c_str(), INI_QUIET));
    ASSERT_RC_OK(ini_write_int("s", "k", 2));
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.ini")));
    EXPECT_EQ("[s]\nk=2\n\n", read("real.ini"));
    struct stat st;
    ASSERT_EQ(0, stat(real.c_str(), &st));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(IniTest, CannotCreateTheNewFile) {
    const std::string ini = write("main.ini", "[s]\nk=1\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    // The tree is already in memory, so the write gets as far as the file and fails there with
    // ENOENT.
    std::filesystem::remove_all(dir_);
    core_result rc = CORE_OK;
    const std::string out = capture([&] { rc = ini_write_int("s", "k", 2); });
    EXPECT_RC(ERR_ERRNO_BASE + ENOENT, rc);
    EXPECT_NE(std::string::npos, out.find("ini: cannot create file '" + ini + "' (error "));
}

// A full table while writing is reported and refused; the process goes on and nothing changes.
TEST_F(IniTest, LimitsWhileWriting) {
    // Fills both tables exactly: 512 sections, the last with 1024 items.
    const std::string text = numbered("[s", 511, "]\n") + "[full]\n" + numbered("k", 1024, "=v\n");
    const std::string ini = write("main.ini", text);
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    EXPECT_EQ("\n07 Mar 2008 14:05:09\nini: too many items in section 'full'\n",
              capture([] { EXPECT_RC(ERR_TOO_MANY, ini_write_int("full", "new", 1)); }));
    EXPECT_EQ("ini: too many sections\n",
              capture([] { EXPECT_RC(ERR_TOO_MANY, ini_write_int("new", "k", 1)); }));
    EXPECT_EQ(text, read("main.ini"));
    // An existing item can still change.
    EXPECT_RC_OK(ini_write_int("full", "k0", 2));
    EXPECT_EQ("2", get_string("full", "k0"));
}

// No file has been read yet, so a write has nowhere to go and must be refused.
TEST_F(IniTest, WriteBeforeStartup) {
    EXPECT_RC(ERR_NOT_STARTED, ini_write_int("s", "k", 1));
    EXPECT_RC(ERR_NOT_STARTED, ini_write_string("s", "k", "v"));
}

TEST_F(IniTest, FlagMessagesAndRefresh) {
    const std::string ini = write("main.ini", "[s]\nk=1\n");
    EXPECT_EQ("ini: reading file '" + ini + "'...\n" + "\n07 Mar 2008 14:05:09\nini_startup(" +
                  ini + ") Ok.\n",
              capture([&] {
                  // Each INI_LOG flag turns on messages of its own, and INI_QUIET does not
                  // suppress them.
                  ASSERT_RC_OK(ini_startup(
                      ini.c_str(), INI_QUIET | INI_LOG_READS | INI_LOG_WRITES | INI_LOG_START));
              }));
    EXPECT_EQ("ini: writing to file '" + ini + "'...\n",
              capture([] { ASSERT_RC_OK(ini_write_int("s", "k", 2)); }));
    // The file changes behind the module's back. ini_refresh takes no path: it reads the one from
    // the start-up again, still under the flags given there.
    write("main.ini", "[s]\nk=3\n[t]\n");
    EXPECT_EQ("ini_refresh\nini: reading file '" + ini + "'...\n",
              capture([] { ASSERT_RC_OK(ini_refresh()); }));
    EXPECT_EQ("3", get_string("s", "k"));
    EXPECT_EQ("s\nt\n", sections());
    EXPECT_EQ("ini_cleanup\n", capture([] { ini_cleanup(); }));
    EXPECT_EQ(0, ini_is_started());
}

// Records the name and asks for more until two were seen.
int stop_at_second(const char* name, void* context) {
    auto* seen = static_cast<std::vector<std::string>*>(context);
    seen->push_back(name);
    // Returns 0 on the second name, so a third call would show up as an extra entry.
    return seen->size() < 2 ? 1 : 0;
}

// Stopping early is not an error, and the result stays CORE_OK. The comment between k1 and k2 is
// passed over, so k2 is the second item seen.
TEST_F(IniTest, EnumerationStopsWhenTheCallbackSaysSo) {
    const std::string ini = write("main.ini", "[a]\nk1=1\n;c\nk2=2\nk3=3\n[b]\n[c]\n");
    ASSERT_RC_OK(ini_startup(ini.c_str(), INI_QUIET));
    std::vector<std::string> seen;
    EXPECT_RC_OK(ini_enum_sections(stop_at_second, &seen));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), seen);
    seen.clear();
    EXPECT_RC_OK(ini_enum_section(
        "a", [](const char* key, const char*, void* c) { return stop_at_second(key, c); }, &seen));
    EXPECT_EQ((std::vector<std::string>{"k1", "k2"}), seen);
}

}  // namespace
