/*
 * Checks a reference-counted string whose copies share one block until one of them changes. Equal
 * GetText pointers prove sharing, and the content helper compares the text while keeping a missing
 * block apart from an empty one. Many tests keep a second string on the same block, change the
 * first, and then look for the old text in the second. The last one lets threads copy and release
 * a single block at once.
 */
#include "common/channel/refstring.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The content, with "<null>" for a string without block.
std::string content(const RefString& s) {
    // Building a std::string from a null pointer is undefined, so null is replaced first. The
    // marker also keeps a string without block distinct from one with a block of length 0.
    return s.GetText() ? std::string(s.GetText()) : std::string("<null>");
}

TEST(RefString, NullOrEmptyTextHasNoBlock) {
    const char* texts[] = {nullptr, ""};
    for (const char* text : texts) {
        RefString constructed(text);
        EXPECT_EQ(nullptr, constructed.GetText());
        EXPECT_EQ(0u, constructed.GetLength());
        // Starting from a real text makes the assignment drop a block, not just stay null.
        RefString assigned("abc");
        assigned = text;
        EXPECT_EQ(nullptr, assigned.GetText());
        EXPECT_EQ(0u, assigned.GetLength());
    }
}

TEST(RefString, CopiesShareOneBlockAndOutliveEachOther) {
    // It lives on the heap so that it can be destroyed while the two copies are still in use.
    auto* first = new RefString("LOGIN.ds");
    EXPECT_EQ(8u, first->GetLength());
    RefString copy(*first);
    RefString assigned;
    assigned = copy;
    EXPECT_EQ(first->GetText(), copy.GetText());
    EXPECT_EQ(first->GetText(), assigned.GetText());
    delete first;  // the others keep the block
    EXPECT_EQ("LOGIN.ds", content(copy));
    // This takes one more holder off the block, leaving assigned as the last one.
    copy = "other";
    EXPECT_EQ("LOGIN.ds", content(assigned));
    EXPECT_EQ("other", content(copy));
}

TEST(RefString, AssignmentToItselfOrFromItsOwnText) {
    RefString s("abcdef");
    RefString& same = s;
    // The string is the only holder here, so releasing the old block before taking the new one
    // would lose the text.
    s = same;
    EXPECT_EQ("abcdef", content(s));
    s = s.GetText() + 2;  // a text inside the block being released
    EXPECT_EQ("cdef", content(s));
    EXPECT_EQ(4u, s.GetLength());
}

TEST(RefString, AppendOnOwnedSharedAndNullStrings) {
    struct Case {
        const char* start;
        const char* appended;
        const char* expected;
    } cases[] = {
        {nullptr, "x", "x"},    {nullptr, "", ""},  // leaves a block of length 0
        {nullptr, nullptr, ""}, {"ab", "cd", "abcd"}, {"ab", "", "ab"},
    };
    for (const Case& c : cases) {
        // Each case runs twice: with a second holder, where the append must not touch the common
        // block, and without one.
        for (bool shared : {false, true}) {
            RefString s(c.start);
            RefString other(s);
            if (!shared) other = "";
            s.Append(c.appended);
            // Append leaves a block even when there is nothing to add to a null string, unlike
            // construction from "".
            ASSERT_NE(nullptr, s.GetText());
            EXPECT_EQ(c.expected, content(s));
            EXPECT_EQ(std::string(c.expected).size(), s.GetLength());
            if (shared) {
                EXPECT_EQ(c.start ? c.start : "<null>", content(other));
            }
        }
    }
}

TEST(RefString, AppendOfItsOwnText) {
    RefString s("abc");
    // The source lies in the block that is being extended, so it must still be readable when the
    // text is copied.
    s.Append(s.GetText());
    EXPECT_EQ("abcabc", content(s));
    RefString shared(s);
    // Now the block has two holders. The source is the second "abc", so s grows from 6 to 9
    // characters while shared keeps its 6.
    s.Append(s.GetText() + 3);
    EXPECT_EQ("abcabcabc", content(s));
    EXPECT_EQ("abcabc", content(shared));
}

