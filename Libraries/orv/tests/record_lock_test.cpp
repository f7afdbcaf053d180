#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/os/cosfile.h"
#include "orv/page/page_file.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/helper_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace orv;


// A file opened with a given process open mode (1: shared for writing, 3: private).
class RecordLockTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        platform::set_sleep_function([this](std::uint32_t ms) {
            pauses_.push_back(ms);
            if (onPause_)
                onPause_();
        });
        path_ = dir_.file("locks.orv");
        FileDefinition def;
        def.recordLength = 20;
        def.pageSize = 512;
        def.keyCount = 1;
        def.segments = {{1, 4, 0}};
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
        SetProcessOpenMode(GetParam());
        ASSERT_EQ(Cxfile::OpenLocal(A, path_, 3, nullptr, nullptr, &file_), status::Ok);
        Cxfile* again = nullptr;
        ASSERT_EQ(Cxfile::OpenLocal(B, path_, 3, nullptr, nullptr, &again), status::Ok);
        ASSERT_EQ(again, file_);
    }
    void TearDown() override {
        if (file_) {
            file_->Release(A);
            file_->Release(B);
        }
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
    bool Shared() const { return GetParam() == 1; }
    Status Lock(const Cfilehandle* h, std::uint32_t address, bool* taken = nullptr) {
        std::lock_guard<orv::Crwlock> guard(file_->FileLock());
        return file_->LockRecord(h, address, taken);
    }
    // One attempt of a read that locks `address` for `h` and then answers `readResult`,
    // inside a read bracket with the file's lock held, as the record operations do.
    Status LockedRead(const Cfilehandle* h, std::uint32_t address, Status readResult) {
        std::lock_guard<orv::Crwlock> guard(file_->FileLock());
        Status s = file_->BeginRead();
        if (s != status::Ok)
            return s;
        bool taken = false;
        s = file_->LockRecord(h, address, &taken);
        if (s == status::Ok) {
            s = readResult;
            if (!Cxfile::ReadKeepsLock(s))
                file_->ReleaseFailedReadLock(h, address, taken);
        }
        const Status e = file_->EndRead();
        return s != status::Ok ? s : e;
    }
    bool ByteLocked(std::uint32_t address) {
        return orvtest::ByteLockedByOther(path_, Cxfile::RecordLockOffset(address));
    }

    orvtest::TempDir dir_;
    std::string path_;
    Cfilehandle a_, b_;
    Cfilehandle* A = &a_;
    Cfilehandle* B = &b_;
    Cxfile* file_ = nullptr;
    std::vector<std::uint32_t> pauses_;
    std::function<void()> onPause_;
};

TEST_P(RecordLockTest, TwoHandlesOfOneProcess) {
    const std::uint32_t r = 1030;
    EXPECT_EQ(Lock(A, r), status::Ok);
    EXPECT_EQ(ByteLocked(r), Shared()); // shared files hold the two bytes as well
    EXPECT_EQ(Lock(B, r), status::RecordLocked);
    EXPECT_EQ(Lock(A, r), status::Ok); // again by the holder
    EXPECT_EQ(file_->LocksHeld(), 1u);
    EXPECT_EQ(Lock(B, r + 20), status::Ok);
    EXPECT_EQ(file_->Unlock(B, r), status::Ok); // not B's: nothing happens
    EXPECT_EQ(Lock(B, r), status::RecordLocked);
    EXPECT_EQ(file_->Unlock(A, r), status::Ok);
    EXPECT_FALSE(ByteLocked(r));
    EXPECT_EQ(Lock(B, r), status::Ok);
    EXPECT_EQ(file_->LocksHeld(), 2u);
}

