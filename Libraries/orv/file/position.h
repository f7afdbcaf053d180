// A handle's position in a record file: the key it walks, that key's bytes, and
// the addresses of the records around its current one.
#pragma once

#include "orv/os/status.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

inline constexpr std::uint16_t kNoKey = 0xFFFE;        // position on no key
inline constexpr std::uint16_t kStorageOrder = 0xFFFF; // walk records in storage order
inline constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMaxKeyLength = 256;

// Key number and key bytes of a position. The key buffer grows in steps of 32
// bytes and is never shrunk, so a handle that walks one key does not reallocate.
class Clogpos {
public:
    std::uint16_t keyNumber = kNoKey;

    // Stores a copy of the key; 101 when the buffer cannot grow (the old key stays).
    Status SetKey(const std::uint8_t* bytes, std::uint16_t length);

    const std::uint8_t* Key() const { return key_.data(); }
    std::uint16_t KeyLength() const { return length_; }
    std::uint16_t KeyCapacity() const { return static_cast<std::uint16_t>(key_.size()); }

private:
    std::vector<std::uint8_t> key_;
    std::uint16_t length_ = 0;
};

// The position record: what a handle holds and what the wire carries.
struct PositionRecord {
    Clogpos pos;
    std::uint32_t previous = kNoAddress;
    std::uint32_t current = kNoAddress;
    std::uint32_t next = kNoAddress;
};

// Where a handle's last read by key left it in the key's tree: a leaf page and
// an entry of it. Reading on from there needs no search from the root while
// the file's change count is the one noted here and the entry still holds the
// handle's key bytes; anything else searches.
struct LeafHint {
    std::uint64_t changeCount = 0;
    std::uint32_t page = kNoAddress; // none
    std::uint16_t index = 0;
    std::uint16_t keyNumber = kNoKey;
};

// Records a scan by key read ahead along its leaf: the entry the handle stood
// on when they were read (entry 0) and the entries after it in the scan's
// direction, each with its key, address and record. The next reads in that
// direction are served from here while the file's change count is the one
// noted and the handle still stands on the entry served last.
struct KeyReadAhead {
    std::uint64_t changeCount = 0;
    std::uint32_t page = kNoAddress; // the leaf
    std::uint16_t keyNumber = kNoKey;
    std::uint16_t firstIndex = 0; // entry 0's place on the leaf
    std::uint16_t keyLength = 0;
    std::uint16_t recordLength = 0;
    bool forward = true;
    std::size_t count = 0;  // entries held, entry 0 included
    std::size_t served = 0; // the entry the handle stands on
    std::size_t window = 0; // entries read ahead the last time
    std::vector<std::uint8_t> keys;
    std::vector<std::uint32_t> addresses;
    std::vector<std::uint8_t> records;

    bool Left() const { return served + 1 < count; }
    const std::uint8_t* Key(std::size_t i) const { return keys.data() + i * keyLength; }
    const std::uint8_t* Record(std::size_t i) const { return records.data() + i * recordLength; }
    std::uint16_t LeafIndex(std::size_t i) const {
        return static_cast<std::uint16_t>(forward ? firstIndex + i : firstIndex - i);
    }
    void Clear() { count = served = window = 0; }
};

} // namespace orv
