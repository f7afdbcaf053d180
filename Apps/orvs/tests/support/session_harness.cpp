/*
 * Plays both ends of a connection in memory. Fed bytes wait in input_, where ReadMessage takes
 * frames from the front for the request loop. WriteMessage gathers replies in stage_, and
 * SendStage moves them to sent_ and counts the send. TakeSent and TakeFrames then hand the output
 * to the test and empty it, so each exchange sees only its own frames.
 */
#include "support/session_harness.h"

#include "orv/wire/protocol.h"

#include <algorithm>
#include <cstring>

namespace orvstest {

ByteWriter& ByteWriter::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
    return *this;
}

// The length counts the closing NUL: "ab" becomes 3, 0, 0, 0, 'a', 'b', 0.
ByteWriter& ByteWriter::str(const std::string& text) {
    u32(static_cast<std::uint32_t>(text.size() + 1));
    bytes(text.data(), text.size());
    return u8(0);
}

void MemorySession::Feed(const Bytes& bytes) {
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void MemorySession::FeedRequest(const Bytes& payload) {
    Bytes frame;
    orv::wire::AppendFrame(frame, payload.data(), payload.size());
    Feed(frame);
}

void MemorySession::FeedRequest(const orv::Ccombuffer& payload) {
    FeedRequest(Bytes(payload.Data(), payload.Data() + payload.Length()));
}

std::vector<Bytes> MemorySession::Exchange(const Bytes& payload) {
    FeedRequest(payload);
    Run();
    return TakeFrames();
}

std::vector<Bytes> MemorySession::Exchange(const orv::Ccombuffer& payload) {
    return Exchange(Bytes(payload.Data(), payload.Data() + payload.Length()));
}

bool MemorySession::Handshake(std::uint16_t lowest, std::uint16_t highest) {
    const auto frames = Exchange(ByteWriter().u16(11).u16(lowest).u16(highest));
    // Success is exactly one frame holding a 32-bit status of 0; a longer answer or a second frame
    // counts as failure.
    return frames.size() == 1 && frames[0] == Bytes{0, 0, 0, 0};
}

Bytes MemorySession::TakeSent() {
    Bytes out;
    out.swap(sent_);
    return out;
}

std::vector<Bytes> MemorySession::TakeFrames() {
    return SplitFrames(TakeSent());
}

// Takes all n bytes or none: when the input is too short it is left as it was.
bool MemorySession::ReadExact(std::uint8_t* out, std::size_t n) {
    if (closed_ || input_.size() < n)
        return false;
    std::copy_n(input_.begin(), n, out);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

int MemorySession::ReadMessage(bool block) {
    for (;;) {
        // Only a poll with no input at all returns 0 here. Once a frame has begun, missing bytes
        // are a lost connection and give -1, since nobody can feed more during the call.
        if (!block && input_.empty())
            return 0;
        std::uint8_t header[2];
        if (!ReadExact(header, 2))
            return -1;
        const std::uint16_t n = orv::wire::FrameLength(header);
        if (n == orv::wire::kKeepAliveFrame)
            continue;
        if (n == orv::wire::kEndFrame)
            return 0;
        orv::Ccombuffer& request = Request();
        request.Clear();
        // The payload is copied straight into the buffer's memory, so the room must be there
        // first. The length is set only after all the bytes have been read.
        request.Reserve(n);
        if (!ReadExact(request.Data(), n))
            return -1;
        request.SetLength(n);
        return n;
    }
}

int MemorySession::SendStage() {
    if (failSends_ || closed_) {
        // The stage is emptied on failure too, so frames from a failed send don't go out with a
        // later one.
        staged_ = 0;
        return -1;
    }
    sent_.insert(sent_.end(), stage_, stage_ + staged_);
    ++sends_;
    bytesSent_ += staged_;
    staged_ = 0;
    return 0;
}

int MemorySession::WriteMessage(bool flush) {
    orv::Ccombuffer& reply = Reply();
    const std::uint32_t length = reply.Length();
    if (length == 0)
        return 0;
    // A length field must equal its payload's length: such a frame is refused.
    if (length > orv::wire::kMaxPayload) {
        ++oversized_;
        return -1;
    }
    // There is room for the length word, because a call that leaves bytes staged leaves fewer than
    // kStageSize - 2, and a send leaves none.
    stage_[staged_] = static_cast<std::uint8_t>(length);
    stage_[staged_ + 1] = static_cast<std::uint8_t>(length >> 8);
    staged_ += 2;
    ++frames_;
    reply.SetReadOffset(0);
    std::uint32_t copied = 0;
    for (;;) {
        // A payload of 20000 on an empty stage puts 14598 bytes after its length word and sends
        // the full stage. The other 5402 go round again and stay staged unless flush is set.
        const std::size_t room = kStageSize - staged_;
        const std::size_t take = std::min<std::size_t>(room, length - copied);
        std::memcpy(stage_ + staged_, reply.Data() + copied, take);
        staged_ += take;
        copied += static_cast<std::uint32_t>(take);
        // A frame that ends within two bytes of the stage's end is sent even without a flush, as
        // the next length word might not fit.
        if (!flush && staged_ < kStageSize - 2 && copied == length)
            return 0;
        if (SendStage() < 0)
            return -1;
        if (copied == length)
            return static_cast<int>(length);
    }
}

std::size_t MemorySession::RemoteAddress(char* buffer, std::size_t size) {
    static const char kAddress[] = "memory:0";
    // The size of the array includes the NUL, so the buffer needs 9 bytes and the result is 8.
    if (size < sizeof kAddress)
        return 0;
    std::memcpy(buffer, kAddress, sizeof kAddress);
    return sizeof kAddress - 1;
}

std::vector<Bytes> SplitFrames(const Bytes& stream) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (at + 2 <= stream.size()) {
        // No length is special here: 0 gives an empty payload, and 0xFFFF is taken as a length of
        // 65535, not as a keep-alive.
        const std::size_t n = stream[at] | (stream[at + 1] << 8);
        if (at + 2 + n > stream.size())
            break;
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
        at += 2 + n;
    }
    return frames;
}

} // namespace orvstest