TEST_P(RecordLockTest, LockFlagsOfReads) {
    const std::uint32_t r = 1030;
    ASSERT_EQ(Lock(A, r), status::Ok);
    // Flag 0: a read without a lock is not held up.
    EXPECT_EQ(Cxfile::RetryLockedRead(B, 0, [&] { return status::Ok; }), status::Ok);
    EXPECT_TRUE(pauses_.empty());
    // Flag 2: one pause of 100 ms, then 84.
    int attempts = 0;
    EXPECT_EQ(Cxfile::RetryLockedRead(B, 2,
                                      [&] {
                                          ++attempts;
                                          return LockedRead(B, r, status::Ok);
                                      }),
              status::RecordLocked);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(pauses_, (std::vector<std::uint32_t>{100}));
    // Flag 1: waits, pausing 100 ms between attempts, until A lets go.
    pauses_.clear();
    attempts = 0;
    onPause_ = [&] {
        if (pauses_.size() == 3)
            file_->Unlock(A, r);
    };
    EXPECT_EQ(Cxfile::RetryLockedRead(B, 1,
                                      [&] {
                                          ++attempts;
                                          return LockedRead(B, r, status::Ok);
                                      }),
              status::Ok);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(pauses_, (std::vector<std::uint32_t>(3, 100)));
    EXPECT_EQ(file_->LockAt(0).handle, B);
}

// A handle's user that is gone ends the wait of flag 1: the read answers 84
// after the pause in which the cancel was seen, and nothing stays locked for it.
TEST_P(RecordLockTest, ACancelledWaitEndsWithoutALock) {
    const std::uint32_t r = 1030;
    ASSERT_EQ(Lock(A, r), status::Ok);
    struct Gone : Cwaitcancel {
        bool gone = false;
        bool WaitCancelled() override { return gone; }
    } user;
    B->waitCancel = &user;
    onPause_ = [&] {
        if (pauses_.size() == 2)
            user.gone = true;
    };
    int attempts = 0;
    EXPECT_EQ(Cxfile::RetryLockedRead(B, 1,
                                      [&] {
                                          ++attempts;
                                          return LockedRead(B, r, status::Ok);
                                      }),
              status::RecordLocked);
    B->waitCancel = nullptr;
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(file_->LocksHeld(), 1u);
    EXPECT_EQ(file_->LockAt(0).handle, A);
}

TEST_P(RecordLockTest, FailedLockedReadLeavesNoLock) {
    const std::uint32_t r = 2054;
    EXPECT_EQ(LockedRead(A, r, status::NoRecordAtAddress), status::NoRecordAtAddress);
    EXPECT_EQ(file_->LocksHeld(), 0u);
    EXPECT_EQ(file_->LockEntriesCounted(), 0u);
    EXPECT_FALSE(ByteLocked(r));
    EXPECT_EQ(Lock(B, r), status::Ok); // free for anyone
    ASSERT_EQ(file_->Unlock(B, r), status::Ok);

    // A read cut to the buffer keeps its lock.
    EXPECT_EQ(LockedRead(A, r, status::BufferTooSmall), status::BufferTooSmall);
    EXPECT_EQ(file_->LocksHeld(), 1u);
    // A lock held before the read is not given up by the read's failure.
    EXPECT_EQ(LockedRead(A, r, status::BadData), status::BadData);
    EXPECT_EQ(file_->LocksHeld(), 1u);
    EXPECT_EQ(Lock(B, r), status::RecordLocked);
}

TEST_P(RecordLockTest, TableHolds200Locks) {
    std::array<Cfilehandle, 201> slots;
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(Lock(&slots[i], 1030 + 20 * i), status::Ok) << i;
    EXPECT_EQ(Lock(&slots[200], 1030 + 20 * 200), status::RecordLocked);
    EXPECT_EQ(file_->LockEntriesCounted(), 200u);
    // Releasing any one makes room again; the freed entry is reused.
    ASSERT_EQ(file_->Unlock(&slots[57], 1030 + 20 * 57), status::Ok);
    EXPECT_EQ(file_->LockEntriesCounted(), 200u);
    EXPECT_EQ(Lock(&slots[200], 1030 + 20 * 200), status::Ok);
    EXPECT_EQ(file_->LockAt(57).handle, &slots[200]);
    // Freeing the last entries lowers the count past every free entry at the end.
    for (int i = 150; i < 200; ++i)
        file_->Unlock(&slots[i], 1030 + 20 * i);
    for (int i = 140; i < 149; ++i)
        file_->Unlock(&slots[i], 1030 + 20 * i);
    EXPECT_EQ(file_->LockEntriesCounted(), 150u);
    file_->Unlock(&slots[149], 1030 + 20 * 149);
    EXPECT_EQ(file_->LockEntriesCounted(), 140u);
}

