/*
 * Finds, inserts and deletes the entries of one key in a B-tree whose inner pages hold entries as
 * well as child links. Page numbers read from the file pass through GetIndexPage before Page lays
 * an entry view over the bytes, and LowerBound picks the place on each page. Searches leave the
 * entries they found in cur_; InsertEntry and DeleteEntry record the path down in it, and InsertAt
 * and Rebalance climb that path when a page overflows or runs low, with work_ as scratch space.
 * With duplicates, one entry names the first and last record of a chain.
 */
#include "orv/file/key_index.h"

#include "orv/file/xfile.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/page.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orv {

using format::IndexEntry;
using format::IndexPage;
namespace {
// Ends a child link, a duplicate chain and an empty tree's root link alike; a page whose right
// child is kNone is taken for a leaf.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
} // namespace

CKeyIndex::CKeyIndex(Cxfile& file, const CKeyAdmin& key, CRecordStore& store)
    : file_(file), key_(key), store_(store), ps_(file.PageSize()), es_(key.entrySize),
      m_(key.entriesPerPage), linkOffset_(file.DuplicateLinkOffset(key.keyNumber)) {}

// Joins the segments in order into one string of exactly keyLength bytes. With segments of 4 bytes
// at 0 and 2 bytes at 10, an 11-byte record gives bytes 0 to 3, byte 10 and one zero.
Status CKeyIndex::BuildKey(const CKeyAdmin& key, const std::uint8_t* record, std::size_t length,
                           std::uint8_t* out) {
    if (key.keyLength > format::kMaxKeyLength)
        return status::KeyTooLong;
    std::size_t pos = 0;
    for (std::uint16_t i = 0; i < key.segmentCount && i < kMaxKeySegments; ++i) {
        const std::size_t from = key.segmentPosition[i];
        const std::size_t len = key.segmentLength[i];
        // Checked before each copy, so segments that add up to more than the key's length cannot
        // write past `out`.
        if (pos + len > key.keyLength)
            return status::BadData;
        // A segment that starts at or beyond the record's end has no bytes to copy; testing that
        // first keeps length - from from wrapping around.
        const std::size_t have = from < length ? std::min(len, length - from) : 0;
        if (have)
            std::memcpy(out + pos, record + from, have);
        std::memset(out + pos + have, 0, len - have);
        pos += len;
    }
    return pos == key.keyLength ? status::Ok : status::BadData;
}

// Keys order as unsigned bytes, first difference first. A key of length zero compares equal to any
// other.
int CKeyIndex::CompareKeys(const std::uint8_t* a, const std::uint8_t* b) const {
    return key_.keyLength ? std::memcmp(a, b, key_.keyLength) : 0;
}

// With keys 10, 20, 30: 20 gives 1 and equal, 25 gives 2, and 40 gives 3, which is `count`.
// Callers read a result of `count` as "go down the right child", and any smaller one as "go down
// that entry's left child".
unsigned CKeyIndex::LowerBound(const format::IndexPage& ip, unsigned count, const std::uint8_t* key,
                               bool* equal) const {
    // Entries of a page are in ascending key order: a binary search finds the
    // first entry not below the key.
    unsigned lo = 0, hi = count;
    *equal = false;
    // The search's steps depend on each other; asking for the entries' cache
    // lines at once lets their loads from memory overlap.
    if (count > 8) {
        const std::uint8_t* first = ip.Entry(0).Key();
        const std::uint8_t* end = first + std::size_t{count} * es_;
        for (const std::uint8_t* p = first; p < end; p += 64)
            __builtin_prefetch(p);
    }
    while (lo < hi) {
        const unsigned mid = lo + (hi - lo) / 2;
        const int c = CompareKeys(ip.Entry(mid).Key(), key);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
            if (c == 0) {
                *equal = true;
                break; // keys of a page are distinct
            }
        }
    }
    return hi; // lo == hi unless the search stopped at an equal entry
}

format::IndexPage CKeyIndex::Page(CPageBuffer* b) const {
    return IndexPage(b->Data(), es_, key_.keyLength);
}

format::IndexEntry CKeyIndex::Entry(const KeyCursorEntry& e) const {
    return Page(e.page).Entry(e.index);
}

// A key of several segments has one tree, and its root and entry count are kept in the descriptor
// of the first segment.
std::uint32_t CKeyIndex::Root() const {
    return format::HeaderPage(file_.HeaderBuffer()->Data()).Descriptor(key_.firstSegment).Root();
}

void CKeyIndex::SetRoot(std::uint32_t page) {
    format::HeaderPage(file_.HeaderBuffer()->Data()).Descriptor(key_.firstSegment).SetRoot(page);
}

