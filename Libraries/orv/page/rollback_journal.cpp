/*
 * Keeps the old bytes of pages that an update will change in one buffer, laid out as the file will
 * be, and moves that buffer to and from disk. Start reserves the header, AddChanges appends
 * entries behind it, and Write fills in the header and stores the whole; Load takes the reverse
 * path and accepts the file after its checks pass. Both end in Parse, whose entries point into the
 * buffer and so hold until it next changes. Writes go through a mapping or through system calls,
 * and a failed mapping falls back to the latter.
 */
#include "orv/page/rollback_journal.h"

#include "orv/format/bytes.h"
#include "orv/log/errorlog.h"
#include "orv/log/log_text.h"
#include "orv/os/cosfile.h"
#include "platform/file_operations.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orv {

namespace {

// Eight characters and no closing zero, so sizeof kMagic is the exact width that is written,
// compared and zeroed.
constexpr char kMagic[8] = {'O', 'R', 'V', 'J', 'R', 'N', 'L', '1'};
// The checksum covers the bytes from kPageSizeAt up to kChecksumAt, 24 in all. A header field
// placed after the checksum would not be covered by it.
constexpr std::size_t kPageSizeAt = 8;
constexpr std::size_t kCountAt = 12;
constexpr std::size_t kFileSizeAt = 16;
constexpr std::size_t kPayloadAt = 24;
constexpr std::size_t kChecksumAt = 32;
// Entries beyond this are not believed: no update changes that much.
constexpr std::uint64_t kMaxPayload = std::uint64_t{1} << 30;
// Changed bytes this close after the kept ones join them in one entry.
constexpr std::size_t kJoinGap = 16;
// A mapped journal file starts with this many bytes and doubles as needed.
constexpr std::uint64_t kFirstCapacity = 64 * 1024;

using format::GetU16;
using format::GetU32;
using format::PutU16;
using format::PutU32;

void Put64(std::uint8_t* p, std::uint64_t v) {
    PutU32(p, static_cast<std::uint32_t>(v));
    PutU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t Get64(const std::uint8_t* p) {
    // The high half is widened before the shift: shifting a 32-bit value by 32 is undefined.
    return GetU32(p) | (std::uint64_t{GetU32(p + 4)} << 32);
}
std::uint64_t Word(const std::uint8_t* p) {
    std::uint64_t w;
    // Copied rather than read through a cast pointer, since p need not be aligned to 8.
    std::memcpy(&w, p, sizeof w);
    return w;
}

// A position-dependent 64-bit checksum: eight running sums of 8-byte words
// and eight sums of those sums, mixed at the end. A journal cut short or holding
// blocks of an older journal does not come out with the checksum it records.
std::uint64_t Checksum(const std::uint8_t* p, std::size_t n) {
    constexpr int kLanes = 8;
    std::uint64_t a[kLanes] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint64_t b[kLanes] = {};
    std::size_t i = 0;
    for (; i + 8 * kLanes <= n; i += 8 * kLanes) {
        for (int k = 0; k < kLanes; ++k) {
            a[k] += Word(p + i + 8 * k);
            // Adding up the running sums makes order count. With a lane starting at 1, words 5
            // then 7 give a = 13 and b = 6 + 13 = 19; 7 then 5 give the same a but b = 8 + 13 =
            // 21.
            b[k] += a[k];
        }
    }
    // Starts from the length, so inputs that differ only in trailing zero bytes get different
    // tails. The 24 header bytes are too few for a round of 64 and go through here entirely.
    std::uint64_t tail = n;
    for (; i < n; ++i)
        tail = tail * 131 + p[i];
    a[0] += tail;
    b[0] += a[0];
    std::uint64_t h = 0;
    for (int k = 0; k < kLanes; ++k) {
        h = (h ^ a[k]) * 0x9E3779B97F4A7C15ull;
        h = (h ^ (h >> 29) ^ b[k]) * 0xBF58476D1CE4E5B9ull;
    }
    return h ^ (h >> 31);
}

// Long equal runs are passed over with memcmp (the library's vector code) in
// large blocks, then in small ones, the last few bytes word by word.
constexpr std::size_t kBlocks[] = {512, 64, 8};

// First index in [from, n) where the two pages differ; n when none does.
std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                            std::size_t n) {
    // For a first difference at 700 in a 4096-byte page, searched from 0: the 512 step stops at
    // 512, the 64 steps at 640, the 8 steps at 696, and four single bytes lead to 700.
    std::size_t i = from;
    for (std::size_t block : kBlocks)
        while (i + block <= n && std::memcmp(a + i, b + i, block) == 0)
            i += block;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// One past the last index in [from, n) where the two pages differ.
std::size_t EndOfDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                            std::size_t n) {
    // Walks down from n. Comparing i with from + block, not i - block with from, keeps the
    // unsigned index from wrapping below zero. A last difference at index 700 gives 701.
    std::size_t i = n;
    for (std::size_t block : kBlocks)
        while (i >= from + block && std::memcmp(a + i - block, b + i - block, block) == 0)
            i -= block;
    while (i > from && a[i - 1] == b[i - 1])
        --i;
    return i;
}

} // namespace

