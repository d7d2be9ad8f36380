// The judgement of the liveness watch of a network connection: whether the server is still
// there, from what the connection's socket carried between two rounds of the watch and from the
// answers to its pings. Plain data in, a verdict out; one watch thread uses one Liveness.
//
// Only the server's answers are signs of life: an answered ping, or bytes that arrived from it (the
// answer to a ping waits behind every byte already on its way to this process, and a record of 60
// MB takes seconds); bytes waiting for this process to read them count too (it is behind, not the
// server), except while they stay where they are, what this process sends waits and the server
// takes none of it: its reader may wait for a thread blocked sending to a stopped server, which
// would keep the connection alive for ever. Bytes the server's host acknowledged are no sign: the
// kernel of a stopped server's host takes what a steady poster sends until its buffer fills. The
// answer also waits until the server has read what this process sent before the ping, which the
// buffers of the two sockets bound, so a live server answers within the time it takes to read them
// plus the time it holds this process off for a slow receiver. A record larger than the transport's
// kLargeRecord is the exception: while one is on its way (large), bytes the server took while more
// were held back for want of room at the server, at the round before and at this one, count too (it
// takes them only as fast as it reads; a stopped server's kernel fills at once with such a record).
// A connection that carried no sign for max_silent rounds is stale. The bound: the watch pings
// every two rounds, so a frozen server's last answer came at most two rounds before it froze, and
// it is noticed max_silent - 2 to max_silent + 1 rounds after (1 to 1.75 s with rounds of 250 ms
// and six silent rounds), however fast this process posts; a live server is given up only when
// reading what is ahead of the ping plus holding this process off takes it max_silent rounds.
#pragma once

#include <chrono>
#include <cstdint>

namespace carrow {

// What a connection's socket carried so far, from the kernel's counters.
struct LinkCounters {
    uint64_t received = 0;   // bytes that arrived from the server
    uint64_t acked = 0;      // bytes sent that the server's host has acknowledged
    uint64_t held_back = 0;  // bytes waiting to be sent because the server's side has no room
    uint64_t unread = 0;     // bytes that arrived and wait for this process to read them
};

class Liveness {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Alive, Stale };

    // Rounds come every interval_ms; stale after max_silent silent rounds in a row.
    Liveness(unsigned interval_ms, unsigned max_silent);

    // One round of the watch at now. counters: the socket's counters, null when the socket is
    // not known (then only answered counts). answered: a ping was answered since the last round
    // (or, without counters, a message arrived). large: a record larger than the transport's
    // kLargeRecord is on its way to the server. A round that comes more than two intervals
    // after the last one (this process did not run) starts the count anew: the silence was not
    // seen. Stale starts the count anew too.
    Verdict round(Clock::time_point now, const LinkCounters* counters, bool answered, bool large);

    // After a connection or reconnection: nothing seen yet.
    void restart();

  private:
    Clock::duration interval_;
    unsigned max_silent_;
    unsigned silent_ = 0;
    bool has_last_ = false;
    Clock::time_point last_;
    bool has_counters_ = false;
    LinkCounters counters_;
};

}  // namespace carrow