void CKeyIndex::AddEntryCount(int delta) {
    format::SegmentDescriptor d =
        format::HeaderPage(file_.HeaderBuffer()->Data()).Descriptor(key_.firstSegment);
    // The cast back to 32 bits lets a delta of -1 take one off the unsigned count.
    d.SetEntryCount(static_cast<std::uint32_t>(d.EntryCount() + delta));
}

// The gate for page numbers taken from the file. After Ok, an index below the page's Count() lies
// inside the page, which the loops of the other methods rely on.
Status CKeyIndex::GetIndexPage(std::uint32_t page, CPageBuffer** b) {
    const std::uint32_t count = format::HeaderPage(file_.HeaderBuffer()->Data()).PageCount();
    // Page 0 is never an index page, and a number at or past the file's page count names no page.
    if (page == 0 || page >= count)
        return status::BadData;
    if (Status s = file_.GetPageOfKind(page, false, b); s != status::Ok)
        return s;
    // EntryOffset(m_, es_) is where the entry after the last possible one would start, so it must
    // not pass the page's end.
    if (Page(*b).Count() > m_ || IndexPage::EntryOffset(m_, es_) > ps_)
        return status::BadData;
    return status::Ok;
}

// Gives a record's slot for writing its links, with the page marked dirty up front. An address
// from the tree or a chain that names no record means damage, so NoCurrent becomes BadData.
Status CKeyIndex::DuplicateSlot(std::uint32_t address, std::uint8_t** slot) {
    CPageBuffer* b = nullptr;
    Status s = store_.ResolveAddress(address, false, slot, &b);
    if (s != status::Ok)
        return s == status::NoCurrent ? status::BadData : s;
    Cxfile::MarkDirty(b);
    return status::Ok;
}

// Goes on below a match, because the neighbours may lie deeper. Take a root of 10, 20, 30 and the
// key 20: previous is first 10, then the greatest entry under 20's left child, say 17; next is
// first 30, then the smallest entry under 30's left child, say 23.
Status CKeyIndex::Search(const std::uint8_t* key) {
    cur_.Clear();
    std::uint32_t page = Root();
    unsigned depth = 0;
    while (page != kNone) {
        // Also ends the walk when damaged links form a loop.
        if (++depth > kMaxIndexDepth)
            return status::IndexTooDeep;
        CPageBuffer* b = nullptr;
        if (Status s = GetIndexPage(page, &b); s != status::Ok)
            return s;
        const IndexPage ip = Page(b);
        const unsigned count = ip.Count();
        bool equal = false;
        unsigned i = LowerBound(ip, count, key, &equal);
        // Each deeper page lies between the neighbours found so far, so whatever it offers is
        // closer to the key and replaces them.
        if (i > 0)
            cur_.previous = {b, static_cast<std::uint16_t>(i - 1)};
        if (equal) {
            cur_.exact = {b, static_cast<std::uint16_t>(i)};
            // The greatest key below the match: down its left subtree.
            std::uint32_t down = ip.Entry(i).LeftChild();
            // Counts on from the current depth, so the limit holds for the whole path from the
            // root and not for this side walk alone.
            unsigned levels = depth;
            while (down != kNone) {
                if (++levels > kMaxIndexDepth)
                    return status::IndexTooDeep;
                CPageBuffer* d = nullptr;
                if (Status s = GetIndexPage(down, &d); s != status::Ok)
                    return s;
                const IndexPage dp = Page(d);
                if (dp.Count() > 0)
                    cur_.previous = {d, static_cast<std::uint16_t>(dp.Count() - 1)};
                down = dp.RightChild();
            }
            ++i; // the entries after the match are above the key
        }
        std::uint32_t child = ip.RightChild();
        // When no entry here is above the key, `next` keeps the one found on a higher page, and
        // the walk takes the right child.
        if (i < count) {
            cur_.next = {b, static_cast<std::uint16_t>(i)};
            child = ip.Entry(i).LeftChild();
        }
        page = child;
    }
    return status::Ok;
}

void CKeyIndex::PrefetchAhead(const KeyCursorEntry& at, bool forward) {
    constexpr int kAhead = 3;
    if (!at.page)
        return;
    const IndexPage ip = Page(at.page);
    const int count = static_cast<int>(std::min<unsigned>(ip.Count(), m_));
    PageSpot spots[kAhead];
    std::size_t n = 0;
    for (int d = 1; d <= kAhead; ++d) {
        // Signed, so that stepping back from index 0 gives -1 and ends the loop.
        const int i = forward ? at.index + d : at.index - d;
        if (i < 0 || i >= count || !store_.SpotOf(ip.Entry(i).Address(), &spots[n]))
            break;
        ++n;
    }
    file_.Prefetch(spots, n);
}

