// A record file as a store of fixed-size pages, read and written through the
// process-wide page cache, with the read and update brackets of the locking
// protocol.
//
// Every record operation runs inside a bracket, with the file's own lock held
// (the local record file owns that lock):
//   read:   BeginRead, GetPage..., EndRead
//   update: BeginUpdate, GetPage/MarkDirty..., EndUpdate (or AbortUpdate)
// A bracket belongs to the thread that begins it: the buffers it pinned and
// its header page are kept per thread, so read brackets (see ParallelReads)
// may run side by side on several threads, each holding the file's own lock
// shared; every other bracket holds it exclusive and runs alone. Pages a
// parallel read loads are loaded under the load lock of their page number,
// one thread at a time, and become visible whole.
//
// On a file other processes may write, the process holds one reader byte
// for all its read brackets: the first to begin takes it (through the lock
// queue, undoing a dead writer's update first when it must), later ones join
// while it is held, and the last to end lets it go. A bracket does not join
// while another process stands in the lock queue: it waits until the byte is
// let go and queues itself, so that a waiting writer is never held off. Each
// time the process takes the reader byte or the writer range from holding
// nothing, a new lock period begins: pages found valid in an earlier period
// are revalidated by their stamps (the header page is read again) before
// they are trusted, since another process may have written in between.
// On a file that other processes may write (not private), read brackets hold
// a reader byte and an update bracket the writer range, both reached through
// the lock queue (see Cosfile), and an update writes the update mark 0xC000 at
// offset 10 while it runs. Private files skip both, and their cached pages
// stay valid between brackets.
//
// Stamps: a file whose header carries the CRC flag (bit 15) is always written
// with CRC-15 stamps, whatever the process CRC mode; the CRC mode decides only
// whether stamps are checked (2: pages read from disk, 3: also pages taken
// from the cache). Other files carry the flush sequence number, and only with
// those does an unchanged header stamp prove that no page changed.
//
// Pages of a private file (no other process writes it) are copied through a
// shared mapping of the file rather than read and written with a system call
// each; a copy that faults is repeated with the system call, which reports
// the error. Shared files always use the system calls.
//
// Crash safety: an update's flush first writes a rollback journal (see
// CRollbackJournal) with the bytes the update will overwrite, then the pages,
// the header last, then retires the journal; the update is done when its
// journal is retired. A journal still complete on disk is undone before
// anything reads the file:
//   - when the file is opened (not for recovery);
//   - on a shared file, by the next read or update bracket of any process:
//     such a journal exists only while the update mark at offset 10 is set
//     (the header is written with the mark still set, and the mark is cleared
//     after the journal is retired), and a process that holds a reader byte
//     or the writer range and sees the mark knows its writer is gone, so the
//     header it reads anyway tells it at no cost. It takes the writer range,
//     puts the journal's bytes back, cuts the file to its size before the
//     update and clears the mark; cached pages of the file are dropped.
// A flush that fails after its journal was written puts the bytes back at
// once; when even that fails the journal stays, and the next bracket of the
// process (or of any other) tries again before it reads. Files opened for
// recovery leave journals alone, and so do processes that cannot write the
// file.
#pragma once

#include "orv/os/cosfile.h"
#include "orv/os/mapped_view.h"
#include "orv/os/status.h"
#include "orv/page/page_buffer.h"
#include "orv/page/page_buffer_map.h"
#include "orv/page/rollback_journal.h"
#include "platform/spin_wait_lock.h"

#include <cstdint>
#include <functional>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orv {

// Counts kept per page file; tests and benchmarks read them.
struct PageFileCounters {
    std::uint64_t pageReads = 0;  // whole pages read from disk
    std::uint64_t stampReads = 0; // 2-byte stamp reads that revalidate a cached page
    std::uint64_t pageWrites = 0;
    std::uint64_t syncs = 0; // forced flushes of the file's buffers to disk
    std::uint64_t journals = 0;  // rollback journals written
    std::uint64_t rollbacks = 0; // updates undone from a journal
};

// The writes of an update, in the order a flush makes them, for the test hook.
enum class WriteStep {
    Mark,    // the update mark at offset 10 (set or cleared)
    Journal, // the rollback journal (forced to disk with it when durable)
    Page,    // one page (page number given), the header last
    Sync,    // forcing the file's buffers to disk
    Retire,  // the journal is done
    Restore, // one page put back from a journal (page number given)
};

