// Record operations of the local record file: reads by address, by key and in
// storage order, insert, update and delete. Each takes the file's own lock and
// runs in a bracket; an update that fails is aborted, so no page of a failed
// operation reaches the file.
#include "orv/file/key_index.h"
#include "orv/file/record_storage.h"
#include "orv/file/xfile.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace orv {
namespace {

using KeyBytes = KeyValue;

// Key-only files hold index entries without records. Calls that work by record address refuse
// them, and reads by key hand out the key itself as the record.
bool KeyOnly(const Cxfile& f) {
    return (f.Flags() & format::kFileKeyOnly) != 0;
}

// A plain record (no variable part, not compressed, no duplicate links) whose
// bytes from offset 4 on are all zero is stored as a slot that looks exactly
// like a free slot (a non-zero link, then zeros): it could never be read,
// changed or deleted again. Such records are refused before anything is
// written. (An all-zero record stays allowed: the strict occupied test keeps it.)
bool StoresAsFreeSlot(const Cxfile& f, const std::uint8_t* record, std::size_t length) {
    // In these files the pattern below is not tested. A key-only file fills no slot at all.
    if (f.Flags() & (format::kFileVariable | format::kFileCompressed | format::kFileKeyOnly))
        return false;
    // Duplicate links add bytes of their own to the slot, and a slot under five bytes has nothing
    // behind the four-byte link that could be compared.
    if (f.DuplicateKeys() != 0 || f.SlotSize() < 5)
        return false;
    // A record shorter than the fixed length is tested up to its own end, so no byte behind the
    // caller's data is read.
    const std::size_t end = std::min<std::size_t>(length, f.FixedLength());
    bool linkZero = true;
    for (std::size_t i = 0; i < end; ++i) {
        if (record[i] == 0)
            continue;
        // One non-zero byte behind the link is enough to tell the slot from a free one, so the
        // scan can stop here.
        if (i >= format::kChainLinkSize)
            return false;
        linkZero = false;
    }
    // For example 01 00 00 00 00 00 gives true and is refused, 01 00 00 00 07 00 has already
    // returned false at offset 4, and six zero bytes give false here.
    return !linkZero;
}

// Puts a handle's position on a key search's hit: the key and the records
// before, at and after it.
void PlaceOnHit(PositionRecord& pos, std::uint16_t key, const std::uint8_t* keyBytes,
                std::uint16_t keyLength, const KeyHit& hit) {
    pos.pos.keyNumber = key;
    pos.pos.SetKey(keyBytes, keyLength);
    pos.previous = hit.previous;
    pos.current = hit.current;
    pos.next = hit.next;
}

// First and last stand alone. The other modes are flags around the wanted key, accepted as a range
// from exact up to all three flags together.
bool ValidMode(int mode) {
    return mode == kReadFirst || mode == kReadLast ||
           (mode >= kReadExact && mode <= (kReadExact | kReadPrevious | kReadNext));
}

// Copies a record out: the length is the full length, 22 when it was cut.
Status CopyOut(const std::uint8_t* data, std::size_t n, std::uint8_t* buffer, std::uint16_t size,
               std::uint16_t* length) {
    *length = static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
    // A 100-byte record read into a 40-byte buffer copies 40 bytes, reports length 100 and returns
    // BufferTooSmall, so the caller knows what size to come back with.
    const std::size_t copy = std::min<std::size_t>(n, size);
    if (copy)
        std::memcpy(buffer, data, copy);
    return n > size ? status::BufferTooSmall : status::Ok;
}

// Runs the work inside an update bracket: ends it with the write-through flag
// on success, aborts it on any failure.
template <class Work> Status InUpdate(Cxfile& f, bool writeThrough, Work&& work) {
    // A bracket that did not open is neither ended nor aborted.
    if (Status s = f.BeginUpdate(); s != status::Ok)
        return s;
    Status s = status::Ok;
    // Running out of memory in the work becomes a status, so the bracket is still closed by the
    // abort below instead of being left open by the exception.
    try {
        s = work();
    } catch (const std::bad_alloc&) {
        s = status::OutOfMemory;
    }
    if (s != status::Ok) {
        f.AbortUpdate();
        return s;
    }
    // Ending the bracket can fail too. Its status is the result of the whole operation, which is
    // why Insert and Update move the handle's position only after this returned Ok.
    return f.EndUpdate(writeThrough);
}

} // namespace

// Takes the lock shared when the read locks no record and the file allows parallel reads, and
// exclusive in every other case. shared_ remembers which one the destructor has to release.
Cxfile::ReadLock::ReadLock(Cxfile& file, bool locksRecord) : file_(file) {
    if (!locksRecord) {
        file_.lock_.lock_shared();
        // What ParallelReads looks at changes only under the exclusive lock.
        if (file_.ParallelReads()) {
            shared_ = true;
            return;
        }
        // The shared lock is given up before the exclusive one is requested, as a thread waiting
        // for exclusive access while holding a share would block itself. The file may change in
        // between, so callers test IsOpen after the guard is built, not before.
        file_.lock_.unlock_shared();
    }
    file_.lock_.lock();
}