std::string CRollbackJournal::PathFor(const std::string& recordFile) {
    return recordFile + "-journal";
}

void CRollbackJournal::SetRecordFile(const std::string& recordFile,
                                     std::shared_ptr<const platform::RootFolder> root) {
    std::string path = PathFor(recordFile);
    // The same path with the same root object keeps the open file and its mapping. Roots are
    // compared by pointer, so an equal folder in another object counts as a change.
    if (path != path_ || root != root_) {
        Close();
        path_ = std::move(path);
        root_ = std::move(root);
        // Stays empty when the path lies outside the root; opening then fails with BadPathname
        // instead of falling back to the plain path.
        belowRoot_ = root_ ? root_->Below(path_) : std::nullopt;
    }
}

void CRollbackJournal::Start(std::uint16_t pageSize, std::uint64_t fileSize) {
    pageSize_ = pageSize;
    fileSize_ = fileSize;
    entries_.clear();
    // Room for the header, which Write fills last. Its unused bytes keep the zeros set here.
    image_.assign(kHeaderSize, 0);
}

void CRollbackJournal::Close() {
    view_.Unmap();
    // Forgotten with the mapping, so the next mapped write sets the file's size again before
    // touching it.
    capacity_ = 0;
    file_.Close();
}

void CRollbackJournal::AddEntry(std::uint32_t page, const std::uint8_t* before,
                                std::size_t offset, std::size_t length) {
    std::uint8_t head[kEntryHead];
    PutU32(head, page);
    PutU16(head + 4, static_cast<std::uint16_t>(offset));
    PutU16(head + 6, static_cast<std::uint16_t>(length));
    // May move the buffer, so entries_ is left alone here and built by Write once the image is
    // complete.
    image_.insert(image_.end(), head, head + kEntryHead);
    image_.insert(image_.end(), before + offset, before + offset + length);
}

void CRollbackJournal::AddChanges(std::uint32_t page, const std::uint8_t* before,
                                  const std::uint8_t* after, std::uint16_t keep) {
    const std::size_t n = pageSize_;
    // keep must not exceed the page size. Changes inside the first keep bytes are not searched
    // for, as those bytes are recorded anyway; a page without other changes still gets an entry.
    const std::size_t first = FirstDifference(before, after, keep, n);
    if (first == n) {
        AddEntry(page, before, 0, keep);
        return;
    }
    const std::size_t end = EndOfDifference(before, after, first, n);
    // With keep = 100 and bytes 110 to 200 changed, 110 <= 116 gives one entry of 201 bytes from
    // offset 0. Were the change to start at 300, there would be two entries, one of the first 100
    // bytes and one from 300.
    if (first <= std::size_t{keep} + kJoinGap) {
        AddEntry(page, before, 0, end);
    } else {
        AddEntry(page, before, 0, keep);
        AddEntry(page, before, first, end - first);
    }
}

Status CRollbackJournal::Fail(platform::WinError error, const char* what) {
    error_ = std::string(what) + " " + path_ + ": " + platform::ErrorText(error);
    LibraryErrorLog().Log("Error %u (%s) %s %s", static_cast<unsigned>(error),
                          platform::ErrorText(error).c_str(), what,
                          EscapeLogText(path_).c_str());
    // Remembered because OpenFile returns just a bool; Write fetches the status from here.
    failure_ = OsClassToOrvError(Cosfile::ClassifyError(error));
    return failure_;
}

