// Which process listens on a loopback port: a test's server must be the one holding its port,
// not a server of a test beside that took the port first.
#include "testing/loopback.h"

#include <gtest/gtest.h>

namespace {

TEST(Loopback, ThePortIsHeldByTheListeningProcessAlone) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n));
    const int port = ntohs(a.sin_port);
    EXPECT_FALSE(loopback_port_held_by(port, getpid())) << "bound, not listening";
    ASSERT_EQ(0, listen(fd, 1));
    EXPECT_TRUE(loopback_port_open(port));
    EXPECT_TRUE(loopback_port_held_by(port, getpid()));
    EXPECT_FALSE(loopback_port_held_by(port, getppid())) << "open, but not the parent's";
    close(fd);
    EXPECT_FALSE(loopback_port_held_by(port, getpid()));
}

}  // namespace
