// The judgement of the liveness watch of a network connection: whether the server is still
// there, from what the connection's socket carried between two rounds of the watch and from the
// answers to its pings. Plain data in, a verdict out; one watch thread uses one Liveness.
//
// A server that answers late is not gone: the answer to a ping waits behind every byte already
// on its way to this process (a record of 60 MB takes seconds), and the server reads the ping
// only after every byte this process sent before it. So any byte that arrives counts as a sign
// of life, and so do bytes sent that the server took while more were held back for want of room
// at the server all along, at the round before and at this one (a busy sender, whose bytes the
// server takes only as fast as it reads them); only a connection that carried neither, and
// answered no ping, for max_silent rounds is stale. Bytes taken without such a hold-back are no
// sign: the kernel of a stopped server's host takes what a steady poster sends until its buffer
// fills, and only now and then does a small send wait a moment. A server that holds records for a slow receiver holds their
// sender off, up to a second at a time: while bytes are held back, a silence counts only past
// that second.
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
    // (or, without counters, a message arrived). A round that comes more than two intervals
    // after the last one (this process did not run) starts the count anew: the silence was not
    // seen. Stale starts the count anew too.
    Verdict round(Clock::time_point now, const LinkCounters* counters, bool answered);

    // After a connection or reconnection: nothing seen yet.
    void restart();

  private:
    Clock::duration interval_;
    unsigned max_silent_;
    unsigned hold_off_rounds_;  // rounds in the server's longest hold-off of a sender
    unsigned silent_ = 0;
    bool has_last_ = false;
    Clock::time_point last_;
    bool has_counters_ = false;
    LinkCounters counters_;
};

}  // namespace carrow
