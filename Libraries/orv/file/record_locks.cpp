// The record-lock table of a local record file: 200 entries of (record
// address, handle). On a file that other processes may write, each entry also
// holds an exclusive lock on two bytes of the file beyond the data, so that
// the lock holds across processes; within the process the table decides.
#include "orv/file/xfile.h"

#include "orv/os/cosfile.h"
#include "platform/timing.h"

namespace orv {

namespace {
constexpr std::uint32_t kFreeEntry = 0xFFFFFFFFu;
constexpr std::uint32_t kLockPause = 100; // ms between attempts of a locked read
} // namespace

std::uint64_t Cxfile::RecordLockOffset(std::uint32_t address) {
    const std::uint64_t offset = static_cast<std::uint32_t>(0x80000000u + address);
    // The two bytes must not touch the lock queue or the reader/writer range.
    // Only addresses from 0xFFFFFDFF up land there; their locks move above
    // 4 GiB, where no other record's lock bytes lie.
    if (offset + 2 > Cosfile::kQueueOffset && offset < Cosfile::kLockOffset + Cosfile::kLockBytes)
        return offset + (std::uint64_t{1} << 32);
    return offset;
}

Status Cxfile::LockRecord(const Cfilehandle* handle, std::uint32_t address, bool* taken) {
    if (taken)
        *taken = false;
    if (address == kFreeEntry)
        return status::Ok; // no record: the read answers for itself
    std::size_t free = lockCount_;
    bool found = false;
    for (std::size_t i = 0; i < lockCount_; ++i) {
        if (locks_[i].address == address)
            return locks_[i].handle == handle ? status::Ok : status::RecordLocked;
        if (!found && locks_[i].address == kFreeEntry) {
            free = i;
            found = true;
        }
    }
    if (!found && lockCount_ >= kRecordLockEntries)
        return status::RecordLocked;
    if (!IsPrivate() && TryLockRange(RecordLockOffset(address), 2) != osclass::None)
        return status::RecordLocked;
    if (!found)
        ++lockCount_;
    locks_[free].address = address;
    locks_[free].handle = handle;
    if (taken)
        *taken = true;
    return status::Ok;
}

void Cxfile::ReleaseFailedReadLock(const Cfilehandle* handle, std::uint32_t address, bool taken) {
    if (!taken)
        return;
    for (std::size_t i = 0; i < lockCount_; ++i) {
        if (locks_[i].address == address && locks_[i].handle == handle) {
            UnlockSlot(i);
            return;
        }
    }
}

Status Cxfile::Unlock(const Cfilehandle* handle, std::uint32_t address) {
    std::lock_guard<Crwlock> guard(lock_);
    for (std::size_t i = 0; i < lockCount_; ++i) {
        if (locks_[i].address == address && locks_[i].handle == handle)
            return UnlockSlot(i);
    }
    return status::Ok;
}

Status Cxfile::UnlockSlot(std::size_t entry) {
    if (entry >= lockCount_ || locks_[entry].address == kFreeEntry)
        return status::Ok;
    if (!IsPrivate() && IsOpen())
        UnlockRange(RecordLockOffset(locks_[entry].address), 2);
    locks_[entry] = LockEntry{};
    if (entry + 1 == lockCount_) {
        while (lockCount_ > 0 && locks_[lockCount_ - 1].address == kFreeEntry)
            --lockCount_;
    }
    return status::Ok;
}

void Cxfile::ReleaseAllLocks() {
    for (std::size_t i = lockCount_; i > 0; --i)
        UnlockSlot(i - 1);
    lockCount_ = 0;
}

std::size_t Cxfile::LocksHeld() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < lockCount_; ++i)
        n += locks_[i].address != kFreeEntry ? 1 : 0;
    return n;
}

bool Cxfile::PauseBeforeRetry(const Cfilehandle* handle, int lockFlag) {
    Cwaitcancel* cancel = handle != nullptr ? handle->waitCancel : nullptr;
    platform::sleep_ms(kLockPause);
    return lockFlag == 1 && (cancel == nullptr || !cancel->WaitCancelled());
}

} // namespace orv
