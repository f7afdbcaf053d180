/*
 * Keeps the records of a file in its pages: the fixed part in a slot of a data page, the variable
 * part or the whole compressed record as a chain of segments on slot directory pages. The SlotDir
 * functions work on one directory page in memory; CRecordStore chooses pages and slots, writes and
 * follows chains, and gives space back. Its methods share the header page, which holds the heads
 * of the free page, deleted slot and free-space lists and the fill level of the current data page.
 * A chain must be freed before its slot, because the slot holds the chain's first link.
 */
#include "orv/file/record_storage.h"

#include "orv/file/compression_pool.h"
#include "orv/format/compression.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/index_page.h"
#include "orv/format/page.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orv {

using format::SlotDirectoryPage;
namespace sd = format::slot_dir;

namespace {

// Compressed records are collected into a buffer of this size first.
constexpr std::size_t kCompressBufferSize = 8192;
// A chain has at most this many segments: every segment holds at least one
// byte of a record of at most 65535 bytes, so more means a looping chain.
constexpr unsigned kMaxChainSegments = 65536;

bool Used(std::uint16_t entry) {
    return entry != sd::kFreeEntry;
}
// Takes off the flag bit that says a segment starts with a link to the next one.
std::uint16_t OffsetOf(std::uint16_t entry) {
    return entry & sd::kOffsetMask;
}

} // namespace

// Checks what the other SlotDir functions rely on: used entries have offsets that do not fall as
// the index rises, and the last entry is a used one. A segment's length is not stored but follows
// from the next used offset, so a page out of order would give wrong lengths.
Status SlotDirCheck(const SlotDirectoryPage& dir, std::uint16_t pageSize) {
    const unsigned n = dir.Count();
    // Comes first because the limit below is a subtraction that would wrap around for a count too
    // large for the page.
    if (!dir.DirectoryFits())
        return status::BadData;
    // The directory takes two bytes per entry and two more for the end offset stored after them:
    // with 1024-byte pages and 3 entries the data may reach up to 1016.
    const std::size_t limit = std::size_t{pageSize} - 2 * (std::size_t{n} + 1);
    const std::uint16_t end = dir.End();
    if (end < sd::kDataStart || end > limit)
        return status::BadData;
    std::uint16_t last = sd::kDataStart;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint16_t e = dir.Entry(i);
        if (!Used(e))
            continue;
        const std::uint16_t off = OffsetOf(e);
        // Equal offsets pass, since they only mean an empty segment.
        if (off < last || off > end)
            return status::BadData;
        last = off;
    }
    if (n > 0 && !Used(dir.Entry(n - 1)))
        return status::BadData; // free entries never end the directory
    return status::Ok;
}

// Finds the entry a new segment would get and the bytes it could hold. A free of 0 means the page
// has no useful room, which is still Ok; index is then the entry count.
Status SlotDirFirstFree(SlotDirectoryPage& dir, std::uint16_t pageSize, std::uint16_t* free,
                        std::uint16_t* index) {
    if (Status s = SlotDirCheck(dir, pageSize); s != status::Ok)
        return s;
    const unsigned n = dir.Count();
    // Computed as int so that a full page cannot wrap. With 1024-byte pages, 3 entries and an end
    // of 500 this is 1024 - 6 - 500 - 2 = 516; a reused entry offers all 516, a new one 514, as
    // its own entry costs two bytes.
    const int room = int{pageSize} - 2 * int(n) - int{dir.End()} - 2;
    *free = 0;
    *index = static_cast<std::uint16_t>(n);
    if (room <= 2)
        return status::Ok;
    for (unsigned i = 0; i < n; ++i) {
        if (!Used(dir.Entry(i))) {
            *free = static_cast<std::uint16_t>(room);
            *index = static_cast<std::uint16_t>(i);
            return status::Ok;
        }
    }
    *free = static_cast<std::uint16_t>(room - 2);
    return status::Ok;
}

