// Cclientmgr: the process-wide registry of connections to database manager
// servers. Until the client connections exist it holds none, and Clear has
// nothing to close.
#pragma once

namespace orv {

class Cclientmgr {
public:
    Cclientmgr() = default;
    virtual ~Cclientmgr() = default;
    Cclientmgr(const Cclientmgr&) = delete;
    Cclientmgr& operator=(const Cclientmgr&) = delete;

    // Closes and deletes every connection; called when the library is released.
    void Clear();
};

// The process-wide registry.
Cclientmgr& ClientManager();

} // namespace orv
