// The file lock's reader/writer lock: readers share it, a writer holds it
// alone, and a writer that waits keeps readers that come after it out.
#include "orv/os/rwlock.h"

#include "support/helper_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

using orv::Crwlock;

TEST(Crwlock, ReadersShareAndAWriterHoldsItAlone) {
    Crwlock lock;
    ASSERT_TRUE(lock.try_lock_shared());
    ASSERT_TRUE(lock.try_lock_shared()); // a second reader (another thread in real use)
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    std::shared_lock<Crwlock> reader(lock);
    EXPECT_TRUE(reader.owns_lock());
}

TEST(Crwlock, AWaitingWriterGoesBeforeLaterReaders) {
    Crwlock lock;
    std::shared_lock<Crwlock> early(lock);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::lock_guard<Crwlock> guard(lock);
        written = true;
    });
    // Once the writer waits, a new reader is refused although only readers
    // hold the lock.
    EXPECT_TRUE(orvtest::Eventually([&] {
        if (!lock.try_lock_shared())
            return true;
        lock.unlock_shared();
        return false;
    }));
    EXPECT_FALSE(written.load());
    early.unlock();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

} // namespace
