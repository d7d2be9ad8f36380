// While a LeakCheckOff lives, programs started take no leak check at their end: a program that
// ends on a fatal stop in the middle of its work still holds buffers then, which the leak check
// would take for leaks.
#pragma once

#include <cstdlib>
#include <string>

namespace carrow_testing {

class LeakCheckOff {
  public:
    LeakCheckOff() {
        const char* before = getenv("ASAN_OPTIONS");
        had_ = before != nullptr;
        if (had_) before_ = before;
        setenv("ASAN_OPTIONS", (before_ + ":detect_leaks=0").c_str(), 1);
    }
    ~LeakCheckOff() {
        if (had_)
            setenv("ASAN_OPTIONS", before_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    LeakCheckOff(const LeakCheckOff&) = delete;
    LeakCheckOff& operator=(const LeakCheckOff&) = delete;

  private:
    bool had_ = false;
    std::string before_;
};

}  // namespace carrow_testing
