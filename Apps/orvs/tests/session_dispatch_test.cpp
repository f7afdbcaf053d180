// The request loop and the dispatcher, driven with byte-exact frames through
// the in-memory session: frames, the handshake and the opcodes every session
// answers the same way whatever files it has.
#include "support/record_wire.h"
#include "support/session_harness.h"

#include <gtest/gtest.h>

namespace {

using orvstest::Bytes;
using orvstest::ByteWriter;
using orvstest::MemorySession;

// A status travels as four bytes, low byte first, so 205 is CD 00 00 00.
const Bytes kOk{0, 0, 0, 0};
const Bytes kStatus1{1, 0, 0, 0};
const Bytes kStatus205{0xCD, 0, 0, 0};

TEST(SessionFrames, KeepAliveBetweenRequestsIsSkipped) {
    MemorySession s;
    // FF FF stands where a frame's length is expected. One comes before the first request and two
    // in a row before the second.
    s.Feed({0xFF, 0xFF});
    s.FeedRequest(ByteWriter().u16(11).u16(3).u16(7));
    s.Feed({0xFF, 0xFF, 0xFF, 0xFF});
    s.FeedRequest(ByteWriter().u16(16));
    s.Run();
    // Two frames, each a two-byte length of 4 and a status: 0 for the accepted hello, then 1 for
    // opcode 16. The keep-alives get no answer.
    EXPECT_EQ(s.TakeSent(), (Bytes{4, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0}));
    EXPECT_FALSE(s.Ended());
}

TEST(SessionFrames, EndFrameStopsWithoutReply) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    // A frame length of zero ends the loop, so the request behind it must remain in the input.
    s.Feed({0, 0});
    s.FeedRequest(ByteWriter().u16(16)); // never read
    s.Run();
    EXPECT_TRUE(s.TakeSent().empty());
    EXPECT_TRUE(s.InputLeft());
}

TEST(SessionFrames, EveryReplyIsFlushedBeforeTheNextRead) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    // The handshake has already sent a reply, which must not be counted below.
    s.ResetCounters();
    for (int i = 0; i < 3; ++i)
        s.FeedRequest(ByteWriter().u16(17));
    s.Run();
    EXPECT_EQ(s.Sends(), 3u);
    EXPECT_EQ(s.Frames(), 3u);
    EXPECT_EQ(s.Staged(), 0u);
}

TEST(SessionHello, AcceptedRanges) {
    // A hello is accepted when its range shares a version with 3 to 7: 1 to 3 meets it at 3, 7 to
    // 9 at 7, while 8 to 9 misses it. After a refusal both stored versions read 0.
    struct Case {
        Bytes request;
        bool accepted;
        std::uint16_t lowest, highest;
    } cases[] = {
        {ByteWriter().u16(11).u16(3).u16(7), true, 3, 7},
        {ByteWriter().u16(11).u16(1).u16(3), true, 1, 3},
        {ByteWriter().u16(11).u16(7).u16(9), true, 7, 9},
        {ByteWriter().u16(11).u16(5), true, 5, 5}, // highest missing: equal to lowest
        {ByteWriter().u16(11).u16(8).u16(9), false, 0, 0},
        {ByteWriter().u16(11).u16(1).u16(2), false, 0, 0},
        {ByteWriter().u16(11).u16(0).u16(7), false, 0, 0}, // lowest 0 holds no handshake
    };
    for (const Case& c : cases) {
        MemorySession s;
        const auto frames = s.Exchange(c.request);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], c.accepted ? kOk : kStatus205);
        EXPECT_EQ(s.ClientLowestVersion(), c.lowest);
        EXPECT_EQ(s.ClientHighestVersion(), c.highest);
    }
}

