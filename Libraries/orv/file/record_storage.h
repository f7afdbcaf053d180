// Record storage of a local record file: pages taken from the free-page chain
// or the end of the file, slots from the deleted-record chain or the current
// data page, and the bytes beyond a slot's fixed part (or the whole compressed
// record) as a chain of segments in slot-directory pages, stored from the end
// backward so that every segment begins with the link to the one after it.
//
// A CRecordStore works for one operation inside the bracket the caller runs
// on the file (with the file's own lock held); it keeps no state between
// operations. Every address is checked before use: addresses from callers
// answer 82 when they name no occupied slot, addresses and links read from the
// file answer 2 when they are damaged.
#pragma once

#include "orv/file/xfile.h"
#include "orv/format/data_page.h"
#include "orv/format/record_address.h"
#include "orv/format/slot_directory.h"
#include "orv/os/status.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

// One segment of a slot-directory page.
struct SlotSegment {
    std::uint16_t index = 0;
    std::uint8_t* data = nullptr;
    std::uint16_t length = 0;
    bool continues = false;
};

// The slot-directory operations on one page buffer. Every offset is checked
// against the page: a damaged directory answers 2.
Status SlotDirCheck(const format::SlotDirectoryPage& dir, std::uint16_t pageSize);
// Free bytes (0 when at most 2) and the entry a new segment takes.
Status SlotDirFirstFree(format::SlotDirectoryPage& dir, std::uint16_t pageSize, std::uint16_t* free,
                        std::uint16_t* index);
// Makes room for a segment of at least `minimum` and at most `wanted` bytes;
// out->length 0 when there is not enough room.
Status SlotDirInsert(format::SlotDirectoryPage& dir, std::uint16_t pageSize, std::uint16_t minimum,
                     std::uint16_t wanted, bool continues, SlotSegment* out);
Status SlotDirLocate(format::SlotDirectoryPage& dir, std::uint16_t pageSize, unsigned index,
                     SlotSegment* out);
Status SlotDirDelete(format::SlotDirectoryPage& dir, std::uint16_t pageSize, unsigned index);

class CRecordStore {
public:
    explicit CRecordStore(Cxfile& file);

    // Where an address points. `fromCaller` picks the answer for a bad
    // address: 82 for a caller's address, 2 for one read from the file. The
    // page must lie below the page count and be a data page, and a slot of the
    // current data page must lie in its used part. 0xFFFFFFFF answers 8.
    Status ResolveAddress(std::uint32_t address, bool fromCaller, std::uint8_t** slot,
                          CPageBuffer** page = nullptr);
    bool SlotOccupied(const std::uint8_t* slot) const;
    // How the file's slots are laid out (a compressed file has no fixed part).
    format::SlotLayout Layout() const;
    // Where an address points, without reading anything; false for an
    // address that names no slot.
    bool SpotOf(std::uint32_t address, PageSpot* spot) const;
    // The record an address read from the file names, copied into `record`
    // (FixedLength bytes) straight from the file's mapping (see
    // CPageFile::MappedReads), with the checks ResolveAddress and a page
    // load make. False when the file keeps records in chains, the bytes are
    // not mapped, or any check fails: the caller then reads the record the
    // usual way, which reports what is wrong.
    bool CopyMappedRecord(std::uint32_t address, std::uint8_t* record) const;
    // Starts loading the header of an address's page from the mapping into
    // the processor's cache. The load also brings the page's address
    // translation, which a prefetch must wait for: asked for a run of
    // addresses in a tight loop, the translations are looked up side by side.
    void PrefetchMappedPage(std::uint32_t address) const;
    // Starts loading the slot of an address from the mapping into the
    // processor's cache.
    void PrefetchMappedRecord(std::uint32_t address) const;

    // Takes a page: the free-page chain's head, or a new page at the end of
    // the file (208 at the page limit).
    Status AllocatePage(bool dataPage, std::uint32_t* number, CPageBuffer** buffer);
    // An empty index page.
    Status NewIndexPage(std::uint32_t* number, CPageBuffer** buffer);
    // Puts a page (an emptied index page) on the free-page chain.
    void FreePage(CPageBuffer* page);

    // Takes a slot for a new record: the deleted-record chain's head, else the
    // next slot of the current data page, else a new data page.
    Status AllocateSlot(std::uint32_t* address, std::uint8_t** slot);
    // Stores a record into its slot: the fixed part, and the rest (or the
    // compressed record) as a chain. Duplicate links are left to the caller.
    Status StoreRecordData(std::uint8_t* slot, const std::uint8_t* record, std::size_t length);
    // The whole record held in a slot, expanded in compressed files.
    Status LoadRecord(const std::uint8_t* slot, std::vector<std::uint8_t>* record);
    // The record a caller's address names, for an update or delete: the
    // address is resolved as ResolveAddress does, a free slot answers 4, and
    // the slot, its page and the whole record are handed back.
    Status LoadAddressedRecord(std::uint32_t address, std::uint8_t** slot, CPageBuffer** page,
                               std::vector<std::uint8_t>* record);
    // Deletes the chain of a slot's record from its pages (variable and
    // compressed files); the slot's link is left as it was.
    Status FreeChain(const std::uint8_t* slot);
    // Frees a slot: zero, at the head of the deleted-record chain.
    void FreeSlot(std::uint8_t* slot, std::uint32_t address);

    bool Chained() const { return chained_; }
    bool Compressed() const { return compressed_; }
    // Offset of the chain link in a slot.
    std::uint16_t LinkOffset() const { return compressed_ ? 0 : fixed_; }

private:
    format::HeaderPage Header() const;
    // Decodes an address and checks it as every use of it needs: a page below
    // the page count and the limit, an address that encodes back to itself,
    // a slot of the current data page inside its used part.
    bool CheckedSpot(std::uint32_t address, format::SlotPosition* pos) const;
    Status StoreChain(std::uint8_t* linkAt, const std::uint8_t* bytes, std::size_t count);
    Status TakeDirectoryPage(std::uint32_t* number, CPageBuffer** buffer);
    void AddFreeSpacePage(CPageBuffer* page);
    Status ReadChain(format::ChainLink link, std::vector<std::uint8_t>* out);
    template <typename Visit>
    Status WalkChain(format::ChainLink link, std::uint32_t pages, Visit visit);

    Cxfile& file_;
    std::uint16_t pageSize_;
    std::uint16_t slotSize_;
    std::uint16_t fixed_; // fixed part kept in the slot (0 in compressed files)
    bool chained_;
    bool compressed_;
};

} // namespace orv
