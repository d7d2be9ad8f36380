// A small file system of its own for a test's files (a size-limited tmpfs mounted on a new folder,
// which needs root, as the suite runs in CI), filled up to the last byte and freed again on
// demand: a real full disk for the processes that write there. Unmounted by the destructor.
#pragma once

#include <cstddef>
#include <string>

namespace carrow_testing {

class SmallDisk {
  public:
    // Mounts size_mb megabytes on a new folder under parent, open to every user (a database
    // server may run as another one). On failure mounted() is false and why() says why.
    SmallDisk(const std::string& parent, int size_mb);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& dir() const { return dir_; }

    // Fills every free byte but `room` (whole pages of 4096 bytes) with a file of its own; free()
    // removes it.
    void fill(size_t room = 0);
    void free();

  private:
    std::string dir_, why_;
    bool mounted_ = false;
};

}  // namespace carrow_testing
