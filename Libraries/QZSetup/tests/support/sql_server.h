// A stand-in database manager server for the remote SQL tests, and payloads
// written byte by byte from the wire layouts (not through the protocol's
// encoders, so the tests check those too).
#pragma once

#include "support/fake_server.h"

#include "orv/name/filename.h"
#include "orv/os/status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qztest {

using orvtest::Bytes;

// A payload built field by field, little-endian.
class Wire {
public:
    Wire& U16(std::uint16_t v);
    Wire& U32(std::uint32_t v);
    Wire& U64(std::uint64_t v);
    // S: u32 length + 1, the text, a NUL.
    Wire& S(const std::string& text);
    Wire& Raw(const Bytes& bytes);
    // SQL wire values.
    Wire& Null() { return U16(0); }
    Wire& Text(const std::string& text);
    Wire& Blob(const std::string& bytes);
    Wire& Int(std::int64_t v);
    Wire& Real(double v);

    operator Bytes() const { return bytes_; }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// A reply: u32 status, then `rest`.
Bytes Reply(orv::Status status, const Bytes& rest = {});
// A failing reply with its text (S).
Bytes Failure(orv::Status status, const std::string& text);

// Greets every connection, then hands each request frame to the test's
// answer, which gives the reply frames to send for it (none for a request
// the server does not answer, or to answer it later with another frame's
// reply). Every request after the Hello is kept, up to the end of the session.
class SqlServer {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes& request)>;

    explicit SqlServer(Answer answer);

    std::uint16_t Port() const { return server_.Port(); }
    // The requests received so far, oldest first.
    std::vector<Bytes> Requests() const;
    // A file name on this server: its TCP name and `path`.
    std::unique_ptr<orv::Cfilename> Name(const std::string& path) const;
    // Closes the listener and every connection.
    void Stop() { server_.Stop(); }

private:
    void Serve(orvtest::FakeConnection& connection);

    Answer answer_;
    mutable std::mutex lock_;
    std::vector<Bytes> requests_;
    orvtest::FakeServer server_;
};

// The opcode of a request payload.
std::uint16_t OpcodeOf(const Bytes& request);

} // namespace qztest
