// Index pages (the nodes of a key's B-tree) and freed index pages on the
// free-page chain.
//
// An index page holds an entry count at offset 6, the rightmost child at offset
// 8 (the subtree of keys above every entry; 0xFFFFFFFF in a leaf) and its
// entries from offset 12 in ascending key order. An entry is the left child
// page, the key bytes and the record address; keys with duplicates add the
// address of the last record of the duplicate chain.
#pragma once

#include "orv/format/bytes.h"
#include "orv/format/page.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv::format {

namespace index_page {
inline constexpr std::size_t kCount = 6;
inline constexpr std::size_t kRightChild = 8;
inline constexpr std::size_t kEntries = 12;
// Free-page chain: the next free page sits where the rightmost child was.
inline constexpr std::size_t kNextFree = 8;
inline constexpr std::size_t kFreeZeroFrom = 12;
} // namespace index_page

// One index entry inside a page buffer.
class IndexEntry {
public:
    IndexEntry(std::uint8_t* p, std::uint16_t key_length) : p_(p), key_length_(key_length) {}

    std::uint8_t* Data() const { return p_; }
    std::uint32_t LeftChild() const { return GetSwapped(p_); }
    void SetLeftChild(std::uint32_t v) { PutSwapped(p_, v); }
    std::uint8_t* Key() const { return p_ + 4; }
    // The record (with duplicates: the first record of the chain).
    std::uint32_t Address() const { return GetSwapped(p_ + 4 + key_length_); }
    void SetAddress(std::uint32_t v) { PutSwapped(p_ + 4 + key_length_, v); }
    // Keys with duplicates only: the last record of the chain.
    std::uint32_t LastAddress() const { return GetSwapped(p_ + 8 + key_length_); }
    void SetLastAddress(std::uint32_t v) { PutSwapped(p_ + 8 + key_length_, v); }

private:
    std::uint8_t* p_;
    std::uint16_t key_length_;
};

// Accessors over an index page buffer.
class IndexPage {
public:
    IndexPage(std::uint8_t* page, std::uint16_t entry_size, std::uint16_t key_length)
        : p_(page), entry_size_(entry_size), key_length_(key_length) {}

    std::uint16_t Count() const { return GetU16(p_ + index_page::kCount); }
    void SetCount(std::uint16_t v) { PutU16(p_ + index_page::kCount, v); }
    std::uint32_t RightChild() const { return GetSwapped(p_ + index_page::kRightChild); }
    void SetRightChild(std::uint32_t v) { PutSwapped(p_ + index_page::kRightChild, v); }

    static constexpr std::size_t EntryOffset(unsigned i, std::uint16_t entry_size) {
        return index_page::kEntries + std::size_t{entry_size} * i;
    }
    // Entry i; the caller keeps i below the page's entries per page.
    IndexEntry Entry(unsigned i) const {
        return IndexEntry(p_ + EntryOffset(i, entry_size_), key_length_);
    }

private:
    std::uint8_t* p_;
    std::uint16_t entry_size_;
    std::uint16_t key_length_;
};

// Makes the page an empty index page: its number, a non-data stamp of 0,
// count 0, no rightmost child, zeros after.
inline void InitIndexPage(std::uint8_t* page, std::uint16_t page_size, std::uint32_t number) {
    std::memset(page, 0, page_size);
    PutPageNumber(page, number);
    PutSwapped(page + index_page::kRightChild, kNoPage);
}

// Puts a page on the free-page chain: its number and stamp stay, `next` (the
// old chain head, or 0xFFFFFFFF) goes to offset 8, and everything from offset 12
// is cleared.
inline void MakeFreePage(std::uint8_t* page, std::uint16_t page_size, std::uint32_t next) {
    PutSwapped(page + index_page::kNextFree, next);
    std::memset(page + index_page::kFreeZeroFrom, 0, page_size - index_page::kFreeZeroFrom);
}
inline std::uint32_t NextFreePage(const std::uint8_t* page) {
    return GetSwapped(page + index_page::kNextFree);
}

} // namespace orv::format