// Entry 0 of `ahead` is `at` itself, with key and address but no record; the records start at
// entry 1. At index 3 of a leaf of 10, going forward with `most` 4, n is 4 and entries 0 to 4
// stand for indexes 3 to 7. If the record of entry 3 fails, `count` ends as 3.
void CKeyIndex::ReadAhead(const KeyCursorEntry& at, bool forward, std::size_t most,
                          KeyReadAhead* ahead) {
    // Records this far ahead start loading while the nearer ones are copied.
    constexpr std::size_t kLoadAhead = 8;
    ahead->count = ahead->served = 0;
    if (!at.page)
        return;
    const IndexPage ip = Page(at.page);
    const unsigned count = std::min<unsigned>(ip.Count(), m_);
    if (at.index >= count || ip.RightChild() != kNone)
        return;
    std::size_t n = std::min<std::size_t>(forward ? count - 1u - at.index : at.index, most);
    const std::uint16_t kl = key_.keyLength;
    const std::uint16_t rl = file_.FixedLength();
    try {
        ahead->keys.resize((n + 1) * kl);
        ahead->addresses.resize(n + 1);
        ahead->records.resize((n + 1) * rl);
    } catch (const std::bad_alloc&) {
        // Reading ahead is optional: `count` is still 0 here, so running out of memory only means
        // there is nothing to serve.
        return;
    }
    ahead->page = at.page->PageNumber();
    ahead->firstIndex = at.index;
    ahead->forward = forward;
    ahead->keyLength = kl;
    ahead->recordLength = rl;
    for (std::size_t d = 0; d <= n; ++d) {
        const IndexEntry e = ip.Entry(forward ? at.index + d : at.index - d);
        if (e.LeftChild() != kNone) { // not a leaf after all
            // Only the entries before this one are kept, since the neighbour of an entry with a
            // child may lie on another page.
            n = d == 0 ? 0 : d - 1;
            break;
        }
        std::memcpy(ahead->keys.data() + d * kl, e.Key(), kl);
        ahead->addresses[d] = e.Address();
    }
    // The records lie on pages all over the file. The headers of all their
    // pages first: each prefetch waits for its page's address translation,
    // and in this short loop the lookups overlap, where one at a time in the
    // copying loop each would hold up the copies behind it.
    for (std::size_t d = 1; d <= n; ++d)
        store_.PrefetchMappedPage(ahead->addresses[d]);
    // Starts the first eight records; the copying loop then starts one more per pass. With n of
    // 12, records 1 to 8 start here and 9 to 12 during passes 1 to 4.
    for (std::size_t d = 1; d <= std::min(n, kLoadAhead); ++d)
        store_.PrefetchMappedRecord(ahead->addresses[d]);
    KeyValue built{};
    std::size_t read = 0;
    for (std::size_t d = 1; d <= n; ++d) {
        if (d + kLoadAhead <= n)
            store_.PrefetchMappedRecord(ahead->addresses[d + kLoadAhead]);
        std::uint8_t* record = ahead->records.data() + d * rl;
        // The key is built again from the copied bytes and compared with the entry's key, so a
        // copy that does not match its entry ends the run.
        if (!store_.CopyMappedRecord(ahead->addresses[d], record) ||
            BuildKey(key_, record, rl, built.data()) != status::Ok ||
            std::memcmp(built.data(), ahead->keys.data() + d * kl, kl) != 0)
            break;
        read = d;
    }
    // Adds one for entry 0; a run without any record read counts as nothing, not as one entry.
    ahead->count = read ? read + 1 : 0;
}

// An empty result is no error: it tells SearchMode to do the full search instead.
KeyCursorEntry CKeyIndex::StepOnLeaf(const LeafHint& hint, const std::uint8_t* key, int mode) {
    if (hint.keyNumber != key_.keyNumber || hint.page == kNone)
        return {};
    // A page that cannot be read as an index page is left to the search,
    // which reports what is wrong when the page is still on its path.
    CPageBuffer* b = nullptr;
    if (GetIndexPage(hint.page, &b) != status::Ok)
        return {};
    const IndexPage ip = Page(b);
    const unsigned count = ip.Count();
    // The index is tested against the count before the entry is touched. The key must still match
    // as well, since an entry moved by an insert or delete would have the wrong neighbours.
    if (hint.index >= count || ip.RightChild() != kNone ||
        ip.Entry(hint.index).LeftChild() != kNone ||
        CompareKeys(ip.Entry(hint.index).Key(), key) != 0)
        return {};
    // On a leaf the entries next to each other are next to each other in the
    // whole tree; past either end of the page the search finds the neighbour.
    if (mode == kReadNext && hint.index + 1u < count)
        return {b, static_cast<std::uint16_t>(hint.index + 1)};
    if (mode == kReadPrevious && hint.index > 0)
        return {b, static_cast<std::uint16_t>(hint.index - 1)};
    return {};
}