// A place in a page that a read is about to look at.
struct PageSpot {
    std::uint32_t page = 0;
    std::uint16_t offset = 0;
};

class CPageFile : public Cosfile {
public:
    enum class Bracket { None, Read, Update };

    // What one running bracket holds (kept per thread, see Running).
    struct BracketState;

    CPageFile();
    // Closes the file (its cached buffers become free).
    ~CPageFile() override;

    // Opens the existing file with the open mode and checks its first 10 bytes:
    // page number 0 and a page size of 512..4096 in steps of 512 (else 30).
    Status Open(int mode);
    // Releases the lock, closes the handle and frees every cached buffer of
    // the file; 1 when the file was not open, else 0.
    int Close();

    // Writes one page (stamping its CRC first when the file writes CRCs).
    Status WritePage(std::uint8_t* data, std::uint32_t page);
    // A buffer of this file for the page, or none when memory is exhausted.
    CPageBuffer* GetBuffer(std::uint32_t page);
    // Writes the dirty pages of the bracket, forces them to disk when asked
    // and the flush mode says so, and releases the file lock. Answers the
    // first failure of a write or of forcing, else the status of releasing.
    Status Flush(bool writeThrough);
    // Returns the bracket's buffers to the cache (unpins them).
    void ReleaseBuffers();

    // A page of the file for the running bracket.
    Status GetPage(std::uint32_t page, CPageBuffer** out);
    // As GetPage, and the page must be of the kind asked (data page: stamp
    // bit 15 set; every other page: clear), else 2.
    Status GetPageOfKind(std::uint32_t page, bool dataPage, CPageBuffer** out);
    // Starts loading into the processor's cache what reading these spots of
    // cached pages will touch, nearest first, without waiting for memory and
    // without changing anything: for the first spot its page's bytes, for the
    // second the page's buffer, for the others where the file's map keeps the
    // page. Called for the same spots on successive reads (a scan), each spot
    // is loaded a piece at a time before it is read. Pages not cached are left
    // alone.
    void Prefetch(const PageSpot* spots, std::size_t count);
    // Marks a page of the running update changed.
    static void MarkDirty(CPageBuffer* buffer) { buffer->SetState(CPageBuffer::kDirty); }

    // Begins a read bracket. With `retryAlone` the bracket may run beside
    // others (the file's own lock held shared): when an update must be undone
    // first, it sets *retryAlone, begins nothing and answers 85, and the
    // caller runs the read again with the lock held exclusive.
    Status BeginRead(bool* retryAlone = nullptr);
    Status EndRead();
    Status BeginUpdate();
    Status EndUpdate(bool writeThrough);
    Status AbortUpdate();

    // The header page of the calling thread's bracket (none outside brackets).
    CPageBuffer* HeaderBuffer() const;
    // The kind of the calling thread's bracket of this file.
    Bracket RunningBracket() const;
    // True when the calling thread runs a bracket of this file.
    bool InBracketOnThisThread() const { return RunningBracket() != Bracket::None; }
    // True when read brackets may run side by side on several threads, each
    // with the file's own lock held shared: the file is open and no journal
    // of this process waits to be undone.
    bool ParallelReads() const { return IsOpen() && !journalHot_; }

    std::uint16_t PageSize() const { return pageSize_; }
    int CrcMode() const { return crcMode_; }
    // 0..3; a mode of 1 or more makes every page written carry its CRC.
    void SetCrcMode(int mode) { crcMode_ = mode; }
    int FlushMode() const { return flushMode_; }
    void SetFlushModeValue(int mode) { flushMode_ = mode; }
    bool Recovery() const { return recovery_; }
    // Recovery: page numbers and CRCs are not checked.
    void SetRecovery(bool on) { recovery_ = on; }