// shared_ tells the mode held now, which need not be the one taken at construction: BeginBracket
// may have gone over to the exclusive lock.
Cxfile::ReadLock::~ReadLock() {
    if (shared_)
        file_.lock_.unlock_shared();
    else
        file_.lock_.unlock();
}

// Opens the read bracket under the lock already held. A shared holder may be told by BeginRead
// that it has to be alone; then the lock is changed to exclusive and the bracket is begun a second
// time. On Ok the caller owes one EndRead, on any other status none.
Status Cxfile::ReadLock::BeginBracket() {
    if (!shared_)
        return file_.BeginRead();
    bool retryAlone = false;
    const Status s = file_.BeginRead(&retryAlone);
    // Without a request to retry, the first status is final, good or bad. With one it is dropped
    // and the second attempt decides.
    if (!retryAlone)
        return s;
    file_.lock_.unlock_shared();
    shared_ = false;
    file_.lock_.lock();
    // Between the two locks another thread could have closed the file, so the caller's earlier
    // test no longer counts.
    if (!file_.IsOpen())
        return status::NotOpen;
    return file_.BeginRead();
}

// One buffer per thread lets readers under the shared lock load records side by side, and its
// capacity is kept from read to read. The contents last until the next read on the same thread, so
// they must be copied out before another read starts.
std::vector<std::uint8_t>& Cxfile::ReadRecordBuffer() {
    thread_local std::vector<std::uint8_t> record;
    return record;
}

// A key-only file maintains its first key alone, however many are defined. The minimum also keeps
// zero for a file without keys.
std::uint16_t Cxfile::KeysUsed() const {
    return KeyOnly(*this) ? std::min<std::uint16_t>(keyCount_, 1) : keyCount_;
}

Status Cxfile::ReadByAddress(Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                             std::uint16_t size, std::uint32_t address, int lockFlag) {
    *length = 0;
    // The guard lives inside the retried function, so the file's lock is released at the end of
    // each attempt and is not held by this call between attempts.
    return RetryLockedRead(handle, lockFlag, [&]() -> Status {
        ReadLock guard(*this, lockFlag != 0);
        if (!IsOpen())
            return status::NotOpen;
        if (KeyOnly(*this))
            return status::NotSupported; // record numbers name no slot
        if (Status s = guard.BeginBracket(); s != status::Ok)
            return s;
        // Nothing between the opened bracket and EndRead returns early, so a failed read closes it
        // as well.
        const Status s = ReadAddressHeld(handle, length, buffer, size, address, lockFlag);
        EndRead();
        return s;
    });
}

// The caller holds the file's lock and an open read bracket; this method takes neither. The first
// status other than Ok is carried through the remaining steps, then the record lock and the
// handle's position are settled from it.
Status Cxfile::ReadAddressHeld(Cfilehandle* handle, std::uint16_t* length, std::uint8_t* buffer,
                               std::uint16_t size, std::uint32_t address, int lockFlag) {
    CRecordStore store(*this);
    std::vector<std::uint8_t>& record = ReadRecordBuffer();
    std::uint8_t* slot = nullptr;
    bool taken = false;
    Status s = store.ResolveAddress(address, true, &slot);
    // A well-formed address can still point at a free slot. That is reported before a record lock
    // is requested, so an empty address locks nothing.
    if (s == status::Ok && !store.SlotOccupied(slot))
        s = status::NoRecordAtAddress;
    if (s == status::Ok && lockFlag)
        s = LockRecord(handle, address, &taken);
    if (s == status::Ok)
        s = store.LoadRecord(slot, &record);
    if (s == status::Ok)
        s = CopyOut(record.data(), record.size(), buffer, size, length);
    // ReadKeepsLock decides from the status whether the read counts as delivered. If not, the lock
    // is given back, with taken telling the release what this call's LockRecord did.
    if (lockFlag && !ReadKeepsLock(s))
        ReleaseFailedReadLock(handle, address, taken);

    PositionRecord& pos = handle->position;
    const std::uint16_t k = pos.pos.keyNumber;
    if (k == kStorageOrder) {
        // In recovery the position moves on even when the record could not be read. The next read
        // in storage order starts behind this address, so a scan gets past a damaged record
        // instead of meeting it again and again.
        if (ReadKeepsLock(s) || Recovery()) {
            pos.current = address;
            pos.previous = pos.next = kNoAddress;
        }
    } else if (ReadKeepsLock(s)) {
        pos.current = address;
        // With a key selected, the position is rebuilt for that key from the record just read, so
        // that a following read by key goes on from this record.
        if (k != kNoKey && k < keyCount_) {
            pos.previous = pos.next = kNoAddress;
            const CKeyAdmin& key = keys_[k];
            // The neighbours are known here only from the duplicate links inside the slot. A key
            // without duplicates, or with link offset 0, leaves both at kNoAddress.
            const std::uint16_t links = DuplicateLinkOffset(k);
            if (key.duplicates && links) {
                pos.previous = format::GetPrevDuplicate(slot, links);
                pos.next = format::GetNextDuplicate(slot, links);
            }
            KeyBytes kb{};
            if (CKeyIndex::BuildKey(key, record.data(), record.size(), kb.data()) == status::Ok)
                pos.pos.SetKey(kb.data(), key.keyLength);
        }
    }
    return s;
}

