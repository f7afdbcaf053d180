/*
 * Opens, creates, describes and closes a local record file on top of the page file that reads and
 * writes its pages. Opening and creating both take the path's object from the registry and work
 * under that object's own lock. The first open reads the header into the key table, and later
 * opens only attach another handle to it. FileStat answers from that table together with counts
 * taken from the header page. The header page is used inside a bracket, and FileStat, RecordCount
 * and SetCurrentDataPage join one already running on their thread and leave it open.
 */
#include "orv/file/xfile.h"

#include "orv/file/xfilemgr.h"
#include "orv/format/bytes.h"
#include "orv/format/crc15.h"
#include "orv/format/header_page.h"
#include "orv/format/new_file.h"
#include "orv/format/record_address.h"
#include "orv/log/errorlog.h"
#include "orv/log/log_text.h"
#include "orv/page/settings.h"
#include "platform/path.h"
#include "platform/timing.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace orv {

namespace {

constexpr const char* kBadFileName = "Bad file name";
constexpr const char* kFindFileError = "FindFile error";

void SetText(std::string* out, const std::string& text) {
    if (out)
        *out = text;
}

} // namespace

// The setting goes in as the stored value, without the translation of numbers that SetFlushMode
// makes.
Cxfile::Cxfile() {
    SetFlushModeValue(FlushModeSetting());
}

Cxfile::~Cxfile() {
    Close();
}

// Called only while the file is not open, so the root never changes under handles already
// attached. A null handle clears a root set by an earlier opening.
bool Cxfile::TakeRoot(Cfilehandle* handle) {
    if (handle == nullptr) {
        SetRoot(nullptr);
        return true;
    }
    if (handle->root && !handle->root->Below(Name())) {
        handle->leftRoot = true;
        return false;
    }
    SetRoot(handle->root);
    return true;
}

namespace {

// After a failed open or create: tells the handle when the kernel refused a
// path that led out of its root.
void NoteLeftRoot(Cfilehandle* handle, Status s, platform::WinError lastError) {
    if (handle != nullptr && s == status::BadFileName && lastError == platform::winerr::BadPathname)
        handle->leftRoot = true;
}

// The text of a failed open or create: a path that led out of the handle's
// root reads as a bad file name, anything else as the file's own error text
// (when it has one).
void SetFailureText(std::string* errorText, const Cfilehandle* handle, const Cosfile& file) {
    if (handle != nullptr && handle->leftRoot) {
        SetText(errorText, kBadFileName);
        return;
    }
    // The callers hold the file's lock here. The const Cosfile reference reaches the base method,
    // while Cxfile::GetErrorText would take the same lock again.
    const std::string text = file.GetErrorText();
    if (!text.empty())
        SetText(errorText, text);
}

} // namespace

Status Cxfile::OpenLocal(Cfilehandle* handle, const std::string& name, std::uint8_t openMode,
                         std::string* errorText, const FileDefinition* definition, Cxfile** file) {
    *file = nullptr;
    handle->leftRoot = false;
    const auto full = name.empty() ? std::nullopt : platform::full_path(name, kMaxPathLength);
    if (!full) {
        SetText(errorText, kBadFileName);
        return status::BadFileName;
    }
    Cxfilemgr& registry = Cxfilemgr::Instance();
    Cxfile* f = nullptr;
    // From here on every way out has to give the object back with registry.Release, or its use
    // count never falls to zero.
    Status s = registry.OpenShared(*full, &f);
    if (s != status::Ok)
        return s;
    {
        std::lock_guard<Crwlock> guard(f->lock_);
        const bool open = f->IsOpen();
        // A file already open is joined only when neither the first opener nor this one asks for
        // exclusive use. A definition is refused too, since creating would replace a file that
        // others are using.
        if (open &&
            ((openMode & kOpenExclusive) || (f->openMode_ & kOpenExclusive) || definition)) {
            s = status::FileInUse;
        } else if (!open && !f->TakeRoot(handle)) {
            s = status::BadFileName;
            SetText(errorText, kBadFileName);
        } else if (!open) {
            f->openMode_ = openMode;
            f->SetRecovery((openMode & kOpenRecovery) != 0);
            // Initialise leaves the new file open, so a created file goes through ReadHeader below
            // just like an existing one.
            s = definition ? f->Initialise(*definition) : f->CPageFile::Open(ProcessOpenMode());
            NoteLeftRoot(handle, s, f->LastError());
            if (s == status::Ok)
                s = f->ReadHeader();
            // Without this close the object would still count as open, and the next opener would
            // join it with a key table that was only partly read.
            if (s != status::Ok)
                f->CloseLocked();
        }
        if (s == status::Ok) {
            try {
                f->handles_.insert(f->handles_.begin(), handle);
                // What was noted on another file means nothing here.
                handle->leafHint = LeafHint{};
                handle->readAhead.Clear();
            } catch (const std::bad_alloc&) {
                s = status::OutOfMemory;
            }
        }
        if (s != status::Ok)
            SetFailureText(errorText, handle, *f);
    }
    if (s != status::Ok) {
        // Done after the guard's block has ended: the last release destroys the object along with
        // its lock, and the registry's lock comes before a file's own.
        registry.Release(f);
        return s;
    }
    *file = f;
    return status::Ok;
}

