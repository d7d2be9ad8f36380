// Test helper: feeds bytes to this process's standard input for the lifetime of the object, then
// puts the real standard input back. The input ends (EOF) after the bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

class StdinPipe {
  public:
    explicit StdinPipe(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~StdinPipe() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;

  private:
    int saved_ = -1;
};