// Makes room for a segment of up to `wanted` bytes and fills in `out`; the caller writes the
// bytes. Too little room is no error: the result is Ok with a length of 0 and an unchanged page.
Status SlotDirInsert(SlotDirectoryPage& dir, std::uint16_t pageSize, std::uint16_t minimum,
                     std::uint16_t wanted, bool continues, SlotSegment* out) {
    *out = SlotSegment{};
    std::uint16_t free = 0, i = 0;
    if (Status s = SlotDirFirstFree(dir, pageSize, &free, &i); s != status::Ok)
        return s;
    if (free == 0 || free < minimum)
        return status::Ok;
    const std::uint16_t length = std::min(free, wanted);
    const unsigned n = dir.Count();
    const std::uint16_t flag = continues ? sd::kContinues : 0;
    std::uint8_t* p = dir.Data();
    const std::uint16_t end = dir.End();
    std::uint16_t offset = 0;
    // A free entry in the middle is reused, so the data must go in front of the next used segment
    // to keep offsets in index order. With offsets 100, free, 200 and end 300, 50 bytes for entry
    // 1 go to 200; the old bytes there move to 250 and the end becomes 350.
    if (i < n) {
        unsigned j = i + 1;
        while (j < n && !Used(dir.Entry(j)))
            ++j;
        if (j >= n)
            return status::BadData;
        offset = OffsetOf(dir.Entry(j));
        std::memmove(p + offset + length, p + offset, std::size_t{end} - offset);
        for (unsigned k = j; k < n; ++k) {
            const std::uint16_t e = dir.Entry(k);
            // Adding to the whole entry moves the offset and leaves the continues flag as it was.
            if (Used(e))
                dir.SetEntry(k, static_cast<std::uint16_t>(e + length));
        }
        dir.SetEntry(n, static_cast<std::uint16_t>(end + length));
        dir.SetEntry(i, static_cast<std::uint16_t>(offset | flag));
    } else {
        offset = end;
        // The new entry takes the place where the end offset stood, so the end offset moves one
        // entry further.
        dir.SetCount(static_cast<std::uint16_t>(n + 1));
        dir.SetEntry(n, static_cast<std::uint16_t>(offset | flag));
        dir.SetEntry(n + 1, static_cast<std::uint16_t>(end + length));
    }
    out->index = i;
    out->data = p + offset;
    out->length = length;
    out->continues = continues;
    return status::Ok;
}

// Finds a used segment by index, with its length worked out from the directory. The data handed
// out still includes the chain link when `continues` is set.
Status SlotDirLocate(SlotDirectoryPage& dir, std::uint16_t pageSize, unsigned index,
                     SlotSegment* out) {
    *out = SlotSegment{};
    if (Status s = SlotDirCheck(dir, pageSize); s != status::Ok)
        return s;
    const unsigned n = dir.Count();
    if (index >= n || !Used(dir.Entry(index)))
        return status::BadData;
    const std::uint16_t e = dir.Entry(index);
    // Free entries have no offset, so the segment ends at the next used one or, when none follows,
    // at the end of the data.
    unsigned j = index + 1;
    while (j < n && !Used(dir.Entry(j)))
        ++j;
    const std::uint16_t segEnd = j < n ? OffsetOf(dir.Entry(j)) : dir.End();
    if (index + 1 < n && j >= n)
        return status::BadData; // a last used entry followed only by free entries
    const std::uint16_t off = OffsetOf(e);
    if (segEnd < off || segEnd > pageSize - 2 * n)
        return status::BadData;
    out->index = static_cast<std::uint16_t>(index);
    out->data = dir.Data() + off;
    out->length = static_cast<std::uint16_t>(segEnd - off);
    out->continues = (e & sd::kContinues) != 0;
    return status::Ok;
}

