// Cclientmgr: the process-wide registry of connections to database manager
// servers, one connection per server name, newest first. Remote record files
// and remote databases take their server's connection here and give their use
// back when they close; a connection stays registered (and connected) when
// nobody uses it, until Clear.
#pragma once

#include "orv/client/clienttcp.h"
#include "orv/name/clientname.h"
#include "orv/os/status.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace orv {

class Cclient;

class Cclientmgr {
public:
    Cclientmgr() = default;
    // Clears.
    virtual ~Cclientmgr();
    Cclientmgr(const Cclientmgr&) = delete;
    Cclientmgr& operator=(const Cclientmgr&) = delete;

    // The connection for `name`, connected and greeted: the first registered
    // connection whose name Equals `name`, else a new TCP connection for a
    // TCP name (any other kind: 99 and no connection). Its use count then
    // includes the caller, who gives the use back (Cclient::ReleaseUse) when
    // done, also after a non-zero status. A connection that is not connected
    // is connected and greeted (Hello, versions 3 to 7: the reply's status)
    // only by a caller who is its one user; with other users it answers 99,
    // so a broken connection is never re-established under them. A failed
    // connect is 99.
    Status GetClient(const Cclientname& name, std::shared_ptr<Cclient>* client);

    // Disconnects every connection, head first, and forgets it. A connection
    // that a file still holds lives on, disconnected (its requests answer 99).
    void Clear();

    // Links a connection at the head of the list; GetClient does so for the
    // connections it makes, tests for stand-ins.
    void Add(std::shared_ptr<Cclient> client);
    std::size_t Count() const;

    // The timing of connections made from now on (tests shorten it).
    void SetTiming(const Cclienttcp::Timing& timing);

private:
    mutable std::mutex lock_; // the list and the timing
    std::list<std::shared_ptr<Cclient>> clients_;
    Cclienttcp::Timing timing_;
};

// The process-wide registry.
Cclientmgr& ClientManager();

} // namespace orv
