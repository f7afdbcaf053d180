/*
 * Carries out file operations with bounded retries and coordinates readers and writers through
 * byte-range locks. Open and Create derive access, sharing and flags from a mode and share one
 * retry loop, while Read, Write and LockRange have their own. Fail records the system error and
 * the step for GetErrorText and turns the error into an OsClass. LockShared and LockExclusive wait
 * in a queue of locked bytes, take their range at its head and then leave it; Close gives up lock
 * and queue place before the handle.
 */
#include "orv/os/cosfile.h"

#include "orv/log/errorlog.h"
#include "orv/log/log_text.h"
#include "orv/os/backoff.h"
#include "platform/timing.h"

#include <cstdio>
#include <glob.h>
#include <new>
#include <sys/stat.h>

namespace orv {

namespace winerr = platform::winerr;

Cosfile::~Cosfile() { Close(); }

OsClass Cosfile::SetName(const std::string& path) {
    try {
        name_ = path;
        // Reached only when the copy succeeded; Open and Create answer OutOfMemory while this is
        // false.
        named_ = true;
        return osclass::None;
    } catch (const std::bad_alloc&) {
        Fail(winerr::NotEnoughMemory, osstep::CopyName);
        return osclass::OutOfMemory;
    }
}

void Cosfile::SetOpenMode(int mode) {
    using namespace platform;
    mode_ = mode;
    // These are defaults for the switch to override: only mode 0 narrows the access and only mode
    // 5 changes flags and disposition. The sharing has no default, so every case must set it.
    access_ = AccessRead | AccessWrite;
    flags_ = FlagRandomAccess;
    createDisposition_ = Disposition::CreateAlways;
    switch (mode) {
    case 0:
        access_ = AccessRead;
        share_ = ShareRead | ShareWrite;
        break;
    case 1: share_ = ShareRead | ShareWrite; break;
    case 2:
    case 3: share_ = 0; break;
    case 4: share_ = ShareRead; break;
    case 5:
        share_ = ShareRead | ShareWrite | ShareDelete;
        flags_ = FlagTemporary;
        // Matters to Create alone, since Open passes its own disposition: in mode 5 Create opens a
        // file that must already exist.
        createDisposition_ = Disposition::OpenExisting;
        break;
    default: share_ = ShareRead | ShareWrite; break;
    }
}

bool Cosfile::IsPrivate() const {
    // Modes 2, 3 and 4 deny shared writing; mode 5 allows it but counts as private through its
    // temporary flag.
    return (share_ & platform::ShareWrite) == 0 || (flags_ & platform::FlagTemporary) != 0;
}

OsClass Cosfile::Fail(platform::WinError error, unsigned step) {
    // Successful calls do not reset these, so the error text can describe a failure that a later
    // attempt overcame.
    lastError_ = error;
    lastStep_ = step;
    return ClassifyError(error);
}

OsClass Cosfile::ClassifyError(platform::WinError error) {
    switch (error) {
    case winerr::Success: return osclass::None;
    case winerr::FileNotFound:
    case winerr::PathNotFound:
    case winerr::BadUnit: return osclass::NotFound;
    case winerr::AccessDenied: return osclass::AccessDenied;
    case winerr::SharingViolation:
    case winerr::LockViolation: return osclass::InUse;
    case winerr::BadPathname: return osclass::OutsideRoot;
    // Errors such as DiskFull and HandleEof end here; callers that need a finer class set it
    // themselves.
    default: return osclass::Other;
    }
}

void Cosfile::Close() {
    // The locks are released through file_, so this has to come before the handle is closed.
    Unlock();
    LeaveQueue();
    file_.Close();
}

OsClass Cosfile::Open(int mode) {
    Close();
    if (!named_) return osclass::OutOfMemory;
    SetOpenMode(mode);
    return OpenLoop(platform::Disposition::OpenExisting, osstep::OpenExisting, "opening");
}

OsClass Cosfile::Create(int mode) {
    Close();
    if (!named_) return osclass::OutOfMemory;
    SetOpenMode(mode);
    return OpenLoop(createDisposition_, osstep::Create, "creating");
}

platform::WinError Cosfile::OpenOnce(platform::Disposition disposition) {
    if (!root_) return file_.Open(name_, access_, share_, disposition, flags_);
    const std::optional<std::string> below = root_->Below(name_);
    // ClassifyError turns this into OutsideRoot, which OpenLoop returns without a retry.
    if (!below) return winerr::BadPathname;
    return file_.Open(*root_, *below, access_, share_, disposition, flags_);
}

OsClass Cosfile::OpenLoop(platform::Disposition disposition, unsigned step, const char* verb) {
    OsClass c = osclass::None;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        platform::WinError err = OpenOnce(disposition);
        if (err == winerr::Success) return osclass::None;
        c = Fail(err, step);
        // These results return at once and unlogged; AccessDenied, InUse and Other go on towards
        // another attempt.
        if (c == osclass::None || c == osclass::NotFound || c == osclass::OutsideRoot) return c;
        // A folder stays a folder: it is refused (access denied) without the
        // pauses that a file another process holds is given.
        if (file_.OpenNamedFolder()) return c;
        if (attempt < kAttempts) BackoffSleep();
    }
    // Reached only when every attempt has failed. The name is escaped because it may hold control
    // bytes.
    LibraryErrorLog().Log("Error %d %s %s", static_cast<int>(lastError_), verb,
                          EscapeLogText(name_).c_str());
    return c;
}

