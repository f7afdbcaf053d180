/*
 * Walks an open record file page by page and collects what does not fit together as text, so one
 * call can report several faults. Checker first follows the free-page, deleted-record and room
 * chains, then scans the data pages for live slots, and last walks each key's tree against the set
 * of live records. The steps share sets of claimed pages, deleted addresses and live addresses, so
 * a later step depends on the earlier ones having run. CheckRecordFile holds the file lock and a
 * read around the whole walk.
 */
#include "support/record_file_checker.h"

#include "orv/file/key_index.h"
#include "orv/file/record_storage.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/index_page.h"
#include "orv/format/page.h"
#include "orv/format/record_address.h"
#include "orv/format/slot_directory.h"

#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace orvtest {
namespace {

using namespace orv;

// Serves one Run: the page and record sets are filled as it goes and are not cleared for another.
class Checker {
public:
    explicit Checker(Cxfile* f) : f_(f), store_(*f) {}

    // The order matters: Room compares with the free pages claimed before it, Live skips the
    // addresses Deleted gathered, and Key needs the finished live set. A key-only file has no data
    // pages to scan, so those three steps are left out.
    void Run(CheckResult* out) {
        format::HeaderPage h(f_->HeaderBuffer()->Data());
        pages_ = h.PageCount();
        ps_ = f_->PageSize();
        keyOnly_ = (f_->Flags() & format::kFileKeyOnly) != 0;
        FreePages(h.FreePageHead());
        if (!keyOnly_) {
            Deleted(h.DeletedHead());
            Room(h);
            Live(h);
        }
        // In a key-only file just the first key is walked, and none when the key count is 0.
        const std::uint16_t used =
            keyOnly_ ? std::min<std::uint16_t>(f_->KeyCount(), 1) : f_->KeyCount();
        for (std::uint16_t k = 0; k < used; ++k)
            Key(h, k);
        if (!keyOnly_ && live_.size() != h.RecordCount())
            Problem() << "record count " << h.RecordCount() << ", live slots " << live_.size();
        // A key-only file fills no live set, so its count is the header's, which Key compares with
        // the entries found.
        out->records = keyOnly_ ? h.RecordCount() : static_cast<std::uint32_t>(live_.size());
        out->problems = problems_.str();
    }

private:
    // Starts a new line for each problem, so a non-empty result begins with a line break and a
    // sound file leaves the text empty.
    std::ostringstream& Problem() {
        problems_ << "\n";
        return problems_;
    }

    // Null for page 0, which is no valid link target here, for a page at or past the header's page
    // count, and for a failed read; callers report all three as damage.
    CPageBuffer* Get(std::uint32_t page) {
        CPageBuffer* b = nullptr;
        if (page == 0 || page >= pages_ || f_->GetPage(page, &b) != status::Ok)
            return nullptr;
        return b;
    }

    // Free, data and index pages share one set, so a page reached in two roles, or twice in one,
    // is reported. The caller must then stop following it, which also ends loops.
    bool Claim(std::uint32_t page, const char* what) {
        if (!owned_.insert(page).second) {
            Problem() << what << " page " << page << " is used twice";
            return false;
        }
        return true;
    }

    void FreePages(std::uint32_t head) {
        unsigned n = 0;
        for (std::uint32_t p = head; p != format::kNoPage; ++n) {
            CPageBuffer* b = Get(p);
            if (!b || n > pages_) {
                Problem() << "free-page chain damaged at " << p;
                return;
            }
            if (!Claim(p, "free"))
                return;
            p = format::NextFreePage(b->Data());
        }
    }

    // Room pages are not claimed; the local set catches loops, and the claimed set, holding only
    // free pages at this point, catches a page on both chains.
    void Room(const format::HeaderPage& h) {
        std::uint32_t p = h.RoomHead();
        unsigned n = 0;
        std::set<std::uint32_t> seen;
        while (p != format::kNone24 && p != 0) {
            CPageBuffer* b = Get(p);
            if (!b || ++n > pages_ || !seen.insert(p).second || format::IsDataPage(b->Data())) {
                Problem() << "room chain damaged at " << p;
                return;
            }
            if (owned_.count(p))
                Problem() << "room page " << p << " is also a free page";
            const std::uint32_t link = format::SlotDirectoryPage(b->Data(), ps_).RoomLink();
            // The last page of the chain carries its own end mark, which is turned into the one
            // the loop tests for.
            p = link == format::slot_dir::kChainLast ? format::kNone24 : link;
        }
    }