    // Read when no bracket of the file runs (parallel reads count atomically).
    const PageFileCounters& Counters() const { return counters_; }
    void ResetCounters() { counters_ = {}; }
    // Test hook, called before each write step: when it answers true the
    // step fails (status 79) without touching the disk.
    using WriteHook = std::function<bool(WriteStep step, std::uint32_t page)>;
    void SetWriteFailureHook(WriteHook hook) { writeHook_ = std::move(hook); }
    // True while a journal could not be undone: the next bracket tries again.
    bool JournalPending() const { return journalHot_.load(); }
    // Grows whenever pages of the file may have changed: every update bracket
    // of this process, every close, every journal undone, and on a file other
    // processes may write, every read bracket that finds the header different
    // from the one the previous read bracket saw. While it stands still, the
    // file's pages are the ones the process last read, up to pages changed in
    // place by another process, which the cache revalidates by their stamps.
    std::uint64_t ChangeCount() const { return changeCount_.load(std::memory_order_acquire); }

    // Bytes of the file taken straight from its mapping, passing the page
    // cache by: only for a private file that is mapped, whose pages are not
    // checked against their CRC when loaded and that is not opened for
    // recovery. Outside an update such a file holds exactly what the cache's
    // valid pages hold (an update writes all its pages before it ends, and a
    // journal left to undo is undone when the next bracket begins). The
    // caller checks MappedReads; a copy answers false when the bytes are not
    // mapped or the access faulted.
    bool MappedReads() const { return IsPrivate() && view_.IsMapped() && crcMode_ < 2 && !recovery_; }
    bool CopyMapped(std::uint64_t offset, void* to, std::size_t count) const {
        return view_.CopyOut(to, offset, count);
    }
    void PrefetchMapped(std::uint64_t offset) const { view_.Prefetch(offset); }

protected:
    // The page size of a file being created (an opened file takes it from disk).
    void SetPageSize(std::uint16_t size) { pageSize_ = size; }
    // A file was just created in place of any older one: a journal left
    // beside the old one must never be applied to it, so it is deleted.
    void DeleteOldJournal();

private:
    friend class PageCache;

    Status MappedStatus(OsClass c) const;
    bool HookFails(WriteStep step, std::uint32_t page = 0) const {
        return writeHook_ && writeHook_(step, page);
    }
    Status InjectedFailure();
    Status WriteUpdateMark(std::uint16_t value);
    // Writes a page's bytes as they are (no stamp), through the mapped view
    // when it covers them.
    Status WriteRaw(const std::uint8_t* data, std::uint32_t page, WriteStep step);
    // Reads one whole page from the file: through the mapped view when it
    // covers the page, else with a positioned read.
    OsClass ReadPageData(std::uint8_t* data, std::uint64_t offset);
    void EndBracket();
    // The file's size (a private file's as this process wrote it).
    Status CurrentSize(std::uint64_t* size);
    // Reads a page of a file of `fileSize` bytes; the part beyond its end reads as zeros.
    OsClass ReadPageHeld(std::uint8_t* data, std::uint32_t page, std::uint64_t fileSize);
    Status SetFileSize(std::uint64_t size);