TEST_P(RecordLockTest, ReleasingAHandleOrClosingDropsItsLocks) {
    ASSERT_EQ(Lock(A, 1030), status::Ok);
    ASSERT_EQ(Lock(B, 1050), status::Ok);
    file_->Release(A);
    EXPECT_EQ(file_->LocksHeld(), 1u);
    EXPECT_FALSE(ByteLocked(1030));
    EXPECT_EQ(ByteLocked(1050), Shared());
    Cfilehandle c;
    Cxfile* again = nullptr;
    ASSERT_EQ(Cxfile::OpenLocal(A, path_, 3, nullptr, nullptr, &again), status::Ok);
    EXPECT_EQ(Lock(A, 1030), status::Ok);
    EXPECT_EQ(Lock(&c, 1050), status::RecordLocked);
    file_->Release(A);
    file_->Release(B);
    file_ = nullptr;
    EXPECT_FALSE(ByteLocked(1050));
}

INSTANTIATE_TEST_SUITE_P(OpenModes, RecordLockTest, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "Shared" : "Private"; });

TEST(RecordLockOffset, StaysClearOfTheQueueAndReaderRanges) {
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {0, 0x80000000},
        {4102, 0x80001006},
        {0x7FFFFDFD, 0xFFFFFDFD},
        {0x7FFFFFFF, 0xFFFFFFFF},
        {0x80000000, 0},
        {0xFFFFFDFE, 0x7FFFFDFE},  // its two bytes end just before the queue
        {0xFFFFFDFF, 0x17FFFFDFF}, // its second byte would be queue byte 0
        {0xFFFFFE00, 0x17FFFFE00},
        {0xFFFFFF80, 0x17FFFFF80},
        {0xFFFFFFFE, 0x17FFFFFFE},
    };
    for (auto [address, offset] : cases) {
        EXPECT_EQ(Cxfile::RecordLockOffset(address), offset) << std::hex << address;
        const std::uint64_t o = Cxfile::RecordLockOffset(address);
        const bool touches = o + 2 > Cosfile::kQueueOffset && o < Cosfile::kLockOffset + 256;
        EXPECT_FALSE(touches) << std::hex << address;
    }
}

// A record near the page limit locked on a shared file does not hold up the
// update brackets of other openers.
TEST(RecordLockOffset, HighAddressLockDoesNotBlockWriters) {
    ResetLibrarySettings();
    orvtest::TempDir dir;
    const std::string path = dir.file("high.orv");
    FileDefinition def;
    def.recordLength = 20;
    def.pageSize = 512;
    ASSERT_EQ(Cxfile::CreateLocal(path, def, 3, nullptr), status::Ok);
    SetProcessOpenMode(1);
    Cfilehandle h;
    Cxfile* f = nullptr;
    ASSERT_EQ(Cxfile::OpenLocal(&h, path, 3, nullptr, nullptr, &f), status::Ok);
    {
        std::lock_guard<orv::Crwlock> guard(f->FileLock());
        ASSERT_EQ(f->LockRecord(&h, 0xFFFFFF00), status::Ok);
    }
    CPageFile other;
    other.SetName(path);
    ASSERT_EQ(other.Open(1), status::Ok);
    EXPECT_EQ(other.TryLockRange(Cosfile::kLockOffset, 256), osclass::None);
    other.UnlockRange(Cosfile::kLockOffset, 256);
    ASSERT_EQ(other.BeginUpdate(), status::Ok);
    EXPECT_EQ(other.EndUpdate(false), status::Ok);
    f->Release(&h);
    ResetLibrarySettings();
}

} // namespace
