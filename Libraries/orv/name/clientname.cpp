#include "orv/name/clientname.h"

#include <cstddef>

namespace orv {
namespace {

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

} // namespace

bool Ctcpname::Equals(const Cclientname& other) const {
    const auto* tcp = dynamic_cast<const Ctcpname*>(&other);
    if (tcp == nullptr || !host_ || !tcp->host_)
        return false;
    return port_ == tcp->port_ && EqualIgnoringAsciiCase(*host_, *tcp->host_);
}

bool Ctcpname::Assign(const Cclientname& other) {
    const auto* tcp = dynamic_cast<const Ctcpname*>(&other);
    if (tcp == nullptr)
        return false;
    if (tcp != this) {
        host_ = tcp->host_;
        port_ = tcp->port_;
    }
    return true;
}

} // namespace orv
