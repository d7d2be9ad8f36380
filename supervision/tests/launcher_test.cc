/*
 * Checks how a section of an INI file becomes a start record and then a running child. The first
 * tests compare words and keys with the expected flags and numbers, without starting anything. The
 * last one launches the helper program, which reports the environment and event descriptors it
 * received, and then ends it through its exit event.
 */
#include "supervision/launcher.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/wait.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "testing/text_file.h"

namespace {

using carrow_testing::read_file;

class Launcher : public ::testing::Test {
  protected:
    // Writes the section [APP] with the lines and returns the INI path.
    std::string section(const std::string& lines) {
        // Each call replaces the whole file. The stream is a temporary, so it is closed and its
        // text written before the path is returned.
        std::ofstream(ini_) << "[APP]\n" << lines;
        return ini_;
    }
    proc_start_record read(const std::string& lines) {
        proc_start_record r;
        EXPECT_TRUE(proc_read_start_record(section(lines).c_str(), "APP", &r)) << lines;
        return r;
    }

    TempDir dir_;
    // Declared after dir_ because its initialiser uses that directory, and members are initialised
    // in order of declaration.
    std::string ini_ = dir_.dir() + "/launch.ini";
};

TEST_F(Launcher, ColourAndWindowWords) {
    struct Case {
        const char* word;
        uint32_t colour;
    };
    // The prefix BRIGHT adds 8 in any case, while the colour word must match exactly and counts 0
    // when unknown: BRIGHTWHITE is 8 + 7 = 15, BRIGHTwhite is 8 + 0 = 8.
    for (const Case& c : {Case{"WHITE", 7}, Case{"BRIGHTWHITE", 15}, Case{"brightWHITE", 15},
                          Case{"BRIGHTwhite", 8}, Case{"white", 0}, Case{"PURPLE", 0}}) {
        EXPECT_EQ(c.colour, proc_color_value(c.word)) << c.word;
    }
    EXPECT_EQ(2u, proc_show_value("SHOWMINIMIZED"));
    EXPECT_EQ(1u, proc_show_value("showminimized")) << "window words are exact";
    EXPECT_EQ(0u, proc_show_value("HIDE"));
    EXPECT_EQ(1u, proc_show_value(""));
}

TEST_F(Launcher, StartRecordFromTheSection) {
    proc_start_record r;
    EXPECT_FALSE(proc_read_start_record(section("IMAGENAME=/bin/true\n").c_str(), "APP", &r))
        << "no COMMANDLINE: nothing to start";

    // Only the character size has both halves set, 80 by 25. XPIXELSIZE has no partner, and Y=0
    // does not complete the pair with X.
    r = read("COMMANDLINE=prog\nX=10\nY=0\nXPIXELSIZE=5\nXCHARSIZE=80\nYCHARSIZE=25\n");
    EXPECT_EQ(PROC_STARTF_USECOUNTCHARS, r.startup_flags) << "one coordinate or size alone is unused";
    EXPECT_EQ(PROC_CREATE_NEW_PROCESS_GROUP | PROC_CREATE_NEW_CONSOLE, r.creation_flags);

    r = read("COMMANDLINE=prog\nFOREGROUND=BRIGHTWHITE\nBACKGROUND=BLUE\nSHOWWINDOW=SHOWMINIMIZED\n"
             "DETACHED=1\nPRIORITYCLASS=idle\nFORCEFEEDBACK=-1\n");
    // The background goes into the upper four bits: blue 1 gives 0x10, and bright white 15 adds
    // 0x0F.
    EXPECT_EQ(0x1Fu, r.fill_attribute);
    EXPECT_EQ(2u, r.show_window);
    EXPECT_EQ(PROC_STARTF_USEFILLATTRIBUTE | PROC_STARTF_USESHOWWINDOW | PROC_STARTF_FORCEOFFFEEDBACK,
              r.startup_flags);
    EXPECT_EQ(PROC_CREATE_NEW_PROCESS_GROUP | PROC_DETACHED_PROCESS | PROC_IDLE_PRIORITY_CLASS,
              r.creation_flags);
    EXPECT_TRUE(r.detached);
    EXPECT_EQ(19, r.nice);

    r = read("COMMANDLINE=prog\nSAMECONSOLE=1\nPRIORITYCLASS=TURBO\nFOREGROUND=RED\n");
    EXPECT_EQ(PROC_CREATE_NEW_PROCESS_GROUP, r.creation_flags) << "unknown class adds nothing";
    EXPECT_EQ(OS_NICE_UNCHANGED, r.nice);
    EXPECT_EQ(0u, r.startup_flags) << "a colour needs both keys";
}

// The child gets the edited environment, the directory, and only the handles listed for it.
TEST_F(Launcher, LaunchHandsDownOnlyTheListedEvents) {
    const os_handle mine = os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    // Inheritable like the first event but not listed for the child, so an event count of 1 proves
    // that the list decides, not the inheritance flag.
    const os_handle other = os_event_create(os_event_reset_mode::manual, false, os_inheritance::inheritable);
    const std::string report = dir_.dir() + "/report";
    section(std::string("COMMANDLINE=\"") + WD_APP + "\" honour " + report + "\nCURRENTDIR=" +
            dir_.dir() + "\n");
    char exit_entry[64];
    snprintf(exit_entry, sizeof exit_entry, "KVXExitEvent=%X", static_cast<unsigned>(mine));
    // Gives the parent a value, so that its absence in the child shows the removing entry at work.
    setenv("ISNTSERVICE", "from-parent", 1);
    const char* edits[] = {exit_entry, "isntservice=", nullptr};
    proc_process_info info;
    const os_handle child = proc_launch(ini_.c_str(), "APP", &info, edits, &mine, 1);
    unsetenv("ISNTSERVICE");
    ASSERT_NE(OS_INVALID_HANDLE, child);
    EXPECT_EQ(child, info.process);
    ASSERT_TRUE(wait_until([&] { return !read_file(report).empty(); }));
    std::istringstream in(read_file(report));
    int pid = 0, events = 0;
    std::string exit_event, master, isnt;
    in >> pid >> events >> exit_event >> master >> isnt;
    EXPECT_EQ(info.process_id, pid);
    EXPECT_EQ(1, events) << "only the listed event reaches the child";
    // Skips the 13 characters of "KVXExitEvent=" and leaves the hexadecimal handle value.
    EXPECT_EQ(exit_entry + 13, exit_event);
    EXPECT_EQ("-", isnt) << "an entry with nothing after '=' removes the variable, any case";

    os_event_set(mine);
    EXPECT_EQ(OS_WAIT_OBJECT_0, os_wait_one(child, 20000)) << "the child never saw its exit event";
    os_close_handle(child);
    os_close_handle(mine);
    os_close_handle(other);

    // Cleared first, so that EINVAL can only come from the failed launch below.
    errno = 0;
    section("IMAGENAME=/bin/true\n");
    EXPECT_EQ(OS_INVALID_HANDLE, proc_launch(ini_.c_str(), "APP", nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
}

}  // namespace
