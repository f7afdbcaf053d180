/*
 * Builds payloads byte by byte and plays the server side of a connection. Serve greets the client,
 * then records each request, passes it to the test's answer and writes the returned frames in
 * order. The recorded requests are shared with the test's thread through Requests, under lock_.
 */
#include "support/sql_server.h"

#include "orv/name/clientname.h"
#include "orv/wire/protocol.h"

#include <bit>

namespace qztest {

Wire& Wire::U16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
}

// The low half goes first: 0x00010002 becomes 02 00 01 00.
Wire& Wire::U32(std::uint32_t v) {
    return U16(static_cast<std::uint16_t>(v)).U16(static_cast<std::uint16_t>(v >> 16));
}

Wire& Wire::U64(std::uint64_t v) {
    return U32(static_cast<std::uint32_t>(v)).U32(static_cast<std::uint32_t>(v >> 32));
}

// The length counts the closing NUL: "ab" gives 03 00 00 00 61 62 00.
Wire& Wire::S(const std::string& text) {
    U32(static_cast<std::uint32_t>(text.size() + 1));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
}

Wire& Wire::Raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// A type tag, a 16-bit length and the bytes without a NUL: "row" gives 01 00 03 00 72 6F 77.
// Longer text than 65535 bytes does not fit the length.
Wire& Wire::Text(const std::string& text) {
    U16(1).U16(static_cast<std::uint16_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

Wire& Wire::Blob(const std::string& bytes) {
    U16(2).U16(static_cast<std::uint16_t>(bytes.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Wire& Wire::Int(std::int64_t v) {
    return U16(3).U64(static_cast<std::uint64_t>(v));
}

Wire& Wire::Real(double v) {
    return U16(4).U64(std::bit_cast<std::uint64_t>(v));
}

Bytes Reply(orv::Status status, const Bytes& rest) {
    return Wire().U32(status).Raw(rest);
}

Bytes Failure(orv::Status status, const std::string& text) {
    return Wire().U32(status).S(text);
}

// The bytes 17 00 give 23. A request too short for an opcode gives 0xFFFF instead of reading past
// its end.
std::uint16_t OpcodeOf(const Bytes& request) {
    return request.size() >= 2 ? static_cast<std::uint16_t>(request[0] | request[1] << 8) : 0xFFFF;
}

// server_ is the last member declared, so the answer, lock and request list exist before it can
// call Serve, and they outlive it on destruction.
SqlServer::SqlServer(Answer answer)
    : answer_(std::move(answer)), server_([this](orvtest::FakeConnection& c) { Serve(c); }) {}

void SqlServer::Serve(orvtest::FakeConnection& connection) {
    if (!connection.Greet())
        return;
    const auto endSession = static_cast<std::uint16_t>(orv::wire::Opcode::EndSession);
    for (;;) {
        const std::optional<Bytes> request = connection.ReadFrame(30000);
        // The request that ends the session is not recorded, so tests compare only what came
        // before it.
        if (!request || request->empty() || OpcodeOf(*request) == endSession)
            return;
        {
            // Recording before answering means a test that has its reply also finds the request in
            // Requests. The lock is released before the answer runs, since an answer may sleep.
            std::lock_guard lock(lock_);
            requests_.push_back(*request);
        }
        // An empty answer writes nothing and the loop reads the next request.
        for (const Bytes& reply : answer_(*request))
            if (!connection.WriteFrame(reply))
                return;
    }
}

// Returns a copy, so the caller can examine it while Serve goes on appending.
std::vector<Bytes> SqlServer::Requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

std::unique_ptr<orv::Cfilename> SqlServer::Name(const std::string& path) const {
    return std::make_unique<orv::Cfilename>(std::make_unique<orv::Ctcpname>("127.0.0.1", Port()),
                                            path);
}

} // namespace qztest