TEST(RefString, FormatReplacesContentAndCutsAtTheLimit) {
    RefString s("old");
    RefString shared(s);
    s.Format("%s=%d;%04X", "n", -5, 0xBEEFu);
    EXPECT_EQ("n=-5;BEEF", content(s));
    EXPECT_EQ(9u, s.GetLength());
    EXPECT_EQ("old", content(shared));

    std::string long_text(2000, 'z');
    s.Format("%s", long_text.c_str());
    // The limit counts the terminator, so one character less than kFormatLimit is kept.
    EXPECT_EQ(RefString::kFormatLimit - 1, s.GetLength());
    EXPECT_EQ(long_text.substr(0, RefString::kFormatLimit - 1), content(s));
}

TEST(RefString, EmptyFormatResultLeavesABlockOfLengthZero) {
    RefString s;
    s.Format("%s", "");
    ASSERT_NE(nullptr, s.GetText());
    EXPECT_STREQ("", s.GetText());
    EXPECT_EQ(0u, s.GetLength());
    RefString copy(s);
    // An empty block is shared like any other; two null pointers would also be equal, which the
    // ASSERT above rules out.
    EXPECT_EQ(s.GetText(), copy.GetText());
}

TEST(RefString, AppendFormatAddsTheCutFormattedText) {
    RefString s("id=");
    RefString shared(s);
    s.AppendFormat("%u/%s", 42u, "x");
    EXPECT_EQ("id=42/x", content(s));
    EXPECT_EQ("id=", content(shared));

    std::string long_text(3000, 'q');
    s.AppendFormat("%s", long_text.c_str());
    // The limit applies to the formatted piece and not to the whole: the 7 characters of "id=42/x"
    // stay in front of it.
    EXPECT_EQ(7 + RefString::kFormatLimit - 1, s.GetLength());
}

// A va_list can only be made inside a variadic function, so this wrapper is what lets the test
// reach the V forms.
void format_v(RefString* s, bool append, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (append) {
        s->AppendFormatV(format, args);
    } else {
        s->FormatV(format, args);
    }
    va_end(args);
}

TEST(RefString, ArgumentListFormsFormatLikeTheVariadicOnes) {
    RefString s("x");
    format_v(&s, false, "%d-%s", 7, "a");
    EXPECT_EQ("7-a", content(s));
    format_v(&s, true, "+%c", 'b');
    EXPECT_EQ("7-a+b", content(s));
}

TEST(RefString, AllocateAndGrowGiveAnUnsharedBlockOfTheLength) {
    RefString s("abcdef");
    RefString shared(s);
    // The string must move to a block of its own here, since the caller writes through the
    // returned pointer and shared would see it.
    char* text = s.Allocate(3);
    EXPECT_EQ(s.GetText(), text);
    EXPECT_NE(shared.GetText(), text);
    EXPECT_EQ(3u, s.GetLength());
    EXPECT_EQ(0, text[3]);
    // Only three bytes are written; the text ends properly because Allocate has already set the
    // terminator checked above.
    std::memcpy(text, "xyz", 3);
    EXPECT_EQ("xyz", content(s));
    EXPECT_EQ("abcdef", content(shared));

    shared = s;
    // Sharing was restored just before, so Grow has to copy "xyz" to a new block; the caller then
    // fills bytes 3 and 4.
    text = s.Grow(5);
    EXPECT_EQ(5u, s.GetLength());
    std::memcpy(text + 3, "12", 2);
    EXPECT_EQ("xyz12", content(s));
    EXPECT_EQ("xyz", content(shared));

    text = s.Grow(2);  // growing to less keeps the first bytes
    EXPECT_EQ("xy", content(s));
    RefString none;
    EXPECT_NE(nullptr, none.Grow(0));
    EXPECT_EQ(0u, none.GetLength());
}

TEST(RefString, CopiesReleasedOnManyThreads) {
    RefString s("shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&s] {
            for (int i = 0; i < 20000; ++i) {
                // Each round adds two holders to the block and drops both, 320000 times over the
                // eight threads. A count that is not atomic would go wrong and free the block
                // early or keep it too long.
                RefString copy(s);
                RefString other;
                other = copy;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ("shared between threads", content(s));
    // Every copy is gone: a count left too high would leak the old block here (LeakSanitizer).
    s.Append("!");
    EXPECT_EQ("shared between threads!", content(s));
}

}  // namespace