// Removes a segment, closes the gap and clears the bytes that become unused. The indexes of the
// other segments stay the same, which chain links on other pages depend on.
Status SlotDirDelete(SlotDirectoryPage& dir, std::uint16_t pageSize, unsigned index) {
    SlotSegment seg;
    if (Status s = SlotDirLocate(dir, pageSize, index, &seg); s != status::Ok)
        return s;
    const unsigned n = dir.Count();
    std::uint8_t* p = dir.Data();
    const std::uint16_t end = dir.End();
    const std::uint16_t off = static_cast<std::uint16_t>(seg.data - p);
    const std::uint16_t length = seg.length;
    // A segment before the last leaves a free entry behind; taking the entry out would renumber
    // the ones after it.
    if (index + 1 < n) {
        std::memmove(p + off, p + off + length, std::size_t{end} - off - length);
        std::memset(p + end - length, 0, length);
        for (unsigned k = index + 1; k < n; ++k) {
            const std::uint16_t e = dir.Entry(k);
            if (Used(e))
                dir.SetEntry(k, static_cast<std::uint16_t>(e - length));
        }
        dir.SetEntry(n, static_cast<std::uint16_t>(end - length));
        dir.SetEntry(index, sd::kFreeEntry);
        return status::Ok;
    }
    std::memset(p + off, 0, std::size_t{end} - off);
    // Free entries just before the deleted last one go too, as a directory may not end in a free
    // entry. With 5 entries of which 2 and 3 are free, deleting 4 leaves a count of 2, and entry 2
    // then holds the end offset.
    unsigned m = index;
    while (m > 0 && !Used(dir.Entry(m - 1)))
        --m;
    for (unsigned k = m + 1; k <= n; ++k)
        dir.SetEntry(k, 0);
    dir.SetCount(static_cast<std::uint16_t>(m));
    dir.SetEntry(m, off);
    return status::Ok;
}

CRecordStore::CRecordStore(Cxfile& file)
    : file_(file), pageSize_(file.PageSize()), slotSize_(file.SlotSize()),
      fixed_(file.FixedLength()),
      chained_((file.Flags() & (format::kFileVariable | format::kFileCompressed)) != 0),
      compressed_((file.Flags() & format::kFileCompressed) != 0) {
    // A compressed record has no bytes in the slot itself, so its chain link sits at the slot's
    // start.
    if (compressed_)
        fixed_ = 0;
}

format::HeaderPage CRecordStore::Header() const {
    return format::HeaderPage(file_.HeaderBuffer()->Data());
}

// Accepts an address only if it names a slot that lies on an existing page and has been handed out
// at some time; whether a record is in it now is for SlotOccupied to tell.
bool CRecordStore::CheckedSpot(std::uint32_t address, format::SlotPosition* pos) const {
    if (format::DecodeAddress(address, pageSize_, slotSize_, pos) != status::Ok)
        return false;
    if (pos->page == 0 || pos->page >= file_.ReadablePageCount() || pos->page >= file_.PageLimit())
        return false;
    // The address must name this slot exactly (an address past the cycle of
    // its page decodes to a page of another cycle).
    if (format::EncodeAddress(pos->page, pos->offset, pageSize_) != address)
        return false;
    // The current data page is filled from the front, so its last FreeBytes bytes hold no slots
    // yet. With 4096-byte pages and 1000 free bytes, a slot must end at 3096 or before.
    const format::HeaderPage h = Header();
    return pos->page != h.CurrentDataPage() ||
           std::size_t{pos->offset} + slotSize_ <= std::size_t{pageSize_} - h.FreeBytes();
}

Status CRecordStore::ResolveAddress(std::uint32_t address, bool fromCaller, std::uint8_t** slot,
                                    CPageBuffer** page) {
    // A wrong address from a caller is an ordinary miss, but one read from the file itself means
    // the file is damaged.
    const Status bad = fromCaller ? status::NoRecordAtAddress : status::BadData;
    if (address == format::kNoRecord)
        return status::NoCurrent;
    format::SlotPosition pos;
    if (!CheckedSpot(address, &pos))
        return bad;
    CPageBuffer* b = nullptr;
    if (Status s = file_.GetPage(pos.page, &b); s != status::Ok)
        return s;
    if (!format::IsDataPage(b->Data()))
        return bad;
    *slot = b->Data() + pos.offset;
    if (page)
        *page = b;
    return status::Ok;
}

// Only decodes the address; unlike CheckedSpot it does not compare the page with the size of the
// file.
bool CRecordStore::SpotOf(std::uint32_t address, PageSpot* spot) const {
    format::SlotPosition pos;
    if (address == format::kNoRecord ||
        format::DecodeAddress(address, pageSize_, slotSize_, &pos) != status::Ok)
        return false;
    spot->page = pos.page;
    spot->offset = static_cast<std::uint16_t>(pos.offset);
    return true;
}