// Searches the key's index, loads the record behind the entry and moves the handle there. The
// wanted key comes from the caller's record in buffer or from the handle's position. Buffer is
// therefore input as well as output, and it is written only by the final copy.
Status Cxfile::ReadByKey(Cfilehandle* handle, std::uint16_t key, std::uint8_t* buffer,
                         std::uint16_t size, std::uint16_t* length, bool keyFromRecord,
                         int lockFlag, int readMode) {
    *length = 0;
    // Storage order is no index, so it is sorted out before the key number is compared with the
    // key count.
    if (key == kStorageOrder)
        return ReadStorageOrder(handle, buffer, size, length, lockFlag, readMode);
    // Records read ahead need nothing of the file but its change count: an
    // unchanged count means the file is open as it was when they were read.
    if (Status s; !keyFromRecord && !lockFlag &&
                  ServeReadAhead(handle, handle->position.pos.keyNumber, readMode, buffer, size,
                                 length, &s))
        return s;
    // One pass under the file's lock checks the call, takes the key and reads.
    return RetryLockedRead(handle, lockFlag, [&]() -> Status {
        ReadLock guard(*this, lockFlag != 0);
        if (!IsOpen())
            return status::NotOpen;
        if (key >= keyCount_)
            return status::BadKeyNumber;
        if (!ValidMode(readMode))
            return status::NotSupported;
        KeyBytes wanted{};
        // First and last need no wanted key, so neither the buffer nor the handle's position is
        // looked at for them.
        if (!(readMode & kReadExtreme)) {
            if (keyFromRecord) {
                if (Status s = CKeyIndex::BuildKey(keys_[key], buffer, size, wanted.data());
                    s != status::Ok)
                    return s;
            } else {
                // Reading on follows the key the handle stands on and not the one passed in. From
                // here on key means the handle's key, also for the index and the new position.
                key = handle->position.pos.keyNumber;
                // The stored length must match the key's definition, as the copy below takes
                // exactly that many bytes.
                if (key >= keyCount_ || handle->position.pos.KeyLength() != keys_[key].keyLength)
                    return status::NoCurrent;
                std::memcpy(wanted.data(), handle->position.pos.Key(), keys_[key].keyLength);
            }
        }
        // All checks of the call come before the bracket, so their returns have nothing to end.
        if (Status s = guard.BeginBracket(); s != status::Ok)
            return s;
        CRecordStore store(*this);
        const CKeyAdmin& admin = keys_[key];
        std::vector<std::uint8_t>& record = ReadRecordBuffer();
        KeyHit hit;
        bool taken = false;
        KeyBytes found{};
        Status s = status::Ok;
        // Reading on from the handle's own key: its last read's leaf serves
        // while nothing changed the file since.
        const LeafHint* hint = !keyFromRecord && handle->leafHint.changeCount == ChangeCount()
                                   ? &handle->leafHint
                                   : nullptr;
        {
            CKeyIndex index(*this, admin, store);
            s = index.SearchMode(wanted.data(), readMode, &hit, hint);
            if (s == status::Ok) {
                // The key is copied out because it is still needed after the index object is gone:
                // for the comparison with the record, for the position, and as the result in a
                // key-only file.
                std::memcpy(found.data(), index.Entry(hit.entry).Key(), admin.keyLength);
                // A read that moves forward or backward is likely a scan:
                // the records it reads next start loading now, or, when it
                // has gone on along its leaf, are read ahead.
                const bool forward = (readMode & kReadNext) != 0;
                // A window of 0 means no read-ahead, and the lighter prefetch is tried instead. A
                // key-only file has no records to prefetch.
                if (const std::size_t window =
                        ReadAheadWindow(handle, key, readMode, lockFlag, hit)) {
                    KeyReadAhead& ahead = handle->readAhead;
                    index.ReadAhead(hit.entry, forward, window, &ahead);
                    // The batch is stamped with the change count, key and window it was read
                    // under. ServeReadAhead and ReadAheadWindow compare these before they rely on
                    // it.
                    ahead.changeCount = ChangeCount();
                    ahead.keyNumber = key;
                    ahead.window = window;
                } else if ((readMode & (kReadNext | kReadPrevious)) && !KeyOnly(*this)) {
                    index.PrefetchAhead(hit.entry, forward);
                }
            }
        }
        // The entry's key is the whole answer here. The number stored with it names no slot, so it
        // is wiped and does not reach the handle as an address.
        if (s == status::Ok && KeyOnly(*this)) {
            hit.current = hit.previous = hit.next = kNoAddress;
            s = CopyOut(found.data(), admin.keyLength, buffer, size, length);
        } else if (s == status::Ok) {
            std::uint8_t* slot = nullptr;
            if (lockFlag)
                s = LockRecord(handle, hit.current, &taken);
            if (s == status::Ok) {
                s = store.ResolveAddress(hit.current, false, &slot);
                // An entry that leads nowhere or to a free slot means index and data disagree. It
                // is reported as BadData, unlike a caller's own wrong address in ReadAddressHeld.
                if (s == status::NoCurrent || (s == status::Ok && !store.SlotOccupied(slot)))
                    s = status::BadData;
            }
            if (s == status::Ok)
                s = store.LoadRecord(slot, &record);
            if (s == status::Ok) {
                KeyBytes built{};
                // The key is built again from the loaded record and compared with the entry, so a
                // record that does not belong to the entry is not handed out.
                s = CKeyIndex::BuildKey(admin, record.data(), record.size(), built.data());
                if (s == status::Ok && admin.keyLength &&
                    std::memcmp(built.data(), found.data(), admin.keyLength) != 0)
                    s = status::BadData; // the entry and its record disagree
            }
            if (s == status::Ok)
                s = CopyOut(record.data(), record.size(), buffer, size, length);
            if (lockFlag && !ReadKeepsLock(s))
                ReleaseFailedReadLock(handle, hit.current, taken);
        }
        // A failed read leaves the handle where it was. Both calls run before the bracket ends
        // because NoteLeaf still reads the page the hit points to.
        if (ReadKeepsLock(s)) {
            PlaceOnHit(handle->position, key, found.data(), admin.keyLength, hit);
            NoteLeaf(handle, key, hit);
        }
        EndRead();
        return s;
    });
}