Status Cxfile::CreateLocal(const std::string& name, const FileDefinition& definition,
                           std::uint8_t openMode, std::string* errorText, Cfilehandle* handle) {
    if (handle != nullptr)
        handle->leftRoot = false;
    const auto full = name.empty() ? std::nullopt : platform::full_path(name, kMaxPathLength);
    if (!full) {
        SetText(errorText, kBadFileName);
        return status::BadFileName;
    }
    Cxfilemgr& registry = Cxfilemgr::Instance();
    Cxfile* f = nullptr;
    Status s = registry.OpenShared(*full, &f);
    if (s != status::Ok) {
        SetText(errorText, kFindFileError);
        return s;
    }
    {
        std::lock_guard<Crwlock> guard(f->lock_);
        if (f->IsOpen()) {
            s = status::FileInUse;
        } else if (!f->TakeRoot(handle)) {
            s = status::BadFileName;
            SetText(errorText, kBadFileName);
        } else {
            f->openMode_ = static_cast<std::uint8_t>(openMode | kOpenExclusive);
            f->SetRecovery(false);
            s = f->Initialise(definition);
            NoteLeftRoot(handle, s, f->LastError());
            if (s != status::Ok)
                SetFailureText(errorText, handle, *f);
            // Closed after success as well as failure; whoever wants to use the new file opens it
            // afresh.
            f->CloseLocked();
        }
    }
    registry.Release(f);
    return s;
}

Status Cxfile::Initialise(const FileDefinition& definition) {
    // Every limit is checked, and the whole first part of the file built in
    // memory, before the file is created: a refused definition never touches
    // an existing file.
    const bool crc = CrcModeSetting() >= 1;
    std::vector<std::uint8_t> image;
    Status s = format::BuildNewFileLayout(definition, crc, &image);
    if (s != status::Ok)
        return s;

    CPageFile::Close();
    const OsClass c = Create(ProcessOpenMode());
    if (c != osclass::None)
        return OsClassToOrvError(c);
    // A journal left under this name would belong to the earlier file, so it goes before any new
    // page is written.
    DeleteOldJournal();
    SetPageSize(definition.pageSize);
    // The setting is read a second time here. The maximum keeps CRCs on if it has dropped to 0
    // since the image was built with them.
    SetCrcMode(crc ? std::max(1, CrcModeSetting()) : 0);

    // The header page goes last: a file whose creation stops part way is
    // refused by later opens.
    const std::uint16_t ps = definition.pageSize;
    const auto pages = static_cast<std::uint32_t>(image.size() / ps);
    for (std::uint32_t p = 1; p <= pages; ++p) {
        // The remainder moves page 0 to the end: with 3 pages p runs 1, 2, 3 and the pages written
        // are 1, 2, 0. A single page gives 1 % 1 = 0.
        const std::uint32_t page = p % pages;
        s = WritePage(image.data() + std::size_t{page} * ps, page);
        if (s != status::Ok)
            return s;
    }
    return status::Ok;
}

