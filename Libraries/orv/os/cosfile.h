// One open operating-system file of the record-file library: opening with a
// process open mode, positioned reads and writes with retries, the
// cross-process lock protocol (lock queue, reader byte, writer range) and the
// error text a client sees. Every operation returns an error class (see
// osclass.h) and never throws; the last failing step and its Windows error
// stay recorded for GetErrorText.
//
// Locks live beyond the data: the lock queue is the 256 bytes from 0x7FFFFE00,
// readers take one byte of the 256 from 0x7FFFFF00 and a writer takes all of
// them after queueing, so a writer waits for all readers, excludes new ones,
// and queued processes are served in arrival order.
#pragma once

#include "orv/os/osclass.h"
#include "platform/file.h"
#include "platform/root_folder.h"
#include "platform/winerror.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orv {

// Step numbers recorded with the last error.
namespace osstep {
inline constexpr unsigned OpenExisting = 108;
inline constexpr unsigned Create = 165;
inline constexpr unsigned ReadPosition = 256;
inline constexpr unsigned Read = 260;
inline constexpr unsigned ReadShort = 265;
inline constexpr unsigned Write = 302;
inline constexpr unsigned WriteShort = 306;
inline constexpr unsigned WritePosition = 337;
inline constexpr unsigned SizeNotOpen = 376;
inline constexpr unsigned Size = 382;
inline constexpr unsigned CopyName = 413;
inline constexpr unsigned BlockingLock = 728;
inline constexpr unsigned LockRefused = 764;
inline constexpr unsigned Flush = 827;
} // namespace osstep

class Cosfile {
public:
    static constexpr int kAttempts = 101;        // opens, creates, reads and writes
    static constexpr int kLockAttempts = 8;      // blocking range locks
    static constexpr std::uint64_t kQueueOffset = 0x7FFFFE00;
    static constexpr std::uint64_t kLockOffset = 0x7FFFFF00;
    static constexpr unsigned kLockBytes = 256;  // queue bytes and reader bytes each
    static constexpr std::size_t kErrorTextSize = 128;

    enum class LockKind { None, Reader, Writer };

    Cosfile() = default;
    // Releases any lock, closes the file and frees the name.
    virtual ~Cosfile();
    Cosfile(const Cosfile&) = delete;
    Cosfile& operator=(const Cosfile&) = delete;

    OsClass SetName(const std::string& path);
    const std::string& Name() const { return name_; }

    // Access, sharing, flags and creation disposition from the open-mode table.
    void SetOpenMode(int mode);
    int OpenMode() const { return mode_; }
    // True when no other process can write the file (sharing without write, or temporary).
    bool IsPrivate() const;

    // With a root, the file is opened and created below that folder: the name
    // must be the folder's path or lie below it, and the kernel keeps every
    // step of the walk inside (platform/root_folder.h), so a name that leads
    // out, however and whenever it does, answers class 9 at once and nothing
    // is opened or created. Without one (null) names are opened as they are.
    void SetRoot(std::shared_ptr<const platform::RootFolder> root) { root_ = std::move(root); }
    const std::shared_ptr<const platform::RootFolder>& Root() const { return root_; }

    // Opens the existing file with the mode, retrying a file that is in use.
    // A missing file, a name that leads out of the root and a name that names
    // a folder answer at once: waiting changes none of them.
    OsClass Open(int mode);
    // Creates the file with the mode's disposition, retrying like Open.
    OsClass Create(int mode);
    // Releases any lock and closes the file.
    void Close();
    bool IsOpen() const { return file_.IsOpen(); }

    // Read or write exactly `count` bytes at `offset`, retrying.
    OsClass Read(void* buffer, std::size_t count, std::uint64_t offset);
    OsClass Write(const void* buffer, std::size_t count, std::uint64_t offset);
    OsClass GetSize(std::uint64_t& size);
    // Forces the file's buffers to disk.
    OsClass Flush();

    // Exclusive blocking lock of a range, retried up to 8 times.
    OsClass LockRange(std::uint64_t offset, std::uint64_t length);
    // Exclusive lock of a range that fails at once when it is held (step 764).
    OsClass TryLockRange(std::uint64_t offset, std::uint64_t length);
    OsClass UnlockRange(std::uint64_t offset, std::uint64_t length);

    // Takes a place in the lock queue and walks to its head.
    OsClass EnterQueue();
    // Releases the queue byte, if one is held.
    void LeaveQueue();
    // The reader lock: queue, then one reader byte.
    OsClass LockShared();
    // Takes the whole writer range after queueing (the writer's side of the protocol).
    OsClass LockExclusive();
    // Releases the reader byte or the writer range.
    OsClass Unlock();
    // True when another open file of the record file stands in the lock
    // queue (a writer waiting for the readers to leave, or a reader or writer
    // on its way in), or when the system cannot tell; takes no lock.
    bool QueueOccupied() const { return file_.RangeLockedByOther(kQueueOffset, kLockBytes); }

    LockKind HeldLock() const { return lockKind_; }
    int ReaderByte() const { return lockKind_ == LockKind::Reader ? readerByte_ : -1; }
    int QueueSlot() const { return queueSlot_; }

    // "[step] error: message", cut to 127 characters; empty when no step is recorded.
    std::string GetErrorText() const;
    platform::WinError LastError() const { return lastError_; }
    unsigned LastStep() const { return lastStep_; }

    static OsClass ClassifyError(platform::WinError error);

protected:
    platform::File& OsFile() { return file_; }

private:
    OsClass OpenLoop(platform::Disposition disposition, unsigned step, const char* verb);
    platform::WinError OpenOnce(platform::Disposition disposition);
    OsClass Fail(platform::WinError error, unsigned step);

    std::string name_;
    bool named_ = false;
    std::shared_ptr<const platform::RootFolder> root_;
    platform::File file_;
    int mode_ = 3;
    unsigned access_ = platform::AccessRead | platform::AccessWrite;
    unsigned share_ = 0;
    unsigned flags_ = platform::FlagRandomAccess;
    platform::Disposition createDisposition_ = platform::Disposition::CreateAlways;

    LockKind lockKind_ = LockKind::None;
    int readerByte_ = 0;
    int queueSlot_ = -1;

    platform::WinError lastError_ = 0;
    unsigned lastStep_ = 0;
};

// True when a directory search finds the path (wildcards * and ? allowed in it).
bool FileExists(const std::string& path);

} // namespace orv
