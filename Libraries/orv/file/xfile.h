// The local record file: one object per record file and process, shared by
// every handle that opens the same path. It opens or creates the file, reads
// its header into the key table, answers FileStat and the record count, and
// keeps the table of record locks held in the process.
//
// Locks: the open-files registry (Cxfilemgr) comes before a file's own lock,
// and a file's own lock before the page cache's. Every operation that touches
// pages runs with the file's own lock held, inside a bracket of CPageFile.
// Reads that take no record lock (by key, by address, in storage order,
// FindKey, RecordCount, FileStat) hold it shared while the page file allows
// parallel reads (no journal of this process to undo), so that sessions
// reading one file on several threads do not wait for each other; every
// other operation (updates, record locks, opening, closing, undoing a
// journal) holds it exclusive, and a read that finds an update to undo lets
// the shared lock go and runs alone. A waiting update goes before reads that
// come after it. A read keeps what it works on to itself: the key's search
// cursor is its key index's, the record it loads a buffer of its thread.
//
// A handle is used by one thread at a time (a session's); the file moves the
// handle's position and leaf hint inside the operation on that thread.
//
// Handles attach as Cfilehandle objects: the file keeps the list of attached
// handles, owns no handle, and moves a handle's position in record operations;
// each record lock belongs to one handle.
#pragma once

#include "orv/file/file_handle.h"
#include "orv/file/idxfile.h"
#include "orv/file/key_table.h"
#include "orv/format/file_definition.h"
#include "orv/os/rwlock.h"
#include "orv/os/status.h"
#include "orv/page/page_file.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orv {

class Cxfilemgr;
struct KeyHit;

// Full paths must be shorter than this.
inline constexpr std::size_t kMaxPathLength = 260;
inline constexpr std::size_t kRecordLockEntries = 200;

// One key value built from a record, at its longest.
using KeyValue = std::array<std::uint8_t, format::kMaxKeyLength>;

class Cxfile : public Cidxfile, public CPageFile {
public:
    struct LockEntry {
        std::uint32_t address = 0xFFFFFFFFu; // 0xFFFFFFFF: free
        const Cfilehandle* handle = nullptr;
    };

    // Only the registry makes files (Cxfilemgr::OpenShared).
    ~Cxfile() override;

    // Opens the file `name` for a handle and attaches the handle; with a
    // definition the file is created first (85 while it is open). Bad names
    // answer 11 with the text "Bad file name". On failure `errorText` gets
    // the file's error text, when there is one.
    static Status OpenLocal(Cfilehandle* handle, const std::string& name, std::uint8_t openMode,
                            std::string* errorText, const FileDefinition* definition,
                            Cxfile** file);
    // Creates the file and closes it again. Every creation limit is checked
    // before the disk is touched, so a refused creation leaves an existing
    // file as it was. With a handle, the file is created below the handle's
    // root (file_handle.h).
    static Status CreateLocal(const std::string& name, const FileDefinition& definition,
                              std::uint8_t openMode, std::string* errorText,
                              Cfilehandle* handle = nullptr);

    // Detaches the handle (and drops any record lock it still holds); the
    // last release closes and destroys the file. Always 0.
    Status Release(Cfilehandle* handle) override;
    // Releases every record lock and closes the page file.
    void Close();

    // The file definition image: 16 bytes, then one 16-byte entry per key
    // segment (positions from 0). 3 when the file is not open; 22 when the
    // buffer is shorter than 16 bytes or an entry does not fit.
    Status FileStat(Cfilehandle* handle, std::uint8_t* buffer, std::size_t size) override;
    Status RecordCount(Cfilehandle* handle, std::uint32_t* count) override;
    // Last-write time as a Windows file time; 0 when not open or unreadable.
    std::uint64_t GetFileTime() override;
    // A copy of the operating-system error text of the last failure.
    std::string GetErrorText() override;
    // Stores header offset 0x1E (the current data page, or the next record
    // number of a key-only file): inside the update the calling thread runs,
    // or in an update of its own (taking the file's lock) when none runs.
    Status SetCurrentDataPage(std::uint32_t value);
    // 0: no forced flushes (stores 2), 1: forced flushes (1), 2: stores 0;
    // other values change nothing.
    void SetFlushMode(int value) override;

