// The socket of a network connection, seen from beside the client library that owns it: found
// among the process's descriptors by its addresses and held as a duplicate descriptor, so that
// the liveness watch reads its counters and cuts it without the library's locks (which a thread
// blocked in sending holds), and never touches another socket that reuses a descriptor number.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "platform/carrow/liveness.h"

namespace carrow {

class LinkSocket {
  public:
    LinkSocket() = default;
    ~LinkSocket();
    LinkSocket(const LinkSocket&) = delete;
    LinkSocket& operator=(const LinkSocket&) = delete;

    // Finds the one connected TCP socket of this process whose local address is
    // local_ip:local_port and whose peer is the server of url ("scheme://host:port"; its port,
    // and its address when url gives one) and holds it instead of the socket held before. False,
    // holding none, when no socket or more than one matches.
    bool adopt(const std::string& local_ip, int local_port, const std::string& url);
    // Holds no socket any more (the connection ended).
    void release();
    // The held socket's counters. False when none is held or the connection has ended (then it
    // is released).
    bool counters(LinkCounters* out);
    // Shuts the held socket down both ways, so that its owner sees the connection end (a thread
    // blocked sending on it returns) and releases it. False when none was held.
    bool cut();

  private:
    std::mutex mu_;
    int fd_ = -1;  // our duplicate
};

}  // namespace carrow
