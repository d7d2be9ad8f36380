/*
 * Turns one section of an INI file into a running child process, and explains a start that failed.
 * proc_read_start_record reads the section's keys into a start record, from which proc_launch
 * passes the image, command line, directory, detachment and nice value to
 * os_process_start_command. proc_launch_with_parent wraps that start to give the child a handle of
 * this process, which the child picks up through proc_parent_link. After a failure the caller
 * hands the errno to proc_launch_failure, which reads the section again because no record is kept.
 * proc_end stops a started process through its handle.
 */
#include "supervision/launcher.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/os/profile.h"
#include "platform/os/wait.h"

namespace {

struct Word {
    const char* text;
    uint32_t value;
};

// The values combine as bits, blue 1, green 2 and red 4, so CYAN is 2 + 1 = 3 and WHITE is 4 + 2 +
// 1 = 7. Bit 8 stays free for the BRIGHT prefix.
constexpr Word kColors[] = {{"BLACK", 0}, {"BLUE", 1},    {"GREEN", 2},  {"CYAN", 3},
                            {"RED", 4},   {"MAGENTA", 5}, {"YELLOW", 6}, {"WHITE", 7}};

constexpr Word kShowStates[] = {
    {"HIDE", 0},          {"MINIMIZE", 6},        {"RESTORE", 9},        {"SHOW", 5},
    {"SHOWMAXIMIZED", 3}, {"SHOWMINIMIZED", 2},   {"SHOWMINNOACTIVE", 7}, {"SHOWNA", 8},
    {"SHOWNOACTIVATE", 4}, {"SHOWNORMAL", 1}};

struct PriorityClass {
    const char* word;
    uint32_t flag;
    int nice;  // the stand-in for the class on this system
};

// The row that matches gives both columns to the start record, but proc_launch passes on only
// nice; flag ends in creation_flags.
constexpr PriorityClass kPriorities[] = {{"IDLE", PROC_IDLE_PRIORITY_CLASS, 19},
                                         {"NORMAL", PROC_NORMAL_PRIORITY_CLASS, 0},
                                         {"HIGH", PROC_HIGH_PRIORITY_CLASS, -10},
                                         {"REALTIME", PROC_REALTIME_PRIORITY_CLASS, -20}};

// Text keys are read into buffers of the sizes the launch section allows.
constexpr uint32_t kPathSize = 256;
constexpr uint32_t kCommandLineSize = 1024;
constexpr uint32_t kWordSize = 64;

int32_t ini_int(const char* ini, const char* section, const char* key) {
    return static_cast<int32_t>(os_profile_read_int(section, key, 0, ini));
}

// Both values, or neither: a position, size or character size is used only when both are set.
bool both(int32_t a, int32_t b) {
    // Zero stands for "not set", so X=0 with Y=100 sets no position at all. A negative number
    // counts as set.
    return a != 0 && b != 0;
}

}  // namespace

std::string proc_ini_string(const char* ini_path, const char* section, const char* key,
                            uint32_t size) {
    // At least one zeroed byte is allocated, so that a size of 0 still leaves a terminated, empty
    // text to return.
    std::vector<char> buf(size > 0 ? size : 1);
    os_profile_read_string(section, key, "", buf.data(), size, ini_path);
    return buf.data();
}

uint32_t proc_color_value(const char* word) {
    uint32_t value = 0;
    // Only the prefix ignores case: "brightRED" gives 8 + 4 = 12, "brightred" stays at 8 because
    // the rest matches no colour.
    if (strncasecmp(word, "BRIGHT", 6) == 0) {
        value = 8;
        word += 6;
    }
    for (const Word& color : kColors) {
        if (strcmp(word, color.text) == 0) return value + color.value;
    }
    return value;
}

uint32_t proc_show_value(const char* word) {
    for (const Word& state : kShowStates) {
        if (strcmp(word, state.text) == 0) return state.value;
    }
    return 1;
}