    // Record operations. Each takes the file's own lock and a bracket, and
    // moves the handle's position. Read modes: 1 exact, 2 previous, 4 next,
    // 10 last, 12 first. Lock flags: 0 none, 1 lock and wait, other values
    // lock or fail with 84. Key number 0xFFFF reads in storage order.
    Status ReadByAddress(Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                         std::uint16_t size, std::uint32_t address, int lockFlag) override;
    // The key comes from `buffer` (a record) when keyFromRecord is set, else
    // from the handle's own key bytes.
    Status ReadByKey(Cfilehandle* handle, std::uint16_t key, std::uint8_t* buffer,
                     std::uint16_t size, std::uint16_t* length, bool keyFromRecord, int lockFlag,
                     int readMode) override;
    // Positions the handle without reading the record; the key comes from
    // `source` (a record) when keyFromRecord is set, else from the handle.
    Status FindKey(Cfilehandle* handle, std::uint16_t key, const std::uint8_t* source,
                   bool keyFromRecord, int readMode) override;
    // The first record as ReadByKey in storage order reads it, then the other
    // occupied slots of its page after it, in the same bracket; a record
    // that would fail or that is longer than `size` ends the run before it
    // (the next run starts with it and reports its failure).
    Status ReadStorageRun(Cfilehandle* handle, int readMode, std::uint16_t size,
                          StorageRun* run) override;
    Status Delete(Cfilehandle* handle, std::uint32_t address, bool writeThrough) override;
    // `key` is the key whose position the handle takes on the new record.
    Status Insert(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                  std::uint16_t key, bool writeThrough) override;
    Status Update(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                  std::uint16_t key, bool writeThrough) override;

    // Record locks. LockRecord and the two helpers after it run with the
    // file's lock held, inside the read bracket of the read that locks.
    // 0, or 84 when another handle holds the record, the table is full or the
    // byte lock is refused. `taken` is set when this call made the entry, so
    // that a read that then fails can give it back.
    Status LockRecord(const Cfilehandle* handle, std::uint32_t address, bool* taken = nullptr);
    // Gives back a lock that LockRecord took for a read that then failed.
    void ReleaseFailedReadLock(const Cfilehandle* handle, std::uint32_t address, bool taken);
    // A read keeps its lock when it succeeded or only cut the record to the buffer.
    static bool ReadKeepsLock(Status s) { return s == status::Ok || s == status::BufferTooSmall; }
    // Releases the handle's lock of the record (takes the file's lock); 0.
    Status Unlock(const Cfilehandle* handle, std::uint32_t address) override;
    // Releases table entry i with its byte lock (file's lock held); 0.
    Status UnlockSlot(std::size_t entry);
    // Runs one attempt of a locked read (which takes the file's lock and its
    // bracket itself) and, while it answers 84, pauses 100 ms and tries again
    // when the lock flag is 1, until the handle's user cancels the wait;
    // other flags answer 84 after the pause.
    template <class Attempt>
    static Status RetryLockedRead(const Cfilehandle* handle, int lockFlag, Attempt&& attempt) {
        for (;;) {
            const Status s = attempt();
            if (s != status::RecordLocked || !PauseBeforeRetry(handle, lockFlag))
                return s;
        }
    }
    // The pause between two attempts of a locked read; false when the read
    // gives up instead (its lock flag does not wait, or the wait was cancelled).
    static bool PauseBeforeRetry(const Cfilehandle* handle, int lockFlag);
    // File offset of a record's two lock bytes: (0x80000000 + address) mod
    // 2^32, moved above 4 GiB when it would touch the queue or reader/writer
    // ranges.
    static std::uint64_t RecordLockOffset(std::uint32_t address);
    std::size_t LockEntriesCounted() const { return lockCount_; }
    std::size_t LocksHeld() const;
    const LockEntry& LockAt(std::size_t i) const { return locks_[i]; }

    // What the header says beyond the common fields (valid while the file is open).
    std::uint32_t AddressCycle() const { return addressCycle_; }
    std::uint32_t PageLimit() const { return pageLimit_; }
    std::uint16_t FixedLength() const { return fixedLength_; }
    std::uint16_t SlotSize() const { return slotSize_; }
    // Pages that reads may visit: the header's page count, or for a file opened
    // for recovery (whose count may be damaged) the pages the file on disk holds.
    std::uint32_t ReadablePageCount();
    std::uint16_t DuplicateKeys() const { return duplicateKeys_; }
    std::uint16_t SegmentCount() const { return segmentCount_; }
    std::uint16_t LongestKey() const { return longestKey_; }
    // The least record length that covers every key segment.
    std::uint16_t CoverLength() const { return coverLength_; }
    std::uint16_t DuplicateLinkOffset(std::uint16_t key) const {
        return key < duplicateOffsets_.size() ? duplicateOffsets_[key] : 0;
    }
    std::uint8_t OpenModeByte() const { return openMode_; }
    // Reads by key that took their entry next to the handle's last one
    // without searching the tree (for tests and benchmarks), and reads by key
    // served from the handle's read-ahead (KeyReadAhead), counted apart.
    std::uint64_t LeafSteps() const { return leafSteps_.load(std::memory_order_relaxed); }
    std::uint64_t ReadAheadServed() const {
        return readAheadServed_.load(std::memory_order_relaxed);
    }
    unsigned UseCount() const { return useCount_; }

private:
    friend class Cxfilemgr;
    Cxfile();

