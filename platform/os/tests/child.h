// Child test programs: the test binary started again as "<self> --os-child ROLE ARGS...". Its
// start-up code runs the role instead of the tests and ends the process with the role's exit
// code. Roles:
//   exit CODE            ends with CODE
//   raise SIGNAL         raises SIGNAL with its default action
//   sleep                waits until it is killed
//   adopt VAR KIND       adopts VAR as an inherited handle (KIND event or process): exit 0 ok,
//                        2 absent, 3 refused (reason on standard error)
//   set-event VAR        adopts VAR as an event and sets it (exit codes as adopt)
//   report ARGS...       writes ARGS, "cwd=" and the working directory, then the environment,
//                        each text ended by a 0 byte, to the file named by OS_TEST_REPORT
//   identity FILE        writes its process id, session id, process group id and nice value
//                        (separated by blanks) to FILE
//   unhandled-ctrl       installs a console handler that handles nothing and raises SIGTERM
//   held-ctrl WAY        holds the signals, raises SIGTERM, then (WAY "handler") adds a handler
//                        that ends the process with 20 + the event, or (WAY "release") releases
//                        the signals without a handler
//   replace-hold FILE READY  writes 4 MiB as FILE's replacement without committing it, creates
//                        READY, then waits until it is killed
//   relaunch FILE        starts "wait-parent FILE" with an inherited handle of itself in
//                        KVXPARENTHANDLE, then ends with 0
//   wait-parent FILE     waits for the process in KVXPARENTHANDLE to end, then creates FILE
#pragma once

#include <string>
#include <vector>

#include "platform/os/handle.h"
#include "platform/os/process.h"

// The path of the test binary.
std::string child_self_path();

// Starts the role with its arguments; the options give environment edits and inheritance.
os_handle child_start(const std::vector<std::string>& role_args,
                      const os_start_options& options = {});

// Waits (bounded) for the child's end and returns its exit code; OS_STILL_ACTIVE when it did not
// end in time. Closes the handle.
uint32_t child_finish(os_handle child);

// A fresh temporary directory, removed with its files when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

// One more polling round (sleeps 10 ms) unless the bound of 30 s is reached.
bool child_poll_once_more(int round);

// Polls (bounded) until pred() holds; false when it never did.
template <typename Pred>
bool child_poll(Pred pred) {
    for (int round = 0;; ++round) {
        if (pred()) return true;
        if (!child_poll_once_more(round)) return pred();
    }
}