// Reads a fixed-length record straight from the mapping, without a page buffer. False says only
// that this way did not work, not that there is no record. Chained records are turned down because
// the slot holds just a part of them.
bool CRecordStore::CopyMappedRecord(std::uint32_t address, std::uint8_t* record) const {
    format::SlotPosition pos;
    if (chained_ || !file_.MappedReads() || address == format::kNoRecord ||
        !CheckedSpot(address, &pos))
        return false;
    const std::uint64_t at = format::PageOffset(pos.page, pageSize_);
    std::uint8_t head[format::kStampOffset + 2];
    // ResolveAddress tests the page kind too; the page number is compared here as well, since the
    // bytes come from the mapping and not through GetPage.
    if (!file_.CopyMapped(at, head, sizeof head) || !format::IsDataPage(head) ||
        format::GetPageNumber(head) != pos.page)
        return false;
    // A decoded slot ends inside its page.
    std::uint8_t slot[format::kMaxPageSize];
    // The occupied test runs on the copy, so the bytes tested are the same ones handed out.
    if (!file_.CopyMapped(at + pos.offset, slot, slotSize_) || !SlotOccupied(slot))
        return false;
    std::memcpy(record, slot, fixed_);
    return true;
}

void CRecordStore::PrefetchMappedPage(std::uint32_t address) const {
    format::SlotPosition pos;
    if (address == format::kNoRecord ||
        format::DecodeAddress(address, pageSize_, slotSize_, &pos) != status::Ok)
        return;
    file_.PrefetchMapped(format::PageOffset(pos.page, pageSize_));
}

void CRecordStore::PrefetchMappedRecord(std::uint32_t address) const {
    format::SlotPosition pos;
    if (address == format::kNoRecord ||
        format::DecodeAddress(address, pageSize_, slotSize_, &pos) != status::Ok)
        return;
    const std::uint64_t at = format::PageOffset(pos.page, pageSize_);
    // A slot can cross from one cache line into another, so both its first and its last byte are
    // asked for.
    file_.PrefetchMapped(at + pos.offset);
    file_.PrefetchMapped(at + pos.offset + slotSize_ - 1);
}

format::SlotLayout CRecordStore::Layout() const {
    return {file_.Flags(), fixed_, slotSize_};
}

bool CRecordStore::SlotOccupied(const std::uint8_t* slot) const {
    return format::IsSlotOccupiedStrict(slot, Layout());
}

// Hands out a cleared page, from the free list if it has one, else by adding a page at the end of
// the file. `dataPage` decides the stamp bit by which IsDataPage and GetPageOfKind can tell the
// kinds apart.
Status CRecordStore::AllocatePage(bool dataPage, std::uint32_t* number, CPageBuffer** buffer) {
    format::HeaderPage h = Header();
    const std::uint32_t head = h.FreePageHead();
    const std::uint16_t stamp = dataPage ? format::kStampDataPage : 0;
    if (head != format::kNoPage) {
        if (head == 0 || head >= h.PageCount())
            return status::BadData;
        CPageBuffer* b = nullptr;
        if (Status s = file_.GetPage(head, &b); s != status::Ok)
            return s;
        std::uint8_t* d = b->Data();
        // The link is read and checked before the page is cleared below; a page that links to
        // itself would be handed out again and again.
        const std::uint32_t next = format::NextFreePage(d);
        if (next == head || (next != format::kNoPage && (next == 0 || next >= h.PageCount())))
            return status::BadData;
        h.SetFreePageHead(next);
        std::memset(d + 6, 0, pageSize_ - 6);
        format::PutStamp(
            d, static_cast<std::uint16_t>((format::GetStamp(d) & ~format::kStampDataPage) | stamp));
        Cxfile::MarkDirty(b);
        *number = head;
        *buffer = b;
        return status::Ok;
    }
    const std::uint32_t count = h.PageCount();
    if (Status s = format::CheckNewPage(count, file_.PageLimit()); s != status::Ok)
        return s;
    CPageBuffer* b = file_.GetBuffer(count);
    if (!b)
        return status::OutOfMemory;
    std::uint8_t* d = b->Data();
    std::memset(d, 0, pageSize_);
    format::PutPageNumber(d, count);
    format::PutStamp(d, stamp);
    b->SetState(CPageBuffer::kDirty);
    // The page is written before the header counts it. If that fails, the count stays and the
    // buffer is made invalid, so it does not pass for a page the file has.
    if (Status s = file_.WritePage(d, count); s != status::Ok) {
        b->SetState(CPageBuffer::kInvalid);
        return s;
    }
    h.SetPageCount(count + 1);
    *number = count;
    *buffer = b;
    return status::Ok;
}