bool proc_read_start_record(const char* ini, const char* section, proc_start_record* r) {
    *r = proc_start_record{};
    // Image and command line are read before the test for a missing command line, so a false
    // return leaves the image filled and the later fields at their defaults.
    r->image = proc_ini_string(ini, section, "IMAGENAME", kPathSize);
    r->command_line = proc_ini_string(ini, section, "COMMANDLINE", kCommandLineSize);
    if (r->command_line.empty()) return false;
    r->directory = proc_ini_string(ini, section, "CURRENTDIR", kPathSize);

    r->creation_flags = PROC_CREATE_NEW_PROCESS_GROUP;
    // DETACHED wins over SAMECONSOLE, which is not even read then. A section with neither key gets
    // 0x200 | 0x10 = 0x210, one with DETACHED=1 gets 0x200 | 0x8 = 0x208.
    if (ini_int(ini, section, "DETACHED") != 0) {
        r->creation_flags |= PROC_DETACHED_PROCESS;
        r->detached = true;
    } else if (ini_int(ini, section, "SAMECONSOLE") == 0) {
        r->creation_flags |= PROC_CREATE_NEW_CONSOLE;
    }
    if (ini_int(ini, section, "SEPARATEMEMORYSPACE") != 0) {
        r->creation_flags |= PROC_CREATE_SEPARATE_WOW_VDM;
    }
    const std::string priority = proc_ini_string(ini, section, "PRIORITYCLASS", kWordSize);
    // An absent or unknown word matches no row: no class flag is added and nice stays
    // OS_NICE_UNCHANGED.
    for (const PriorityClass& c : kPriorities) {
        if (strcasecmp(priority.c_str(), c.word) == 0) {
            r->creation_flags |= c.flag;
            r->nice = c.nice;
        }
    }

    r->title = proc_ini_string(ini, section, "TITLE", kPathSize);
    r->desktop = proc_ini_string(ini, section, "DESKTOP", kPathSize);
    const int32_t x = ini_int(ini, section, "X"), y = ini_int(ini, section, "Y");
    if (both(x, y)) {
        r->startup_flags |= PROC_STARTF_USEPOSITION;
        r->x = static_cast<uint32_t>(x);
        r->y = static_cast<uint32_t>(y);
    }
    const int32_t xs = ini_int(ini, section, "XPIXELSIZE"), ys = ini_int(ini, section, "YPIXELSIZE");
    if (both(xs, ys)) {
        r->startup_flags |= PROC_STARTF_USESIZE;
        r->x_size = static_cast<uint32_t>(xs);
        r->y_size = static_cast<uint32_t>(ys);
    }
    const int32_t xc = ini_int(ini, section, "XCHARSIZE"), yc = ini_int(ini, section, "YCHARSIZE");
    if (both(xc, yc)) {
        r->startup_flags |= PROC_STARTF_USECOUNTCHARS;
        r->x_count_chars = static_cast<uint32_t>(xc);
        r->y_count_chars = static_cast<uint32_t>(yc);
    }
    const std::string fg = proc_ini_string(ini, section, "FOREGROUND", kWordSize);
    const std::string bg = proc_ini_string(ini, section, "BACKGROUND", kWordSize);
    if (!fg.empty() && !bg.empty()) {
        r->startup_flags |= PROC_STARTF_USEFILLATTRIBUTE;
        // Background in the high four bits, foreground in the low four: BLUE behind BRIGHTWHITE is
        // 1 << 4 | 15 = 0x1F. One colour without the other sets nothing.
        r->fill_attribute = proc_color_value(bg.c_str()) << 4 | proc_color_value(fg.c_str());
    }
    const std::string show = proc_ini_string(ini, section, "SHOWWINDOW", kWordSize);
    if (!show.empty()) {
        r->startup_flags |= PROC_STARTF_USESHOWWINDOW;
        r->show_window = proc_show_value(show.c_str());
    }
    const int32_t feedback = ini_int(ini, section, "FORCEFEEDBACK");
    // The sign decides: negative forces feedback off, positive forces it on, and 0 or an absent
    // key sets neither flag.
    if (feedback < 0) r->startup_flags |= PROC_STARTF_FORCEOFFFEEDBACK;
    if (feedback > 0) r->startup_flags |= PROC_STARTF_FORCEONFEEDBACK;
    return true;
}

