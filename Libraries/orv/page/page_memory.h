// Memory for the page cache's buffers. Buffers are carved from 2 MiB blocks
// aligned to 2 MiB that the system is asked to back with huge pages: a cache
// of tens of megabytes read at random then costs a few TLB entries instead of
// one per buffer (a plain allocation also puts each 4 KiB page across two
// system pages). A piece given back is reused for the next piece of its size;
// a block none of whose pieces is in use goes back to the system.
//
// Under AddressSanitizer the pieces are separated by poisoned gaps, and free
// pieces and the untouched rest of a block are poisoned, so reads and writes
// past a buffer are still reported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

struct PageMemoryStats {
    std::size_t blocks = 0;     // blocks held from the system
    std::size_t piecesInUse = 0;
};

class PageMemory {
public:
    static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;

    // `bytes` zeroed bytes aligned to 64; throws std::bad_alloc when the
    // system has no memory left. Thread-safe.
    static std::uint8_t* Take(std::size_t bytes);
    // Gives back a piece Take made with the same size.
    static void Give(std::uint8_t* piece, std::size_t bytes);
    static PageMemoryStats Stats();
};

} // namespace orv