Status CRecordStore::NewIndexPage(std::uint32_t* number, CPageBuffer** buffer) {
    if (Status s = AllocatePage(false, number, buffer); s != status::Ok)
        return s;
    std::uint8_t* d = (*buffer)->Data();
    format::PutU16(d + format::index_page::kCount, 0);
    // Set explicitly because in a cleared page this field would read as page 0 and not as no
    // child.
    format::PutSwapped(d + format::index_page::kRightChild, format::kNoPage);
    return status::Ok;
}

// Puts the page at the front of the free list: it links to the old head first and then becomes the
// head, so it is the next one AllocatePage gives out.
void CRecordStore::FreePage(CPageBuffer* page) {
    format::HeaderPage h = Header();
    std::uint8_t* d = page->Data();
    format::PutStamp(d, static_cast<std::uint16_t>(format::GetStamp(d) & ~format::kStampDataPage));
    format::PutU16(d + format::index_page::kCount, 0);
    format::MakeFreePage(d, pageSize_, h.FreePageHead());
    h.SetFreePageHead(page->PageNumber());
    Cxfile::MarkDirty(page);
}

// Takes a deleted slot if there is one, else the next unused slot of the current data page. Only a
// reused slot is cleared here; the others lie on pages that AllocatePage cleared.
Status CRecordStore::AllocateSlot(std::uint32_t* address, std::uint8_t** slot) {
    format::HeaderPage h = Header();
    const std::uint32_t head = h.DeletedHead();
    if (head != format::kNoRecord) {
        CPageBuffer* b = nullptr;
        std::uint8_t* s = nullptr;
        // Resolved as an address from the file, so a bad list head is reported as damage and not
        // as a missing record.
        Status st = ResolveAddress(head, false, &s, &b);
        if (st != status::Ok)
            return st == status::NoCurrent ? status::BadData : st;
        // A free slot is zero beyond its link; anything else is damage.
        if (slotSize_ > format::kChainLinkSize && format::IsSlotOccupied(s, Layout()))
            return status::BadData;
        const std::uint32_t next = format::GetNextFreeSlot(s);
        if (next == head)
            return status::BadData;
        h.SetDeletedHead(next);
        std::memset(s, 0, slotSize_);
        Cxfile::MarkDirty(b);
        *address = head;
        *slot = s;
        return status::Ok;
    }
    for (;;) {
        std::uint32_t page = h.CurrentDataPage();
        std::uint16_t free = h.FreeBytes();
        CPageBuffer* b = nullptr;
        if (free > pageSize_ - format::kFirstSlotOffset)
            return status::BadData;
        // A remainder too small for a slot is given up: with 100-byte slots and 250 free bytes two
        // more fit, and the last 50 stay unused when a new page is started.
        if (free < slotSize_) {
            if (Status s = AllocatePage(true, &page, &b); s != status::Ok)
                return s;
            h.SetCurrentDataPage(page);
            free = static_cast<std::uint16_t>(pageSize_ - format::kFirstSlotOffset);
        } else {
            if (page == 0 || page >= h.PageCount())
                return status::BadData;
            if (Status s = file_.GetPageOfKind(page, true, &b); s != status::Ok)
                return s;
        }
        const auto offset = static_cast<std::uint16_t>(format::NextSlotOffset(pageSize_, free));
        // Lowered before the address is tested, so that the `continue` below goes on to the next
        // slot and does not meet the same address again.
        h.SetFreeBytes(static_cast<std::uint16_t>(free - slotSize_));
        const std::uint32_t a = format::EncodeAddress(page, offset, pageSize_);
        if (a == format::kNoRecord)
            continue; // that address means "no record": the slot stays unused
        *address = a;
        *slot = b->Data() + offset;
        Cxfile::MarkDirty(b);
        return status::Ok;
    }
}

