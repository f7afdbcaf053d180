// A record file as a store of fixed-size pages, read and written through the
// process-wide page cache, with the read and update brackets of the locking
// protocol.
//
// Every record operation runs inside a bracket, with the file's own lock held
// (the local record file owns that lock):
//   read:   BeginRead, GetPage..., EndRead
//   update: BeginUpdate, GetPage/MarkDirty..., EndUpdate (or AbortUpdate)
// On a file that other processes may write (not private), a read bracket holds
// a reader byte and an update bracket the writer range, both reached through
// the lock queue (see Cosfile), and an update writes the update mark 0xC000 at
// offset 10 while it runs. Pages cached between brackets are revalidated by
// their stamps before they are trusted again; private files skip both.
//
// Stamps: a file whose header carries the CRC flag (bit 15) is always written
// with CRC-15 stamps, whatever the process CRC mode; the CRC mode decides only
// whether stamps are checked (2: pages read from disk, 3: also pages taken
// from the cache). Other files carry the flush sequence number, and only with
// those does an unchanged header stamp prove that no page changed.
//
// A flush whose page writes fail answers the failure: the pages it could not
// write are dropped from the cache (read again from disk), and the header page
// is always written last so a failed update never publishes a new header.
#pragma once

#include "orv/os/cosfile.h"
#include "orv/os/status.h"
#include "orv/page/page_buffer.h"

#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orv {

// Counts kept per page file; tests and benchmarks read them.
struct PageFileCounters {
    std::uint64_t pageReads = 0;  // whole pages read from disk
    std::uint64_t stampReads = 0; // 2-byte stamp reads that revalidate a cached page
    std::uint64_t pageWrites = 0;
    std::uint64_t syncs = 0; // forced flushes of the file's buffers to disk
};

class CPageFile : public Cosfile {
public:
    enum class Bracket { None, Read, Update };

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
    // Returns the bracket's buffers to the cache.
    void ReleaseBuffers();

    // A page of the file for the running bracket.
    Status GetPage(std::uint32_t page, CPageBuffer** out);
    // As GetPage, and the page must be of the kind asked (data page: stamp
    // bit 15 set; every other page: clear), else 2.
    Status GetPageOfKind(std::uint32_t page, bool dataPage, CPageBuffer** out);
    // Marks a page of the running update changed.
    static void MarkDirty(CPageBuffer* buffer) { buffer->SetState(CPageBuffer::kDirty); }

    Status BeginRead();
    Status EndRead();
    Status BeginUpdate();
    Status EndUpdate(bool writeThrough);
    Status AbortUpdate();

    // The header page of the running bracket (none outside brackets).
    CPageBuffer* HeaderBuffer() const { return header_; }
    Bracket RunningBracket() const { return bracket_; }
    // True when the calling thread runs this file's bracket.
    bool InBracketOnThisThread() const {
        return bracket_ != Bracket::None && bracketThread_ == std::this_thread::get_id();
    }

    std::uint16_t PageSize() const { return pageSize_; }
    int CrcMode() const { return crcMode_; }
    // 0..3; a mode of 1 or more makes every page written carry its CRC.
    void SetCrcMode(int mode) { crcMode_ = mode; }
    int FlushMode() const { return flushMode_; }
    void SetFlushModeValue(int mode) { flushMode_ = mode; }
    bool Recovery() const { return recovery_; }
    // Recovery: page numbers and CRCs are not checked.
    void SetRecovery(bool on) { recovery_ = on; }

    const PageFileCounters& Counters() const { return counters_; }
    void ResetCounters() { counters_ = {}; }
    // Test hook: when it answers true for a page, writing that page fails
    // (status 79) without touching the disk.
    void SetWriteFailureHook(std::function<bool(std::uint32_t page)> hook) {
        writeFailureHook_ = std::move(hook);
    }

protected:
    // The page size of a file being created (an opened file takes it from disk).
    void SetPageSize(std::uint16_t size) { pageSize_ = size; }

private:
    friend class PageCache;

    Status MappedStatus(OsClass c) const;
    Status WriteUpdateMark(std::uint16_t value);
    void EndBracket();
    // With the cache lock held: drops a buffer from the cached list.
    void ForgetCached(CPageBuffer* b) { cached_.erase(b->pageNumber_); }
    void TakeIntoUse(CPageBuffer* b, std::uint32_t page);

    std::uint16_t pageSize_ = 0;
    int crcMode_ = 0;
    int flushMode_ = 1;
    bool recovery_ = false;
    CPageBuffer* header_ = nullptr;
    Bracket bracket_ = Bracket::None;
    std::thread::id bracketThread_;
    std::vector<CPageBuffer*> inUse_;
    std::unordered_map<std::uint32_t, CPageBuffer*> inUseByPage_;
    std::unordered_map<std::uint32_t, CPageBuffer*> cached_; // guarded by the cache lock
    PageFileCounters counters_;
    std::function<bool(std::uint32_t)> writeFailureHook_;
};

} // namespace orv
