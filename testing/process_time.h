// The processor time a running process and its children have used, and waits that go on while a
// process works: on busy cores a process may need more than one bound with a sliver of a processor,
// while one that stands still fails its test after one.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "testing/poll.h"

namespace process_time_detail {

// The text of a file under /proc; what was read when the process ends meanwhile (a stream would
// throw from its buffer on such a read error).
inline std::string read_proc(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The clock ticks process pid and its descendants have used: its own user and system time, that
// of the children it has reaped, and that of the children still running (an ending process under
// the sanitizers stands still while a tracer child of its own checks its memory for leaks; a
// shell waits while the program it started works).
inline long long tree_ticks(pid_t pid) {
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the name (which may hold blanks) from the third on; utime, stime, cutime
    // and cstime are the 14th to the 17th.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 17 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoll(field);
    // A process that ends meanwhile takes its tasks with it: no error ends the count early.
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error),
         end;
         !error && task != end; task.increment(error)) {
        std::istringstream children(read_proc(task->path() / "children"));
        for (pid_t child; children >> child;)
            ticks += tree_ticks(child);
    }
    return ticks;
}

}  // namespace process_time_detail

// The processor time (user and system) process pid and its descendants have used so far; 0 when
// it is not running.
inline std::chrono::milliseconds process_cpu_time(pid_t pid) {
    if (pid <= 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(process_time_detail::tree_ticks(pid) * 1000 /
                                     sysconf(_SC_CLK_TCK));
}

// Waits like wait_until for pred, and again while process pid works: up to rounds waits of limit
// in all, ending when pred holds or when a wait finds that the process used less than 1/share of
// a processor during it (share 0: no processor time at all).
inline bool wait_until_while_working(const std::function<bool()>& pred, pid_t pid,
                                     std::chrono::milliseconds limit, int rounds, int share) {
    for (int round = 0; round < rounds; ++round) {
        const auto begun = std::chrono::steady_clock::now();
        const std::chrono::milliseconds before = process_cpu_time(pid);
        if (wait_until(pred, limit)) return true;
        const std::chrono::milliseconds used = process_cpu_time(pid) - before;
        if (used <= std::chrono::milliseconds(0) ||
            (share > 0 && used * share < std::chrono::steady_clock::now() - begun))
            return false;
    }
    return false;
}
