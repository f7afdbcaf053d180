#include "orv/page/page_file.h"

#include "orv/format/bytes.h"
#include "orv/format/crc15.h"
#include "orv/format/header_page.h"
#include "orv/format/page.h"
#include "orv/log/errorlog.h"
#include "orv/os/backoff.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include <new>

namespace orv {

using format::GetStamp;
using format::kStampValueMask;

CPageFile::CPageFile() : flushMode_(FlushModeSetting()) {}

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
                                  GetErrorText().c_str(), Name().c_str());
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
                              GetErrorText().c_str(), Name().c_str());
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
    if (IsPrivate() && GetSize(size) == osclass::None)
        view_.Map(OsFile().Descriptor(), size, (OsFile().Access() & platform::AccessWrite) != 0);
    return status::Ok;
}

int CPageFile::Close() {
    const bool wasOpen = IsOpen();
    view_.Unmap();
    Cosfile::Close();
    PageCache& cache = PageCache::Instance();
    {
        std::lock_guard<std::mutex> guard(cache.Lock());
        owned_.ForEach([&](CPageBuffer* b) {
            b->owner_ = nullptr;
            b->taken_ = false;
            b->state_ = CPageBuffer::kInvalid;
            b->pageNumber_ = CPageBuffer::kNoPageNumber;
            cache.PushHead(b);
        });
        owned_.Clear();
    }
    inUse_.clear();
    header_ = nullptr;
    EndBracket();
    return wasOpen ? 0 : 1;
}

Status CPageFile::WritePage(std::uint8_t* data, std::uint32_t page) {
    if (crcMode_ >= 1)
        format::StampCrc15(data, pageSize_);
    if (writeFailureHook_ && writeFailureHook_(page)) {
        LibraryErrorLog().Log("Error %s writing %s", "(injected failure)", Name().c_str());
        return status::OsError;
    }
    const std::uint64_t offset = format::PageOffset(page, pageSize_);
    if (!view_.CopyIn(offset, data, pageSize_)) {
        OsClass c = Write(data, pageSize_, offset);
        if (c != osclass::None) {
            LibraryErrorLog().Log("Error %s writing %s", GetErrorText().c_str(), Name().c_str());
            return MappedStatus(c);
        }
        // The file holds the page now (it may have grown): the view covers it.
        if (view_.IsMapped())
            view_.Cover(offset + pageSize_);
    }
    ++counters_.pageWrites;
    return status::Ok;
}

void CPageFile::TakeIntoUse(CPageBuffer* b) {
    b->owner_ = this;
    b->pageSize_ = pageSize_;
    b->taken_ = true;
    inUse_.push_back(b);
}

void CPageFile::FreeBuffer(CPageBuffer* b) {
    if (b->owner_ == this)
        owned_.Erase(b->pageNumber_);
    b->owner_ = nullptr;
    b->taken_ = false;
    b->state_ = CPageBuffer::kInvalid;
    b->pageNumber_ = CPageBuffer::kNoPageNumber;
    PageCache::Instance().PushHead(b);
}