Status Cxfile::ReadHeader() {
    const std::uint16_t ps = PageSize();
    addressCycle_ = format::AddressCycle(ps);
    // Whether the file carries CRCs is known only from the header itself, so the bracket that
    // fetches the header starts with checking off.
    SetCrcMode(0);
    Status s = BeginRead();
    if (s != status::Ok)
        return s;

    // Ends the bracket on an early way out and answers the original reason, whatever EndRead
    // returns.
    auto fail = [&](Status why) {
        EndRead();
        return why;
    };
    std::uint8_t* data = HeaderBuffer()->Data();
    format::HeaderPage h(data);
    const std::uint16_t stored = h.Flags();
    // Bit 13 is dropped from the flags kept in memory, so FileStat does not report it. The CRC
    // test below still uses the stored word.
    flags_ = static_cast<std::uint16_t>(stored & ~format::kFileBit13);
    const int setting = CrcModeSetting();
    if (stored & format::kFileCrc) {
        // A file with CRCs is always written with CRCs; the setting decides the checks.
        SetCrcMode(std::max(1, setting));
        // The header came in with checking off, so it is checked by hand here. Setting 0 or 1
        // skips the check, and so does recovery, which has to get into damaged files.
        if (!Recovery() && setting >= 2 && !format::CheckCrc15(data, ps))
            return fail(status::CrcErrorDisk);
    } else if (!Recovery() && setting > 0) {
        LibraryErrorLog().Log("Warning: CRC checking not enabled for file %s",
                              EscapeLogText(Name()).c_str());
    }

    fixedLength_ = h.RecordLength();
    // A nonzero compressed length becomes the record length that FileStat reports, while
    // fixedLength_ keeps the header's own value. With lengths 100 and 300 the file reports 300;
    // with 100 and 0 it reports 100.
    recordLength_ = h.CompressedLength() != 0 ? h.CompressedLength() : fixedLength_;
    keyCount_ = h.KeyCount();
    slotSize_ = h.SlotSize();
    pageLimit_ = format::PageLimit(ps, slotSize_);

    // Bounds every descriptor read below, so a damaged key count or an endless run of "more" flags
    // answers BadData instead of reading past the header.
    const unsigned capacity =
        std::min<unsigned>(format::HeaderPage::DescriptorCapacity(ps), kMaxKeySegments);
    // In a key-only file just the first key counts towards segmentCount_, although the loop still
    // reads every key into the table.
    const unsigned keysUsed =
        (flags_ & format::kFileKeyOnly) ? std::min<unsigned>(keyCount_, 1) : keyCount_;
    try {
        keys_.assign(keyCount_, CKeyAdmin{});
        duplicateOffsets_.assign(keyCount_, 0);
    } catch (const std::bad_alloc&) {
        return fail(status::OutOfMemory);
    }
    // Runs on across the keys, because their descriptors lie one after another. Keys of 2, 1 and 3
    // segments get firstSegment 0, 2 and 3, and d ends at 6.
    unsigned d = 0;
    std::uint16_t duplicateRank = 0;
    segmentCount_ = 0;
    longestKey_ = 0;
    coverLength_ = 0;
    for (std::uint16_t k = 0; k < keyCount_; ++k) {
        if (d >= capacity)
            return fail(status::BadData); // descriptors run past the header
        CKeyAdmin& key = keys_[k];
        // The first descriptor speaks for the whole key: flags, entry size, key length and
        // duplicate links come from it. The inner loop reads it again for its position and length.
        const format::SegmentDescriptor first = h.Descriptor(d);
        key.keyNumber = k;
        key.firstSegment = static_cast<std::uint16_t>(d);
        key.keyFlags = first.Flags();
        key.duplicates = (key.keyFlags & kSegDuplicates) ? 1 : 0;
        key.modifiable = (key.keyFlags & kSegModifiable) ? 1 : 0;
        key.entriesPerPage = first.EntriesPerPage();
        key.entrySize = first.EntrySize();
        key.keyLength = first.KeyLength();
        if (key.duplicates) {
            // Numbers only the keys that allow duplicates. If keys 0 and 2 of three do, they get 0
            // and 1, and duplicateOffsets_[1] stays 0.
            key.duplicateIndex = duplicateRank++;
            duplicateOffsets_[k] = first.DuplicateLinks();
        }
        bool more = true;
        while (more) {
            if (d >= capacity)
                return fail(status::BadData);
            const format::SegmentDescriptor seg = h.Descriptor(d++);
            key.segmentPosition[key.segmentCount] = seg.Position();
            key.segmentLength[key.segmentCount] = seg.Length();
            ++key.segmentCount;
            // The furthest end of any segment so far: a segment at position 10 with length 4 needs
            // a record of at least 14 bytes.
            coverLength_ = static_cast<std::uint16_t>(
                std::max<unsigned>(coverLength_, unsigned{seg.Position()} + seg.Length()));
            more = (seg.Flags() & kSegMore) != 0;
        }
        if (k < keysUsed)
            segmentCount_ = static_cast<std::uint16_t>(d);
        longestKey_ = std::max(longestKey_, key.keyLength);
    }
    duplicateKeys_ = duplicateRank;
    return EndRead();
}

Status Cxfile::Release(Cfilehandle* handle) {
    {
        std::lock_guard<Crwlock> guard(lock_);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        // A handle that goes leaves no record locked behind it.
        for (std::size_t i = 0; i < lockCount_; ++i)
            if (locks_[i].handle == handle)
                UnlockSlot(i);
    }
    // The guard above has ended by now, since this call may destroy the object. Nothing of it may
    // be touched afterwards, so the answer is a constant.
    Cxfilemgr::Instance().Release(this);
    return status::Ok;
}

void Cxfile::CloseLocked() {
    // The record locks include byte locks on the file, so they go while it is still open.
    ReleaseAllLocks();
    CPageFile::Close();
}

void Cxfile::Close() {
    std::lock_guard<Crwlock> guard(lock_);
    CloseLocked();
}

