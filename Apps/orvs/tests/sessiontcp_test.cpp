// Csessiontcp's framing on a connected loopback socket: reading frames in
// blocking and polling mode, the send stage, addresses and closing.

#include "tcp_client.h"

#include "sessiontcp.h"

#include "support/child_process.h" // WaitUntil
#include "platform/timing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using orvsnet::Bytes;
using orvsnet::TcpClient;
using boost::asio::ip::tcp;

// Makes Request and Reply public, so that a test can look at the payload just read and fill in the
// one to be written.
class Probe : public orvs::Csessiontcp {
public:
    using orvs::Csession::Reply;
    using orvs::Csession::Request;
};

// A session whose socket is connected to a test client.
class Connected : public ::testing::Test {
protected:
    // The client connects before accept is called. On loopback the listening socket's queue
    // completes the connection, so one thread can do both steps without waiting for itself.
    void SetUp() override {
        client_ = std::make_unique<TcpClient>(acceptor_.local_endpoint().port());
        ASSERT_TRUE(client_->Connected());
        acceptor_.accept(session_->Socket());
        session_->PrepareSocket();
    }

    // Waits until bytes from the client are readable on the session's socket.
    bool Arrived() {
        // One descriptor is polled for up to ten seconds: 1 means there is something to read,
        // while a timeout gives 0 and so false.
        pollfd p{session_->Socket().native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    }
    Bytes RequestBytes() {
        auto& request = session_->Request();
        return Bytes(request.Data(), request.Data() + request.Length());
    }
    // The reply buffer is reused between writes, so it is cleared first. WriteMessage leaves the
    // reply in place, so one SetReply serves many writes of the same frame.
    void SetReply(const Bytes& payload) {
        auto& reply = session_->Reply();
        reply.Clear();
        reply.WriteBytes(payload.data(), payload.size());
    }

    boost::asio::io_context io_;
    // Port 0 lets the system choose a free port, which SetUp then reads back for the client.
    tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<Probe> session_ = std::make_shared<Probe>();
    std::unique_ptr<TcpClient> client_;
};

TEST_F(Connected, BlockingReadSkipsKeepAlivesAndReturnsThePayload) {
    // Two keep-alive words of 0xFFFF, then the length 3 with its low byte first, then three
    // payload bytes. The result counts the payload only, not the length word.
    ASSERT_TRUE(client_->SendBytes({0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0x0B, 0x00, 0x07}));
    EXPECT_EQ(session_->ReadMessage(true), 3);
    EXPECT_EQ(RequestBytes(), (Bytes{0x0B, 0x00, 0x07}));
    EXPECT_EQ(session_->Request().ReadOffset(), 0u);
    EXPECT_FALSE(session_->IsBusy());
}

TEST_F(Connected, PollingReadReportsNothingWaiting) {
    EXPECT_EQ(session_->ReadMessage(false), 0);
    ASSERT_TRUE(client_->SendBytes({0xFF, 0xFF}));
    // Without this wait the polling read could run before the bytes had arrived, and its 0 would
    // say nothing about keep-alives.
    ASSERT_TRUE(Arrived());
    EXPECT_EQ(session_->ReadMessage(false), 0) << "a keep-alive alone is nothing to do";
    ASSERT_TRUE(client_->SendBytes({2, 0, 0x14, 0x00}));
    ASSERT_TRUE(Arrived());
    EXPECT_EQ(session_->ReadMessage(false), 2);
    EXPECT_EQ(RequestBytes(), (Bytes{0x14, 0x00}));
}

// A request that polls for input while it runs (a long SQL statement) may
// read the client's end-of-session frame; the session must still end once
// the request is done.
TEST_F(Connected, EndFrameReadWhilePollingIsNotLost) {
    // A length of 0 is the end frame. A whole two-byte frame follows it, so a read that went past
    // the end would return 2 instead of 0.
    ASSERT_TRUE(client_->SendBytes({0, 0, 2, 0, 0x0B, 0x00}));
    ASSERT_TRUE(Arrived());
    EXPECT_EQ(session_->ReadMessage(false), 0);
    EXPECT_EQ(session_->ReadMessage(true), 0) << "the end frame is reported again, the next frame is not read";
    EXPECT_EQ(session_->ReadMessage(false), 0);
}

TEST_F(Connected, PollingReadCompletesAFrameOnceItHasBegun) {
    // Only the low byte of the length word is sent at first. The polling read may no longer answer
    // 0 then, since the byte it has taken belongs to a frame.
    ASSERT_TRUE(client_->SendBytes({3}));
    ASSERT_TRUE(Arrived());
    // The read has to wait for the rest of the frame, so it runs on a thread of its own while this
    // one sends the remainder.
    auto read = std::async(std::launch::async, [this] { return session_->ReadMessage(false); });
    ASSERT_TRUE(client_->SendBytes({0, 0x0B, 0x00, 0x05}));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), 3);
    EXPECT_EQ(RequestBytes(), (Bytes{0x0B, 0x00, 0x05}));
}