// Takes the answer from the hinted leaf, from the tree's edge or from Search, then turns the entry
// into record addresses. The modes are bits: last (10) contains previous (2) and first (12)
// contains next (4), so the tests with & below also cover them.
Status CKeyIndex::SearchMode(const std::uint8_t* key, int mode, KeyHit* hit,
                             const LeafHint* hint) {
    *hit = KeyHit{};
    KeyCursorEntry answer;
    if (hint && (mode == kReadPrevious || mode == kReadNext)) {
        cur_.Clear();
        answer = StepOnLeaf(*hint, key, mode);
    }
    if (answer.page) {
        hit->fromLeaf = true;
    } else if (mode == kReadFirst || mode == kReadLast) {
        cur_.Clear();
        const bool first = mode == kReadFirst;
        std::uint32_t page = Root();
        unsigned depth = 0;
        while (page != kNone) {
            if (++depth > kMaxIndexDepth)
                return status::IndexTooDeep;
            CPageBuffer* b = nullptr;
            if (Status s = GetIndexPage(page, &b); s != status::Ok)
                return s;
            const IndexPage ip = Page(b);
            const unsigned count = ip.Count();
            if (count == 0) {
                if (depth > 1)
                    return status::BadData; // only the root may be empty
                // An empty root leaves `answer` without a page, which ends as EndOfFile.
                break;
            }
            // The smallest entry is reached through the left child of each page's entry 0, the
            // greatest through each page's right child.
            const std::uint32_t child = first ? ip.Entry(0).LeftChild() : ip.RightChild();
            if (child == kNone) {
                answer = {b, static_cast<std::uint16_t>(first ? 0 : count - 1)};
                break;
            }
            page = child;
        }
    } else {
        if (Status s = Search(key); s != status::Ok)
            return s;
        if (mode & kReadPrevious)
            answer = cur_.previous;
        else if (mode & kReadNext)
            answer = cur_.next;
        else
            answer = cur_.exact;
        // Modes 3 and 5 ask for a neighbour or an equal key, and the equal one wins. In a tree of
        // 10, 20, 30, mode 5 with key 20 gives 20, and with key 15 also gives 20.
        if ((mode & kReadExact) && cur_.exact.page)
            answer = cur_.exact;
    }
    if (!answer.page)
        return mode == kReadExact ? status::KeyNotFound : status::EndOfFile;
    hit->entry = answer;
    const IndexEntry e = Entry(answer);
    const std::uint32_t first = e.Address();
    // Without a chain to follow, the entry's address is the whole answer, and `previous` and
    // `next` stay empty.
    if (!key_.duplicates || !linkOffset_ || file_.Flags() & format::kFileKeyOnly) {
        hit->current = first;
        return status::Ok;
    }
    const std::uint32_t last = e.LastAddress();
    // A chain of one record has no neighbours, so its record need not be read.
    if (first == last) {
        hit->current = first;
        return status::Ok;
    }
    std::uint8_t* slot = nullptr;
    CPageBuffer* b = nullptr;
    // Going backward enters a chain at its last record, going forward at its first. For a chain A,
    // B, C, mode 2 gives current C and previous B, while mode 4 gives current A and next B.
    if (mode & kReadPrevious) {
        hit->current = last;
        Status s = store_.ResolveAddress(last, false, &slot, &b);
        if (s != status::Ok)
            return s == status::NoCurrent ? status::BadData : s;
        hit->previous = format::GetPrevDuplicate(slot, linkOffset_);
    } else {
        hit->current = first;
        Status s = store_.ResolveAddress(first, false, &slot, &b);
        if (s != status::Ok)
            return s == status::NoCurrent ? status::BadData : s;
        hit->next = format::GetNextDuplicate(slot, linkOffset_);
    }
    return status::Ok;
}

