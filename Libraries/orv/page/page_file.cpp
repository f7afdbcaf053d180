#include "orv/page/page_file.h"

#include "orv/format/bytes.h"
#include "orv/format/crc15.h"
#include "orv/format/header_page.h"
#include "orv/format/page.h"
#include "orv/log/errorlog.h"
#include "orv/log/log_text.h"
#include "orv/os/backoff.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace orv {

using format::GetStamp;
using format::kStampValueMask;

struct CPageFile::BracketState {
    std::uint64_t file = 0; // the file's serial
    Bracket kind = Bracket::None;
    CPageBuffer* header = nullptr;
    // The buffers the bracket pinned, in the order it took them.
    std::vector<CPageBuffer*> inUse;
};

namespace {

// The brackets the thread runs, one per file (a thread may run brackets of
// several files at once); states of ended brackets stay for reuse, so that
// a bracket allocates nothing once its thread has run one.
struct ThreadBrackets {
    std::vector<std::unique_ptr<CPageFile::BracketState>> states; // the first `running` run
    std::size_t running = 0;
};

thread_local ThreadBrackets threadBrackets;
// The thread's bracket found last, by file serial: most lookups of a bracket
// are of the file whose bracket the thread found last.
thread_local std::uint64_t lastSerial = 0;
thread_local CPageFile::BracketState* lastBracket = nullptr;

std::atomic<std::uint64_t> nextSerial{1};

} // namespace

CPageFile::CPageFile() : flushMode_(FlushModeSetting()), serial_(nextSerial.fetch_add(1)) {}

CPageFile::BracketState* CPageFile::Running() const {
    if (lastSerial == serial_)
        return lastBracket;
    ThreadBrackets& t = threadBrackets;
    for (std::size_t i = 0; i < t.running; ++i) {
        if (t.states[i]->file == serial_) {
            lastSerial = serial_;
            lastBracket = t.states[i].get();
            return lastBracket;
        }
    }
    return nullptr;
}