    void Deleted(std::uint32_t head) {
        for (std::uint32_t a = head; a != format::kNoRecord;) {
            std::uint8_t* slot = nullptr;
            // The failed insert of an address already seen is what ends a chain that loops.
            if (store_.ResolveAddress(a, false, &slot) != status::Ok ||
                !deleted_.insert(a).second) {
                Problem() << "deleted-record chain damaged at " << a;
                return;
            }
            a = format::GetNextFreeSlot(slot);
        }
    }

    // Starts at page 1 and passes over pages that are not data pages. Each slot must be on the
    // deleted chain or occupied; one that is neither is reported and not counted as live.
    void Live(const format::HeaderPage& h) {
        const std::uint16_t slotSize = f_->SlotSize();
        for (std::uint32_t p = 1; p < pages_; ++p) {
            CPageBuffer* b = Get(p);
            if (!b) {
                Problem() << "page " << p << " unreadable";
                continue;
            }
            if (!format::IsDataPage(b->Data()))
                continue;
            if (!Claim(p, "data"))
                continue;
            std::size_t end = ps_;
            // The current data page is filled only up to its free bytes: with a page size of 512
            // and 100 bytes free, slots are looked for below offset 412. Reading on would report
            // unused space as bad slots.
            if (p == h.CurrentDataPage())
                end = std::size_t{ps_} - h.FreeBytes();
            for (std::size_t off = format::kFirstSlotOffset; off + slotSize <= end;
                 off += slotSize) {
                const std::uint32_t a =
                    format::EncodeAddress(p, static_cast<std::uint16_t>(off), ps_);
                if (a == format::kNoRecord || deleted_.count(a))
                    continue;
                if (!store_.SlotOccupied(b->Data() + off)) {
                    Problem() << "slot " << a << " is neither live nor deleted";
                    continue;
                }
                live_.insert(a);
            }
        }
    }

    void Key(const format::HeaderPage& h, std::uint16_t k) {
        const CKeyAdmin& key = f_->Keys()[k];
        CKeyIndex index(*f_, key, store_);
        const format::SegmentDescriptor d = h.Descriptor(key.firstSegment);
        // These belong to one key's walk and start afresh for each key; a leftover previous key
        // would make the next tree's first entry look out of order.
        leafDepth_ = -1;
        entries_ = 0;
        records_ = 0;
        havePrev_ = false;
        std::set<std::uint32_t> seenRecords;
        if (d.Root() != format::kNoPage)
            Walk(index, key, d.Root(), 0, true, &seenRecords);
        if (entries_ != d.EntryCount())
            Problem() << "key " << k << ": " << entries_ << " entries, header says "
                      << d.EntryCount();
        // Counts records through the duplicate chains, not entries: two entries with chains of 3
        // and 1 records need 4 live records.
        if (!keyOnly_ && records_ != live_.size())
            Problem() << "key " << k << " names " << records_ << " records, " << live_.size()
                      << " live";
        if (keyOnly_ && entries_ != h.RecordCount())
            Problem() << "key-only file: " << entries_ << " entries, " << h.RecordCount()
                      << " records";
    }

    // Visits the tree in key order: the left child of each entry, the entry itself, and after the
    // last entry the right child. Visit relies on this to compare each key with the one before it.
    void Walk(CKeyIndex& index, const CKeyAdmin& key, std::uint32_t page, int depth, bool root,
              std::set<std::uint32_t>* seen) {
        CPageBuffer* b = Get(page);
        if (!b || depth >= kMaxIndexDepth || format::IsDataPage(b->Data())) {
            Problem() << "key " << key.keyNumber << ": bad index page " << page;
            return;
        }
        if (!Claim(page, "index"))
            return;
        format::IndexPage ip(b->Data(), key.entrySize, key.keyLength);
        const unsigned count = ip.Count();
        // A page other than the root must be at least half full: with room for 36 entries it holds
        // 18 to 36. The root may hold fewer.
        if (count > key.entriesPerPage || (!root && count < key.entriesPerPage / 2u)) {
            Problem() << "key " << key.keyNumber << ": page " << page << " holds " << count;
            return;
        }
        const bool leaf = ip.RightChild() == format::kNoPage;
        if (leaf) {
            // The first leaf reached sets the depth that the other leaves must share.
            if (leafDepth_ < 0)
                leafDepth_ = depth;
            else if (leafDepth_ != depth)
                Problem() << "key " << key.keyNumber << ": leaves at depths " << leafDepth_
                          << " and " << depth;
        }
        for (unsigned i = 0; i < count; ++i) {
            const format::IndexEntry e = ip.Entry(i);
            // A leaf's entries have no left child and an inner page's entries all have one; a mix
            // leaves no clear way down.
            if ((e.LeftChild() == format::kNoPage) != leaf) {
                Problem() << "key " << key.keyNumber << ": page " << page << " mixes children";
                return;
            }
            if (!leaf)
                Walk(index, key, e.LeftChild(), depth + 1, false, seen);
            Visit(index, key, e, seen);
        }
        if (!leaf)
            Walk(index, key, ip.RightChild(), depth + 1, false, seen);
    }