TEST(SessionHello, HelloWithoutAVersionIsMalformedAndChangesNothing) {
    MemorySession s;
    // Before a handshake: status 1 alone, and still no handshake.
    EXPECT_EQ(s.Exchange(ByteWriter().u16(11)), std::vector<Bytes>{kStatus1});
    EXPECT_EQ(s.Exchange(ByteWriter().u16(11).u8(3)), std::vector<Bytes>{kStatus1});
    EXPECT_EQ(s.ClientLowestVersion(), 0);
    EXPECT_EQ(s.Exchange(ByteWriter().u16(3).u16(0)), std::vector<Bytes>{kStatus205});
    // After one: the earlier handshake stays.
    ASSERT_TRUE(s.Handshake(3, 7));
    EXPECT_EQ(s.Exchange(ByteWriter().u16(11)), std::vector<Bytes>{kStatus1});
    EXPECT_EQ(s.ClientLowestVersion(), 3);
    EXPECT_EQ(s.ClientHighestVersion(), 7);
    // Status 1 instead of 205 shows that the request got past the handshake check.
    EXPECT_EQ(s.Exchange(ByteWriter().u16(16)), std::vector<Bytes>{kStatus1});
}

TEST(SessionHello, RefusedHelloDropsAnEarlierHandshake) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake(3, 7));
    // Version 8 is just above the accepted range. The next request gets 205, as if no hello had
    // ever succeeded, until a new handshake is made.
    EXPECT_EQ(s.Exchange(ByteWriter().u16(11).u16(8).u16(8)), std::vector<Bytes>{kStatus205});
    EXPECT_EQ(s.Exchange(ByteWriter().u16(3).u16(0)), std::vector<Bytes>{kStatus205});
    ASSERT_TRUE(s.Handshake(5, 5));
    EXPECT_EQ(s.ClientHighestVersion(), 5);
}

TEST(SessionHello, EveryOpcodeBeforeHelloGets205Alone) {
    MemorySession s;
    for (std::uint16_t op = 0; op <= 40; ++op) {
        if (op == 11)
            continue;
        // Operands that would be valid do not matter either.
        const auto frames = s.Exchange(ByteWriter().u16(op).u16(0).u16(0).u32(0));
        ASSERT_EQ(frames.size(), 1u) << op;
        EXPECT_EQ(frames[0], kStatus205) << op;
    }
    EXPECT_FALSE(s.Ended()); // opcode 15 did not end the session
    // One byte is too short for an opcode, yet the missing handshake is still reported first.
    EXPECT_EQ(s.Exchange(Bytes{0x2A}), std::vector<Bytes>{kStatus205}); // not even an opcode
}

TEST(SessionDispatch, UnassignedOpcodesGiveStatus1) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    // 0xFFFF is an ordinary unassigned opcode here, because only the length field gives it the
    // keep-alive meaning.
    for (std::uint16_t op : {16, 17, 24, 40, 0xFFFF}) {
        EXPECT_EQ(s.Exchange(ByteWriter().u16(op)), std::vector<Bytes>{kStatus1}) << op;
    }
    EXPECT_EQ(s.Exchange(Bytes{0x10}), std::vector<Bytes>{kStatus1}); // cut opcode
}

TEST(SessionDispatch, EndSessionEndsTheLoopWithoutReply) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    s.FeedRequest(ByteWriter().u16(15));
    // Left in the input as a marker: had the loop gone on, this request would have been consumed
    // and answered with status 1.
    s.FeedRequest(ByteWriter().u16(16)); // never read
    s.Run();
    EXPECT_TRUE(s.Ended());
    EXPECT_TRUE(s.TakeSent().empty());
    EXPECT_TRUE(s.InputLeft());
}

TEST(SessionDispatch, SqlRequestsWithoutOperandsAreMalformed) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    // These opcodes are known, so the failure carries a text, unlike the bare status of an
    // unassigned opcode.
    for (std::uint16_t op : {18, 19, 21, 22, 23})
        EXPECT_EQ(s.Exchange(ByteWriter().u16(op)), std::vector<Bytes>{orvstest::Failure(1, "Malformed request")})
            << op;
    EXPECT_TRUE(s.Exchange(ByteWriter().u16(20)).empty()); // DbInterrupt never answers
}

TEST(SessionDispatch, FailedSendEndsTheLoop) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    // Switched on only after the handshake, which needs its reply to get through.
    s.FailSends(true);
    s.FeedRequest(ByteWriter().u16(16));
    s.FeedRequest(ByteWriter().u16(16));
    s.Run();
    EXPECT_TRUE(s.InputLeft()); // the second request was never read
}

} // namespace
