#include "orv/page/page_memory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace orv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kGap = 64; // poisoned between pieces
#else
constexpr std::size_t kGap = 0;
#endif
constexpr std::size_t kLink = sizeof(std::uint8_t*); // a free piece's link to the next

std::size_t Rounded(std::size_t bytes) {
    return (std::max<std::size_t>(bytes, kLink) + 63) & ~std::size_t{63};
}

struct Block {
    std::uint8_t* base = nullptr;
    std::size_t carved = 0; // bytes from the base handed out so far
    std::size_t live = 0;   // pieces in use
};

std::uint8_t* NextOf(std::uint8_t* piece) {
    std::uint8_t* next = nullptr;
    std::memcpy(&next, piece, kLink);
    return next;
}
void SetNext(std::uint8_t* piece, std::uint8_t* next) {
    std::memcpy(piece, &next, kLink);
}

class Pool {
public:
    std::uint8_t* Take(std::size_t bytes) {
        const std::size_t size = Rounded(bytes);
        if (size + kGap > PageMemory::kBlockBytes)
            throw std::bad_alloc();
        std::lock_guard<std::mutex> guard(mutex_);
        // The list head exists before any piece of this size is handed out:
        // giving one back then never allocates.
        std::uint8_t*& head = free_[size];
        std::uint8_t* piece = head;
        if (piece) {
            head = NextOf(piece);
            ASAN_UNPOISON_MEMORY_REGION(piece, size);
            std::memset(piece, 0, size);
        } else {
            auto b = blocks_.find(current_);
            if (b == blocks_.end() || b->second.carved + size + kGap > PageMemory::kBlockBytes)
                b = NewBlock();
            piece = b->second.base + b->second.carved + kGap;
            b->second.carved += size + kGap;
            ASAN_UNPOISON_MEMORY_REGION(piece, size); // fresh mappings are zero
        }
        ++blocks_.at(KeyOf(piece)).live;
        ++inUse_;
        return piece;
    }

    void Give(std::uint8_t* piece, std::size_t bytes) {
        if (!piece)
            return;
        const std::size_t size = Rounded(bytes);
        std::lock_guard<std::mutex> guard(mutex_);
        const std::uintptr_t key = KeyOf(piece);
        Block& b = blocks_.at(key);
        --inUse_;
        if (--b.live != 0 || key == current_) {
            std::uint8_t*& head = free_.at(size);
            SetNext(piece, head);
            head = piece;
            ASAN_POISON_MEMORY_REGION(piece + kLink, size - kLink);
            return;
        }
        // The block's last piece: its free pieces leave the lists and the
        // block goes back to the system.
        DropFreePiecesOf(key);
        ASAN_UNPOISON_MEMORY_REGION(b.base, PageMemory::kBlockBytes);
        munmap(b.base, PageMemory::kBlockBytes);
        blocks_.erase(key);
    }

    PageMemoryStats Stats() {
        std::lock_guard<std::mutex> guard(mutex_);
        return {blocks_.size(), inUse_};
    }

private:
    static std::uintptr_t KeyOf(const std::uint8_t* p) {
        return reinterpret_cast<std::uintptr_t>(p) & ~(PageMemory::kBlockBytes - 1);
    }

    std::map<std::uintptr_t, Block>::iterator NewBlock() {
        // Twice the size, then the unaligned ends cut off: an aligned block.
        const std::size_t n = PageMemory::kBlockBytes;
        void* raw = mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + n - 1) & ~(n - 1);
        if (aligned > start)
            munmap(raw, aligned - start);
        if (const std::uintptr_t end = start + 2 * n; end > aligned + n)
            munmap(reinterpret_cast<void*>(aligned + n), end - (aligned + n));
        auto* base = reinterpret_cast<std::uint8_t*>(aligned);
        // Huge pages where the system offers them; plain pages otherwise.
        (void)madvise(base, n, MADV_HUGEPAGE);
        std::map<std::uintptr_t, Block>::iterator b;
        try {
            b = blocks_.emplace(aligned, Block{base, 0, 0}).first;
        } catch (...) {
            munmap(base, n);
            throw;
        }
        ASAN_POISON_MEMORY_REGION(base, n);
        // The block pieces were carved from before stays while it has pieces
        // in use; without, it goes back now.
        if (auto old = blocks_.find(current_); old != blocks_.end() && old->second.live == 0) {
            ASAN_UNPOISON_MEMORY_REGION(old->second.base, n);
            DropFreePiecesOf(current_);
            munmap(old->second.base, n);
            blocks_.erase(old);
        }
        current_ = aligned;
        return b;
    }

    void DropFreePiecesOf(std::uintptr_t key) {
        for (auto& entry : free_) {
            std::uint8_t* prev = nullptr;
            for (std::uint8_t* p = entry.second; p;) {
                std::uint8_t* next = NextOf(p);
                if (KeyOf(p) != key)
                    prev = p;
                else if (prev)
                    SetNext(prev, next);
                else
                    entry.second = next;
                p = next;
            }
        }
    }

    std::mutex mutex_;
    std::map<std::uintptr_t, Block> blocks_;
    std::uintptr_t current_ = 0; // the block pieces are carved from
    std::map<std::size_t, std::uint8_t*> free_; // free pieces of each size, linked through their first bytes
    std::size_t inUse_ = 0;
};

Pool& ThePool() {
    static Pool* pool = new Pool(); // never destroyed: buffers may outlive statics
    return *pool;
}

} // namespace

std::uint8_t* PageMemory::Take(std::size_t bytes) {
    return ThePool().Take(bytes);
}

void PageMemory::Give(std::uint8_t* piece, std::size_t bytes) {
    ThePool().Give(piece, bytes);
}

PageMemoryStats PageMemory::Stats() {
    return ThePool().Stats();
}

} // namespace orv
