// The B-tree of one key: key building from records, search with a read mode,
// insert with page splits, delete with borrowing and merging, and the chains
// of records that share a key value (in insertion order, linked through the
// records' duplicate links).
//
// A CKeyIndex works for one operation inside the caller's bracket, with the
// file's own lock held; its search cursor and path are its own (reads of one
// key on several threads each have theirs) and hold page buffers of that
// bracket only. Every page and count read from
// the file is checked: damage answers 2 (or 13 for a path deeper than 16
// levels), never an access outside a page.
#pragma once

#include "orv/file/key_table.h"
#include "orv/file/position.h"
#include "orv/file/record_storage.h"
#include "orv/format/index_page.h"
#include "orv/os/status.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

class Cxfile;

// What a search with a read mode found.
struct KeyHit {
    KeyCursorEntry entry;
    std::uint32_t previous = 0xFFFFFFFFu;
    std::uint32_t current = 0xFFFFFFFFu;
    std::uint32_t next = 0xFFFFFFFFu;
    bool fromLeaf = false; // found next to the hinted entry, without a search
};

class CKeyIndex {
public:
    CKeyIndex(Cxfile& file, const CKeyAdmin& key, CRecordStore& store);

    // The key of a record into `out` (at least the key's length). Records
    // shorter than the furthest segment end count as padded with zero bytes.
    // 21 for a key longer than 256 bytes, 2 when the segments do not add up.
    static Status BuildKey(const CKeyAdmin& key, const std::uint8_t* record, std::size_t length,
                           std::uint8_t* out);
    int CompareKeys(const std::uint8_t* a, const std::uint8_t* b) const;

    // Fills the cursor: previous, exact and next entries around the key.
    Status Search(const std::uint8_t* key);
    // Read modes: 1 exact, 2 previous, 4 next, 10 last, 12 first (3 and 5
    // follow). No answer: 4 for mode 1, else 9. With a hint (modes 2 and 4
    // only), the entry before or after the hinted one is taken without a
    // search when the hinted page is a leaf of this key whose entry still
    // holds `key` and the neighbour lies on the same page; the caller has
    // checked that the file did not change since the hint was noted.
    Status SearchMode(const std::uint8_t* key, int mode, KeyHit* hit,
                      const LeafHint* hint = nullptr);
    // Inserts the entry of a record (key-only files: no slot, the address is
    // the record number). 5 for a duplicate in a key without duplicates.
    Status InsertEntry(const std::uint8_t* key, std::uint32_t address, std::uint8_t* slot);
    // Deletes the record's entry, or takes the record out of its chain.
    Status DeleteEntry(const std::uint8_t* key, std::uint32_t address, std::uint8_t* slot);

    // A scan read the entry and goes on forward or backward: the records of
    // the next few entries on its leaf start loading into the processor's
    // cache (see CPageFile::Prefetch). Records only; no effect on any answer.
    void PrefetchAhead(const KeyCursorEntry& at, bool forward);
    // A scan reads on from `at`, an entry of a leaf: up to `most` entries
    // after it (before it, going backward) on the same leaf are read into
    // `ahead` with their records, taken straight from the file's mapping
    // (CRecordStore::CopyMappedRecord). Stops at the leaf's end and before
    // the first entry whose record cannot be read that way or does not hold
    // the entry's key. Sets the entries, the leaf page, entry 0's place and
    // the lengths; `ahead` holds no entry to serve when none was read.
    void ReadAhead(const KeyCursorEntry& at, bool forward, std::size_t most,
                   KeyReadAhead* ahead);

    format::IndexEntry Entry(const KeyCursorEntry& e) const;
    std::uint32_t Root() const;

private:
    // The neighbour of the hinted entry on its leaf, or no entry.
    KeyCursorEntry StepOnLeaf(const LeafHint& hint, const std::uint8_t* key, int mode);
    Status GetIndexPage(std::uint32_t page, CPageBuffer** b);
    format::IndexPage Page(CPageBuffer* b) const;
    // The first of a page's `count` entries not below the key; `equal` when
    // that entry equals it.
    unsigned LowerBound(const format::IndexPage& ip, unsigned count, const std::uint8_t* key,
                        bool* equal) const;
    void SetRoot(std::uint32_t page);
    void AddEntryCount(int delta);
    Status InsertAt(int level, unsigned pos, std::uint8_t* entry);
    Status RemoveFromPage(CPageBuffer* b, unsigned i);
    Status Rebalance();
    Status DuplicateSlot(std::uint32_t address, std::uint8_t** slot);

    Cxfile& file_;
    const CKeyAdmin& key_;
    KeyCursor cur_; // this operation's search cursor and path
    CRecordStore& store_;
    std::uint16_t ps_;
    std::uint16_t es_; // entry size
    std::uint16_t m_;  // entries per page
    std::uint16_t linkOffset_;
    std::vector<std::uint8_t> work_;
};

} // namespace orv