bool CRollbackJournal::OpenFile(bool create, bool shared) {
    if (file_.IsOpen()) {
        // Another process may have deleted a journal it found done: a journal
        // written to a file without a name would never be found.
        if (!shared || file_.StillNamed())
            return true;
        Close();
    }
    using namespace platform;
    const unsigned access = AccessRead | AccessWrite;
    const unsigned share = ShareRead | ShareWrite | ShareDelete;
    const Disposition disposition = create ? Disposition::OpenAlways : Disposition::OpenExisting;
    // Only a regular file is a journal: a link put in its place would lead the
    // journal's writes, or a rollback's reads, into another file.
    WinError e = winerr::BadPathname;
    if (!root_)
        e = file_.Open(path_, access, share, disposition, FlagPlainFileOnly);
    else if (belowRoot_)
        e = file_.Open(*root_, *belowRoot_, access, share, disposition, FlagPlainFileOnly);
    // A newly opened file may just have been created, so its name may not be on disk yet; the next
    // durable Write flushes the folder.
    folderSynced_ = false;
    if (e == winerr::Success)
        return true;
    // A missing file is a normal answer when not creating: it means there is no journal, and no
    // failure is recorded.
    if (create || (e != winerr::FileNotFound && e != winerr::PathNotFound))
        Fail(e, "opening");
    return false;
}

Status CRollbackJournal::Write(bool durable, bool shared) {
    std::uint8_t* h = image_.data();
    std::memcpy(h, kMagic, sizeof kMagic);
    PutU32(h + kPageSizeAt, pageSize_);
    Put64(h + kFileSizeAt, fileSize_);
    Put64(h + kPayloadAt, image_.size() - kHeaderSize);
    // Must come before the count, which is taken from the entries found, and the count before the
    // checksum, which covers it.
    Parse();
    PutU32(h + kCountAt, static_cast<std::uint32_t>(entries_.size()));
    std::uint64_t sum = Checksum(h + kPageSizeAt, kChecksumAt - kPageSizeAt);
    // The factor 3 keeps the two sums from simply cancelling out in the xor when they are equal.
    sum ^= Checksum(h + kHeaderSize, image_.size() - kHeaderSize) * 3;
    Put64(h + kChecksumAt, sum);

    if (!OpenFile(true, shared))
        return failure_;
    if (shared)
        view_.Unmap();
    platform::WinError e = WriteBytes(0, image_.data(), image_.size(), !shared);
    if (e != platform::winerr::Success)
        return Fail(e, "writing");
    if (durable) {
        if ((e = file_.Flush()) != platform::winerr::Success)
            return Fail(e, "flushing");
        // Flushing a file need not save its name in the folder; without this a crash could lose a
        // new journal whole. Once per opened file is enough.
        if (!folderSynced_) {
            if ((e = FlushFolder()) != platform::winerr::Success)
                return Fail(e, "flushing the folder of");
            folderSynced_ = true;
        }
    }
    return status::Ok;
}

Status CRollbackJournal::Retire(bool durable) {
    static const std::uint8_t zero[sizeof kMagic] = {};
    // Clears the magic alone, which is enough for Load to refuse the file. Uses the mapping if
    // Write left one, and does not open the file itself.
    platform::WinError e = WriteBytes(0, zero, sizeof zero, view_.IsMapped());
    if (e != platform::winerr::Success)
        return Fail(e, "retiring");
    if (durable && (e = file_.Flush()) != platform::winerr::Success)
        return Fail(e, "flushing");
    return status::Ok;
}