CPageFile::BracketState* CPageFile::StartBracket(Bracket kind) {
    BracketState* st = Running();
    if (!st) {
        ThreadBrackets& t = threadBrackets;
        try {
            if (t.running == t.states.size())
                t.states.push_back(std::make_unique<BracketState>());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        st = t.states[t.running++].get();
        st->file = serial_;
        st->header = nullptr;
        st->inUse.clear();
        lastSerial = serial_;
        lastBracket = st;
    }
    st->kind = kind;
    return st;
}

CPageBuffer* CPageFile::HeaderBuffer() const {
    const BracketState* st = Running();
    return st ? st->header : nullptr;
}

CPageFile::Bracket CPageFile::RunningBracket() const {
    const BracketState* st = Running();
    return st ? st->kind : Bracket::None;
}

CPageFile::~CPageFile() {
    Close();
}

Status CPageFile::MappedStatus(OsClass c) const {
    return OsClassToOrvError(c);
}

Status CPageFile::Open(int mode) {
    Close();
    OsClass c = Cosfile::Open(mode);
    if (c != osclass::None) {
        if (c != osclass::NotFound) {
            LibraryErrorLog().Log("Error %d (%s) opening %s", static_cast<int>(LastError()),
                                  GetErrorText().c_str(), EscapeLogText(Name()).c_str());
        }
        return MappedStatus(c);
    }
    // A file shorter than the identifying bytes cannot be a record file; it is
    // refused at once instead of retrying a short read.
    std::uint64_t size = 0;
    if (GetSize(size) == osclass::None && size < format::header::kIdentifyingBytes) {
        Cosfile::Close();
        return status::NotRecordFile;
    }
    std::uint8_t start[format::header::kIdentifyingBytes];
    c = Read(start, sizeof start, 0);
    if (c != osclass::None) {
        LibraryErrorLog().Log("Error %d (%s) reading file %s", static_cast<int>(LastError()),
                              GetErrorText().c_str(), EscapeLogText(Name()).c_str());
        Cosfile::Close();
        return (c == osclass::AccessDenied || c == osclass::InUse) ? status::FileInUse
                                                                   : status::NotRecordFile;
    }
    if (format::CheckHeaderStart(start, sizeof start) != status::Ok) {
        Cosfile::Close();
        return status::NotRecordFile;
    }
    pageSize_ = format::GetU16(start + format::header::kPageSize);
    crcMode_ = 0;
    knownSize_ = size;
    if (IsPrivate() && GetSize(size) == osclass::None)
        view_.Map(OsFile().Descriptor(), size, Writable());
    // An update that did not finish is undone before anything reads the file.
    journal_.SetRecordFile(Name(), Root());
    if (CanRecover() && journal_.Load(pageSize_, !IsPrivate())) {
        if (Status s = Recover(); s != status::Ok) {
            Close();
            return s;
        }
    }
    return status::Ok;
}

void CPageFile::DropBuffers() {
    ++changeCount_;
    PageCache& cache = PageCache::Instance();
    std::lock_guard<platform::SpinWaitLock> guard(cache.Lock());
    std::lock_guard<platform::SpinWaitLock> mapGuard(mapLock_);
    owned_.ForEach([&](CPageBuffer* b) { cache.PutFree(b); });
    owned_.Clear();
}

int CPageFile::Close() {
    const bool wasOpen = IsOpen();
    if (wasOpen)
        RemoveJournal();
    view_.Unmap();
    Cosfile::Close();
    DropBuffers();
    EndBracket();
    {
        std::lock_guard<std::mutex> readers(readersLock_);
        readers_ = 0;
    }
    journal_.Close();
    journalHot_ = false;
    knownSize_ = 0;
    return wasOpen ? 0 : 1;
}

void CPageFile::RemoveJournal() {
    // Only a journal this process used, and only when it is done: a journal
    // still to be undone stays for the next opener.
    if (!journal_.IsOpen() || journalHot_ || !Writable())
        return;
    if (IsPrivate()) {
        if (!journal_.Load(pageSize_, false))
            journal_.Remove();
        return;
    }
    // Other processes write the journal under the writer range: it is deleted
    // only when that range is free now (else a later closer deletes it).
    if (HeldLock() != LockKind::None)
        Unlock();
    if (TryLockRange(kLockOffset, kLockBytes) != osclass::None)
        return;
    if (!journal_.Load(pageSize_, true))
        journal_.Remove();
    UnlockRange(kLockOffset, kLockBytes);
}

void CPageFile::DeleteOldJournal() {
    journal_.SetRecordFile(Name(), Root());
    journal_.Remove();
    journalHot_ = false;
}

Status CPageFile::InjectedFailure() {
    LibraryErrorLog().Log("Error %s writing %s", "(injected failure)",
                          EscapeLogText(Name()).c_str());
    return status::OsError;
}

Status CPageFile::WritePage(std::uint8_t* data, std::uint32_t page) {
    if (crcMode_ >= 1)
        format::StampCrc15(data, pageSize_);
    Status s = WriteRaw(data, page, WriteStep::Page);
    if (s == status::Ok)
        ++counters_.pageWrites;
    return s;
}

Status CPageFile::WriteRaw(const std::uint8_t* data, std::uint32_t page, WriteStep step) {
    if (HookFails(step, page))
        return InjectedFailure();
    const std::uint64_t offset = format::PageOffset(page, pageSize_);
    if (!view_.CopyIn(offset, data, pageSize_)) {
        OsClass c = Write(data, pageSize_, offset);
        if (c != osclass::None) {
            LibraryErrorLog().Log("Error %s writing %s", GetErrorText().c_str(),
                                  EscapeLogText(Name()).c_str());
            return MappedStatus(c);
        }
        // The file holds the page now (it may have grown): the view covers it.
        if (view_.IsMapped())
            view_.Cover(offset + pageSize_);
    }
    knownSize_ = std::max(knownSize_, offset + pageSize_);
    return status::Ok;
}

Status CPageFile::CurrentSize(std::uint64_t* size) {
    // Only this process writes a private file: its size is known without asking.
    if (IsPrivate()) {
        *size = knownSize_;
        return status::Ok;
    }
    const OsClass c = GetSize(*size);
    return c == osclass::None ? status::Ok : MappedStatus(c);
}

OsClass CPageFile::ReadPageHeld(std::uint8_t* data, std::uint32_t page, std::uint64_t fileSize) {
    const std::uint64_t offset = format::PageOffset(page, pageSize_);
    if (offset + pageSize_ <= fileSize) {
        if (view_.CopyOut(data, offset, pageSize_))
            return osclass::None;
        // A private file cut behind our back is shorter than we knew.
        std::uint64_t now = 0;
        if (view_.IsMapped() && GetSize(now) == osclass::None && now < fileSize) {
            knownSize_ = now;
            fileSize = now;
        }
    }
    if (offset + pageSize_ <= fileSize)
        return Read(data, pageSize_, offset);
    const std::size_t held =
        offset < fileSize ? static_cast<std::size_t>(fileSize - offset) : std::size_t{0};
    std::memset(data + held, 0, pageSize_ - held);
    return held ? Read(data, held, offset) : osclass::None;
}

Status CPageFile::SetFileSize(std::uint64_t size) {
    // The view must not cover bytes the file no longer holds.
    const bool mapped = view_.IsMapped();
    const bool writable = view_.Writable();
    view_.Unmap();
    const platform::WinError e = OsFile().SetSize(size);
    std::uint64_t now = size;
    if (e == platform::winerr::Success || GetSize(now) == osclass::None)
        knownSize_ = now;
    if (mapped)
        view_.Map(OsFile().Descriptor(), knownSize_, writable);
    if (e != platform::winerr::Success) {
        LibraryErrorLog().Log("Error %u (%s) cutting %s", static_cast<unsigned>(e),
                              platform::ErrorText(e).c_str(), EscapeLogText(Name()).c_str());
        return OsClassToOrvError(ClassifyError(e));
    }
    return status::Ok;
}

void CPageFile::TakeIntoUse(BracketState* st, CPageBuffer* b) {
    // A bracket holds each buffer once. It finds itself as the last pinner
    // when it pinned the buffer last; only a buffer that other brackets pin
    // too needs a look through its list.
    if (b->pinnedBy_ == st)
        return;
    if (b->pins_.load(std::memory_order_relaxed) != 0 &&
        std::find(st->inUse.begin(), st->inUse.end(), b) != st->inUse.end())
        return;
    // Fields other brackets may read are written only when they change.
    if (b->pageSize_ != pageSize_)
        b->pageSize_ = pageSize_;
    // Pins change only under the map lock: no atomic addition is needed.
    b->pins_.store(b->pins_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    b->pinnedBy_ = st;
    if (!b->referenced_.load(std::memory_order_relaxed))
        b->referenced_.store(true, std::memory_order_relaxed);
    if (b->snapshot_ != -1)
        b->snapshot_ = -1;
    st->inUse.push_back(b);
}

CPageBuffer* CPageFile::GetBuffer(std::uint32_t page) {
    // Pages taken outside any bracket are held by a bracket of no kind
    // until ReleaseBuffers.
    BracketState* st = Running();
    if (!st)
        st = StartBracket(Bracket::None);
    if (!st)
        return nullptr;
    // Room for the bracket's list first: taking a buffer then cannot fail
    // half way.
    try {
        if (st->inUse.size() == st->inUse.capacity())
            st->inUse.reserve(st->inUse.empty() ? 16 : 2 * st->inUse.size());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    PageCache& cache = PageCache::Instance();
    {
        std::lock_guard<platform::SpinWaitLock> mapGuard(mapLock_);
        if (CPageBuffer* b = owned_.Find(page)) {
            // The page's first bytes are read next: their load overlaps
            // the one of the buffer's fields.
            __builtin_prefetch(b->Data());
            TakeIntoUse(st, b);
            return b;
        }
    }
    // Not cached. Pages join the map only with the cache lock held: once it
    // is held, a page still missing stays missing until this thread adds it
    // (another bracket may have added it meanwhile).
    std::lock_guard<platform::SpinWaitLock> guard(cache.Lock());
    {
        std::lock_guard<platform::SpinWaitLock> mapGuard(mapLock_);
        if (CPageBuffer* b = owned_.Find(page)) {
            TakeIntoUse(st, b);
            return b;
        }
    }
    cache.SeePageSize(pageSize_);
    CPageBuffer* b = cache.Obtain(pageSize_, CacheByteLimit());
    if (!b)
        return nullptr;
    std::lock_guard<platform::SpinWaitLock> mapGuard(mapLock_);
    if (!owned_.Insert(page, b)) {
        cache.PutFree(b);
        return nullptr;
    }
    b->owner_ = this;
    b->pageNumber_ = page;
    b->state_ = CPageBuffer::kInvalid;
    TakeIntoUse(st, b);
    return b;
}

void CPageFile::Prefetch(const PageSpot* spots, std::size_t count) {
    std::lock_guard<platform::SpinWaitLock> mapGuard(mapLock_);
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= 2) {
            owned_.Prefetch(spots[i].page);
            continue;
        }
        const CPageBuffer* b = owned_.Find(spots[i].page);
        if (!b)
            continue;
        if (i == 1) {
            __builtin_prefetch(b);
            continue;
        }
        const std::uint8_t* data = b->Data();
        __builtin_prefetch(data);
        if (spots[i].offset < b->Capacity()) {
            __builtin_prefetch(data + spots[i].offset);
            __builtin_prefetch(data + spots[i].offset + 64);
        }
    }
}

Status CPageFile::GetPage(std::uint32_t page, CPageBuffer** out) {
    *out = nullptr;
    CPageBuffer* b = GetBuffer(page);
    if (!b)
        return status::OutOfMemory;
    BracketState* st = Running();
    // An update keeps a copy of each page as it first takes it, unchanged.
    const bool copy = st->kind == Bracket::Update && b->snapshot_ < 0 &&
                      b->state_ != CPageBuffer::kDirty;

    CPageBuffer::State state = b->GetState();
    // A valid page of a shared file found valid in an earlier lock period
    // is revalidated first.
    if (state == CPageBuffer::kValid && !IsPrivate() &&
        b->validPeriod_.load(std::memory_order_relaxed) != period_.load(std::memory_order_relaxed))
        state = CPageBuffer::kRecheck;
    if (state == CPageBuffer::kValid && crcMode_ == 3 && !recovery_ &&
        !format::CheckCrc15(b->Data(), pageSize_)) {
        // Damaged in memory. Read again from disk only once no other
        // bracket reads it; until then every bracket that takes it hears.
        std::lock_guard<platform::SpinWaitLock> mapGuard(mapLock_);
        if (b->pins_.load(std::memory_order_relaxed) == 1)
            b->state_ = CPageBuffer::kInvalid;
        return status::CrcErrorCache;
    }
    if (state != CPageBuffer::kValid && state != CPageBuffer::kDirty) {
        if (Status s = LoadPage(st, b, page); s != status::Ok)
            return s;
    }

    if (!IsPrivate() && st->header) {
        const std::uint16_t stamp = GetStamp(st->header->Data()) & kStampValueMask;
        if (b->rememberedStamp_.load(std::memory_order_relaxed) != stamp)
            b->rememberedStamp_.store(stamp, std::memory_order_relaxed);
    }
    if (copy)
        TakeSnapshot(b);
    *out = b;
    return status::Ok;
}

Status CPageFile::LoadPage(BracketState* st, CPageBuffer* b, std::uint32_t page) {
    std::lock_guard<std::mutex> loadGuard(loadLocks_[page % loadLocks_.size()]);
    const std::uint64_t offset = format::PageOffset(page, pageSize_);
    const bool shared = !IsPrivate();
    const std::uint64_t period = period_.load(std::memory_order_relaxed);
    CPageBuffer::State state = b->state_;
    if (state == CPageBuffer::kValid && shared) {
        if (b->validPeriod_.load(std::memory_order_relaxed) == period)
            return status::Ok; // revalidated by another bracket meanwhile
        // From an earlier lock period: the header is read again (as at the
        // end of every bracket of an earlier period), other pages checked.
        state = page == 0 ? CPageBuffer::kInvalid : CPageBuffer::kRecheck;
        b->state_ = state;
    }
    if (state == CPageBuffer::kRecheck) {
        bool valid = false;
        // An unchanged header stamp proves nothing changed only when stamps are
        // flush sequences: a CRC header may come out the same after an update.
        if (page != 0 && st->header && crcMode_ == 0 &&
            (GetStamp(st->header->Data()) & kStampValueMask) == b->rememberedStamp_) {
            valid = true;
        } else {
            std::uint8_t stamp[2];
            CountRead(counters_.stampReads);
            if (Read(stamp, sizeof stamp, offset + format::kStampOffset) != osclass::None) {
                b->state_ = CPageBuffer::kInvalid;
                return status::BadData;
            }
            valid = (format::GetU16(stamp) & kStampValueMask) ==
                    (GetStamp(b->Data()) & kStampValueMask);
        }
        if (valid)
            b->validPeriod_.store(period, std::memory_order_relaxed);
        b->state_ = valid ? CPageBuffer::kValid : CPageBuffer::kInvalid;
    }

    // Another bracket may have loaded it while this one waited.
    // The state stays invalid until the whole page is in and checked.
    if (b->state_ == CPageBuffer::kInvalid) {
        CountRead(counters_.pageReads);
        OsClass c = ReadPageData(b->Data(), offset);
        if (c != osclass::None) {
            b->state_ = CPageBuffer::kInvalid;
            LibraryErrorLog().Log("Error %s reading %s", GetErrorText().c_str(),
                                  EscapeLogText(Name()).c_str());
            return MappedStatus(c);
        }
        if (crcMode_ >= 2 && !recovery_ && !format::CheckCrc15(b->Data(), pageSize_)) {
            b->state_ = CPageBuffer::kInvalid;
            return status::CrcErrorDisk;
        }
        if (!recovery_ && format::GetPageNumber(b->Data()) != page) {
            b->state_ = CPageBuffer::kInvalid;
            return status::BadData;
        }
        b->validPeriod_.store(period, std::memory_order_relaxed);
        b->state_ = CPageBuffer::kValid;
    }
    return status::Ok;
}

void CPageFile::TakeSnapshot(CPageBuffer* b) {
    const std::size_t at = std::size_t{snapshotCount_} * pageSize_;
    try {
        if (snapshots_.size() < at + pageSize_)
            snapshots_.resize(at + pageSize_);
    } catch (const std::bad_alloc&) {
        return; // the journal reads this page from the file instead
    }
    std::memcpy(snapshots_.data() + at, b->Data(), pageSize_);
    b->snapshot_ = static_cast<std::int32_t>(snapshotCount_++);
}

Status CPageFile::GetPageOfKind(std::uint32_t page, bool dataPage, CPageBuffer** out) {
    CPageBuffer* b = nullptr;
    Status s = GetPage(page, &b);
    *out = nullptr;
    if (s != status::Ok)
        return s;
    if (format::IsDataPage(b->Data()) != dataPage)
        return status::BadData;
    *out = b;
    return status::Ok;
}

Status CPageFile::Flush(bool writeThrough) {
    BracketState& cur = Current();
    const bool sharedRead = !IsPrivate() && cur.kind == Bracket::Read;
    if ((IsPrivate() || sharedRead) && !HasDirtyPage(cur)) {
        // Nothing to write and nothing to mark: what the pages need before
        // they are trusted again follows from the lock period. The file's
        // shared state stays untouched, as brackets side by side need.
        if (sharedRead)
            return LeaveReaders();
        return HeldLock() != LockKind::None ? MappedStatus(Unlock()) : status::Ok;
    }
    const bool shared = !IsPrivate();
    const bool durable = writeThrough && flushMode_ == 1;
    std::uint16_t s = cur.header ? (GetStamp(cur.header->Data()) & kStampValueMask) : 0;
    if (crcMode_ == 0 && cur.header && cur.header->state_ == CPageBuffer::kDirty)
        s = format::NextFlushSequence(s);

    // The pages to write in the order they were taken, the header last: a
    // flush that stops part way never publishes a header.
    dirty_.clear();
    for (CPageBuffer* b : cur.inUse)
        if (b != cur.header && b->state_ == CPageBuffer::kDirty)
            dirty_.push_back(b);
    if (cur.header && cur.header->state_ == CPageBuffer::kDirty)
        dirty_.push_back(cur.header);

    Status failure = status::Ok;
    bool journaled = false;
    if (!dirty_.empty() && cur.header && cur.kind == Bracket::Update && Writable()) {
        failure = WriteJournal(durable);
        journaled = failure == status::Ok;
    }
    unsigned written = 0;
    for (CPageBuffer* b : dirty_) {
        if (failure != status::Ok)
            break;
        if (crcMode_ == 0)
            format::StampSequence(b->Data(), s);
        if (b == cur.header && journaled && shared) {
            // The header goes out with the update mark still set (its CRC is
            // that of the header without it): until the journal is retired,
            // a process that reads the header must see an unfinished update.
            if (crcMode_ >= 1)
                format::StampCrc15(b->Data(), pageSize_);
            format::PutU16(b->Data() + format::header::kUpdateMark, format::kUpdateMark);
            failure = WriteRaw(b->Data(), 0, WriteStep::Page);
            format::PutU16(b->Data() + format::header::kUpdateMark, 0);
            if (failure == status::Ok)
                ++counters_.pageWrites;
        } else {
            failure = WritePage(b->Data(), b->pageNumber_);
        }
        if (failure == status::Ok) {
            b->state_ = CPageBuffer::kValid;
            ++written;
        }
    }

    if (failure == status::Ok && durable && written > 0) {
        OsClass c = osclass::None;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            c = HookFails(WriteStep::Sync) ? osclass::Other : Cosfile::Flush();
            if (c == osclass::None)
                break;
            if (attempt < kAttempts)
                BackoffSleep();
        }
        if (c == osclass::None)
            ++counters_.syncs;
        else
            failure = MappedStatus(c);
    }
    if (failure == status::Ok && journaled) {
        // The update is done once its journal is retired.
        failure = HookFails(WriteStep::Retire) ? InjectedFailure() : journal_.Retire(durable);
        if (failure == status::Ok && shared)
            WriteUpdateMark(0); // when this fails the next bracket clears it
    }

    if (failure != status::Ok) {
        if (journaled) {
            // Pages may have reached the file: put back what they replaced.
            if (RollBack(durable) != status::Ok)
                journalHot_ = true;
        } else if (shared && cur.kind == Bracket::Update) {
            WriteUpdateMark(0); // nothing reached the file
        }
        // The cache keeps none of the update's pages.
        for (CPageBuffer* b : cur.inUse)
            b->state_ = CPageBuffer::kInvalid;
    }

    if (cur.header)
        s = GetStamp(cur.header->Data()) & kStampValueMask;
    if (shared) {
        for (CPageBuffer* b : cur.inUse) {
            if (b->state_ == CPageBuffer::kValid) {
                b->state_ = CPageBuffer::kRecheck;
                b->rememberedStamp_ = s;
            }
        }
    }

    Status unlock = status::Ok;
    if (sharedRead)
        unlock = LeaveReaders();
    else if (HeldLock() != LockKind::None)
        unlock = MappedStatus(Unlock());
    return failure != status::Ok ? failure : unlock;
}