OsClass Cosfile::Read(void* buffer, std::size_t count, std::uint64_t offset) {
    OsClass c = osclass::None;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Each attempt repeats the whole transfer from the same offset; a partial count is not
        // continued.
        std::size_t done = 0;
        if (platform::WinError err = file_.CheckPosition(offset)) {
            c = Fail(err, osstep::ReadPosition);
        } else if (platform::WinError err = file_.ReadAt(buffer, count, offset, done)) {
            c = Fail(err, osstep::Read);
        } else if (done < count) {
            // Classified by its error this would be Other, so the class is set by hand to let
            // callers recognise a short read.
            Fail(winerr::HandleEof, osstep::ReadShort);
            c = osclass::ShortTransfer;
        } else {
            return osclass::None;
        }
        if (c == osclass::None) return c;
        if (attempt < kAttempts) BackoffSleep();
    }
    return c;
}

OsClass Cosfile::Write(const void* buffer, std::size_t count, std::uint64_t offset) {
    OsClass c = osclass::None;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::size_t done = 0;
        if (platform::WinError err = file_.CheckPosition(offset)) {
            Fail(err, osstep::WritePosition);
            // Unlike in Read, a refused position is Other whatever the error was.
            c = osclass::Other;
        } else if (platform::WinError err = file_.WriteAt(buffer, count, offset, done)) {
            c = Fail(err, osstep::Write);
        } else if (done < count) {
            // The write itself reported success, so DiskFull is recorded as the reason for the
            // missing bytes.
            Fail(winerr::DiskFull, osstep::WriteShort);
            c = osclass::ShortTransfer;
        } else {
            return osclass::None;
        }
        if (c == osclass::None) return c;
        if (attempt < kAttempts) BackoffSleep();
    }
    return c;
}

OsClass Cosfile::GetSize(std::uint64_t& size) {
    // Gives the caller a defined size even when the file is not open.
    size = 0;
    if (!file_.IsOpen()) {
        Fail(winerr::InvalidHandle, osstep::SizeNotOpen);
        return osclass::NotOpen;
    }
    if (platform::WinError err = file_.Size(size)) {
        Fail(err, osstep::Size);
        return osclass::Other;
    }
    return osclass::None;
}

OsClass Cosfile::Flush() {
    if (platform::WinError err = file_.Flush()) return Fail(err, osstep::Flush);
    return osclass::None;
}

OsClass Cosfile::LockRange(std::uint64_t offset, std::uint64_t length) {
    for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
        platform::WinError err = file_.LockRange(offset, length, true);
        if (err == winerr::Success) return osclass::None;
        Fail(err, osstep::BlockingLock);
        // A lock the system refuses is a failure: the range is not held.
        if (err == winerr::AccessDenied || err == winerr::LockViolation) return ClassifyError(err);
        if (attempt < kLockAttempts) BackoffSleep();
    }
    return osclass::Other;
}

OsClass Cosfile::TryLockRange(std::uint64_t offset, std::uint64_t length) {
    platform::WinError err = file_.LockRange(offset, length, false);
    if (err == winerr::Success) return osclass::None;
    Fail(err, osstep::LockRefused);
    // A range held by another answers AccessDenied here, where ClassifyError would say InUse.
    return err == winerr::LockViolation ? osclass::AccessDenied : ClassifyError(err);
}

OsClass Cosfile::UnlockRange(std::uint64_t offset, std::uint64_t length) {
    // Leaves lastError_ alone on purpose of order: EnterQueue unlocks a byte between a refused
    // lock and its test of that error.
    return ClassifyError(file_.UnlockRange(offset, length));
}

