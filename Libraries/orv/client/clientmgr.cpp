/*
 * Hands out one shared connection per server name. A lookup under the registry's lock finds the
 * connection or makes it, and counts the caller as a user; connecting and greeting run after the
 * lock is given back, so a slow host does not hold up callers for other servers. Clear likewise
 * takes the list out under the lock and disconnects outside it.
 */
#include "orv/client/clientmgr.h"

#include "orv/client/client.h"
#include "orv/wire/protocol.h"

#include <new>
#include <utility>

namespace orv {

Cclientmgr::~Cclientmgr() {
    Clear();
}

Status Cclientmgr::GetClient(const Cclientname& name, std::shared_ptr<Cclient>* client) {
    client->reset();
    std::shared_ptr<Cclient> taken;
    std::uint32_t uses = 0;
    {
        std::lock_guard lock(lock_);
        for (const std::shared_ptr<Cclient>& c : clients_)
            if (c->GetName().Equals(name)) {
                taken = c;
                break;
            }
        if (!taken) {
            if (name.Kind() != kTcpNameKind)
                return status::NoConnection;
            try {
                taken = std::make_shared<Cclienttcp>(static_cast<const Ctcpname&>(name), timing_);
                clients_.push_front(taken);
            } catch (const std::bad_alloc&) {
                return status::OutOfMemory;
            }
        }
        // Counted under the lock: a caller that comes while another still holds its use reads at
        // least 2, so it does not start a second connect on the same object.
        taken->AddUse();
        uses = taken->UseCount();
    }
    *client = taken;
    if (taken->IsConnected())
        return status::Ok;
    if (uses != 1 || !taken->Connect())
        return status::NoConnection;
    Ccombuffer& request = taken->Request();
    // The request buffer is shared by the connection's users, so what an earlier one left must go
    // before the greeting.
    request.Clear();
    wire::EncodeHello(request, {wire::kLowestVersion, wire::kHighestVersion});
    return taken->Transact(0);
}

void Cclientmgr::Clear() {
    std::list<std::shared_ptr<Cclient>> gone;
    {
        std::lock_guard lock(lock_);
        gone.swap(clients_);
    }
    for (const std::shared_ptr<Cclient>& c : gone)
        c->Disconnect();
}

void Cclientmgr::Add(std::shared_ptr<Cclient> client) {
    std::lock_guard lock(lock_);
    clients_.push_front(std::move(client));
}

std::size_t Cclientmgr::Count() const {
    std::lock_guard lock(lock_);
    return clients_.size();
}

void Cclientmgr::SetTiming(const Cclienttcp::Timing& timing) {
    std::lock_guard lock(lock_);
    timing_ = timing;
}

Cclientmgr& ClientManager() {
    static Cclientmgr manager;
    return manager;
}

} // namespace orv