const std::uint8_t* CPageFile::BytesBefore(CPageBuffer* b, std::uint8_t* scratch, Status* s) {
    const BracketState& cur = Current();
    *s = status::Ok;
    if (b->snapshot_ >= 0)
        return snapshots_.data() + std::size_t(b->snapshot_) * pageSize_;
    // No copy of the page (memory ran out): it is read from the file.
    if (OsClass c = ReadPageHeld(scratch, b->pageNumber_, updateSize_); c != osclass::None) {
        LibraryErrorLog().Log("Error %s reading %s", GetErrorText().c_str(),
                              EscapeLogText(Name()).c_str());
        *s = MappedStatus(c);
        return nullptr;
    }
    // The mark this update set is not part of what it replaces.
    if (b == cur.header && !IsPrivate())
        format::PutU16(scratch + format::header::kUpdateMark, 0);
    return scratch;
}

Status CPageFile::WriteJournal(bool durable) {
    const BracketState& cur = Current();
    scratch_.resize(2 * std::size_t{pageSize_});
    Status s = status::Ok;
    const std::uint8_t* oldHeader = BytesBefore(cur.header, scratch_.data(), &s);
    if (!oldHeader)
        return s;
    // Pages beyond the old page count, or beyond the old end of the file,
    // held nothing: cutting the file back to its old size undoes them.
    const std::uint32_t oldCount = format::HeaderPage(const_cast<std::uint8_t*>(oldHeader)).PageCount();
    journal_.Start(pageSize_, updateSize_);
    try {
        for (CPageBuffer* b : dirty_) {
            if (b == cur.header || b->pageNumber_ >= oldCount ||
                format::PageOffset(b->pageNumber_, pageSize_) >= updateSize_)
                continue;
            const std::uint8_t* before = BytesBefore(b, scratch_.data() + pageSize_, &s);
            if (!before)
                return s;
            journal_.AddChanges(b->pageNumber_, before, b->Data(), format::kStampOffset + 2);
        }
        // The header last, with the update mark: rolling back clears it.
        journal_.AddChanges(0, oldHeader, cur.header->Data(), format::header::kUpdateMark + 2);
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
    if (HookFails(WriteStep::Journal))
        return InjectedFailure();
    s = journal_.Write(durable, !IsPrivate());
    if (s == status::Ok)
        ++counters_.journals;
    return s;
}

Status CPageFile::RollBack(bool durable) {
    const std::vector<CRollbackJournal::Entry>& entries = journal_.Entries();
    scratch_.resize(2 * std::size_t{pageSize_});
    std::uint8_t* page = scratch_.data();
    // Sizes asked afresh: the file may have been changed behind our back.
    std::uint64_t size = 0;
    if (OsClass c = GetSize(size); c != osclass::None)
        return MappedStatus(c);
    bool cut = false;
    auto cutBack = [&]() -> Status {
        cut = true;
        std::uint64_t now = 0;
        if (OsClass c = GetSize(now); c != osclass::None)
            return MappedStatus(c);
        return now > journal_.FileSizeBefore() ? SetFileSize(journal_.FileSizeBefore())
                                               : status::Ok;
    };
    Status s = status::Ok;
    for (std::size_t i = 0; i < entries.size() && s == status::Ok;) {
        const std::uint32_t number = entries[i].page;
        // The header goes back last, after the file is cut to its old size.
        if (number == 0 && !cut && (s = cutBack()) != status::Ok)
            break;
        if (OsClass c = ReadPageHeld(page, number, size); c != osclass::None) {
            LibraryErrorLog().Log("Error %s reading %s", GetErrorText().c_str(),
                                  EscapeLogText(Name()).c_str());
            s = MappedStatus(c);
            break;
        }
        for (; i < entries.size() && entries[i].page == number; ++i)
            std::memcpy(page + entries[i].offset, entries[i].bytes, entries[i].length);
        s = WriteRaw(page, number, WriteStep::Restore);
    }
    if (s == status::Ok && !cut)
        s = cutBack();
    if (s == status::Ok && durable) {
        const OsClass c = HookFails(WriteStep::Sync) ? osclass::Other : Cosfile::Flush();
        if (c != osclass::None)
            s = MappedStatus(c);
    }
    if (s == status::Ok)
        s = HookFails(WriteStep::Retire) ? InjectedFailure() : journal_.Retire(durable);
    if (s == status::Ok) {
        ++counters_.rollbacks;
        journalHot_ = false;
    }
    return s;
}

Status CPageFile::Recover() {
    const bool shared = !IsPrivate();
    if (shared) {
        if (OsClass c = LockExclusive(); c != osclass::None)
            return MappedStatus(c);
    }
    const Status s = RecoverLocked();
    if (shared)
        Unlock();
    return s;
}

Status CPageFile::RecoverLocked() {
    const bool shared = !IsPrivate();
    // Pages cached before may be ones the journal puts back.
    DropBuffers();
    Status s = status::Ok;
    if (journal_.Load(pageSize_, shared)) {
        s = RollBack(flushMode_ == 1);
        if (s == status::Ok)
            LibraryErrorLog().Log("Undid an unfinished update of %s",
                                  EscapeLogText(Name()).c_str());
    }
    // A mark without a journal: its writer died before touching a page, or
    // after its update was done.
    if (s == status::Ok && shared && MarkedOnDisk())
        s = WriteUpdateMark(0);
    journalHot_ = s != status::Ok;
    return s;
}

bool CPageFile::MarkedOnDisk() {
    std::uint8_t mark[2] = {};
    std::size_t done = 0;
    return OsFile().ReadAt(mark, sizeof mark, format::header::kUpdateMark, done) ==
               platform::winerr::Success &&
           done == sizeof mark && format::GetU16(mark) == format::kUpdateMark;
}

void CPageFile::ReleaseBuffers() {
    BracketState* st = Running();
    if (!st)
        return;
    if (!st->inUse.empty()) {
        std::lock_guard<platform::SpinWaitLock> mapGuard(mapLock_);
        for (CPageBuffer* b : st->inUse) {
            if (b->pinnedBy_ == st)
                b->pinnedBy_ = nullptr;
            // The last bracket to let go decides: invalid pages, and changes
            // that never reached the file, stay cached as invalid (read again
            // when next used) and unmarked, so the clock takes them back
            // first. While other brackets hold a page it is valid for them.
            const std::uint32_t pins = b->pins_.load(std::memory_order_relaxed) - 1;
            b->pins_.store(pins, std::memory_order_relaxed);
            if (pins == 0 && b->state_ != CPageBuffer::kValid &&
                b->state_ != CPageBuffer::kRecheck) {
                b->state_ = CPageBuffer::kInvalid;
                b->referenced_.store(false, std::memory_order_relaxed);
            }
        }
    }
    st->inUse.clear();
    // Pages taken outside any bracket were held by a bracket of no kind.
    if (st->kind == Bracket::None)
        EndBracket();
}

void CPageFile::EndBracket() {
    if (lastSerial == serial_) {
        lastSerial = 0;
        lastBracket = nullptr;
    }
    ThreadBrackets& t = threadBrackets;
    for (std::size_t i = 0; i < t.running; ++i) {
        if (t.states[i]->file != serial_)
            continue;
        t.states[i]->inUse.clear();
        t.states[i]->header = nullptr;
        t.states[i]->kind = Bracket::None;
        t.states[i]->file = 0;
        std::swap(t.states[i], t.states[t.running - 1]);
        --t.running;
        return;
    }
}

CPageFile::BracketState& CPageFile::Current() const {
    if (BracketState* st = Running())
        return *st;
    thread_local BracketState none;
    none.inUse.clear();
    none.header = nullptr;
    return none;
}

bool CPageFile::HasDirtyPage(const BracketState& st) {
    if (st.header && st.header->state_ == CPageBuffer::kDirty)
        return true;
    for (const CPageBuffer* b : st.inUse)
        if (b->state_ == CPageBuffer::kDirty)
            return true;
    return false;
}

OsClass CPageFile::ReadPageData(std::uint8_t* data, std::uint64_t offset) {
    if (view_.CopyOut(data, offset, pageSize_))
        return osclass::None;
    return Read(data, pageSize_, offset);
}

Status CPageFile::WriteUpdateMark(std::uint16_t value) {
    if (HookFails(WriteStep::Mark))
        return InjectedFailure();
    std::uint8_t mark[2];
    format::PutU16(mark, value);
    OsClass c = Write(mark, sizeof mark, format::header::kUpdateMark);
    if (c != osclass::None) {
        LibraryErrorLog().Log("Error %s writing %s", GetErrorText().c_str(),
                              EscapeLogText(Name()).c_str());
        return MappedStatus(c);
    }
    return status::Ok;
}

namespace {

bool HeaderMarked(const CPageBuffer* h) {
    return format::GetU16(h->Data() + format::header::kUpdateMark) == format::kUpdateMark;
}

// Rounds of undoing before a read gives up: each needs another writer that
// died in the middle of an update since the round before.
constexpr int kRecoveryRounds = 16;

} // namespace

Status CPageFile::BeginRead(bool* retryAlone) {
    BracketState* cur = StartBracket(Bracket::Read);
    if (!cur)
        return status::OutOfMemory;
    auto startAlone = [&]() -> Status {
        *retryAlone = true;
        EndBracket();
        return status::FileInUse;
    };
    // The header page for a bracket that needs no lock of its own to take;
    // a failure ends the bracket (and its place among the readers).
    auto takeHeader = [&](bool reader) -> Status {
        CPageBuffer* h = nullptr;
        if (Status s = GetPage(0, &h); s != status::Ok) {
            ReleaseBuffers();
            if (reader)
                LeaveReaders();
            EndBracket();
            return s;
        }
        cur->header = h;
        return status::Ok;
    };
    if (IsPrivate()) {
        if (journalHot_ && CanRecover()) {
            if (retryAlone)
                return startAlone();
            if (Status r = Recover(); r != status::Ok) {
                EndBracket();
                return r;
            }
        }
        return takeHeader(false);
    }

    std::unique_lock<std::mutex> readers(readersLock_);
    if (readers_ > 0 && retryAlone && !QueueOccupied()) {
        // The reader byte is held and no other process waits for it: the
        // header the first bracket of this period checked stands.
        ++readers_;
        readers.unlock();
        return takeHeader(true);
    }
    // Another process waits in the queue (or the bracket runs alone): the
    // byte is taken afresh, through the queue, once this process lets it go.
    readersGone_.wait(readers, [&] { return readers_ == 0; });
    if (journalHot_ && CanRecover() && retryAlone)
        return startAlone();
    return BeginFirstRead(cur, retryAlone);
}

Status CPageFile::BeginFirstRead(BracketState* cur, bool* retryAlone) {
    if (journalHot_ && CanRecover()) {
        if (Status r = Recover(); r != status::Ok) {
            EndBracket();
            return r;
        }
    }
    for (int round = 0;; ++round) {
        if (OsClass c = LockShared(); c != osclass::None) {
            EndBracket();
            return MappedStatus(c);
        }
        period_.fetch_add(1);
        CPageBuffer* h = nullptr;
        Status s = GetPage(0, &h);
        // With a reader byte held no writer runs: a marked header is an
        // update whose writer died. It is undone before anything is read.
        if (CanRecover() &&
            (s == status::Ok ? HeaderMarked(h) : s != status::OutOfMemory && MarkedOnDisk())) {
            if (round == kRecoveryRounds) {
                s = status::FileInUse;
            } else {
                for (CPageBuffer* b : cur->inUse)
                    b->state_ = CPageBuffer::kInvalid;
                ReleaseBuffers();
                Unlock();
                if (retryAlone) {
                    *retryAlone = true;
                    EndBracket();
                    return status::FileInUse;
                }
                if (Status r = Recover(); r != status::Ok) {
                    EndBracket();
                    return r;
                }
                continue;
            }
        }
        if (s != status::Ok) {
            for (CPageBuffer* b : cur->inUse)
                if (b->pageNumber_ == 0)
                    b->state_ = CPageBuffer::kInvalid;
            ReleaseBuffers();
            Unlock();
            EndBracket();
            return s;
        }
        cur->header = h;
        NoteHeaderSeen(h->Data());
        readers_ = 1;
        return status::Ok;
    }
}

Status CPageFile::LeaveReaders() {
    std::lock_guard<std::mutex> readers(readersLock_);
    if (readers_ == 0 || --readers_ != 0)
        return status::Ok;
    const Status s = HeldLock() != LockKind::None ? MappedStatus(Unlock()) : status::Ok;
    readersGone_.notify_all();
    return s;
}

void CPageFile::NoteHeaderSeen(const std::uint8_t* header) {
    if (seenHeader_.size() == pageSize_ && std::memcmp(seenHeader_.data(), header, pageSize_) == 0)
        return;
    ++changeCount_;
    try {
        seenHeader_.assign(header, header + pageSize_);
    } catch (const std::bad_alloc&) {
        seenHeader_.clear(); // the next read bracket counts a change again
    }
}

Status CPageFile::EndRead() {
    BracketState& cur = Current();
    Status s = Flush(false);
    cur.header = nullptr;
    ReleaseBuffers();
    EndBracket();
    return s;
}

Status CPageFile::BeginUpdate() {
    ++changeCount_;
    BracketState* cur = StartBracket(Bracket::Update);
    if (!cur)
        return status::OutOfMemory;
    snapshotCount_ = 0;
    const bool shared = !IsPrivate();
    if (shared) {
        OsClass c = LockExclusive();
        if (c != osclass::None) {
            EndBracket();
            return MappedStatus(c);
        }
        period_.fetch_add(1);
    }
    Status s = status::Ok;
    if (journalHot_ && CanRecover())
        s = RecoverLocked();
    CPageBuffer* h = nullptr;
    if (s == status::Ok)
        s = GetPage(0, &h);
    // The writer range is ours: a marked header is an update whose writer died.
    if (shared && CanRecover() &&
        (s == status::Ok ? HeaderMarked(h)
                         : s != status::OutOfMemory && !journalHot_ && MarkedOnDisk())) {
        for (CPageBuffer* b : cur->inUse)
            b->state_ = CPageBuffer::kInvalid;
        ReleaseBuffers();
        h = nullptr;
        s = RecoverLocked();
        if (s == status::Ok)
            s = GetPage(0, &h);
    }
    if (s == status::Ok)
        s = CurrentSize(&updateSize_);
    if (s == status::Ok && shared)
        s = WriteUpdateMark(format::kUpdateMark);
    if (s != status::Ok) {
        if (h && shared)
            h->state_ = CPageBuffer::kInvalid;
        Unlock();
        ReleaseBuffers();
        EndBracket();
        return s;
    }
    cur->header = h;
    return status::Ok;
}

Status CPageFile::EndUpdate(bool writeThrough) {
    BracketState& cur = Current();
    if (!cur.header) {
        EndBracket();
        return status::Ok;
    }
    MarkDirty(cur.header);
    format::HeaderPage(cur.header->Data()).ClearUpdateFields();
    Status s = Flush(writeThrough);
    if (!IsPrivate())
        cur.header->state_ = CPageBuffer::kInvalid;
    cur.header = nullptr;
    ReleaseBuffers();
    EndBracket();
    return s;
}

Status CPageFile::AbortUpdate() {
    BracketState& cur = Current();
    if (!cur.header) {
        EndBracket();
        return status::Ok;
    }
    if (!IsPrivate())
        WriteUpdateMark(0);
    for (CPageBuffer* b : cur.inUse)
        b->state_ = CPageBuffer::kInvalid;
    Status s = Flush(false);
    cur.header = nullptr;
    ReleaseBuffers();
    EndBracket();
    return s;
}

} // namespace orv