// Moves the handle to a key without loading the record behind it. It checks and searches as
// ReadByKey does, but takes no record lock and uses neither leaf hint nor read-ahead.
Status Cxfile::FindKey(Cfilehandle* handle, std::uint16_t key, const std::uint8_t* source,
                       bool keyFromRecord, int readMode) {
    ReadLock guard(*this, false);
    if (!IsOpen())
        return status::NotOpen;
    if (key >= keyCount_)
        return status::BadKeyNumber;
    if (!ValidMode(readMode))
        return status::NotSupported;
    KeyBytes wanted{};
    if (!(readMode & kReadExtreme)) {
        if (keyFromRecord) {
            // The caller's record is read up to the furthest segment end.
            if (Status s = CKeyIndex::BuildKey(keys_[key], source, CoverLength(), wanted.data());
                s != status::Ok)
                return s;
        } else {
            // As in ReadByKey, the handle's own key replaces the argument when the search goes on
            // from the current position.
            key = handle->position.pos.keyNumber;
            if (key >= keyCount_ || handle->position.pos.KeyLength() != keys_[key].keyLength)
                return status::NoCurrent;
            std::memcpy(wanted.data(), handle->position.pos.Key(), keys_[key].keyLength);
        }
    }
    if (Status s = guard.BeginBracket(); s != status::Ok)
        return s;
    CRecordStore store(*this);
    const CKeyAdmin& admin = keys_[key];
    KeyHit hit;
    KeyBytes found{};
    Status s = status::Ok;
    {
        CKeyIndex index(*this, admin, store);
        s = index.SearchMode(wanted.data(), readMode, &hit);
        if (s == status::Ok)
            std::memcpy(found.data(), index.Entry(hit.entry).Key(), admin.keyLength);
    }
    if (s == status::Ok) {
        // The hit's addresses are record numbers in a key-only file and must not be kept as a
        // position.
        if (KeyOnly(*this))
            hit.current = hit.previous = hit.next = kNoAddress;
        PlaceOnHit(handle->position, key, found.data(), admin.keyLength, hit);
        NoteLeaf(handle, key, hit);
    }
    EndRead();
    return s;
}

// Notes the leaf page and entry of the hit, with the change count they hold for. ReadByKey passes
// the hint to the search only while that count is unchanged.
void Cxfile::NoteLeaf(Cfilehandle* handle, std::uint16_t key, const KeyHit& hit) {
    // Readers under the shared lock may count at the same time. The number orders nothing else, so
    // a relaxed addition is enough.
    if (hit.fromLeaf)
        leafSteps_.fetch_add(1, std::memory_order_relaxed);
    handle->leafHint = {ChangeCount(), hit.entry.page->PageNumber(), hit.entry.index, key};
}

