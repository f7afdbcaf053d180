// The process's table of remote statements. A statement's slot number is its
// statement handle on the server: a statement takes the lowest free slot when
// it is prepared and frees it when it is finalised; when every slot is taken
// the table grows by one. The handles are chosen here for every connection of
// the process at once, so two statements alive together never share one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzsetup {

class COrvRemoteStatement;

class RemoteStatementTable {
public:
    // A statement that holds no slot.
    static constexpr std::uint16_t kNone = 0xFFFF;

    // The lowest free slot, now held by `statement`; kNone when all 65535
    // handles are in use or the table cannot grow.
    static std::uint16_t Take(COrvRemoteStatement* statement);
    // Frees the slot `index` (nothing for kNone or a slot not held).
    static void Free(std::uint16_t index);
    // Slots, free or held (for tests).
    static std::size_t Size();
};

} // namespace qzsetup
