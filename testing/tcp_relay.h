// A TCP relay on loopback for tests that cut a connection from outside both ends: it takes
// connections on a port of its own and joins each to a target port, passing bytes both ways, and
// drops every joined connection on request (both ends see it end, with a reset), while it goes
// on taking new ones. It keeps the first bytes each client sent, for tests that check what came
// first on a connection. One thread; everything else is called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace carrow_testing {

class TcpRelay {
  public:
    // The bytes kept of what each client sent.
    static constexpr size_t kKeptBytes = 64 << 10;

    // Listens on a free loopback port and joins connections to 127.0.0.1:target_port.
    explicit TcpRelay(int target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    // Drops every joined connection; returns once their sockets are closed, with how many.
    int drop();
    // The first kKeptBytes each client sent, one text per connection joined, oldest first.
    std::vector<std::string> client_bytes();
    // The connections taken so far, also those the target refused (closed at once).
    int taken();
    // While on, every connection taken is closed at once, as by a target that refuses it: the
    // network stays away for the clients of the relay and only for them.
    void refuse(bool on);

  private:
    struct Pair {
        int client = -1, server = -1;
        int kept = -1;  // index into sent_
    };
    void run();
    // Moves what from has to to, keeping its start in sent_[kept] (kept >= 0); false when either
    // end is gone.
    bool pass(int from, int to, int kept);
    void close_pair(const Pair& p);

    int listener_ = -1;
    int wake_ = -1;  // an eventfd that wakes the thread for a drop or the end
    int port_ = 0;
    int target_port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    int drops_asked_ = 0, drops_done_ = 0, dropped_ = 0;
    int taken_ = 0;
    bool refusing_ = false;
    std::vector<std::string> sent_;
    std::thread thread_;
};

}  // namespace carrow_testing
