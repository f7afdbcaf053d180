/*
 * Hands out slot numbers from one process-wide vector, with g_lock held for each access. The
 * vector never shrinks, so a slot number stays valid as an index.
 */
#include "QZSetup/remote_statement_table.h"

#include <mutex>
#include <new>
#include <vector>

namespace qzsetup {
namespace {

std::mutex g_lock;
std::vector<COrvRemoteStatement*> g_slots; // null: a free slot

} // namespace

std::uint16_t RemoteStatementTable::Take(COrvRemoteStatement* statement) {
    std::lock_guard lock(g_lock);
    // With slots 0 to 2 held and 1 freed, the next caller gets 1.
    for (std::size_t i = 0; i < g_slots.size(); ++i)
        if (g_slots[i] == nullptr) {
            g_slots[i] = statement;
            return static_cast<std::uint16_t>(i);
        }
    // The highest number given is 65534, since 65535 means no slot.
    if (g_slots.size() >= kNone)
        return kNone;
    try {
        g_slots.push_back(statement);
    } catch (const std::bad_alloc&) {
        return kNone;
    }
    return static_cast<std::uint16_t>(g_slots.size() - 1);
}

void RemoteStatementTable::Free(std::uint16_t index) {
    std::lock_guard lock(g_lock);
    if (index < g_slots.size())
        g_slots[index] = nullptr;
}

std::size_t RemoteStatementTable::Size() {
    std::lock_guard lock(g_lock);
    return g_slots.size();
}

} // namespace qzsetup
