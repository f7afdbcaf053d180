// Name objects: where a record file or SQL database lives. Kind 0 is a file
// opened in this process, kind 1 a database manager server reached over TCP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orv {

inline constexpr std::int32_t kLocalNameKind = 0;
inline constexpr std::int32_t kTcpNameKind = 1;

class Cclientname {
public:
    virtual ~Cclientname() = default;

    std::int32_t Kind() const { return kind_; }

    // True when `other` has the same kind; a local name has nothing else to compare.
    virtual bool Equals(const Cclientname& other) const { return other.kind_ == kind_; }
    // Copies what `other` names into this object; the base has nothing to copy.
    // True when the copy was made.
    virtual bool Assign(const Cclientname& other) { return other.kind_ == kind_; }

protected:
    explicit Cclientname(std::int32_t kind) : kind_(kind) {}
    Cclientname(const Cclientname&) = default;
    Cclientname& operator=(const Cclientname&) = default;

private:
    std::int32_t kind_;
};

// A file opened in this process.
class Clocalname final : public Cclientname {
public:
    Clocalname() : Cclientname(kLocalNameKind) {}
};

// A database manager server: host name or address and TCP port.
class Ctcpname final : public Cclientname {
public:
    static constexpr std::uint16_t kDefaultPort = 1022;

    Ctcpname() : Cclientname(kTcpNameKind) {}
    Ctcpname(std::string host, std::uint16_t port)
        : Cclientname(kTcpNameKind), host_(std::move(host)), port_(port) {}

    // True when `other` is a TCP name, both hosts are set, the ports are equal
    // and the hosts are equal ignoring ASCII letter case. A name without a host
    // equals nothing, not even itself.
    bool Equals(const Cclientname& other) const override;
    // Takes the host and port of `other` when it is a TCP name; any other kind
    // of name leaves this one unchanged and answers false.
    bool Assign(const Cclientname& other) override;

    const std::optional<std::string>& Host() const { return host_; }
    std::uint16_t Port() const { return port_; }
    void SetHost(std::string host) { host_ = std::move(host); }
    void SetPort(std::uint16_t port) { port_ = port; }

private:
    std::optional<std::string> host_;
    std::uint16_t port_ = kDefaultPort;
};

} // namespace orv