CPageBuffer* CPageFile::GetBuffer(std::uint32_t page) {
    PageCache& cache = PageCache::Instance();
    std::lock_guard<std::mutex> guard(cache.Lock());
    // Room for the bracket's list first: taking a buffer then cannot fail
    // half way.
    try {
        if (inUse_.size() == inUse_.capacity())
            inUse_.reserve(inUse_.empty() ? 16 : 2 * inUse_.size());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    cache.SeePageSize(pageSize_);
    if (CPageBuffer* b = owned_.Find(page)) {
        if (!b->taken_) {
            cache.Unlink(b);
            TakeIntoUse(b);
        }
        return b;
    }
    CPageBuffer* b = nullptr;
    for (;;) {
        CPageBuffer* head = cache.Head();
        if (!head || (head->owner_ != nullptr &&
                      cache.TotalBytes() + cache.LargestPageSize() <= CacheByteLimit())) {
            b = cache.Make();
            if (!b)
                return nullptr;
            break;
        }
        cache.Unlink(head);
        if (head->owner_)
            head->owner_->ForgetCached(head);
        head->owner_ = nullptr;
        if (head->capacity_ < pageSize_) {
            cache.Destroy(head);
            continue;
        }
        head->state_ = CPageBuffer::kInvalid;
        b = head;
        break;
    }
    b->pageNumber_ = page;
    if (!owned_.Insert(page, b)) {
        b->state_ = CPageBuffer::kInvalid;
        b->pageNumber_ = CPageBuffer::kNoPageNumber;
        cache.PushHead(b);
        return nullptr;
    }
    TakeIntoUse(b);
    return b;
}

Status CPageFile::GetPage(std::uint32_t page, CPageBuffer** out) {
    *out = nullptr;
    CPageBuffer* b = GetBuffer(page);
    if (!b)
        return status::OutOfMemory;
    const std::uint64_t offset = format::PageOffset(page, pageSize_);

    if (b->state_ == CPageBuffer::kRecheck) {
        bool valid = false;
        // An unchanged header stamp proves nothing changed only when stamps are
        // flush sequences: a CRC header may come out the same after an update.
        if (page != 0 && header_ && crcMode_ == 0 &&
            (GetStamp(header_->Data()) & kStampValueMask) == b->rememberedStamp_) {
            valid = true;
        } else {
            std::uint8_t stamp[2];
            ++counters_.stampReads;
            if (Read(stamp, sizeof stamp, offset + format::kStampOffset) != osclass::None) {
                b->state_ = CPageBuffer::kInvalid;
                return status::BadData;
            }
            valid = (format::GetU16(stamp) & kStampValueMask) ==
                    (GetStamp(b->Data()) & kStampValueMask);
        }
        b->state_ = valid ? CPageBuffer::kValid : CPageBuffer::kInvalid;
    } else if (b->state_ == CPageBuffer::kValid) {
        if (crcMode_ == 3 && !recovery_ && !format::CheckCrc15(b->Data(), pageSize_)) {
            b->state_ = CPageBuffer::kInvalid;
            return status::CrcErrorCache;
        }
    }

    if (b->state_ == CPageBuffer::kInvalid) {
        b->state_ = CPageBuffer::kDirty;
        ++counters_.pageReads;
        OsClass c = ReadPageData(b->Data(), offset);
        if (c != osclass::None) {
            b->state_ = CPageBuffer::kInvalid;
            LibraryErrorLog().Log("Error %s reading %s", GetErrorText().c_str(), Name().c_str());
            return MappedStatus(c);
        }
        if (crcMode_ >= 2 && !recovery_ && !format::CheckCrc15(b->Data(), pageSize_)) {
            b->state_ = CPageBuffer::kInvalid;
            return status::CrcErrorDisk;
        }
        b->state_ = CPageBuffer::kValid;
        if (!recovery_ && format::GetPageNumber(b->Data()) != page) {
            b->state_ = CPageBuffer::kInvalid;
            return status::BadData;
        }
    }

    if (!IsPrivate() && header_)
        b->rememberedStamp_ = GetStamp(header_->Data()) & kStampValueMask;
    *out = b;
    return status::Ok;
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
    const bool shared = !IsPrivate();
    std::uint16_t s = header_ ? (GetStamp(header_->Data()) & kStampValueMask) : 0;
    if (crcMode_ == 0 && header_ && header_->state_ == CPageBuffer::kDirty)
        s = format::NextFlushSequence(s);

    Status failure = status::Ok;
    unsigned written = 0;
    auto writeOne = [&](CPageBuffer* b) {
        if (b->state_ != CPageBuffer::kDirty)
            return;
        if (failure != status::Ok) {
            b->state_ = CPageBuffer::kInvalid; // never written: forget the change
            return;
        }
        if (crcMode_ == 0)
            format::StampSequence(b->Data(), s);
        Status w = WritePage(b->Data(), b->pageNumber_);
        if (w != status::Ok) {
            failure = w;
            b->state_ = CPageBuffer::kInvalid;
            return;
        }
        b->state_ = CPageBuffer::kValid;
        ++written;
    };
    // The header goes last: a flush that fails part way never publishes it.
    for (CPageBuffer* b : inUse_)
        if (b != header_)
            writeOne(b);
    if (header_)
        writeOne(header_);

    if (failure != status::Ok && written == 0 && shared && bracket_ == Bracket::Update) {
        // Nothing reached the file: it is exactly as before the update.
        WriteUpdateMark(0);
    }

    if (header_)
        s = GetStamp(header_->Data()) & kStampValueMask;
    if (shared) {
        for (CPageBuffer* b : inUse_) {
            if (b->state_ == CPageBuffer::kValid) {
                b->state_ = CPageBuffer::kRecheck;
                b->rememberedStamp_ = s;
            }
        }
    }

    if (failure == status::Ok && writeThrough && written > 0 && flushMode_ == 1) {
        OsClass c = osclass::None;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            c = Cosfile::Flush();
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

    Status unlock = status::Ok;
    if (HeldLock() != LockKind::None)
        unlock = MappedStatus(Unlock());
    return failure != status::Ok ? failure : unlock;
}

void CPageFile::ReleaseBuffers() {
    PageCache& cache = PageCache::Instance();
    std::lock_guard<std::mutex> guard(cache.Lock());
    for (CPageBuffer* b : inUse_) {
        b->taken_ = false;
        if (b->state_ == CPageBuffer::kValid || b->state_ == CPageBuffer::kRecheck)
            cache.PushTail(b);
        else
            FreeBuffer(b); // invalid pages, and changes that never reached the file
    }
    inUse_.clear();
}

void CPageFile::EndBracket() {
    bracket_ = Bracket::None;
    bracketThread_ = std::thread::id();
}

OsClass CPageFile::ReadPageData(std::uint8_t* data, std::uint64_t offset) {
    if (view_.CopyOut(data, offset, pageSize_))
        return osclass::None;
    return Read(data, pageSize_, offset);
}

Status CPageFile::WriteUpdateMark(std::uint16_t value) {
    std::uint8_t mark[2];
    format::PutU16(mark, value);
    OsClass c = Write(mark, sizeof mark, format::header::kUpdateMark);
    if (c != osclass::None) {
        LibraryErrorLog().Log("Error %s writing %s", GetErrorText().c_str(), Name().c_str());
        return MappedStatus(c);
    }
    return status::Ok;
}

Status CPageFile::BeginRead() {
    bracket_ = Bracket::Read;
    bracketThread_ = std::this_thread::get_id();
    const bool shared = !IsPrivate();
    if (shared) {
        OsClass c = LockShared();
        if (c != osclass::None) {
            EndBracket();
            return MappedStatus(c);
        }
    }
    CPageBuffer* h = nullptr;
    Status s = GetPage(0, &h);
    if (s != status::Ok) {
        if (shared) {
            for (CPageBuffer* b : inUse_)
                if (b->pageNumber_ == 0)
                    b->state_ = CPageBuffer::kInvalid;
        }
        Flush(false);
        ReleaseBuffers();
        EndBracket();
        return s;
    }
    header_ = h;
    return status::Ok;
}

Status CPageFile::EndRead() {
    if (header_ && !IsPrivate())
        header_->state_ = CPageBuffer::kInvalid;
    Status s = Flush(false);
    header_ = nullptr;
    ReleaseBuffers();
    EndBracket();
    return s;
}

Status CPageFile::BeginUpdate() {
    bracket_ = Bracket::Update;
    bracketThread_ = std::this_thread::get_id();
    const bool shared = !IsPrivate();
    if (shared) {
        OsClass c = LockExclusive();
        if (c != osclass::None) {
            EndBracket();
            return MappedStatus(c);
        }
    }
    CPageBuffer* h = nullptr;
    Status s = GetPage(0, &h);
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
    header_ = h;
    return status::Ok;
}

Status CPageFile::EndUpdate(bool writeThrough) {
    if (!header_) {
        EndBracket();
        return status::Ok;
    }
    MarkDirty(header_);
    format::HeaderPage(header_->Data()).ClearUpdateFields();
    Status s = Flush(writeThrough);
    if (!IsPrivate())
        header_->state_ = CPageBuffer::kInvalid;
    header_ = nullptr;
    ReleaseBuffers();
    EndBracket();
    return s;
}

Status CPageFile::AbortUpdate() {
    if (!header_) {
        EndBracket();
        return status::Ok;
    }
    if (!IsPrivate())
        WriteUpdateMark(0);
    for (CPageBuffer* b : inUse_)
        b->state_ = CPageBuffer::kInvalid;
    Status s = Flush(false);
    header_ = nullptr;
    ReleaseBuffers();
    EndBracket();
    return s;
}

} // namespace orv
