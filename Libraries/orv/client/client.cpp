#include "orv/client/client.h"

#include "orv/wire/protocol.h"

#include <string>

namespace orv {

namespace {

constexpr Status kHighestStatus = 999;

} // namespace

void Cclient::ReleaseUse() {
    std::uint32_t n = uses_.load();
    while (n > 0 && !uses_.compare_exchange_weak(n, n - 1)) {
    }
}

Status Cclient::Transact(std::uint32_t timeoutUs) {
    if (busy_ > 0 && timeoutUs == 0) {
        // Refused, never to be sent: the wait in progress would otherwise
        // send it with its next slice.
        request_.Clear();
        return status::ConnectionBusy;
    }

    if (request_.Length() > 0) {
        const std::uint32_t length = request_.Length();
        if (length > wire::kMaxPayload) {
            // The frame length is 16 bits and 0xFFFF marks a keep-alive: a
            // longer request would make the server read its tail as further
            // requests. Nothing is sent; the reply reads as a refusal.
            request_.Clear();
            reply_.Clear();
            wire::WriteFailure(reply_, status::BufferTooSmall,
                               "Request of " + std::to_string(length) +
                                   " bytes is longer than one message can carry (" +
                                   std::to_string(wire::kMaxPayload) + " bytes)");
            reply_.SetReadOffset(4);
            return status::BufferTooSmall;
        }
        const Status s = Send();
        request_.Clear();
        if (s != status::Ok) {
            reply_.Clear();
            return s;
        }
    }

    reply_.Clear();
    if (const Status s = Receive(timeoutUs); s != status::Ok)
        return s;
    Status s = 0;
    if (!wire::ReadStatus(reply_, s) || s > kHighestStatus) {
        // Not a reply of this protocol: whatever follows cannot be trusted.
        Abandon();
        reply_.Clear();
        return status::NoConnection;
    }
    return s;
}

} // namespace orv
