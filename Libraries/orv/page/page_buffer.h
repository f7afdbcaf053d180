// One buffer of the process-wide page cache: the data of one page of one file.
//
// A buffer is free (no owner, at the head of the cache's least-recently-used
// list), in use by its file during one bracket, or cached by its file between
// brackets (at the tail end of the list). Its state says whether its data can
// be trusted.
#pragma once

#include <cstdint>
#include <memory>

namespace orv {

class CPageFile;
class PageCache;

class CPageBuffer {
public:
    enum State : std::uint8_t {
        kInvalid = 0, // free or invalid: the data must be read before use
        kRecheck = 1, // another process may have changed the page: revalidate before use
        kValid = 2,
        kDirty = 3, // changed: written at the end of the bracket (also while being read)
    };
    static constexpr std::uint32_t kNoPageNumber = 0xFFFFFFFFu;

    explicit CPageBuffer(std::uint16_t capacity);
    virtual ~CPageBuffer();
    CPageBuffer(const CPageBuffer&) = delete;
    CPageBuffer& operator=(const CPageBuffer&) = delete;

    std::uint8_t* Data() { return data_.get(); }
    const std::uint8_t* Data() const { return data_.get(); }
    std::uint16_t Capacity() const { return capacity_; }
    std::uint16_t PageSize() const { return pageSize_; }
    std::uint32_t PageNumber() const { return pageNumber_; }
    State GetState() const { return state_; }
    void SetState(State s) { state_ = s; }
    CPageFile* Owner() const { return owner_; }
    // Bits 0-14 of the header page's stamp when this page was last known valid.
    std::uint16_t RememberedStamp() const { return rememberedStamp_; }

private:
    friend class CPageFile;
    friend class PageCache;

    CPageBuffer* lruPrev_ = nullptr;
    CPageBuffer* lruNext_ = nullptr;
    bool inLru_ = false;
    bool taken_ = false; // in use by its owner's running bracket
    std::unique_ptr<std::uint8_t[]> data_;
    std::uint16_t capacity_ = 0;
    std::uint16_t pageSize_ = 0;
    State state_ = kInvalid;
    std::uint16_t rememberedStamp_ = 0;
    CPageFile* owner_ = nullptr;
    std::uint32_t pageNumber_ = kNoPageNumber;
    // In an update: the owner's copy of the page as it was when the update
    // first took it (an index into the owner's copies), or -1.
    std::int32_t snapshot_ = -1;
};

} // namespace orv
