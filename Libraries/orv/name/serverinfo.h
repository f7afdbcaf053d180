// The configured database manager servers of the client configuration: one
// process-wide list, newest entry first. The server program leaves it empty.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

// One configured server.
struct Cserverinfo {
    std::string name;       // the configuration section's name
    std::string clientpath; // client-side path prefix the server serves
    std::string host;
    std::int32_t transport = 1; // 1: TCP
    std::uint16_t port = 1022;
    std::optional<std::string> serverpath; // server-side folder replacing the prefix
};

class Cserverinfolist {
public:
    Cserverinfolist() = default;
    virtual ~Cserverinfolist() = default;
    Cserverinfolist(const Cserverinfolist&) = delete;
    Cserverinfolist& operator=(const Cserverinfolist&) = delete;

    // Puts `server` at the head of the list.
    void Add(Cserverinfo server);
    // Removes every entry.
    void Clear();
    // A copy of the entries, newest first.
    std::list<Cserverinfo> Entries() const;
    bool Empty() const;

private:
    mutable std::mutex mutex_;
    std::list<Cserverinfo> servers_;
};

// The process-wide list.
Cserverinfolist& ServerInfoList();

} // namespace orv
