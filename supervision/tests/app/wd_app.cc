// A supervised application for the watchdog's and the service wrapper's tests.
//
//   wd_app honour REPORT      waits for its exit event (KVXExitEvent) or SIGTERM, then ends with 0;
//                             first writes to REPORT its pid, the number of event descriptors it
//                             holds, and KVXExitEvent, KVXMasterExitEvent and ISNTSERVICE
//   wd_app ignore             ignores its exit event and SIGTERM; ends only when killed
//   wd_app slow MS            on SIGTERM prints "wd_app: SIGTERM" and ends with 0 MS
//                             milliseconds later
//   wd_app locked FILE MS     holds FILE locked while it runs (ends with 13 at once when another
//                             process holds it, as a data server in its work folder does), and
//                             otherwise is slow MS
//   wd_app exit CODE MS       ends with CODE after MS milliseconds
//   wd_app exit-on FILE CODE  ends with CODE once FILE exists
//   wd_app alert FILE ARGS... appends its arguments to FILE, each ended by a 0 byte (an alert
//                             command)
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os/event.h"
#include "platform/os/wait.h"

namespace {

int event_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* d = readdir(dir)) {
        char link[256] = {};
        const std::string path = std::string("/proc/self/fd/") + d->d_name;
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && strstr(link, "eventfd") != nullptr) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

const char* env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "-";
}

volatile sig_atomic_t g_term = 0;

void on_term(int) {
    g_term = 1;
}

int honour(const char* report) {
    signal(SIGTERM, on_term);
    {
        std::ofstream out(report);
        out << getpid() << ' ' << event_descriptors() << ' ' << env("KVXExitEvent") << ' '
            << env("KVXMasterExitEvent") << ' ' << env("ISNTSERVICE") << '\n';
    }
    os_handle exit_event = OS_INVALID_HANDLE;
    os_inherited_handle("KVXExitEvent", os_handle_kind::event, &exit_event, nullptr, 0);
    while (g_term == 0) {
        if (exit_event != OS_INVALID_HANDLE) {
            if (os_wait_one(exit_event, 100) == OS_WAIT_OBJECT_0) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return 0;
}

int slow(const char* ms) {
    signal(SIGTERM, on_term);
    while (g_term == 0)
        pause();
    printf("wd_app: SIGTERM\n");
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(ms)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "honour" && argc > 2) return honour(argv[2]);
    if (mode == "ignore") {
        signal(SIGTERM, SIG_IGN);
        for (;;)
            pause();
    }
    if (mode == "locked" && argc > 3) {
        const int fd = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 13;
        return slow(argv[3]);
    }
    if (mode == "slow" && argc > 2) return slow(argv[2]);
    if (mode == "exit" && argc > 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[3])));
        return atoi(argv[2]);
    }
    if (mode == "exit-on" && argc > 3) {
        while (access(argv[2], F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return atoi(argv[3]);
    }
    if (mode == "alert" && argc > 2) {
        std::ofstream out(argv[2], std::ios::app | std::ios::binary);
        for (int i = 3; i < argc; ++i)
            out << argv[i] << '\0';
        out << '\n';
        return 0;
    }
    fprintf(stderr, "wd_app: unknown mode '%s'\n", mode.c_str());
    return 2;
}