// Gives a directory page to put segments on: the first of the free-space chain, or a new empty
// one. The page is off the chain afterwards, and only AddFreeSpacePage puts it back.
Status CRecordStore::TakeDirectoryPage(std::uint32_t* number, CPageBuffer** buffer) {
    format::HeaderPage h = Header();
    const std::uint32_t head = h.RoomHead();
    if (head != format::kNone24 && head != 0) {
        if (head >= h.PageCount())
            return status::BadData;
        CPageBuffer* b = nullptr;
        if (Status s = file_.GetPageOfKind(head, false, &b); s != status::Ok)
            return s;
        SlotDirectoryPage dir(b->Data(), pageSize_);
        if (SlotDirCheck(dir, pageSize_) != status::Ok)
            return status::BadData;
        const std::uint32_t link = dir.RoomLink();
        if (link == sd::kOffChain || link == head ||
            (link != sd::kChainLast && link >= h.PageCount()))
            return status::BadData;
        h.SetRoomHead(link & 0xFFFFFFu);
        // Marks the page as being on no chain; without this AddFreeSpacePage would take it as
        // linked already and leave it out.
        dir.SetRoomLink(sd::kOffChain);
        Cxfile::MarkDirty(b);
        *number = head;
        *buffer = b;
        return status::Ok;
    }
    CPageBuffer* aside = nullptr;
    for (;;) {
        std::uint32_t page = 0;
        CPageBuffer* b = nullptr;
        if (Status s = AllocatePage(false, &page, &b); s != status::Ok)
            return s;
        if (page == format::kNone24) {
            // A chain link cannot name this page: it is kept for other uses.
            aside = b;
            continue;
        }
        format::InitSlotDirectoryPage(b->Data(), pageSize_, page);
        Cxfile::MarkDirty(b);
        // Freed only after another page was found: on the free list any sooner, it would be the
        // very page AllocatePage returns next.
        if (aside)
            FreePage(aside);
        *number = page;
        *buffer = b;
        return status::Ok;
    }
}

// Puts a page at the front of the free-space chain unless it is on it already, since linking it
// twice would make the chain loop. Pages without useful room are left off.
void CRecordStore::AddFreeSpacePage(CPageBuffer* page) {
    SlotDirectoryPage dir(page->Data(), pageSize_);
    if (dir.RoomLink() != sd::kOffChain)
        return;
    std::uint16_t free = 0, index = 0;
    if (SlotDirFirstFree(dir, pageSize_, &free, &index) != status::Ok || free <= 2)
        return;
    format::HeaderPage h = Header();
    const std::uint32_t head = h.RoomHead();
    dir.SetRoomLink(head == format::kNone24 || head == 0 ? sd::kChainLast : head);
    h.SetRoomHead(page->PageNumber());
    Cxfile::MarkDirty(page);
}