// Answers a read from the handle's batch without taking the file's lock. False means that nothing
// was done and the normal path must run; true means that s holds the result.
bool Cxfile::ServeReadAhead(Cfilehandle* handle, std::uint16_t key, int readMode,
                            std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                            Status* s) {
    KeyReadAhead& ahead = handle->readAhead;
    const PositionRecord& pos = handle->position;
    // Entry number served is where the handle must still stand, by address and by key. If another
    // call moved the handle in between, or the direction, key or change count differs, the batch
    // does not fit this read.
    if (!ahead.Left() || ahead.keyNumber != key ||
        readMode != (ahead.forward ? kReadNext : kReadPrevious) ||
        ahead.changeCount != ChangeCount() || pos.current != ahead.addresses[ahead.served] ||
        pos.pos.KeyLength() != ahead.keyLength ||
        std::memcmp(pos.pos.Key(), ahead.Key(ahead.served), ahead.keyLength) != 0)
        return false;
    // With served at 3 the handle stands on entry 3. Entry 4 is copied out, and served becomes 4
    // once that read counts as delivered.
    const std::size_t i = ahead.served + 1;
    *s = CopyOut(ahead.Record(i), ahead.recordLength, buffer, size, length);
    if (ReadKeepsLock(*s)) {
        // Only the current address is filled in. Batches are read for keys without duplicates, so
        // there are no duplicate links to hand on.
        KeyHit hit;
        hit.current = ahead.addresses[i];
        PlaceOnHit(handle->position, key, ahead.Key(i), ahead.keyLength, hit);
        ahead.served = i;
        // The hint follows each served record, so when the batch runs out the next search can
        // start from this leaf entry.
        handle->leafHint = {ahead.changeCount, ahead.page, ahead.LeafIndex(i), key};
        readAheadServed_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

// Returns how many records to read ahead after this hit, 0 for none.
std::size_t Cxfile::ReadAheadWindow(const Cfilehandle* handle, std::uint16_t key, int readMode,
                                    int lockFlag, const KeyHit& hit) const {
    // The first read ahead is short (a scan may stop soon); each one that was
    // served to its end doubles the next, up to a bound on its records' bytes,
    // which the handle keeps until it closes: 32 KiB hold the records of a
    // whole 4 KiB leaf when they are 100 bytes or shorter.
    constexpr std::size_t kFirstWindow = 16;
    constexpr std::size_t kWindowBytes = 32 * 1024;
    // Batches hold plain records of one fixed length and take no record locks, so any other kind
    // of read gets none. Ruling out a fixed length of 0 also protects the division below.
    if (lockFlag || (readMode != kReadNext && readMode != kReadPrevious) || KeyOnly(*this) ||
        keys_[key].duplicates || !MappedReads() ||
        (Flags() & (format::kFileVariable | format::kFileCompressed)) || FixedLength() == 0)
        return 0;
    // The handle's last read-ahead, in this direction on this key and on an
    // unchanged file, was served to its end (or found nothing to read, as
    // from an entry of an inner page): the scan goes on, past the leaf's end
    // (through an entry of an inner page, then the next leaf's first) when
    // this read had to search.
    const KeyReadAhead& ahead = handle->readAhead;
    const bool goesOn = ahead.window && !ahead.Left() && ahead.keyNumber == key &&
                        ahead.forward == (readMode == kReadNext) &&
                        ahead.changeCount == ChangeCount();
    // A single read that had to search from above is no sign of a scan. Without a finished batch
    // before it, it starts none.
    if (!hit.fromLeaf && !goesOn)
        return 0;
    // Records of 100 bytes allow at most 327 in a batch, and records of 5000 bytes 6. A record
    // above 32 KiB would give 0 and is raised to 1.
    const std::size_t most = std::max<std::size_t>(1, kWindowBytes / FixedLength());
    // For 100-byte records a long scan gets windows of 16, 32, 64, 128, 256 and then 327. With
    // 5000-byte records the first window is already cut to 6.
    return std::min(goesOn ? ahead.window * 2 : kFirstWindow, most);
}

// Works out where a storage-order read begins looking: the first slot of page 1, or the slot
// behind the handle's current record. The caller holds the lock; no page is read here.
Status Cxfile::StorageStart(const Cfilehandle* handle, int readMode, std::uint32_t* page,
                            std::size_t* offset) const {
    if (!IsOpen())
        return status::NotOpen;
    // Storage order runs forward only, so last, previous and exact are refused.
    if (KeyOnly(*this) || (readMode != kReadFirst && readMode != kReadNext))
        return status::NotSupported;
    *page = 1;
    *offset = format::kFirstSlotOffset;
    if (readMode != kReadNext)
        return status::Ok;
    format::SlotPosition at;
    // Only the address is decoded, and its slot need not be occupied, so a scan can go on after
    // its current record was deleted. The resulting offset may lie behind the page's last slot;
    // FindOccupiedSlot then moves to the next page.
    const Status d = format::DecodeAddress(handle->position.current, PageSize(), slotSize_, &at);
    if (d != status::Ok)
        return d;
    *page = at.page;
    *offset = std::size_t{at.offset} + slotSize_;
    return status::Ok;
}

// Looks for the next occupied slot from page and offset on, inside the caller's bracket. On a hit,
// page, offset, buffer and end stay at that slot, so ReadStorageRun can continue on the same page.
// Ok with found at kNoAddress means there are no more records.
Status Cxfile::FindOccupiedSlot(std::uint32_t* page, std::size_t* offset, CPageBuffer** buffer,
                                std::size_t* end, std::uint32_t* found) {
    *found = kNoAddress;
    const std::uint16_t ps = PageSize();
    const format::HeaderPage h(HeaderBuffer()->Data());
    const std::uint32_t pages = ReadablePageCount();
    const format::SlotLayout layout = CRecordStore(*this).Layout();
    for (; *page < pages; ++*page, *offset = format::kFirstSlotOffset) {
        CPageBuffer* b = nullptr;
        if (Status s = GetPage(*page, &b); s != status::Ok)
            return s;
        // Index and other pages lie between the data pages and are passed over.
        if (!format::IsDataPage(b->Data()))
            continue;
        *end = ps;
        // The unused tail of the page now being filled holds no slots yet. With 4096-byte pages
        // and 1000 free bytes the search ends at 3096; the minimum keeps a larger count from going
        // below zero.
        if (*page == h.CurrentDataPage())
            *end = std::size_t{ps} - std::min<std::uint16_t>(h.FreeBytes(), ps);
        // A slot that ends exactly at the limit still counts, while a remainder too small for a
        // whole slot is left out.
        for (; *offset + slotSize_ <= *end; *offset += slotSize_) {
            const auto off = static_cast<std::uint16_t>(*offset);
            const std::uint32_t a = format::EncodeAddress(*page, off, ps);
            // An address equal to kNoAddress could not be told from "nothing found", so such a
            // slot is skipped.
            if (a != kNoAddress && format::IsSlotOccupied(b->Data() + off, layout)) {
                *found = a;
                *buffer = b;
                return status::Ok;
            }
        }
    }
    return status::Ok;
}

// Finds the next occupied slot and reads it as a read by address. Without a record lock both
// happen under one lock and bracket; with one, the slot is found first and then read by a second,
// separate call.
Status Cxfile::ReadStorageOrder(Cfilehandle* handle, std::uint8_t* buffer, std::uint16_t size,
                                std::uint16_t* length, int lockFlag, int readMode) {
    std::uint32_t found = kNoAddress;
    {
        // Finding the slot locks nothing: a record lock is taken by the
        // read by address after it.
        ReadLock guard(*this, false);
        std::uint32_t page = 0;
        std::size_t offset = 0;
        if (Status d = StorageStart(handle, readMode, &page, &offset); d != status::Ok)
            return d;
        if (Status s = guard.BeginBracket(); s != status::Ok)
            return s;
        CPageBuffer* b = nullptr;
        std::size_t end = 0;
        Status s = FindOccupiedSlot(&page, &offset, &b, &end, &found);
        // Without a record lock the record is read in the same bracket.
        if (s == status::Ok && found != kNoAddress && !lockFlag) {
            // Set before the read, because ReadAddressHeld chooses by this number how to move the
            // position.
            handle->position.pos.keyNumber = kStorageOrder;
            s = ReadAddressHeld(handle, length, buffer, size, found, lockFlag);
            EndRead();
            return s;
        }
        EndRead();
        if (s != status::Ok)
            return s;
    }
    if (found == kNoAddress)
        return status::EndOfFile;
    handle->position.pos.keyNumber = kStorageOrder;
    // The guard above is gone by now, which this call needs as it takes the file's lock itself. It
    // checks everything again, so a record deleted in between is reported as NoRecordAtAddress.
    return ReadByAddress(handle, length, buffer, size, found, lockFlag);
}

// Reads one record like a single storage-order read and then takes further ones from the same page
// under the same bracket. Size is the largest record the caller accepts. The handle ends on the
// last record taken.
Status Cxfile::ReadStorageRun(Cfilehandle* handle, int readMode, std::uint16_t size,
                              StorageRun* run) {
    run->Clear();
    ReadLock guard(*this, false);
    std::uint32_t page = 0;
    std::size_t offset = 0;
    if (Status d = StorageStart(handle, readMode, &page, &offset); d != status::Ok)
        return d;
    if (Status s = guard.BeginBracket(); s != status::Ok)
        return s;
    CPageBuffer* b = nullptr;
    std::size_t end = 0;
    std::uint32_t found = kNoAddress;
    Status s = FindOccupiedSlot(&page, &offset, &b, &end, &found);
    // Finding nothing is turned into a status here, so the two blocks below are skipped.
    if (s == status::Ok && found == kNoAddress)
        s = status::EndOfFile;
    if (s == status::Ok) {
        // The first record exactly as a single read takes it (its failures,
        // and the position a failure leaves, included).
        handle->position.pos.keyNumber = kStorageOrder;
        std::uint16_t length = 0;
        try {
            run->bytes.resize(size);
            // A page cannot hold more rows than this, so adding rows later needs no new memory.
            // The maximum guards against dividing by a slot size of 0.
            run->rows.reserve(std::size_t{PageSize()} / std::max<std::uint16_t>(slotSize_, 1));
        } catch (const std::bad_alloc&) {
            s = status::OutOfMemory;
        }
        if (s == status::Ok)
            s = ReadAddressHeld(handle, &length, run->bytes.data(), size, found, 0);
        if (s == status::Ok) {
            // On Ok the length is at most size, so this cuts the buffer back to the first record
            // and the next one follows directly behind it.
            run->bytes.resize(length);
            run->rows.push_back({found, 0, length});
        }
    }
    if (s == status::Ok) {
        // The page's later records: stopped before anything a single read
        // would not give as it is.
        CRecordStore store(*this);
        std::vector<std::uint8_t>& record = ReadRecordBuffer();
        const format::SlotLayout layout = store.Layout();
        const std::uint16_t ps = PageSize();
        try {
            for (offset += slotSize_; offset + slotSize_ <= end; offset += slotSize_) {
                // The limit is tested before a record is added, so a run can pass it by up to one
                // record.
                if (run->bytes.size() >= StorageRun::kByteLimit)
                    break;
                const auto off = static_cast<std::uint16_t>(offset);
                const std::uint8_t* slot = b->Data() + off;
                const std::uint32_t a = format::EncodeAddress(page, off, ps);
                if (a == kNoAddress || !format::IsSlotOccupied(slot, layout))
                    continue;
                // A record that cannot be loaded or is too long ends the run without an error. The
                // position stays before it, so the next read meets it first and reports its
                // status.
                if (store.LoadRecord(slot, &record) != status::Ok || record.size() > size)
                    break;
                // Each row keeps the record's start as an offset into bytes, since a pointer would
                // become invalid when the vector grows.
                const std::size_t at = run->bytes.size();
                run->bytes.insert(run->bytes.end(), record.begin(), record.end());
                run->rows.push_back({a, at, static_cast<std::uint16_t>(record.size())});
            }
        } catch (const std::bad_alloc&) {
            // The rows taken so far stand; the next run goes on after them.
        }
        PositionRecord& pos = handle->position;
        // At least the first record's row exists here, so back() has an element to return.
        pos.current = run->rows.back().address;
        pos.previous = pos.next = kNoAddress;
    }
    EndRead();
    return s;
}

// Gives the number of pages a storage-order scan may visit. In recovery it follows the size of the
// file instead of the header's count, so a scan does not depend on that count.
std::uint32_t Cxfile::ReadablePageCount() {
    const std::uint32_t counted = format::HeaderPage(HeaderBuffer()->Data()).PageCount();
    std::uint64_t bytes = 0;
    // Outside recovery the size is not even asked for. If asking fails, the header's count is used
    // after all.
    if (!Recovery() || GetSize(bytes) != osclass::None)
        return counted;
    // The division drops a page that is not complete: 41000 bytes with 4096-byte pages give 10.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / PageSize(), 0xFFFFFFFF));
}

// The key values of a record about to be stored, one per key in use; records
// that cannot be stored are refused here, before any page is touched.
Status Cxfile::PrepareRecord(const std::uint8_t* record, std::uint16_t length,
                             std::vector<KeyBytes>* keys) const {
    const std::uint16_t used = KeysUsed();
    try {
        // Indexed by key number, so the callers use the same k for keys_ and for these values.
        keys->resize(used);
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
    for (std::uint16_t k = 0; k < used; ++k) {
        if (Status s = CKeyIndex::BuildKey(keys_[k], record, length, (*keys)[k].data());
            s != status::Ok)
            return s;
    }
    if (StoresAsFreeSlot(*this, record, length))
        return status::InvalidValue;
    return status::Ok;
}

// Stores the record, enters it under each key in use and counts it, all in one bracket. The handle
// is moved once the bracket has ended well.
Status Cxfile::Insert(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                      std::uint16_t key, bool writeThrough) {
    std::lock_guard<Crwlock> guard(lock_);
    if (!IsOpen())
        return status::NotOpen;
    const std::uint16_t used = KeysUsed();
    std::vector<KeyBytes> built;
    // A refusal here comes before the bracket, so there is nothing to undo.
    if (Status s = PrepareRecord(record, length, &built); s != status::Ok)
        return s;
    std::uint32_t address = kNoAddress;
    Status s = InUpdate(*this, writeThrough, [&]() -> Status {
        CRecordStore store(*this);
        format::HeaderPage h(HeaderBuffer()->Data());
        std::uint8_t* slot = nullptr;
        if (KeyOnly(*this)) {
            // Without data pages this header field serves as a running number. Each inserted entry
            // takes the present value and leaves the next one for its successor.
            address = h.CurrentDataPage();
            h.SetCurrentDataPage(address + 1);
        } else {
            if (Status st = store.AllocateSlot(&address, &slot); st != status::Ok)
                return st;
            if (Status st = store.StoreRecordData(slot, record, length); st != status::Ok)
                return st;
        }
        // The slot goes along because duplicate links are kept inside it; in a key-only file it is
        // null. If one key fails, the abort also takes back the slot and the entries already made.
        for (std::uint16_t k = 0; k < used; ++k) {
            CKeyIndex index(*this, keys_[k], store);
            if (Status st = index.InsertEntry(built[k].data(), address, slot); st != status::Ok)
                return st;
        }
        // Counted inside the bracket, so an aborted insert does not change the number of records.
        h.SetRecordCount(h.RecordCount() + 1);
        return status::Ok;
    });
    if (s != status::Ok)
        return s;
    PositionRecord& pos = handle->position;
    // A key in use puts the handle on the new record in that key's order. Any other number leaves
    // the handle without a position, so an Update straight after it returns NoCurrent.
    if (key < used) {
        pos.pos.keyNumber = key;
        pos.pos.SetKey(built[key].data(), keys_[key].keyLength);
        pos.current = KeyOnly(*this) ? kNoAddress : address;
    } else {
        pos.pos.keyNumber = kNoKey;
        pos.current = kNoAddress;
    }
    pos.previous = pos.next = kNoAddress;
    return status::Ok;
}

// Rewrites the handle's current record in its slot. The address stays the same, so only keys whose
// value changed need work in their index.
Status Cxfile::Update(Cfilehandle* handle, const std::uint8_t* record, std::uint16_t length,
                      std::uint16_t key, bool writeThrough) {
    std::lock_guard<Crwlock> guard(lock_);
    if (!IsOpen())
        return status::NotOpen;
    if (KeyOnly(*this))
        return status::NotSupported;
    PositionRecord& pos = handle->position;
    if (pos.pos.keyNumber == kNoKey || pos.current == kNoAddress)
        return status::NoCurrent;
    const std::uint32_t address = pos.current;
    const std::uint16_t used = KeysUsed();
    std::vector<KeyBytes> oldKeys, newKeys;
    try {
        // The outer vectors are allocated before the bracket opens, so failing here needs no
        // abort.
        oldKeys.resize(used);
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
    if (Status s = PrepareRecord(record, length, &newKeys); s != status::Ok)
        return s;
    Status s = InUpdate(*this, writeThrough, [&]() -> Status {
        CRecordStore store(*this);
        std::uint8_t* slot = nullptr;
        CPageBuffer* page = nullptr;
        std::vector<std::uint8_t> old;
        if (Status st = store.LoadAddressedRecord(address, &slot, &page, &old); st != status::Ok)
            return st;
        std::vector<bool> changed(used, false);
        // The first pass compares every key and changes nothing. A key that may not be modified is
        // thus found before any index entry is touched.
        for (std::uint16_t k = 0; k < used; ++k) {
            if (Status st =
                    CKeyIndex::BuildKey(keys_[k], old.data(), old.size(), oldKeys[k].data());
                st != status::Ok)
                return st;
            // A key of length 0 has no bytes to compare and counts as unchanged.
            changed[k] = keys_[k].keyLength &&
                         std::memcmp(oldKeys[k].data(), newKeys[k].data(), keys_[k].keyLength);
            if (changed[k] && !keys_[k].modifiable)
                return status::KeyNotModifiable;
        }
        MarkDirty(page);
        for (std::uint16_t k = 0; k < used; ++k) {
            if (!changed[k])
                continue;
            CKeyIndex index(*this, keys_[k], store);
            // The old entry goes first, since both steps work on the one slot in which a key's
            // duplicate links are kept.
            if (Status st = index.DeleteEntry(oldKeys[k].data(), address, slot); st != status::Ok)
                return st;
            if (Status st = index.InsertEntry(newKeys[k].data(), address, slot); st != status::Ok)
                return st;
        }
        // FreeChain finds the old chain through the slot, so it must run before StoreRecordData
        // writes the slot anew.
        if (store.Chained()) {
            if (Status st = store.FreeChain(slot); st != status::Ok)
                return st;
        }
        return store.StoreRecordData(slot, record, length);
    });
    if (s != status::Ok)
        return s;
    // With a key number that is not in use, the handle keeps its key and position.
    if (key < used) {
        // Neighbours noted under another key mean nothing in this key's order.
        if (pos.pos.keyNumber != key)
            pos.previous = pos.next = kNoAddress;
        pos.pos.keyNumber = key;
        pos.pos.SetKey(newKeys[key].data(), keys_[key].keyLength);
        pos.current = address;
    }
    return status::Ok;
}

// Removes the record at the given address. The handle is not used and its position does not move,
// so a scan in storage order can go on from the deleted record's address.
Status Cxfile::Delete(Cfilehandle*, std::uint32_t address, bool writeThrough) {
    std::lock_guard<Crwlock> guard(lock_);
    if (!IsOpen())
        return status::NotOpen;
    if (KeyOnly(*this))
        return status::NotSupported;
    const std::uint16_t used = KeysUsed();
    return InUpdate(*this, writeThrough, [&]() -> Status {
        CRecordStore store(*this);
        std::uint8_t* slot = nullptr;
        CPageBuffer* page = nullptr;
        std::vector<std::uint8_t> old;
        // The whole old record is copied out first. Its keys are built from this copy further
        // down, after the chain that held part of it may have been freed.
        if (Status st = store.LoadAddressedRecord(address, &slot, &page, &old); st != status::Ok)
            return st;
        if (store.Chained()) {
            if (Status st = store.FreeChain(slot); st != status::Ok)
                return st;
        }
        MarkDirty(page);
        for (std::uint16_t k = 0; k < used; ++k) {
            KeyBytes kb{};
            if (Status st = CKeyIndex::BuildKey(keys_[k], old.data(), old.size(), kb.data());
                st != status::Ok)
                return st;
            CKeyIndex index(*this, keys_[k], store);
            // The key finds the entry and the address picks the right one among equal keys; the
            // slot gives access to the duplicate links.
            if (Status st = index.DeleteEntry(kb.data(), address, slot); st != status::Ok)
                return st;
        }
        // The slot is freed last, because each DeleteEntry above still works with it.
        store.FreeSlot(slot, address);
        format::HeaderPage h(HeaderBuffer()->Data());
        // The count drops in the same bracket as the record, so a failed delete leaves both as
        // they were.
        h.SetRecordCount(h.RecordCount() - 1);
        return status::Ok;
    });
}

} // namespace orv