    void Visit(CKeyIndex& index, const CKeyAdmin& key, const format::IndexEntry& e,
               std::set<std::uint32_t>* seen) {
        ++entries_;
        // Equal keys count as out of order too, since records with the same key hang on one
        // entry's duplicate chain.
        if (havePrev_ && index.CompareKeys(prev_.data(), e.Key()) >= 0)
            Problem() << "key " << key.keyNumber << ": entries out of order";
        std::memcpy(prev_.data(), e.Key(), key.keyLength);
        havePrev_ = true;
        // Entries of a key-only file lead to no record, so order and number are all there is to
        // check.
        if (keyOnly_)
            return;
        const std::uint16_t links = f_->DuplicateLinkOffset(key.keyNumber);
        std::uint32_t a = e.Address();
        std::uint32_t before = format::kNoRecord;
        for (unsigned n = 0;; ++n) {
            // A record may be named once per key, so a chain that loops or runs into another
            // entry's chain stops here. The end mark is never in the live set, so an entry without
            // a record fails as well.
            if (!live_.count(a) || !seen->insert(a).second || n > live_.size()) {
                Problem() << "key " << key.keyNumber << ": entry names record " << a
                          << " that is not live or named twice";
                return;
            }
            ++records_;
            std::uint8_t* slot = nullptr;
            store_.ResolveAddress(a, false, &slot);
            std::vector<std::uint8_t> record;
            std::array<std::uint8_t, 256> built{};
            // Builds the key again from the stored record, which shows an index entry left behind
            // when the record changed.
            if (store_.LoadRecord(slot, &record) != status::Ok ||
                CKeyIndex::BuildKey(key, record.data(), record.size(), built.data()) !=
                    status::Ok ||
                std::memcmp(built.data(), e.Key(), key.keyLength) != 0)
                Problem() << "key " << key.keyNumber << ": record " << a << " does not match";
            if (!key.duplicates || !links)
                return;
            // Each record must point back to the one the walk came from, and the first to no
            // record.
            if (format::GetPrevDuplicate(slot, links) != before)
                Problem() << "key " << key.keyNumber << ": bad backward link at " << a;
            const std::uint32_t next = format::GetNextDuplicate(slot, links);
            if (next == format::kNoRecord) {
                if (a != e.LastAddress())
                    Problem() << "key " << key.keyNumber << ": chain ends at " << a
                              << ", entry says " << e.LastAddress();
                return;
            }
            before = a;
            a = next;
        }
    }

    Cxfile* f_;
    CRecordStore store_;
    std::uint32_t pages_ = 0;
    std::uint16_t ps_ = 0;
    bool keyOnly_ = false;
    std::set<std::uint32_t> owned_;
    std::set<std::uint32_t> deleted_;
    std::set<std::uint32_t> live_;
    int leafDepth_ = -1;
    std::uint32_t entries_ = 0;
    std::uint32_t records_ = 0;
    bool havePrev_ = false;
    std::array<std::uint8_t, 256> prev_{};
    std::ostringstream problems_;
};

} // namespace

CheckResult CheckRecordFile(Cxfile* file) {
    CheckResult result;
    // Taken before the read begins and held until the return, so it covers the whole walk.
    std::lock_guard<orv::Crwlock> guard(file->FileLock());
    if (file->BeginRead() != status::Ok) {
        result.problems = "cannot begin a read";
        return result;
    }
    Checker(file).Run(&result);
    file->EndRead();
    return result;
}

} // namespace orvtest
