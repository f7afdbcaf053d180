/*
 * Compares and copies TCP names through the base-class interface; the casts turn away other kinds
 * of name.
 */
#include "orv/name/clientname.h"

#include "platform/text_case.h"

#include <cstddef>

namespace orv {

bool Ctcpname::Equals(const Cclientname& other) const {
    const auto* tcp = dynamic_cast<const Ctcpname*>(&other);
    if (tcp == nullptr || !host_ || !tcp->host_)
        return false;
    return port_ == tcp->port_ && platform::equals_ignoring_case(*host_, *tcp->host_);
}

bool Ctcpname::Assign(const Cclientname& other) {
    const auto* tcp = dynamic_cast<const Ctcpname*>(&other);
    if (tcp == nullptr)
        return false;
    // Assigning a name to itself changes nothing and still counts as a copy made.
    if (tcp != this) {
        host_ = tcp->host_;
        port_ = tcp->port_;
    }
    return true;
}

} // namespace orv