    // Journal and recovery.
    bool Writable() { return (OsFile().Access() & platform::AccessWrite) != 0; }
    // Journals are written and undone by processes that can write the file,
    // unless the file was opened for recovery.
    bool CanRecover() { return !recovery_ && Writable(); }
    // The update mark as it is on disk.
    bool MarkedOnDisk();
    // Writes the journal of the pages the flush is about to write (dirty_,
    // the header among them).
    Status WriteJournal(bool durable);
    // A page of the running update as it was when the update took it: its
    // copy, or else the page read from the file into `scratch`; none after a
    // failed read (status in *s).
    const std::uint8_t* BytesBefore(CPageBuffer* b, std::uint8_t* scratch, Status* s);
    // Keeps a copy of a page an update takes before it changes it.
    void TakeSnapshot(CPageBuffer* b);
    // Puts back the bytes of the journal in memory, cuts the file to its size
    // before the update and retires the journal.
    Status RollBack(bool durable);
    // Undoes a journal left on disk, taking the writer range of a shared file
    // for it; no bracket buffers may be in use.
    Status Recover();
    // The same with the writer range (or a private file) already held.
    Status RecoverLocked();
    // Counts a change when a shared file's header differs from the one the
    // previous read bracket saw, and keeps it.
    void NoteHeaderSeen(const std::uint8_t* header);
    // Frees every buffer of the file; no bracket buffers may be in use.
    void DropBuffers();
    // Deletes a journal that is done when the file closes.
    void RemoveJournal();
    // The calling thread's running bracket of this file, or none.
    BracketState* Running() const;
    // The same, or an empty bracket of no kind when none runs.
    BracketState& Current() const;
    static bool HasDirtyPage(const BracketState& st);
    // The calling thread's bracket of this file, started as `kind` (a bracket
    // already running on the thread takes the new kind); none when memory
    // runs out.
    BracketState* StartBracket(Bracket kind);
    // With the map lock held: the bracket pins a buffer of the file, once.
    void TakeIntoUse(BracketState* st, CPageBuffer* b);
    // Loads or revalidates a page the bracket pinned that is not known valid,
    // under the load lock.
    Status LoadPage(BracketState* st, CPageBuffer* b, std::uint32_t page);
    // A read bracket of a file other processes may write leaves the
    // process's readers; the last lets the reader byte go.
    Status LeaveReaders();
    // The first read bracket of a lock period of a shared file (the readers
    // lock held, no reader in): takes the reader byte and the header, first
    // undoing a dead writer's update, or with `retryAlone` leaving that to
    // the read run again alone.
    Status BeginFirstRead(BracketState* cur, bool* retryAlone);
    // Counts a read of a bracket that may run beside others.
    static void CountRead(std::uint64_t& counter) {
        std::atomic_ref<std::uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
    }

    std::uint16_t pageSize_ = 0;
    int crcMode_ = 0;
    int flushMode_ = 1;
    bool recovery_ = false;
    // Names the file's brackets in the per-thread lists: unique per object.
    const std::uint64_t serial_;
    // Every buffer of the file by page number: the brackets' buffers (pinned)
    // and the cached ones. Guarded by the map lock: brackets look pages up
    // and pin them under it alone, and the cache's clock takes it (after the
    // cache lock) to take a cached buffer back. A buffer stays in the map from
    // the moment the file takes it until the clock takes it back or the file
    // drops its buffers, so a bracket neither inserts nor erases for pages it
    // finds in the cache. Pages are added only with the cache lock held too.
    // Its holds are a look-up and a pin, far shorter than the wait of a
    // sleeping thread to be woken, and every session reading the file takes
    // it: a waiter spins for a while before it sleeps (platform::SpinWaitLock).
    platform::SpinWaitLock mapLock_;
    // Loading or revalidating a page that is not known valid runs under the
    // load lock of its page number, so that brackets running side by side
    // never load one page twice at once nor see it half loaded, while they
    // load different pages at once.
    std::array<std::mutex, 16> loadLocks_;
    PageBufferMap owned_;
    PageFileCounters counters_;
    // A private file's pages move through a shared mapping of the file: the
    // same bytes reach the same system page cache as with positioned reads
    // and writes, without a system call per page.
    MappedFileView view_;
    CRollbackJournal journal_;
    std::atomic<bool> journalHot_{false}; // a journal of this process waits to be undone
    std::uint64_t knownSize_ = 0;  // a private file's size, kept as it is written
    std::uint64_t updateSize_ = 0; // the file's size when the running update began
    // Copies of the pages the running update took, as they were (see
    // CPageBuffer::snapshot_): what its journal records comes from here.
    std::vector<std::uint8_t> snapshots_;
    std::uint32_t snapshotCount_ = 0;
    std::vector<std::uint8_t> scratch_;  // page images while a journal is written or undone
    std::vector<CPageBuffer*> dirty_;    // the pages a flush writes, the header last
    std::atomic<std::uint64_t> changeCount_{0};
    // Grows each time the process takes the reader byte or the writer range
    // of a shared file from holding nothing.
    std::atomic<std::uint64_t> period_{0};
    // The read brackets of a shared file that run on the process's reader
    // byte, under the readers lock; the last to leave wakes brackets that
    // wait to take the byte again.
    std::mutex readersLock_;
    std::condition_variable readersGone_;
    unsigned readers_ = 0;
    // A shared file's header as the last read bracket found it (readers lock).
    std::vector<std::uint8_t> seenHeader_;
    WriteHook writeHook_;
};

} // namespace orv