Status Cxfile::FileStat(Cfilehandle*, std::uint8_t* buffer, std::size_t size) {
    ReadLock guard(*this, false);
    if (!IsOpen())
        return status::NotOpen;
    // Cleared before the size check, so a buffer that is too short still comes back zeroed, and so
    // does any part the image leaves unused.
    std::memset(buffer, 0, size);
    if (size < kFileDefinitionHeaderSize)
        return status::BufferTooSmall;
    // With a bracket already running on this thread, the header is at hand and ending the bracket
    // is left to whoever began it.
    const bool own = !InBracketOnThisThread();
    if (own) {
        if (Status s = guard.BeginBracket(); s != status::Ok)
            return s;
    }
    format::HeaderPage h(HeaderBuffer()->Data());
    FileDefinition def;
    def.recordLength = recordLength_;
    def.pageSize = PageSize();
    def.keyCount = h.KeyCount();
    def.recordCount = h.RecordCount();
    def.flags = flags_;
    def.pageCount = h.PageCount();
    Status result = status::Ok;
    // Running out of memory is caught here so that the bracket is still ended below.
    try {
        for (const CKeyAdmin& key : keys_) {
            for (std::uint16_t i = 0; i < key.segmentCount; ++i) {
                SegmentEntry e;
                e.position = key.segmentPosition[i];
                e.length = key.segmentLength[i];
                const bool last = i + 1 == key.segmentCount;
                // Segments carry the flags of the key's first descriptor, with the "more" bit
                // cleared on the last. In a key of 3 segments the first two keep it and the third
                // does not.
                e.flags =
                    static_cast<std::uint16_t>(last ? key.keyFlags & ~kSegMore : key.keyFlags);
                // The entry count belongs to the key, so it stands in its first segment's entry
                // and the others hold 0.
                e.word = i == 0 ? h.Descriptor(key.firstSegment).EntryCount() : 0;
                def.segments.push_back(e);
            }
        }
    } catch (const std::bad_alloc&) {
        result = status::OutOfMemory;
    }
    if (result == status::Ok) {
        EncodeFileDefinition(def, buffer, size);
        // Whole entries that fit after the 16-byte head: a buffer of 60 bytes has room for (60 -
        // 16) / 16 = 2, so a file with 3 segments answers 22.
        const std::size_t room = (size - kFileDefinitionHeaderSize) / kSegmentEntrySize;
        if (def.segments.size() > std::min(room, kMaxDefinitionEntries))
            result = status::BufferTooSmall;
    }
    if (own) {
        const Status s = EndRead();
        // An earlier failure wins over the status of ending the bracket.
        if (result == status::Ok)
            result = s;
    }
    return result;
}

Status Cxfile::RecordCount(Cfilehandle*, std::uint32_t* count) {
    *count = 0;
    ReadLock guard(*this, false);
    if (!IsOpen())
        return status::NotOpen;
    const bool own = !InBracketOnThisThread();
    if (own) {
        if (Status s = guard.BeginBracket(); s != status::Ok)
            return s;
    }
    *count = format::HeaderPage(HeaderBuffer()->Data()).RecordCount();
    return own ? EndRead() : status::Ok;
}

std::uint64_t Cxfile::GetFileTime() {
    // Keeps the file from being closed between the check and the use of its descriptor.
    std::lock_guard<Crwlock> guard(lock_);
    if (!IsOpen())
        return 0;
    struct stat st {};
    if (fstat(OsFile().Descriptor(), &st) != 0)
        return 0;
    return platform::file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string Cxfile::GetErrorText() {
    std::lock_guard<Crwlock> guard(lock_);
    return Cosfile::GetErrorText();
}

Status Cxfile::SetCurrentDataPage(std::uint32_t value) {
    if (InBracketOnThisThread()) {
        // A read bracket cannot carry a change, so only a running update accepts the value. The
        // lock is not taken on this path, because the operation that runs the bracket already
        // holds it.
        if (RunningBracket() != Bracket::Update)
            return status::NotSupported;
        format::HeaderPage(HeaderBuffer()->Data()).SetCurrentDataPage(value);
        MarkDirty(HeaderBuffer());
        return status::Ok;
    }
    std::lock_guard<Crwlock> guard(lock_);
    if (!IsOpen())
        return status::NotOpen;
    if (Status s = BeginUpdate(); s != status::Ok)
        return s;
    format::HeaderPage(HeaderBuffer()->Data()).SetCurrentDataPage(value);
    MarkDirty(HeaderBuffer());
    return EndUpdate(true);
}

void Cxfile::SetFlushMode(int value) {
    // Operations hold this lock while they run, so the mode does not change in the middle of one.
    std::lock_guard<Crwlock> guard(lock_);
    switch (value) {
    case 0:
        SetFlushModeValue(2);
        break;
    case 1:
        SetFlushModeValue(1);
        break;
    case 2:
        SetFlushModeValue(0);
        break;
    default:
        break;
    }
}

} // namespace orv