TEST_F(Connected, FramesThatArriveTogetherTakeOneReceive) {
    // Eleven bytes in one send: a frame of 2 + 3, a keep-alive of 2 and a frame of 2 + 2.
    ASSERT_TRUE(client_->SendBytes({3, 0, 0x0B, 0x00, 0x07, 0xFF, 0xFF, 2, 0, 0x14, 0x00}));
    ASSERT_TRUE(Arrived());
    EXPECT_EQ(session_->ReadMessage(true), 3);
    EXPECT_EQ(RequestBytes(), (Bytes{0x0B, 0x00, 0x07}));
    // The second frame is already in the session's memory, not in the socket. A polling read must
    // look there first, or it would report nothing waiting.
    EXPECT_EQ(session_->ReadMessage(false), 2);
    EXPECT_EQ(RequestBytes(), (Bytes{0x14, 0x00}));
    EXPECT_EQ(session_->ReceiveCount(), 1u);
    EXPECT_EQ(session_->ReadMessage(false), 0);
}

// A frame longer than what one receive takes in is read to its end, and the
// frame after it still arrives whole.
TEST_F(Connected, LongestFrameIsReadWhole) {
    // 0xFFFE, or 65534, is the longest payload a frame can have, because a length word of 0xFFFF
    // means keep-alive.
    Bytes payload(0xFFFE);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7);
    // The longest frame, then a one-byte frame.
    Bytes frames(2 + payload.size() + 3);
    frames[0] = 0xFE;
    frames[1] = 0xFF;
    std::copy(payload.begin(), payload.end(), frames.begin() + 2);
    frames[2 + payload.size()] = 1;
    frames[2 + payload.size() + 1] = 0;
    frames[2 + payload.size() + 2] = 0x2A;
    // The socket buffers may not hold all 65539 bytes, so the send runs on another thread. On this
    // one it could block before the read had begun.
    auto send = std::async(std::launch::async, [&] { return client_->SendBytes(frames); });
    EXPECT_EQ(session_->ReadMessage(true), 0xFFFE);
    EXPECT_EQ(RequestBytes(), payload);
    EXPECT_EQ(session_->ReadMessage(true), 1);
    EXPECT_EQ(RequestBytes(), (Bytes{0x2A}));
    EXPECT_TRUE(send.get());
}

TEST_F(Connected, ReadFailsWhenThePeerHasGone) {
    client_->Close();
    // A lost connection is negative, which keeps it apart from the 0 of an end frame or of nothing
    // waiting.
    EXPECT_LT(session_->ReadMessage(true), 0);
}

TEST_F(Connected, CloseWakesABlockedReadAndStampsNoTick) {
    auto read = std::async(std::launch::async, [this] { return session_->ReadMessage(true); });
    // IsBusy turns true once the blocking read is under way. Closing before that would test a read
    // on a closed session, which the last line does separately.
    ASSERT_TRUE(WaitUntil([&] { return session_->IsBusy(); }));
    session_->Close();
    session_->Close(); // nothing when already closed
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(read.get(), 0);
    EXPECT_FALSE(session_->IsBusy());
    // The tick stamped for the waiting read must not be left behind when Close cuts that read
    // short.
    EXPECT_EQ(session_->IoTick(), 0u);
    EXPECT_TRUE(client_->WaitClosed());
    EXPECT_LT(session_->ReadMessage(true), 0);
}

TEST_F(Connected, TickOfZeroIsStampedAsOne) {
    // Replaces the clock for the whole process with one that stands at 0. The empty function at
    // the end takes it out again, so that later tests don't run on it.
    platform::set_tick_function([] { return 0u; });
    auto read = std::async(std::launch::async, [this] { return session_->ReadMessage(true); });
    EXPECT_TRUE(WaitUntil([&] { return session_->IsBusy(); }));
    EXPECT_EQ(session_->IoTick(), 1u);
    ASSERT_TRUE(client_->SendBytes({1, 0, 9}));
    EXPECT_EQ(read.get(), 1);
    platform::set_tick_function({});
}

TEST_F(Connected, FramesWaitInTheStageUntilFlushed) {
    const Bytes payload(50, 0x5A);
    SetReply(payload);
    // Each frame takes 52 bytes with its length word, so 100 of them fill 5200 bytes of the stage
    // and nothing is sent. A frame that is only staged returns 0, not its length.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(session_->WriteMessage(false), 0);
    EXPECT_EQ(session_->SendCount(), 0u);
    EXPECT_TRUE(client_->Quiet(50));
    EXPECT_EQ(session_->WriteMessage(true), 50);
    EXPECT_EQ(session_->SendCount(), 1u);
    // The flushing write adds a frame of its own to the 100 that were waiting, so 101 arrive from
    // a single send.
    for (int i = 0; i < 101; ++i) {
        orv::Ccombuffer frame;
        ASSERT_TRUE(client_->Receive(frame)) << i;
        EXPECT_EQ(Bytes(frame.Data(), frame.Data() + frame.Length()), payload);
    }
    EXPECT_TRUE(client_->Quiet(20));
}

