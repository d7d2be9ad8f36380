// The service manager's end of the notify protocol for a test: a datagram socket that a program
// started with NOTIFY_SOCKET set to its path reports to, and the control socket's sender.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// A datagram socket bound to path, read without waiting longer than limit.
class Datagrams {
  public:
    explicit Datagrams(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    }
    ~Datagrams() { close(fd_); }
    // The next datagram, "" when none came in time.
    std::string next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
        char buf[1024];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

  private:
    std::string path_;
    int fd_ = -1;
};

inline void send_datagram(const std::string& path, const std::string& text) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(text.size()));
    close(fd);
}

// The STATUS word of a notify datagram ("READY=1\nSTATUS=RUNNING ..." -> "RUNNING").
inline std::string state_of(const std::string& datagram) {
    const size_t at = datagram.find("STATUS=");
    if (at == std::string::npos) return "";
    const size_t end = datagram.find_first_of(" \n", at);
    return datagram.substr(at + 7, end - at - 7);
}