os_handle proc_launch(const char* ini_path, const char* section, proc_process_info* info,
                      const char* const* env_edits, const os_handle* inherit,
                      size_t inherit_count) {
    proc_start_record record;
    if (!proc_read_start_record(ini_path, section, &record)) {
        errno = EINVAL;
        return OS_INVALID_HANDLE;
    }
    // Gives inherit_only an address even when the caller lists no handles, so that the start gets
    // an empty list (count 0) rather than no list.
    static const os_handle kNone = OS_INVALID_HANDLE;
    os_start_options options;
    // This pointer, like the image and command line below, points into record, which therefore has
    // to outlive the start call.
    options.directory = record.directory.empty() ? nullptr : record.directory.c_str();
    options.env_edits = env_edits;
    options.inherit_handles = true;
    options.inherit_only = inherit != nullptr ? inherit : &kNone;
    options.inherit_count = inherit != nullptr ? inherit_count : 0;
    options.new_process_group = true;
    options.detached = record.detached;
    options.nice = record.nice;
    int pid = 0;
    const os_handle process = os_process_start_command(record.image.c_str(),
                                                       record.command_line.c_str(), options, &pid);
    // On failure *info stays untouched. On success it holds the same handle as the return value,
    // not a second one, so it must be closed only once.
    if (process != OS_INVALID_HANDLE && info != nullptr) {
        info->process = process;
        info->process_id = pid;
        info->thread_id = pid;
    }
    return process;
}

std::string proc_launch_failure(const char* ini_path, const char* section, int error) {
    const std::string ini = ini_path;
    if (error == EINVAL) {
        // The profile reading takes a file it cannot read for an empty one.
        if (access(ini_path, R_OK) != 0)
            return "cannot read the INI file " + ini + ": " + strerror(errno);
        return std::string("no COMMANDLINE in section [") + section + "] of " + ini +
               " (is the section there?)";
    }
    // The result can be ignored, since the fields wanted for the message are filled as far as the
    // section gives them.
    proc_start_record record;
    (void)proc_read_start_record(ini_path, section, &record);
    const bool image = !record.image.empty();
    std::string started = std::string(image ? "IMAGENAME" : "COMMANDLINE") + " of [" + section +
                          "] in " + ini + ": " + (image ? record.image : record.command_line);
    if (!record.directory.empty()) started += ", CURRENTDIR: " + record.directory;
    return std::string(strerror(error)) + " (" + started + ")";
}

os_handle proc_parent_link() {
    os_handle parent = OS_INVALID_HANDLE;
    // The call's result is not looked at: parent keeps OS_INVALID_HANDLE unless a handle is stored
    // in it.
    os_inherited_handle("KVXPARENTHANDLE", os_handle_kind::process, &parent, nullptr, 0);
    return parent;
}

os_handle proc_launch_with_parent(const char* ini_path, const char* section,
                                  proc_process_info* info, bool pass_parent) {
    if (!pass_parent) return proc_launch(ini_path, section, info, nullptr);
    const os_handle self = os_process_self_handle();
    if (self == OS_INVALID_HANDLE) return OS_INVALID_HANDLE;
    char entry[64];
    // The number is written in hexadecimal without a prefix: handle 28 becomes
    // "KVXPARENTHANDLE=1C". The same handle must be in the inherit list below, or the number would
    // mean nothing in the child.
    snprintf(entry, sizeof entry, "KVXPARENTHANDLE=%X", self);
    const char* edits[] = {entry, nullptr};
    const os_handle process = proc_launch(ini_path, section, info, edits, &self, 1);
    // Closing the handle may change errno, which the caller needs to learn why the start failed.
    const int error = errno;
    os_close_handle(self);  // the child holds its inherited copy
    errno = error;
    return process;
}

void proc_end(os_handle process, uint32_t code) {
    const int pid = os_process_id(process);
    // The pid must be positive, because kill with 0 or a negative number signals whole process
    // groups. When the signal cannot be sent, the grace period is skipped.
    if (pid > 0 && kill(pid, SIGTERM) == 0 && os_wait_one(process, kEndGraceMs) == OS_WAIT_OBJECT_0)
        return;
    uint32_t exit_code = 0;
    // Asking for the exit code again leaves a process alone that ended in the meantime; only one
    // still active is terminated.
    if (os_process_exit_code(process, &exit_code) && exit_code == OS_STILL_ACTIVE)
        os_process_terminate(process, code);
}
