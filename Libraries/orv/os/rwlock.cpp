#include "orv/os/rwlock.h"

#include <cstdlib>

namespace orv {

namespace {

// A lock that cannot be set up or used is a fault of the program, not a
// condition to report: nothing could run safely on.
void Check(int error) {
    if (error != 0)
        std::abort();
}

} // namespace

Crwlock::Crwlock() {
    pthread_rwlockattr_t attr;
    Check(pthread_rwlockattr_init(&attr));
    Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
    Check(pthread_rwlock_init(&lock_, &attr));
    pthread_rwlockattr_destroy(&attr);
}

Crwlock::~Crwlock() {
    pthread_rwlock_destroy(&lock_);
}

void Crwlock::lock() {
    Check(pthread_rwlock_wrlock(&lock_));
}

bool Crwlock::try_lock() {
    return pthread_rwlock_trywrlock(&lock_) == 0;
}

void Crwlock::unlock() {
    Check(pthread_rwlock_unlock(&lock_));
}

void Crwlock::lock_shared() {
    Check(pthread_rwlock_rdlock(&lock_));
}

bool Crwlock::try_lock_shared() {
    return pthread_rwlock_tryrdlock(&lock_) == 0;
}

void Crwlock::unlock_shared() {
    Check(pthread_rwlock_unlock(&lock_));
}

} // namespace orv