// Stores the bytes from the end towards the start, so that the place of the following segment is
// known when a link to it is written. If the first page takes 200 of 300 bytes, it gets bytes 100
// to 299; the next segment begins with a link to it and goes on with bytes 0 to 99. The last
// segment written is the first one read.
Status CRecordStore::StoreChain(std::uint8_t* linkAt, const std::uint8_t* bytes,
                                std::size_t count) {
    std::size_t remaining = count;
    bool pending = false;
    format::ChainLink link;
    CPageBuffer* last = nullptr;
    unsigned rounds = 0;
    while (remaining > 0) {
        if (++rounds > kMaxChainSegments)
            return status::BadData;
        std::uint32_t number = 0;
        CPageBuffer* b = nullptr;
        if (Status s = TakeDirectoryPage(&number, &b); s != status::Ok)
            return s;
        SlotDirectoryPage dir(b->Data(), pageSize_);
        const std::size_t want = remaining + (pending ? format::kChainLinkSize : 0);
        const auto wanted = static_cast<std::uint16_t>(std::min<std::size_t>(want, 0xFFFF));
        // Avoids tiny pieces: a segment gets at least 16 bytes, or all that is wanted if that is
        // less.
        const auto minimum = static_cast<std::uint16_t>(std::min<std::size_t>(16, want));
        SlotSegment seg;
        if (Status s = SlotDirInsert(dir, pageSize_, minimum, wanted, pending, &seg);
            s != status::Ok)
            return s;
        // Nothing fitted, so another page is tried. This one stays off the free-space chain until
        // FreeChain makes room on it; the round counter covers such tries too.
        if (seg.length == 0)
            continue;
        // A chain link stores the index in one byte, so a segment with a higher index could not be
        // reached. It is taken out again and another page is tried.
        if (seg.index > 255) {
            if (Status s = SlotDirDelete(dir, pageSize_, seg.index); s != status::Ok)
                return s;
            continue;
        }
        std::uint8_t* p = seg.data;
        std::size_t room = seg.length;
        if (pending) {
            format::PutChainLink(p, link);
            p += format::kChainLinkSize;
            room -= format::kChainLinkSize;
        }
        // `room` now counts record bytes only; they are the last ones not yet stored.
        std::memcpy(p, bytes + remaining - room, room);
        remaining -= room;
        link = format::ChainLink{number, static_cast<std::uint8_t>(seg.index)};
        pending = true;
        Cxfile::MarkDirty(b);
        last = b;
    }
    // With no bytes to store, a default link is written, which WalkChain takes as the end of the
    // chain.
    format::PutChainLink(linkAt, pending ? link : format::ChainLink{});
    // Every earlier segment used up the room of its page, so only the last page can have some
    // left.
    if (last)
        AddFreeSpacePage(last);
    return status::Ok;
}

// Writes a record into its slot and chain. A record shorter than the fixed part is padded with
// zeros: 10 bytes in a fixed part of 16 get 6 zero bytes.
Status CRecordStore::StoreRecordData(std::uint8_t* slot, const std::uint8_t* record,
                                     std::size_t length) {
    if (compressed_) {
        PoolBufferHolder buf(kCompressBufferSize);
        if (!buf)
            return status::OutOfMemory;
        if (Status s = buf->Compress(record, static_cast<std::uint16_t>(length)); s != status::Ok)
            return s;
        if (Status s = StoreChain(slot, buf->Data(), buf->Length()); s != status::Ok)
            return s;
        slot[format::kChainLinkSize] = format::kCompressedMarker;
        return status::Ok;
    }
    const std::size_t copy = std::min<std::size_t>(length, fixed_);
    std::memcpy(slot, record, copy);
    std::memset(slot + copy, 0, fixed_ - copy);
    if (!chained_)
        return status::Ok;
    const std::size_t rest = length > fixed_ ? length - fixed_ : 0;
    return StoreChain(slot + fixed_, record + copy, rest);
}

// Walks a chain of variable-part segments from `link` (bounded, every link
// checked), handing each segment's page, its index there and its data with the
// next link taken off to `visit` (which may change the page: the next link has
// been read by then).
template <typename Visit>
Status CRecordStore::WalkChain(format::ChainLink link, std::uint32_t pages, Visit visit) {
    unsigned segments = 0;
    while (link.page != format::kChainEnd) {
        if (++segments > kMaxChainSegments || link.page == 0 || link.page >= pages)
            return status::BadData;
        CPageBuffer* b = nullptr;
        if (Status s = file_.GetPageOfKind(link.page, false, &b); s != status::Ok)
            return s;
        SlotDirectoryPage dir(b->Data(), pageSize_);
        SlotSegment seg;
        if (SlotDirLocate(dir, pageSize_, link.index, &seg) != status::Ok)
            return status::BadData;
        const std::uint8_t* data = seg.data;
        std::size_t length = seg.length;
        format::ChainLink next;
        // Without this flag `next` keeps its default value, which ends the loop.
        if (seg.continues) {
            if (length < format::kChainLinkSize)
                return status::BadData;
            next = format::GetChainLink(data);
            data += format::kChainLinkSize;
            length -= format::kChainLinkSize;
        }
        if (Status s = visit(b, link.index, data, length); s != status::Ok)
            return s;
        link = next;
    }
    return status::Ok;
}

