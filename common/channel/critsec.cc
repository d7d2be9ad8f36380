// CritSec over a recursive pthread mutex. The spinning mode replaces a system look-up: the
// spinning initialisation is part of this library, so the first SetSpinCount that is allowed to
// enable it always succeeds.
#include "common/channel/critsec.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A failing mutex call means a broken invariant (leaving a lock one does not hold, too deep a
// recursion): there is no sane way on.
void must(int rc, const char* what) {
    if (rc == 0) return;
    std::fprintf(stderr, "CritSec: %s failed: %s\n", what, std::strerror(rc));
    std::abort();
}

// Processors the calling thread may run on.
long processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return sysconf(_SC_NPROCESSORS_ONLN);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The process-wide spinning settings, guarded by spin_guard().
struct SpinSettings {
    uint32_t count = 1;
    bool enabled = false;
};

SpinSettings spin_settings;

CritSec& spin_guard() {
    static CritSec guard;
    return guard;
}

}  // namespace

CritSec::CritSec(bool spin) : spin_count_(0) {
    pthread_mutexattr_t attr;
    must(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
    must(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE), "pthread_mutexattr_settype");
    must(pthread_mutex_init(&mutex_, &attr), "pthread_mutex_init");
    pthread_mutexattr_destroy(&attr);
    if (spin) {
        ScopedLock lock(spin_guard());
        if (spin_settings.enabled) spin_count_ = spin_settings.count;
    }
}

CritSec::~CritSec() {
    pthread_mutex_destroy(&mutex_);
}

void CritSec::Enter() {
    for (uint32_t i = 0; i < spin_count_; ++i) {
        if (pthread_mutex_trylock(&mutex_) == 0) return;
        cpu_relax();
    }
    must(pthread_mutex_lock(&mutex_), "pthread_mutex_lock");
}

bool CritSec::TryEnter() {
    return pthread_mutex_trylock(&mutex_) == 0;
}

void CritSec::Leave() {
    must(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock");
}

bool CritSec::SetSpinCount(uint32_t count) {
    if (processor_count() <= 1) return false;
    ScopedLock lock(spin_guard());
    spin_settings.count = count;
    if (spin_settings.enabled) return false;
    spin_settings.enabled = true;
    return true;
}

ScopedLock::ScopedLock(CritSec& section, bool no_lock) : section_(section), entered_(!no_lock) {
    if (entered_) section_.Enter();
}

ScopedLock::~ScopedLock() {
    if (entered_) section_.Leave();
}