    // Holds the file's own lock for one read: shared when the read takes no
    // record lock and the page file allows parallel reads, else exclusive.
    class ReadLock {
    public:
        ReadLock(Cxfile& file, bool locksRecord);
        ~ReadLock();
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;

        // Begins the read's bracket. A read that must first undo an update
        // (of this process or of a writer that died) lets the shared lock go,
        // takes it exclusive and begins its bracket alone; the file may have
        // been closed in between (3).
        Status BeginBracket();

    private:
        Cxfile& file_;
        bool shared_ = false;
    };

    // The record file's flags, not the operating-system file's.
    using Cidxfile::flags_;

    // Both with the file's lock held.
    Status Initialise(const FileDefinition& definition);
    // With the file's lock held, before the file is opened or created for
    // `handle`: the file stays below the handle's root. False (and the handle
    // told) when the name lies outside it.
    bool TakeRoot(Cfilehandle* handle);
    Status ReadHeader();
    void ReleaseAllLocks();
    void CloseLocked();
    // Key number 0xFFFF of ReadByKey: the next occupied slot in storage order.
    // The body of ReadByAddress, inside the caller's read bracket.
    Status ReadAddressHeld(Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                           std::uint16_t size, std::uint32_t address, int lockFlag);
    Status ReadStorageOrder(Cfilehandle* handle, std::uint8_t* buffer, std::uint16_t size,
                            std::uint16_t* length, int lockFlag, int readMode);
    // Inside a read bracket: the first occupied slot at or after `page` and
    // `offset`, in storage order. `found` is kNoAddress past the last page;
    // otherwise `page`, `offset`, `buffer` and `end` (the end of the page's
    // slots) describe it.
    Status FindOccupiedSlot(std::uint32_t* page, std::size_t* offset, CPageBuffer** buffer,
                            std::size_t* end, std::uint32_t* found);
    // Where a storage-order read starts: page 1 for the first record, else
    // the slot after the handle's current record (file's lock held). 3 when
    // the file is not open; 1 for a key-only file or another read mode.
    Status StorageStart(const Cfilehandle* handle, int readMode, std::uint32_t* page,
                        std::size_t* offset) const;
    // Keys that index records (a key-only file uses its first key only).
    std::uint16_t KeysUsed() const;
    Status PrepareRecord(const std::uint8_t* record, std::uint16_t length,
                         std::vector<KeyValue>* keys) const;
    // Notes where a read by key left the handle in the key's tree.
    void NoteLeaf(Cfilehandle* handle, std::uint16_t key, const KeyHit& hit);
    // A read on by key (modes 2 and 4, no record lock) from the handle's
    // read-ahead, when it still stands: the file's change count is the one
    // noted, the read goes on in its direction on its key, and the handle
    // stands on the entry served last. False, touching nothing, otherwise.
    // Takes no lock of the file's.
    bool ServeReadAhead(Cfilehandle* handle, std::uint16_t key, int readMode, std::uint8_t* buffer,
                        std::uint16_t size, std::uint16_t* length, Status* s);
    // After a read on by key, before the handle moves: whether to read ahead
    // from the entry it found, and how far. A read that stepped along its
    // leaf starts with a short window; a read on from the end of a read-ahead
    // doubles the window, whether it stepped or searched.
    std::size_t ReadAheadWindow(const Cfilehandle* handle, std::uint16_t key, int readMode,
                                int lockFlag, const KeyHit& hit) const;

    // The record a read loads: a buffer of the calling thread, kept so that
    // reads do not allocate.
    static std::vector<std::uint8_t>& ReadRecordBuffer();
    std::atomic<std::uint64_t> leafSteps_{0};
    std::atomic<std::uint64_t> readAheadServed_{0};

    std::array<LockEntry, kRecordLockEntries> locks_{};
    std::size_t lockCount_ = 0;

    std::uint32_t addressCycle_ = 0;
    std::uint32_t pageLimit_ = 0;
    std::uint16_t fixedLength_ = 0;
    std::uint16_t slotSize_ = 0;
    std::uint16_t duplicateKeys_ = 0;
    std::uint16_t segmentCount_ = 0;
    std::uint16_t longestKey_ = 0;
    std::uint16_t coverLength_ = 0;
    std::uint8_t openMode_ = kDefaultHandleOpenMode;
    std::vector<std::uint16_t> duplicateOffsets_;
    unsigned useCount_ = 0; // guarded by the registry lock
};

} // namespace orv