Status CRecordStore::ReadChain(format::ChainLink link, std::vector<std::uint8_t>* out) {
    // Reads of a file opened for recovery reach every page on disk.
    return WalkChain(link, file_.ReadablePageCount(),
                     [&](CPageBuffer*, unsigned, const std::uint8_t* data, std::size_t length) {
                         // Tested before the bytes are added, so a damaged chain cannot make the
                         // vector grow without bound. The size includes a fixed part already in
                         // it.
                         if (out->size() + length > 2 * kMaxPoolBufferSize)
                             return status::BadData;
                         out->insert(out->end(), data, data + length);
                         return status::Ok;
                     });
}

// Builds the whole record: the fixed part first, then the chain's bytes behind it. For a
// compressed file the chain is collected separately and its expanded form becomes the record.
// After a failure `record` may hold just a part.
Status CRecordStore::LoadRecord(const std::uint8_t* slot, std::vector<std::uint8_t>* record) {
    // The vectors grow inside ReadChain too, and a failure there is also turned into a status
    // here.
    try {
        record->assign(slot, slot + fixed_);
        if (!chained_)
            return status::Ok;
        const format::ChainLink link = format::GetChainLink(slot + LinkOffset());
        if (link.page == format::kChainFree)
            return status::BadData;
        if (!compressed_)
            return ReadChain(link, record);
        std::vector<std::uint8_t> packed;
        if (Status s = ReadChain(link, &packed); s != status::Ok)
            return s;
        PoolBufferHolder buf(kMaxPoolBufferSize);
        if (!buf)
            return status::OutOfMemory;
        std::size_t length = 0;
        Status s = format::ExpandRecord(packed.data(), packed.size(), buf->Data(),
                                        kMaxPoolBufferSize, &length);
        if (s != status::Ok)
            return status::BadData;
        record->assign(buf->Data(), buf->Data() + length);
        return status::Ok;
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
}

// Deletes the segments one by one and offers their pages for new data. The slot is not changed and
// still holds the old link, so FreeSlot or a new StoreRecordData has to follow.
Status CRecordStore::FreeChain(const std::uint8_t* slot) {
    const format::ChainLink link = format::GetChainLink(slot + LinkOffset());
    if (link.page == format::kChainFree)
        return status::KeyNotFound;
    // Goes by the header's page count, not the readable one that ReadChain uses, because these
    // pages are changed.
    return WalkChain(link, Header().PageCount(),
                     [&](CPageBuffer* b, unsigned index, const std::uint8_t*, std::size_t) {
                         SlotDirectoryPage dir(b->Data(), pageSize_);
                         if (SlotDirDelete(dir, pageSize_, index) != status::Ok)
                             return status::BadData;
                         Cxfile::MarkDirty(b);
                         AddFreeSpacePage(b);
                         return status::Ok;
                     });
}

// Makes the slot the new head of the deleted list. It is given only the slot's bytes and no page
// buffer, so marking the page dirty is left to the caller.
void CRecordStore::FreeSlot(std::uint8_t* slot, std::uint32_t address) {
    format::HeaderPage h = Header();
    format::MakeFreeSlot(slot, slotSize_, h.DeletedHead());
    h.SetDeletedHead(address);
}

// Tells two misses apart: an address that names no slot gives NoRecordAtAddress, an empty slot
// KeyNotFound. `slot` and `page` are already set when the occupied test or the load fails.
Status CRecordStore::LoadAddressedRecord(std::uint32_t address, std::uint8_t** slot,
                                         CPageBuffer** page, std::vector<std::uint8_t>* record) {
    if (Status s = ResolveAddress(address, true, slot, page); s != status::Ok)
        return s;
    if (!SlotOccupied(*slot))
        return status::KeyNotFound;
    return LoadRecord(*slot, record);
}

} // namespace orv
