/*
 * Checks that replacing a file puts the whole new content in place or leaves the directory as it
 * was. One test kills child processes in the middle of a replacement, the other lets a replacement
 * object go out of scope without a commit. Both list the target's directory afterwards, so a
 * leftover under any name shows up.
 */
#include "platform/os/file_replace.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/process.h"
#include "platform/os/tests/child.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

TEST(FileReplace, AWriterKilledWhileWritingLeavesNoTemporaryFile) {
    // The ready markers live in a second directory, because names_in must find nothing but the
    // target in the first.
    TempDir dir, marks;
    const std::string target = dir.file("save.dat");
    std::ofstream(target) << "old\n";
    // A crash loop: every writer dies in the middle of its replacement.
    for (int round = 0; round < 3; ++round) {
        const std::string ready = marks.file("ready" + std::to_string(round));
        const os_handle writer = child_start({"replace-hold", target, ready});
        ASSERT_NE(writer, OS_INVALID_HANDLE);
        // The kill waits for the marker; a child killed earlier might not have begun its
        // replacement, and the round would prove nothing.
        EXPECT_TRUE(child_poll([&] { return std::filesystem::exists(ready); }))
            << "the writer never wrote";
        EXPECT_TRUE(os_process_terminate(writer, 9));
        EXPECT_EQ(child_finish(writer), 9u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"save.dat"}) << "round " << round;
        EXPECT_EQ(read_whole_file(target), "old\n");
    }
    EXPECT_TRUE(os_file_replace(target.c_str(), "new\n"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"save.dat"});
    EXPECT_EQ(read_whole_file(target), "new\n");
}

TEST(FileReplace, AnAbandonedReplacementLeavesTheTargetAndNoFile) {
    TempDir dir;
    const std::string target = dir.file("file");
    {
        // Leaving this scope without commit() runs the destructor, which has to discard the text
        // already written.
        OsFileReplacement file(target.c_str());
        ASSERT_NE(file.stream(), nullptr);
        fputs("never committed", file.stream());
    }
    EXPECT_TRUE(names_in(dir.path()).empty()) << "no target was created and no file is left";
    {
        // This scope too ends before the checks, so the destructor has run after the commit and
        // must have left the new file alone.
        OsFileReplacement file(target.c_str(), 0640);
        ASSERT_NE(file.stream(), nullptr);
        fputs("committed", file.stream());
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(read_whole_file(target), "committed");
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

}  // namespace
