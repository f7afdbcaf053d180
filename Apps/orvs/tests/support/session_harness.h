// A server session for tests that runs over memory instead of a socket: the
// test feeds the bytes a client would send, runs the request loop, and reads
// back the bytes the session sent. Replies go through a send stage like the
// TCP session's (frames gathered, sent when flushed or when the stage is
// full), and every send is counted, so tests see frames byte for byte and
// benchmarks see how many sends an answer took.
#pragma once

#include "session.h"

#include "orv/wire/combuffer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace orvstest {

using Bytes = std::vector<std::uint8_t>;

// Little-endian byte builder for expected frames and hand-made requests.
class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t v);
    ByteWriter& u16(std::uint16_t v);
    ByteWriter& u32(std::uint32_t v);
    ByteWriter& bytes(const void* data, std::size_t n);
    ByteWriter& bytes(const Bytes& b) { return bytes(b.data(), b.size()); }
    // S: u32 length + 1, the text, a NUL.
    ByteWriter& str(const std::string& text);
    const Bytes& get() const { return out_; }
    operator Bytes() const { return out_; }

private:
    Bytes out_;
};

class MemorySession : public orvs::Csession {
public:
    static constexpr std::size_t kStageSize = 14600;

    MemorySession() = default;

    // Client side: raw bytes, or a payload framed with its length.
    void Feed(const Bytes& bytes);
    void FeedRequest(const Bytes& payload);
    void FeedRequest(const orv::Ccombuffer& payload);

    // Runs the request loop until the input is used up (read as a lost
    // connection) or the session ends.
    void Run() { ServeRequests(); }
    // Feeds one request, runs the loop and answers the payloads of the frames sent.
    std::vector<Bytes> Exchange(const Bytes& payload);
    std::vector<Bytes> Exchange(const orv::Ccombuffer& payload);
    // Hello with the given range; true when it was answered 0.
    bool Handshake(std::uint16_t lowest = 3, std::uint16_t highest = 7);

    // Everything sent so far, and the frames of it (removed from the session).
    Bytes TakeSent();
    std::vector<Bytes> TakeFrames();
    // Sends made and frames written since the last ResetCounters.
    std::size_t Sends() const { return sends_; }
    std::size_t Frames() const { return frames_; }
    std::size_t BytesSent() const { return bytesSent_; }
    void ResetCounters() { sends_ = frames_ = bytesSent_ = 0; }
    // Frames still waiting in the stage (not flushed).
    std::size_t Staged() const { return staged_; }
    // The next sends fail (the peer is gone).
    void FailSends(bool fail) { failSends_ = fail; }
    bool InputLeft() const { return !input_.empty(); }
    // Replies refused because they were longer than a frame can carry.
    std::size_t Oversized() const { return oversized_; }

    // Csession transport.
    void Close() override { closed_ = true; }
    int ReadMessage(bool block) override;
    int WriteMessage(bool flush) override;
    std::size_t RemoteAddress(char* buffer, std::size_t size) override;
    bool IsBusy() const override { return false; }

    using orvs::Csession::Reply;
    using orvs::Csession::Request;

private:
    bool ReadExact(std::uint8_t* out, std::size_t n);
    int SendStage();

    std::deque<std::uint8_t> input_;
    Bytes sent_;
    std::uint8_t stage_[kStageSize] = {};
    std::size_t staged_ = 0;
    std::size_t sends_ = 0;
    std::size_t frames_ = 0;
    std::size_t bytesSent_ = 0;
    std::size_t oversized_ = 0;
    bool failSends_ = false;
    bool closed_ = false;
};

// Splits a byte stream into frame payloads (an incomplete tail is dropped).
std::vector<Bytes> SplitFrames(const Bytes& stream);

} // namespace orvstest