TEST_F(Connected, FullStageGoesOutWithoutAFlush) {
    // 14600 bytes hold 280 frames of 50 bytes and their length words (14560
    // bytes); the next frame fills the stage, which goes out, and its rest
    // waits in the emptied stage.
    const Bytes small(50, 0x11);
    SetReply(small);
    for (int i = 0; i < 280; ++i) ASSERT_EQ(session_->WriteMessage(false), 0);
    EXPECT_EQ(session_->SendCount(), 0u);
    // Frame 281 would bring the stage to 14612 bytes. The first 14600 are sent and the last 12
    // wait, so the result is still 0.
    EXPECT_EQ(session_->WriteMessage(false), 0);
    EXPECT_EQ(session_->SendCount(), 1u);
    // This send carries the 12 bytes left over and one more frame of 52.
    EXPECT_EQ(session_->WriteMessage(true), 50);
    EXPECT_EQ(session_->SendCount(), 2u);
    for (int i = 0; i < 282; ++i) {
        orv::Ccombuffer frame;
        ASSERT_TRUE(client_->Receive(frame)) << i;
        ASSERT_EQ(frame.Length(), 50u);
    }
}

TEST_F(Connected, LongReplyIsSplitAcrossSendsAndArrivesWhole) {
    Bytes small(10, 0x22);
    SetReply(small);
    ASSERT_EQ(session_->WriteMessage(false), 0);
    Bytes large(40000);
    // The pattern repeats every 256 bytes and a stage holds 14600, which is no multiple of that,
    // so a stage lost or sent twice would show in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31);
    SetReply(large);
    EXPECT_EQ(session_->WriteMessage(true), 40000);
    // The small frame takes 12 bytes and the large one 40002, together 40014: two full stages of
    // 14600 and a last send of 10814.
    EXPECT_EQ(session_->SendCount(), 3u);
    orv::Ccombuffer frame;
    ASSERT_TRUE(client_->Receive(frame));
    EXPECT_EQ(Bytes(frame.Data(), frame.Data() + frame.Length()), small);
    ASSERT_TRUE(client_->Receive(frame));
    EXPECT_EQ(Bytes(frame.Data(), frame.Data() + frame.Length()), large);
}

TEST_F(Connected, EmptyReplyWritesNothingAndOversizedReplyIsRefused) {
    session_->Reply().Clear();
    // An empty reply writes no length word even with a flush. A length of 0 on the wire would mean
    // the end of the session.
    EXPECT_EQ(session_->WriteMessage(true), 0);
    EXPECT_EQ(session_->SendCount(), 0u);
    SetReply(Bytes(65534, 1));
    EXPECT_EQ(session_->WriteMessage(true), 65534);
    // One byte more would need the length word 0xFFFF, which a reader takes for a keep-alive. This
    // is refused by an exception, unlike a failed send, which gives a negative result.
    SetReply(Bytes(65535, 1));
    EXPECT_THROW(session_->WriteMessage(true), std::runtime_error);
    orv::Ccombuffer frame;
    ASSERT_TRUE(client_->Receive(frame));
    EXPECT_EQ(frame.Length(), 65534u);
    EXPECT_TRUE(client_->Quiet(20)) << "nothing of the refused reply went out";
}

TEST_F(Connected, WriteFailsOnAClosedSession) {
    session_->Close();
    SetReply(Bytes(8, 3));
    EXPECT_LT(session_->WriteMessage(true), 0);
}

TEST_F(Connected, RemoteAddressIsAddressColonPort) {
    const std::string expected = "127.0.0.1:" + std::to_string(client_->LocalPort());
    char buffer[64];
    // The result is the length without the NUL, while the buffer must have room for both.
    ASSERT_EQ(session_->RemoteAddress(buffer, sizeof buffer), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(session_->RemoteAddress(buffer, expected.size()), 0u) << "no room for the NUL";
    EXPECT_EQ(session_->RemoteAddress(buffer, expected.size() + 1), expected.size());
    session_->Close();
    EXPECT_EQ(session_->RemoteAddress(buffer, sizeof buffer), 0u);
}

TEST(Csessiontcp, UnconnectedSessionHasNoAddressAndClosesQuietly) {
    // The socket was never opened here, so the address query and Close both have to cope without a
    // connection.
    orvs::Csessiontcp session;
    char buffer[64];
    EXPECT_EQ(session.RemoteAddress(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(session.IsBusy());
    session.Close();
}

} // namespace
