#include "xml_memory.h"

#include <libxml/xmlmemory.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace xml_memory {
namespace {

// Size classes by usable bytes: class k holds blocks of at least
// kSmallest + k * kStep usable bytes and less than the next class's. A block
// is filed by its usable size (rounded down) and taken for a request of its
// class's least size or less, so a block handed out is always large enough.
constexpr std::size_t kSmallest = 24;
constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = (kLargestKept - kSmallest) / kStep + 1;

struct KeptBlock {
    KeptBlock* next;
};

// Zero-initialised and trivially destructible, so reachable from any point of
// a thread's life without a constructor having run.
struct ThreadKeep {
    KeptBlock* head[kClasses];
    std::uint16_t count[kClasses];
    std::size_t bytes;
};

enum class KeepState : unsigned char { Unused, Live, Ended };

thread_local ThreadKeep t_keep;
thread_local KeepState t_state = KeepState::Unused;

// Gives the thread's blocks back when it ends. Frees that come later in the
// thread's end (the libraries' own per-thread state) go straight to free.
struct KeepEnd {
    ~KeepEnd() {
        give_back();
        t_state = KeepState::Ended;
    }
};
thread_local KeepEnd t_end;

constexpr std::size_t class_least(std::size_t k) {
    return kSmallest + k * kStep;
}

} // namespace

void* allocate(std::size_t size) {
    if (size <= kLargestKept) {
        const std::size_t k = size <= kSmallest ? 0 : (size - kSmallest + kStep - 1) / kStep;
        if (KeptBlock* block = t_keep.head[k]) {
            t_keep.head[k] = block->next;
            --t_keep.count[k];
            t_keep.bytes -= class_least(k);
            return block;
        }
    }
    return std::malloc(size != 0 ? size : 1);
}

void release(void* block) {
    if (!block)
        return;
    if (t_state != KeepState::Ended) {
        const std::size_t usable = malloc_usable_size(block);
        if (usable >= kSmallest) {
            const std::size_t k = (usable - kSmallest) / kStep;
            if (k < kClasses && t_keep.count[k] < kMaxKeptPerSize &&
                t_keep.bytes + class_least(k) <= kMaxKeptBytes) {
                if (t_state == KeepState::Unused) {
                    // Touching the end object registers its destructor.
                    static_cast<void>(&t_end);
                    t_state = KeepState::Live;
                }
                auto* kept = static_cast<KeptBlock*>(block);
                kept->next = t_keep.head[k];
                t_keep.head[k] = kept;
                ++t_keep.count[k];
                t_keep.bytes += class_least(k);
                return;
            }
        }
    }
    std::free(block);
}

void* reallocate(void* block, std::size_t size) {
    // Every block is a malloc block.
    return std::realloc(block, size);
}

char* duplicate(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(allocate(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

std::size_t kept_bytes() {
    return t_keep.bytes;
}

void give_back() {
    for (std::size_t k = 0; k < kClasses; ++k) {
        while (KeptBlock* block = t_keep.head[k]) {
            t_keep.head[k] = block->next;
            std::free(block);
        }
        t_keep.count[k] = 0;
    }
    t_keep.bytes = 0;
}

void install() {
#if !defined(__SANITIZE_ADDRESS__)
    xmlMemSetup(release, allocate, reallocate, duplicate);
#endif
}

} // namespace xml_memory