bool CRollbackJournal::Load(std::uint16_t pageSize, bool shared) {
    // Cleared first because the entries point into image_, which is resized below; each failure
    // return thus also leaves no entries.
    entries_.clear();
    if (!OpenFile(false, shared))
        return false;
    std::uint64_t size = 0;
    std::uint8_t h[kHeaderSize];
    std::size_t done = 0;
    if (file_.Size(size) != platform::winerr::Success || size < kHeaderSize ||
        file_.ReadAt(h, kHeaderSize, 0, done) != platform::winerr::Success ||
        done < kHeaderSize || std::memcmp(h, kMagic, sizeof kMagic) != 0 ||
        GetU32(h + kPageSizeAt) != pageSize)
        return false;
    const std::uint64_t payload = Get64(h + kPayloadAt);
    // The file may be longer than its journal: a mapped one is at least 64 KiB, and a longer
    // predecessor leaves its tail behind. The limit also bounds the allocation below.
    if (payload > kMaxPayload || payload > size - kHeaderSize)
        return false;
    try {
        image_.resize(kHeaderSize + payload);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memcpy(image_.data(), h, kHeaderSize);
    if (file_.ReadAt(image_.data() + kHeaderSize, payload, kHeaderSize, done) !=
            platform::winerr::Success ||
        done < payload)
        return false;
    std::uint64_t sum = Checksum(h + kPageSizeAt, kChecksumAt - kPageSizeAt);
    sum ^= Checksum(image_.data() + kHeaderSize, payload) * 3;
    if (sum != Get64(h + kChecksumAt))
        return false;
    // Set before Parse, which checks entries against it.
    pageSize_ = pageSize;
    fileSize_ = Get64(h + kFileSizeAt);
    Parse();
    if (entries_.size() != GetU32(h + kCountAt)) {
        entries_.clear();
        return false;
    }
    return true;
}

void CRollbackJournal::Parse() {
    entries_.clear();
    std::size_t at = kHeaderSize;
    while (at + kEntryHead <= image_.size()) {
        const std::uint8_t* e = image_.data() + at;
        Entry entry;
        entry.page = GetU32(e);
        entry.offset = GetU16(e + 4);
        entry.length = GetU16(e + 6);
        entry.bytes = e + kEntryHead;
        // Added as size_t, since two 16-bit values can sum to more than 65535. A bad entry stops
        // the walk short of the end, and the check after the loop then discards the lot.
        if (std::size_t{entry.offset} + entry.length > pageSize_ ||
            at + kEntryHead + entry.length > image_.size())
            break;
        entries_.push_back(entry);
        // Entries follow one another without padding: lengths 10 and 20 move at from 64 to 82 to
        // 110, which must be the image's size.
        at += kEntryHead + entry.length;
    }
    if (at != image_.size())
        entries_.clear(); // bytes that are no entry: not a journal of ours
}

void CRollbackJournal::Remove() {
    Close();
    if (!root_)
        platform::delete_file(path_);
    else if (belowRoot_)
        platform::DeleteFile(*root_, *belowRoot_);
}

platform::WinError CRollbackJournal::FlushFolder() const {
    if (!root_)
        return platform::FlushFolderOf(path_);
    return belowRoot_ ? platform::FlushFolderOf(*root_, *belowRoot_)
                      : platform::winerr::BadPathname;
}

bool CRollbackJournal::CopyIntoView(std::uint64_t offset, const std::uint8_t* bytes,
                                    std::size_t count) {
    const std::uint64_t end = offset + count;
    if (end > capacity_) {
        std::uint64_t capacity = std::max(capacity_, kFirstCapacity);
        // An end of 150000 takes the first capacity from 65536 through 131072 to 262144.
        while (capacity < end)
            capacity *= 2;
        view_.Unmap();
        // Zero until the new size is set, so a failed resize does not leave a capacity the file
        // may not have.
        capacity_ = 0;
        if (file_.SetSize(capacity) != platform::winerr::Success)
            return false;
        capacity_ = capacity;
    }
    // Also maps again after a write by system call dropped the view. The file already has its full
    // size here; touching mapped pages past a file's end raises a signal.
    if (!view_.IsMapped() && !view_.Map(file_.Descriptor(), capacity_, true))
        return false;
    return view_.CopyIn(offset, bytes, count);
}

platform::WinError CRollbackJournal::WriteBytes(std::uint64_t offset, const std::uint8_t* bytes,
                                                std::size_t count, bool viaView) {
    if (viaView && CopyIntoView(offset, bytes, count))
        return platform::winerr::Success;
    view_.Unmap(); // the file goes on with system calls
    std::size_t done = 0;
    platform::WinError e = file_.WriteAt(bytes, count, offset, done);
    // A write that stops short without an error is reported as a full disk, so a partial journal
    // is not taken for a written one.
    if (e == platform::winerr::Success && done < count)
        e = platform::winerr::DiskFull;
    return e;
}

} // namespace orv
