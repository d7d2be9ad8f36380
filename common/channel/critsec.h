// The channel library's locks: CritSec, a re-entrant lock with an optional spinning mode, and
// ScopedLock, which holds a CritSec for one scope. Any thread may enter a CritSec, and its owner
// may enter it again; neither class is copied. The caller owns both objects.
#pragma once

#include <pthread.h>

#include <cstdint>

class CritSec {
  public:
    // A plain re-entrant lock; with spin set and spinning enabled by CritSec::SetSpinCount, Enter
    // first tries the lock as many times as the process-wide spin count held at construction
    // before it blocks.
    explicit CritSec(bool spin = false);
    ~CritSec();
    CritSec(const CritSec&) = delete;
    CritSec& operator=(const CritSec&) = delete;

    // Waits for the lock and takes it. The owning thread may enter again and then leaves as often
    // as it entered.
    void Enter();
    // Takes the lock when it is free or already held by the calling thread and returns true;
    // returns false at once when another thread holds it.
    bool TryEnter();
    // REQUIRES: the calling thread holds the lock.
    void Leave();

    // Sets the process-wide spin count (initially 1) used by sections constructed afterwards with
    // spin set. When the calling thread may run on one processor only, spinning is useless: it
    // returns false and changes nothing. Otherwise it stores count and enables spinning, and
    // returns true only on the call that enabled it (later calls store the count and give false).
    static bool SetSpinCount(uint32_t count);

  private:
    pthread_mutex_t mutex_;
    uint32_t spin_count_;  // tries before blocking; 0 without spinning
};

// Enters the section on construction unless no_lock is set, and leaves it on destruction only
// when it entered. The section must outlive the ScopedLock.
class ScopedLock {
  public:
    explicit ScopedLock(CritSec& section, bool no_lock = false);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    CritSec& section_;
    bool entered_;
};