OsClass Cosfile::EnterQueue() {
    LeaveQueue();
    int slot = -1;
    while (slot < 0) {
        // The bound keeps the probe of n + 2 within the first kLockBytes bytes of the queue.
        for (int n = 0; n <= static_cast<int>(kLockBytes) - 3; ++n) {
            std::uint64_t at = kQueueOffset + static_cast<std::uint64_t>(n);
            OsClass c = TryLockRange(at, 1);
            if (c == osclass::None) {
                // A place is taken only if the two bytes behind it are free too. With byte 1 held,
                // byte 0 is free but refused, as is 1, and the newcomer gets 2 instead of slipping
                // in ahead.
                c = TryLockRange(at + 1, 2);
                if (c == osclass::None) {
                    // These two bytes were only probed; the place itself is the single byte at n.
                    UnlockRange(at + 1, 2);
                    slot = n;
                    break;
                }
                UnlockRange(at, 1);
            }
            // Bytes held by others are passed over; a lock the system will not
            // give at all would make the search go round for ever.
            if (lastError_ != winerr::LockViolation) return c;
        }
        // A full pass found no place, so the search starts over after 0 to 255 ms.
        if (slot < 0) platform::sleep_ms(BackoffDraw() & 0xFF);
    }
    // Recorded before the walk, so that LeaveQueue can release the byte if a wait fails.
    queueSlot_ = slot;

    // Walk to the head: wait for the byte in front, then give up our own.
    while (queueSlot_ > 0) {
        std::uint64_t at = kQueueOffset + static_cast<std::uint64_t>(queueSlot_);
        // The byte in front is locked before the own one is released, so the place is never lost.
        // From 2 the order is: lock 1, free 2, lock 0, free 1.
        OsClass c = LockRange(at - 1, 1);
        if (c != osclass::None) return c; // the held queue byte stays recorded for LeaveQueue
        UnlockRange(at, 1);
        --queueSlot_;
    }
    return osclass::None;
}

void Cosfile::LeaveQueue() {
    // -1 means no place is held, which makes repeated calls harmless.
    if (queueSlot_ >= 0) {
        UnlockRange(kQueueOffset + static_cast<std::uint64_t>(queueSlot_), 1);
        queueSlot_ = -1;
    }
}

OsClass Cosfile::LockShared() {
    Unlock();
    OsClass c = EnterQueue();
    if (c == osclass::None) {
        // A reader locks one byte drawn from 0 to 255, so readers with different draws hold their
        // locks side by side.
        int n = static_cast<int>(BackoffDraw() & 0xFF);
        c = LockRange(kLockOffset + static_cast<std::uint64_t>(n), 1);
        if (c == osclass::None) {
            lockKind_ = LockKind::Reader;
            readerByte_ = n;
        }
    }
    // Runs after failures too, because EnterQueue may return an error while still holding a byte.
    LeaveQueue();
    return c;
}

OsClass Cosfile::LockExclusive() {
    Unlock();
    OsClass c = EnterQueue();
    if (c == osclass::None) {
        // Granted only when nobody else holds a byte of the range. The queue's head stays occupied
        // meanwhile, so readers arriving later wait behind this writer.
        c = LockRange(kLockOffset, kLockBytes);
        if (c == osclass::None) lockKind_ = LockKind::Writer;
    }
    LeaveQueue();
    return c;
}

OsClass Cosfile::Unlock() {
    if (lockKind_ == LockKind::Writer)
        UnlockRange(kLockOffset, kLockBytes);
    else if (lockKind_ == LockKind::Reader)
        UnlockRange(kLockOffset + static_cast<std::uint64_t>(readerByte_), 1);
    lockKind_ = LockKind::None;
    return osclass::None;
}

std::string Cosfile::GetErrorText() const {
    // Step 0 means that no failure has been recorded.
    if (lastStep_ == 0) return {};
    char buf[kErrorTextSize];
    // snprintf cuts a long message to the buffer and still terminates it.
    std::snprintf(buf, sizeof buf, "[%u] %u: %s", lastStep_, static_cast<unsigned>(lastError_),
                  platform::ErrorText(lastError_).c_str());
    std::string text(buf);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

bool FileExists(const std::string& path) {
    if (path.empty()) return false;
    if (path.find_first_of("*?") != std::string::npos) {
        glob_t g{};
        // GLOB_NOESCAPE makes a backslash in the pattern an ordinary character.
        int rc = glob(path.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &g);
        bool found = rc == 0 && g.gl_pathc > 0;
        globfree(&g);
        return found;
    }
    struct stat st{};
    // lstat does not follow links, so a symbolic link counts even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

} // namespace orv
