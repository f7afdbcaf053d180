// A shared memory view of an open file, for a file that only this process
// writes: copying a page in or out of the view moves the same bytes as a
// positioned write or read, through the same system page cache, without a
// system call each time. Forcing the file's buffers to disk covers what was
// written through the view.
//
// The view covers only bytes the file is known to hold (its size when mapped,
// raised by Cover as the file grows), inside a larger reservation of address
// space so that growth seldom remaps. A copy that faults (the file was cut
// behind our back, or the disk failed to deliver a page) answers false instead
// of ending the process: the caller then repeats the transfer with a system
// call, which reports the real error. (A cut that leaves part of the
// system page holding the last covered bytes is not seen: bytes copied in
// beyond the new end there are lost, as the file is not extended. Files that
// only this process writes are not cut by others in normal work.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

class MappedFileView {
public:
    MappedFileView() = default;
    ~MappedFileView() { Unmap(); }
    MappedFileView(const MappedFileView&) = delete;
    MappedFileView& operator=(const MappedFileView&) = delete;

    // Maps the open descriptor, read and write when `writable`, read only
    // otherwise, covering the first `fileSize` bytes. False when the system
    // refuses (nothing is mapped then).
    bool Map(int fd, std::uint64_t fileSize, bool writable);
    void Unmap();
    bool IsMapped() const { return base_ != nullptr; }
    bool Writable() const { return writable_; }

    // The file now holds at least `fileSize` bytes: the view covers them too.
    // A reservation too small is remapped; when that fails the view unmaps
    // itself and answers false.
    bool Cover(std::uint64_t fileSize);
    std::uint64_t Covered() const { return covered_; }
    bool Covers(std::uint64_t offset, std::size_t count) const {
        return base_ && offset <= covered_ && count <= covered_ - offset;
    }

    // Copies `count` bytes at `offset` of the file out of, or into, the view.
    // The range must be covered (and the view writable for CopyIn). False when
    // the access faulted; no byte count is promised then.
    bool CopyOut(void* to, std::uint64_t offset, std::size_t count) const;
    bool CopyIn(std::uint64_t offset, const void* from, std::size_t count);
    // Asks the processor to start loading the cache line at `offset` when the
    // view covers it; never faults, changes nothing.
    void Prefetch(std::uint64_t offset) const {
        if (base_ && offset < covered_)
            __builtin_prefetch(base_ + offset);
    }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t reserved_ = 0; // bytes of address space mapped
    std::uint64_t covered_ = 0;
    int fd_ = -1;
    bool writable_ = false;
};

} // namespace orv
