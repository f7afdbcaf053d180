// A reader/writer lock that lets a waiting writer in before readers that come
// after it: many threads may hold it shared, one exclusive, and once a thread
// waits to hold it exclusive, threads that ask to hold it shared wait behind
// it. Readers that keep overlapping therefore never hold a writer off for
// good. A thread must not take it shared twice (a writer waiting between the
// two would wait for ever). Meets the standard's shared-mutex requirements,
// so std::lock_guard, std::unique_lock and std::shared_lock take it.
#pragma once

#include <pthread.h>

namespace orv {

class Crwlock {
public:
    Crwlock();
    ~Crwlock();
    Crwlock(const Crwlock&) = delete;
    Crwlock& operator=(const Crwlock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t lock_;
};

} // namespace orv