// Either appends the record to the chain of an equal key, or puts a new entry on a leaf. The entry
// count grows only in the second case, since a chain has one entry however long it is.
Status CKeyIndex::InsertEntry(const std::uint8_t* key, std::uint32_t address, std::uint8_t* slot) {
    if (m_ < 2)
        return status::KeyTooLong; // an index page must hold two entries to split
    const bool dup = key_.duplicates && slot && linkOffset_;
    std::uint32_t root = Root();
    if (root == kNone) {
        CPageBuffer* b = nullptr;
        if (Status s = store_.NewIndexPage(&root, &b); s != status::Ok)
            return s;
        // The new root is linked in before the walk, so the loop below needs no case for an empty
        // tree.
        SetRoot(root);
    }
    cur_.Clear();
    std::uint32_t page = root;
    for (;;) {
        // Tested before the path is extended, so a damaged tree cannot push the path beyond its
        // limit.
        if (cur_.depth >= kMaxIndexDepth)
            return status::IndexTooDeep;
        CPageBuffer* b = nullptr;
        if (Status s = GetIndexPage(page, &b); s != status::Ok)
            return s;
        const IndexPage ip = Page(b);
        const unsigned count = ip.Count();
        bool equal = false;
        const unsigned i = LowerBound(ip, count, key, &equal);
        if (equal) {
            if (!dup)
                return status::DuplicateKey;
            // The record joins the end of the chain.
            IndexEntry e = ip.Entry(i);
            const std::uint32_t last = e.LastAddress();
            std::uint8_t* lastSlot = nullptr;
            // This is the one step here that can fail, so it comes before any link is written.
            // Appending C to A, B then sets B's next to C, C's previous to B and the entry's last
            // address to C.
            if (Status s = DuplicateSlot(last, &lastSlot); s != status::Ok)
                return s;
            format::PutNextDuplicate(lastSlot, linkOffset_, address);
            format::PutPrevDuplicate(slot, linkOffset_, last);
            format::PutNextDuplicate(slot, linkOffset_, kNone);
            e.SetLastAddress(address);
            Cxfile::MarkDirty(b);
            cur_.Clear();
            return status::Ok;
        }
        // The index serves twice: on the leaf it is where the new entry goes, and on the pages
        // above it is the child taken, which is also where a separator coming up from a split
        // belongs.
        cur_.path[cur_.depth++] = {b, static_cast<std::uint16_t>(i)};
        const std::uint32_t child = i < count ? ip.Entry(i).LeftChild() : ip.RightChild();
        if (child == kNone)
            break;
        page = child;
    }
    try {
        // Room for 2 * m_ + 3 entries: Rebalance gathers at most two full pages and a separator (2
        // * m_ + 1), InsertAt at most m_ + 1. The last place, 2 * m_ + 2, is outside both and
        // holds the new entry.
        if (work_.size() < std::size_t{es_} * (2u * m_ + 3u))
            work_.resize(std::size_t{es_} * (2u * m_ + 3u));
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
    std::uint8_t* entry = work_.data() + std::size_t{es_} * (2u * m_ + 2u);
    IndexEntry ne(entry, key_.keyLength);
    ne.SetLeftChild(kNone);
    std::memcpy(ne.Key(), key, key_.keyLength);
    ne.SetAddress(address);
    if (key_.duplicates)
        ne.SetLastAddress(address);
    if (dup) {
        // A new key starts a chain of one, with both ends open.
        format::PutPrevDuplicate(slot, linkOffset_, kNone);
        format::PutNextDuplicate(slot, linkOffset_, kNone);
    }
    const int level = cur_.depth - 1;
    Status s = InsertAt(level, cur_.path[level].index, entry);
    if (s == status::Ok)
        AddEntryCount(1);
    cur_.Clear();
    return s;
}

// Puts the entry at `pos` and splits upward while pages are full. With m_ of 4, adding 25 to 10,
// 20, 30, 40 leaves 10, 20 on the new left page, sends 25 up and keeps 30, 40 here. The old page
// keeps the upper half, so the parent's link to it stays right and the separator goes in just
// before it.
Status CKeyIndex::InsertAt(int level, unsigned pos, std::uint8_t* entry) {
    // A copy of its own, because each split overwrites work_ and replaces the entry to be placed
    // one level up.
    std::vector<std::uint8_t> carry(entry, entry + es_);
    for (;;) {
        CPageBuffer* b = cur_.path[level].page;
        std::uint8_t* d = b->Data();
        IndexPage ip = Page(b);
        const unsigned count = ip.Count();
        const std::size_t base = format::index_page::kEntries;
        if (count < m_) {
            std::memmove(d + base + std::size_t{es_} * (pos + 1), d + base + std::size_t{es_} * pos,
                         std::size_t{es_} * (count - pos));
            std::memcpy(d + base + std::size_t{es_} * pos, carry.data(), es_);
            ip.SetCount(static_cast<std::uint16_t>(count + 1));
            Cxfile::MarkDirty(b);
            return status::Ok;
        }
        // Split: the M + 1 entries in order, the lower half to a new page on
        // the left, the one after it up into the parent.
        std::uint8_t* all = work_.data();
        std::memcpy(all, d + base, std::size_t{es_} * pos);
        std::memcpy(all + std::size_t{es_} * pos, carry.data(), es_);
        std::memcpy(all + std::size_t{es_} * (pos + 1), d + base + std::size_t{es_} * pos,
                    std::size_t{es_} * (count - pos));
        const unsigned total = count + 1;
        const unsigned half = total / 2;
        std::uint32_t leftNumber = 0;
        CPageBuffer* left = nullptr;
        // The page is taken before `b` is changed, so a failure here leaves `b` as it was.
        if (Status s = store_.NewIndexPage(&leftNumber, &left); s != status::Ok)
            return s;
        IndexPage lp = Page(left);
        std::memcpy(left->Data() + base, all, std::size_t{es_} * half);
        lp.SetCount(static_cast<std::uint16_t>(half));
        IndexEntry sep(all + std::size_t{es_} * half, key_.keyLength);
        // The separator's old left subtree lies above the left page's last entry, so it becomes
        // that page's right child. This must be read before the next line overwrites it with the
        // new page's number.
        lp.SetRightChild(sep.LeftChild());
        sep.SetLeftChild(leftNumber);
        // With m_ of 2, the smallest allowed, three entries split into one left, one up and one
        // right, so neither half is empty.
        const unsigned rightCount = total - half - 1;
        std::memcpy(d + base, all + std::size_t{es_} * (half + 1), std::size_t{es_} * rightCount);
        std::memset(d + base + std::size_t{es_} * rightCount, 0,
                    std::size_t{es_} * (count - rightCount));
        ip.SetCount(static_cast<std::uint16_t>(rightCount));
        Cxfile::MarkDirty(left);
        Cxfile::MarkDirty(b);
        carry.assign(sep.Data(), sep.Data() + es_);
        // The root itself was split: a new root with one entry joins the halves. The tree grows
        // only here, at the top, so its leaves stay at one depth.
        if (level == 0) {
            std::uint32_t rootNumber = 0;
            CPageBuffer* root = nullptr;
            if (Status s = store_.NewIndexPage(&rootNumber, &root); s != status::Ok)
                return s;
            IndexPage rp = Page(root);
            std::memcpy(root->Data() + base, carry.data(), es_);
            rp.SetCount(1);
            rp.SetRightChild(b->PageNumber());
            Cxfile::MarkDirty(root);
            SetRoot(rootNumber);
            return status::Ok;
        }
        --level;
        pos = cur_.path[level].index;
    }
}

// The entry's left child link goes with it while the right child stays. That suits a leaf, and a
// parent whose left page was just merged away.
Status CKeyIndex::RemoveFromPage(CPageBuffer* b, unsigned i) {
    IndexPage ip = Page(b);
    const unsigned count = ip.Count();
    if (i >= count)
        return status::BadData;
    std::uint8_t* d = b->Data() + format::index_page::kEntries;
    std::memmove(d + std::size_t{es_} * i, d + std::size_t{es_} * (i + 1),
                 std::size_t{es_} * (count - i - 1));
    std::memset(d + std::size_t{es_} * (count - 1), 0, es_);
    ip.SetCount(static_cast<std::uint16_t>(count - 1));
    Cxfile::MarkDirty(b);
    return status::Ok;
}

// A record inside a chain needs only its neighbours relinked, one at the end of a chain also
// changes the entry's first or last address, and a record alone under its key takes the entry out
// of the tree.
Status CKeyIndex::DeleteEntry(const std::uint8_t* key, std::uint32_t address, std::uint8_t* slot) {
    const bool dup = key_.duplicates && slot && linkOffset_;
    std::uint32_t p = kNone, n = kNone;
    // Joins `p` and `n` to each other and clears the record's own links. They are captured by
    // reference, so the values read further down are the ones used.
    auto unlink = [&]() -> Status {
        if (p != kNone) {
            std::uint8_t* ps = nullptr;
            if (Status s = DuplicateSlot(p, &ps); s != status::Ok)
                return s;
            format::PutNextDuplicate(ps, linkOffset_, n);
        }
        if (n != kNone) {
            std::uint8_t* ns = nullptr;
            if (Status s = DuplicateSlot(n, &ns); s != status::Ok)
                return s;
            format::PutPrevDuplicate(ns, linkOffset_, p);
        }
        format::PutPrevDuplicate(slot, linkOffset_, kNone);
        format::PutNextDuplicate(slot, linkOffset_, kNone);
        return status::Ok;
    };
    if (dup) {
        p = format::GetPrevDuplicate(slot, linkOffset_);
        n = format::GetNextDuplicate(slot, linkOffset_);
        // A record linked to itself is damage; unlinking it would leave a neighbour pointing at
        // the deleted record.
        if (p == address || n == address)
            return status::BadData;
        // The entry names only the ends of a chain, so taking out a middle record needs no walk
        // through the tree.
        if (p != kNone && n != kNone)
            return unlink();
    }
    cur_.Clear();
    std::uint32_t page = Root();
    CPageBuffer* found = nullptr;
    unsigned at = 0;
    while (!found) {
        if (page == kNone)
            return status::KeyNotFound;
        if (cur_.depth >= kMaxIndexDepth)
            return status::IndexTooDeep;
        CPageBuffer* b = nullptr;
        if (Status s = GetIndexPage(page, &b); s != status::Ok)
            return s;
        const IndexPage ip = Page(b);
        const unsigned count = ip.Count();
        bool equal = false;
        const unsigned i = LowerBound(ip, count, key, &equal);
        cur_.path[cur_.depth++] = {b, static_cast<std::uint16_t>(i)};
        if (equal) {
            found = b;
            at = i;
        } else {
            page = i < count ? ip.Entry(i).LeftChild() : ip.RightChild();
        }
    }
    IndexEntry e = Page(found).Entry(at);
    if (dup && (p != kNone || n != kNone)) {
        // For a chain A, B, C, deleting A moves the first address to B, and deleting C moves the
        // last address to B. The entry must name the record at that end, or the tree and the chain
        // disagree.
        if (p == kNone) {
            if (e.Address() != address)
                return status::BadData;
            e.SetAddress(n);
        } else {
            if (e.LastAddress() != address)
                return status::BadData;
            e.SetLastAddress(p);
        }
        Cxfile::MarkDirty(found);
        cur_.Clear();
        return unlink();
    }
    if (e.Address() != address)
        return status::BadData; // the entry names another record
    CPageBuffer* leaf = found;
    unsigned leafIndex = at;
    if (e.LeftChild() != kNone) {
        // An inner entry: take the greatest entry of its left subtree in its place.
        std::uint32_t down = e.LeftChild();
        // Follows right children down to a leaf. Each step notes Count() as its index, the place
        // of the right child, so that Rebalance can find the siblings on the way back.
        while (down != kNone) {
            if (cur_.depth >= kMaxIndexDepth)
                return status::IndexTooDeep;
            CPageBuffer* d = nullptr;
            if (Status s = GetIndexPage(down, &d); s != status::Ok)
                return s;
            const IndexPage dp = Page(d);
            cur_.path[cur_.depth++] = {d, dp.Count()};
            down = dp.RightChild();
            leaf = d;
        }
        const IndexPage lp = Page(leaf);
        // Tested before one is taken off the count, which would wrap around on an empty page.
        if (lp.Count() == 0)
            return status::BadData;
        leafIndex = lp.Count() - 1u;
        const IndexEntry last = lp.Entry(leafIndex);
        // The first 4 bytes, the child link, stay: the entry changes its key and addresses but
        // still stands above the same left subtree.
        std::memcpy(e.Data() + 4, last.Data() + 4, es_ - 4u);
        Cxfile::MarkDirty(found);
    }
    // The page is a leaf in either case, so no subtree is lost with the entry.
    if (Status s = RemoveFromPage(leaf, leafIndex); s != status::Ok)
        return s;
    AddEntryCount(-1);
    Status s = Rebalance();
    cur_.Clear();
    // Both neighbours are none here, so this only resets the record's own links, and only once the
    // tree is in order.
    if (s == status::Ok && dup)
        s = unlink();
    return s;
}

// Climbs the path from the leaf while a page holds fewer than m_ / 2 entries; the root has no such
// minimum. With m_ of 4, pages of 1 and 2 and their separator make 4 entries and merge; pages of 1
// and 4 make 6, which are shared out as 3, one up and 2.
Status CKeyIndex::Rebalance() {
    try {
        if (work_.size() < std::size_t{es_} * (2u * m_ + 3u))
            work_.resize(std::size_t{es_} * (2u * m_ + 3u));
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
    const std::size_t base = format::index_page::kEntries;
    while (cur_.depth > 1) {
        CPageBuffer* b = cur_.path[cur_.depth - 1].page;
        if (Page(b).Count() >= m_ / 2)
            break;
        CPageBuffer* parent = cur_.path[cur_.depth - 2].page;
        IndexPage pp = Page(parent);
        const unsigned ci = cur_.path[cur_.depth - 2].index;
        const unsigned pc = pp.Count();
        if (ci > pc)
            return status::BadData;
        CPageBuffer* leftSib = nullptr;
        CPageBuffer* rightSib = nullptr;
        if (ci > 0) {
            if (Status s = GetIndexPage(pp.Entry(ci - 1).LeftChild(), &leftSib); s != status::Ok)
                return s;
        }
        if (ci < pc) {
            // The page after the parent's last entry is its right child, not the left child of an
            // entry.
            const std::uint32_t r = ci + 1 < pc ? pp.Entry(ci + 1).LeftChild() : pp.RightChild();
            if (Status s = GetIndexPage(r, &rightSib); s != status::Ok)
                return s;
        }
        CPageBuffer* L = nullptr;
        CPageBuffer* R = nullptr;
        unsigned sepIndex = 0;
        // Takes the sibling with more entries, the left one on a tie. `sepIndex` is the parent's
        // entry between the two pages, whose left child is L.
        if (leftSib && !(rightSib && Page(rightSib).Count() > Page(leftSib).Count())) {
            L = leftSib;
            R = b;
            sepIndex = ci - 1;
        } else if (rightSib) {
            L = b;
            R = rightSib;
            sepIndex = ci;
        } else {
            return status::BadData;
        }
        // Damaged links could name one page twice or the parent itself, and the copies below would
        // then overwrite their own source.
        if (L == R || L == parent || R == parent)
            return status::BadData;
        IndexPage lp = Page(L);
        IndexPage rp = Page(R);
        const unsigned nl = lp.Count(), nr = rp.Count();
        const unsigned total = nl + nr + 1;
        std::uint8_t* all = work_.data();
        std::memcpy(all, L->Data() + base, std::size_t{es_} * nl);
        IndexEntry sep(all + std::size_t{es_} * nl, key_.keyLength);
        std::memcpy(sep.Data(), pp.Entry(sepIndex).Data(), es_);
        // The separator comes down between the two pages, so what lay right of L's last entry now
        // lies left of it.
        sep.SetLeftChild(lp.RightChild());
        std::memcpy(all + std::size_t{es_} * (nl + 1), R->Data() + base, std::size_t{es_} * nr);
        if (total > m_) {
            // At least m_ + 1 entries are shared, so after one goes up both pages hold at least m_
            // / 2: with 5 entries and m_ of 4, each gets 2.
            const unsigned k = total / 2;
            std::memset(L->Data() + base, 0, std::size_t{es_} * m_);
            std::memcpy(L->Data() + base, all, std::size_t{es_} * k);
            lp.SetCount(static_cast<std::uint16_t>(k));
            IndexEntry up(all + std::size_t{es_} * k, key_.keyLength);
            lp.SetRightChild(up.LeftChild());
            IndexEntry ps = pp.Entry(sepIndex);
            // Only the key and addresses go up; the parent's entry keeps its link to L. The
            // parent's count does not change, so the climb ends here.
            std::memcpy(ps.Data() + 4, up.Data() + 4, es_ - 4u);
            const unsigned rc = total - k - 1;
            std::memset(R->Data() + base, 0, std::size_t{es_} * m_);
            std::memcpy(R->Data() + base, all + std::size_t{es_} * (k + 1), std::size_t{es_} * rc);
            rp.SetCount(static_cast<std::uint16_t>(rc));
            Cxfile::MarkDirty(L);
            Cxfile::MarkDirty(R);
            Cxfile::MarkDirty(parent);
            break; // both pages now hold enough
        }
        // Merges into R because the parent's link to R outlives the separator, while the link to L
        // goes with it. R's right child also stays valid as the end of the merged page.
        std::memcpy(R->Data() + base, all, std::size_t{es_} * total);
        rp.SetCount(static_cast<std::uint16_t>(total));
        Cxfile::MarkDirty(R);
        if (Status s = RemoveFromPage(parent, sepIndex); s != status::Ok)
            return s;
        store_.FreePage(L);
        // The root gave up its last entry and only R is left below it, so R becomes the root and
        // the tree loses a level.
        if (cur_.depth - 2 == 0 && pp.Count() == 0) {
            SetRoot(R->PageNumber());
            store_.FreePage(parent);
            break;
        }
        // The parent is one entry shorter and may now be below the minimum itself.
        --cur_.depth;
    }
    return status::Ok;
}

} // namespace orv
