/*
 * Takes the mutex in every list operation, so threads can share the one list that ServerInfoList
 * builds on first use.
 */
#include "orv/name/serverinfo.h"

namespace orv {

void Cserverinfolist::Add(Cserverinfo server) {
    std::lock_guard lock(mutex_);
    servers_.push_front(std::move(server));
}

void Cserverinfolist::Clear() {
    std::lock_guard lock(mutex_);
    servers_.clear();
}

std::list<Cserverinfo> Cserverinfolist::Entries() const {
    std::lock_guard lock(mutex_);
    // The copy lets callers iterate without holding the lock.
    return servers_;
}

bool Cserverinfolist::Empty() const {
    std::lock_guard lock(mutex_);
    return servers_.empty();
}

Cserverinfolist& ServerInfoList() {
    static Cserverinfolist list;
    return list;
}

} // namespace orv
