// The remote record file against a scripted connection: every request it
// sends is kept and every reply is one the test queued, so the tests see
// exactly which operations cost a round trip and what goes on the wire.
#include "orv/client/clientmgr.h"
#include "orv/client/rxfile.h"
#include "orv/handle/ihandle.h"
#include "orv/wire/protocol.h"

#include "support/scripted_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using orv::Ccombuffer;
using orv::Cihandle;
using orv::CKeyAdmin;
using orv::Crxfile;
using orv::PositionRecord;
using orvtest::ScriptedClient;
namespace status = orv::status;
namespace wire = orv::wire;
using Bytes = std::vector<std::uint8_t>;

// One length serves the records built here: key 0 takes bytes 0 to 7, key 1 takes bytes 8 to 11,
// and the rest stays zero.
constexpr std::uint16_t kRecordLength = 32;

// Builds a key of one segment, so the key's length is the segment's length. An open refuses a
// descriptor in which the two disagree.
CKeyAdmin Key(std::uint16_t number, std::uint16_t position, std::uint16_t length) {
    CKeyAdmin k;
    k.keyNumber = number;
    k.segmentCount = 1;
    k.segmentPosition[0] = position;
    k.segmentLength[0] = length;
    k.keyLength = length;
    return k;
}

Bytes Payload(const Ccombuffer& b) {
    return Bytes(b.Data(), b.Data() + b.Length());
}

// The server's answer to an open, with the handle number the server gave out. Key 0 is 8 bytes at
// position 0 and key 1 is 4 bytes at position 8; the key tests below rely on both lengths.
Bytes OpenReply(std::uint16_t handle) {
    const CKeyAdmin keys[] = {Key(0, 0, 8), Key(1, 8, 4)};
    Ccombuffer b;
    wire::WriteFileOpenReply(b, handle, 0, kRecordLength, keys, 2);
    return Payload(b);
}

// Record n starts with an 8-byte key, "K" and seven digits, so Record(2) begins with "K1000002".
// Adding n to 1000000 keeps the number of digits fixed for small n. Byte 8, the first byte of key
// 1, holds n as well.
Bytes Record(int n) {
    Bytes r(kRecordLength, 0);
    std::string key = "K";
    key += std::to_string(1000000 + n);
    std::memcpy(r.data(), key.data(), 8);
    r[8] = static_cast<std::uint8_t>(n);
    return r;
}

// Puts record n at address 0x100 + n with its neighbours one below and one above. At(7) gives
// 0x106, 0x107 and 0x108, so an address alone tells a test which record a handle stands on.
PositionRecord At(int n, std::uint16_t key = 0) {
    PositionRecord p;
    p.pos.keyNumber = key;
    const Bytes r = Record(n);
    p.pos.SetKey(r.data(), 8);
    p.previous = 0x100 + n - 1;
    p.current = 0x100 + n;
    p.next = 0x100 + n + 1;
    return p;
}

// A reply that carries record n: its status, its position, the address the server has locked, and
// the first `length` bytes. 0xFFFFFFFF stands for no lock, and a length below 32 is a record the
// server cut.
Bytes RecordReply(orv::Status s, int n, std::uint32_t locked = 0xFFFFFFFF,
                  std::uint16_t length = kRecordLength) {
    Ccombuffer b;
    const Bytes r = Record(n);
    wire::WriteRecordReply(b, s, At(n), locked, r.data(), length);
    return Payload(b);
}

// Doubles as the plain success reply: with status 0 and no text it answers a FileClose or an
// unlock.
Bytes Failure(orv::Status s, const std::string& text) {
    Ccombuffer b;
    wire::WriteFailure(b, s, text);
    return Payload(b);
}

// A request begins with its opcode in two bytes, low byte first, so {10, 0, 5, 0} gives 10. The
// request must hold at least those two bytes.
std::uint16_t OpcodeOf(const Bytes& request) {
    return static_cast<std::uint16_t>(request[0] | request[1] << 8);
}

// Gives each test a scripted client, entered in the client manager, and two handles. Replies are
// taken in the order they were queued, so a test queues the answer before it makes the call that
// sends the request.
class RemoteFile : public ::testing::Test {
protected:
    void SetUp() override {
        client = std::make_shared<ScriptedClient>();
        orv::ClientManager().Add(client);
    }
    void TearDown() override {
        // Closing a remote handle sends a FileClose, so each handle a test left open needs a reply
        // in the queue first. Both must be closed before the file count below can be zero.
        for (Cihandle* h : {&a, &b})
            if (h->IsOpen()) {
                client->replies.push_back(Failure(0, ""));
                h->Close();
            }
        orv::ClientManager().Clear();
        EXPECT_EQ(Crxfile::FileCount(), 0u);
    }

    static std::unique_ptr<orv::Cfilename> Name(const std::string& path) {
        return std::make_unique<orv::Cfilename>(std::make_unique<orv::Ctcpname>("srv", 1022), path);
    }

    // Opens with `reply` as the server's answer (and `then` queued after it).
    orv::Status Open(Cihandle& h, const std::string& path, const Bytes& reply,
                     std::string* text = nullptr, const Bytes& then = {}) {
        // The answer is queued before the call because OpenRemote sends and receives before it
        // returns. `then` serves an open that sends a second request, such as the FileClose after
        // a refused reply.
        client->replies.push_back(reply);
        if (!then.empty())
            client->replies.push_back(then);
        Crxfile* file = nullptr;
        std::string error;
        // The file comes back through the last argument, and the handle is attached to it only
        // after Ok. After a failure the same handle can therefore be used for the next open.
        const orv::Status s = Crxfile::OpenRemote(&h, Name(path), 3, &error, nullptr, &file);
        if (s == status::Ok)
            h.AttachTo(file);
        if (text)
            *text = error;
        return s;
    }

    void Reply(const Bytes& payload) { client->replies.push_back(payload); }
    std::size_t Sent() const { return client->sent.size(); }
    const Bytes& LastSent() const { return client->sent.back(); }

    // The client manager is given this same client, so the fixture can read what the code under
    // test sent through it.
    std::shared_ptr<ScriptedClient> client;
    Cihandle a, b;
    // 64 bytes hold a whole 32-byte record; a test that wants a cut record passes a smaller size.
    std::uint8_t buffer[64] = {};
    std::uint16_t length = 0;
};

TEST_F(RemoteFile, HandlesOfOnePathShareTheFileWithAServerHandleEach) {
    ASSERT_EQ(Open(a, "/data/Orders.orv", OpenReply(0)), status::Ok);
    // The path differs from the first only in letter case and still finds the same file object.
    // The server is asked all the same, because the second handle needs a server handle of its
    // own, here 1.
    ASSERT_EQ(Open(b, "/DATA/orders.ORV", OpenReply(1)), status::Ok);
    EXPECT_EQ(Crxfile::FileCount(), 1u);
    EXPECT_EQ(a.File(), b.File());
    // The file counts as one user of the connection, however many handles share it; the use ends
    // with the last close below.
    EXPECT_EQ(client->UseCount(), 1u);
    EXPECT_EQ(a.GetFileFlags() & Crxfile::kRemoteFlag, Crxfile::kRemoteFlag);

    Reply(Failure(0, ""));
    ASSERT_EQ(b.Close(), status::Ok);
    EXPECT_EQ(LastSent(), (Bytes{1, 0, 1, 0})); // FileClose of server handle 1
    EXPECT_EQ(Crxfile::FileCount(), 1u);
    Reply(Failure(0, ""));
    ASSERT_EQ(a.Close(), status::Ok);
    EXPECT_EQ(LastSent(), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Crxfile::FileCount(), 0u);
    EXPECT_EQ(client->UseCount(), 0u);
}

// The file object and its use of the connection exist before the server has answered, so a refusal
// has to undo both.
TEST_F(RemoteFile, AFailedFirstOpenDeletesTheFileAndReportsTheServersText) {
    std::string text;
    EXPECT_EQ(Open(a, "/elsewhere/x.orv", Failure(status::BadFileName, "Bad file name"), &text),
              status::BadFileName);
    EXPECT_EQ(text, "Bad file name");
    EXPECT_EQ(Crxfile::FileCount(), 0u);
    EXPECT_EQ(client->UseCount(), 0u);
}

TEST_F(RemoteFile, ABatchIsServedFromTheBufferUntilItEndsOrTheFileChanges) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    ASSERT_EQ(Open(b, "/data/f.orv", OpenReply(1)), status::Ok);
    // A single reply with status 0 gives the handle its position and leaves nothing buffered.
    Reply(RecordReply(0, 1));
    ASSERT_EQ(a.ReadFirst(0, buffer, sizeof buffer, &length, 0), status::Ok);

    // The read of the next address starts a batch of four.
    for (int n = 2; n <= 4; ++n)
        Reply(RecordReply(status::MoreData, n));
    // Status 0 in place of MoreData marks the last reply of the batch, so one request takes four
    // replies from the queue.
    Reply(RecordReply(0, 5));
    const std::size_t before = Sent();
    ASSERT_EQ(a.ReadNext(buffer, sizeof buffer, &length, 0), status::Ok);
    EXPECT_EQ(Sent(), before + 1);
    EXPECT_EQ(OpcodeOf(LastSent()), static_cast<std::uint16_t>(wire::Opcode::RecordGet));
    EXPECT_EQ(Bytes(buffer, buffer + length), Record(2));
    // Records 3, 4 and 5 come from memory, yet the handle's position moves with each one, to
    // 0x103, 0x104 and 0x105.
    for (int n = 3; n <= 5; ++n) {
        ASSERT_EQ(a.ReadNext(buffer, sizeof buffer, &length, 0), status::Ok);
        EXPECT_EQ(Bytes(buffer, buffer + length), Record(n));
        EXPECT_EQ(a.position.current, 0x100u + n);
    }
    EXPECT_EQ(Sent(), before + 1);
    // The buffer is used up, so this read has to send a second request.
    Reply(RecordReply(0, 6));
    ASSERT_EQ(a.ReadNext(buffer, sizeof buffer, &length, 0), status::Ok);
    EXPECT_EQ(Sent(), before + 2);

    // Another batch, then an insert through the other handle: the next read
    // goes to the server again.
    Reply(RecordReply(status::MoreData, 7));
    Reply(RecordReply(0, 8));
    // Takes record 7 and leaves record 8 buffered, so the read after the insert would send nothing
    // if the buffer had survived.
    ASSERT_EQ(a.ReadNext(buffer, sizeof buffer, &length, 0), status::Ok);
    Ccombuffer inserted;
    inserted.WritePosition(At(40));
    Bytes insertReply = Failure(0, "");
    // Keeps only the four status bytes; in an insert's answer the new record's position follows
    // them directly.
    insertReply.resize(4);
    insertReply.insert(insertReply.end(), inserted.Data(), inserted.Data() + inserted.Length());
    Reply(insertReply);
    const Bytes r = Record(40);
    ASSERT_EQ(b.Insert(r.data(), kRecordLength, 0), status::Ok);
    const std::size_t afterInsert = Sent();
    Reply(RecordReply(0, 8));
    ASSERT_EQ(a.ReadNext(buffer, sizeof buffer, &length, 0), status::Ok);
    EXPECT_EQ(Sent(), afterInsert + 1);
}

TEST_F(RemoteFile, ARecordTheServerCutInABatchIsServedAsCut) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    Reply(RecordReply(status::BufferTooSmall, 1, 0xFFFFFFFF, 20));
    ASSERT_EQ(a.ReadFirst(0, buffer, 20, &length, 0), status::BufferTooSmall);
    // Record 2 carries MoreData and is read as Ok, while record 3 carries BufferTooSmall as its
    // own status, which must be kept with it in the buffer.
    Reply(RecordReply(status::MoreData, 2, 0xFFFFFFFF, 20));
    Reply(RecordReply(status::BufferTooSmall, 3, 0xFFFFFFFF, 20));
    ASSERT_EQ(a.ReadNext(buffer, 20, &length, 0), status::Ok);
    const std::size_t before = Sent();
    // The status comes out of the buffer together with the 20 bytes, without a request.
    EXPECT_EQ(a.ReadNext(buffer, 20, &length, 0), status::BufferTooSmall);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(Sent(), before);
}

TEST_F(RemoteFile, RepeatedExactReadsOnKeyZeroAreCachedUntilALockingRead) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    const Bytes r7 = Record(7);
    const Bytes key(r7.begin(), r7.begin() + 8);
    Reply(RecordReply(0, 7));
    ASSERT_EQ(a.ReadByKey(0, key.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    const std::size_t before = Sent();
    // Spoils the position, so the check for 0x107 below proves that a cached read sets it again.
    a.position.current = 0;
    ASSERT_EQ(a.ReadByKey(0, key.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    EXPECT_EQ(Sent(), before);
    EXPECT_EQ(Bytes(buffer, buffer + length), Record(7));
    EXPECT_EQ(a.position.current, 0x107u);

    // A lock can only be taken at the server, so this read is sent although the record is cached.
    // It also ends the cached copy: the next plain read is sent too, and only the one after that
    // is served from memory.
    Reply(RecordReply(0, 7, 0x107));
    ASSERT_EQ(a.ReadByKey(0, key.data(), 8, buffer, sizeof buffer, &length, 1, 1), status::Ok);
    EXPECT_EQ(Sent(), before + 1);
    EXPECT_EQ(a.LockedAddress(), 0x107u);
    Reply(RecordReply(0, 7, 0x107));
    ASSERT_EQ(a.ReadByKey(0, key.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    EXPECT_EQ(Sent(), before + 2);
    ASSERT_EQ(a.ReadByKey(0, key.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    EXPECT_EQ(Sent(), before + 2);
}

TEST_F(RemoteFile, AReadOfAddressNoneGoesToTheServerAsARecordGet) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    Reply(RecordReply(0, 1)); // fills the one-record cache under the handle's key
    ASSERT_EQ(a.ReadFirst(0, buffer, sizeof buffer, &length, 0), status::Ok);
    const std::size_t before = Sent();
    Reply(Failure(status::NoRecordAtAddress, "No record"));
    // 0xFFFFFFFF means no address. The client must neither answer it from its cached record nor
    // refuse it by itself; the status has to be the server's.
    EXPECT_EQ(a.ReadByAddress(0, 0xFFFFFFFF, buffer, sizeof buffer, &length, 0),
              status::NoRecordAtAddress);
    ASSERT_EQ(Sent(), before + 1);
    Ccombuffer sent;
    sent.WriteBytes(LastSent().data(), LastSent().size());
    std::uint16_t op = 0;
    // Takes the opcode off the front, because DecodeRecordGet expects to start behind it.
    ASSERT_TRUE(sent.ReadU16(op));
    ASSERT_EQ(op, static_cast<std::uint16_t>(wire::Opcode::RecordGet));
    wire::RecordGetRequest get;
    ASSERT_TRUE(wire::DecodeRecordGet(sent, get));
    EXPECT_EQ(get.address, 0xFFFFFFFFu);
}

TEST_F(RemoteFile, UnlockSendsOnlyTheServerHandleAndOnlyForALockTheServerHolds) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(5)), status::Ok);
    Reply(RecordReply(0, 1, 0x101));
    ASSERT_EQ(a.ReadFirst(0, buffer, sizeof buffer, &length, 1), status::Ok);
    // The lock moves to the next record on the server: nothing to unlock.
    Reply(RecordReply(0, 2, 0x102));
    ASSERT_EQ(a.ReadNext(buffer, sizeof buffer, &length, 1), status::Ok);
    EXPECT_NE(OpcodeOf(LastSent()), static_cast<std::uint16_t>(wire::Opcode::RecordUnlock));
    EXPECT_EQ(a.LockedAddress(), 0x102u);
    Reply(Failure(0, ""));
    ASSERT_EQ(a.Unlock(), status::Ok);
    // Opcode 10 and server handle 5, with no record address behind them.
    EXPECT_EQ(LastSent(), (Bytes{10, 0, 5, 0}));
    const std::size_t before = Sent();
    // The first Unlock cleared the lock, so this one returns Ok without a request; no reply is
    // queued for it.
    ASSERT_EQ(a.Unlock(), status::Ok);
    EXPECT_EQ(Sent(), before);
}

TEST_F(RemoteFile, KeyRulesOfReadsAndFinds) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    const std::size_t before = Sent();
    // The file has keys 0 and 1, so key 2 is refused before anything is sent.
    EXPECT_EQ(a.ReadByKey(2, nullptr, 0, buffer, sizeof buffer, &length, 0, 1),
              status::BadKeyNumber);
    // 0xFFFF is good for a read in storage order, as the first case below shows, but a find needs
    // a real key.
    EXPECT_EQ(a.FindKey(0xFFFF, nullptr, 0, 1), status::BadKeyNumber);
    EXPECT_EQ(Sent(), before);

    // `handleKey` is what the caller passes in, `sentBytes` what must arrive on the wire.
    struct Case {
        const char* what;
        std::uint16_t key;
        Bytes handleKey;
        int mode;
        std::uint16_t sentKey;
        Bytes sentBytes;
    };
    // Storage order, first and last need no key, so the caller's bytes are dropped. Otherwise the
    // key is sent at its full length: key 1 has 4 bytes, so {7, 8} goes out as {7, 8, 0, 0} and
    // six bytes are cut to {1, 2, 3, 4}.
    const Case cases[] = {
        {"storage order", 0xFFFF, {1, 2}, 4, 0xFFFF, {}},
        {"first", 1, {1, 2}, 12, 1, {}},
        {"last", 0, {1, 2}, 10, 0, {}},
        {"short key completed with zeros", 1, {7, 8}, 1, 1, {7, 8, 0, 0}},
        {"long key cut to the key's length", 1, {1, 2, 3, 4, 5, 6}, 4, 1, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An end-of-file answer is enough here, since only the request is checked; its text must
        // reach the handle.
        Reply(Failure(status::EndOfFile, "end"));
        EXPECT_EQ(a.ReadByKey(c.key, c.handleKey.data(), static_cast<std::uint16_t>(c.handleKey.size()),
                              buffer, sizeof buffer, &length, 0, c.mode),
                  status::EndOfFile);
        EXPECT_EQ(a.GetErrorText(), "end");
        Ccombuffer sent;
        sent.WriteBytes(LastSent().data(), LastSent().size());
        std::uint16_t op = 0;
        ASSERT_TRUE(sent.ReadU16(op));
        ASSERT_EQ(op, static_cast<std::uint16_t>(wire::Opcode::RecordRead));
        wire::RecordReadRequest read;
        ASSERT_TRUE(wire::DecodeRecordRead(sent, read));
        EXPECT_EQ(read.key, c.sentKey);
        EXPECT_EQ(read.readMode, c.mode);
        EXPECT_EQ(read.bufferSize, sizeof buffer);
        EXPECT_EQ(Bytes(read.keyBytes.begin(), read.keyBytes.begin() + read.keyLength), c.sentBytes);
    }
}

TEST_F(RemoteFile, FileStatNeedsRoomForTheHeader) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    std::uint8_t image[400];
    // The fill shows how far the call writes: with room for 10 bytes, byte 0 is cleared and byte
    // 10, the first one past the room, keeps 0xAA.
    std::memset(image, 0xAA, sizeof image);
    const std::size_t before = Sent();
    EXPECT_EQ(Crxfile::FileCount(), 1u);
    EXPECT_EQ(a.File()->FileStat(&a, image, 10), status::BufferTooSmall);
    EXPECT_EQ(Sent(), before);
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(image[10], 0xAA);

    orv::FileDefinition def;
    def.recordLength = kRecordLength;
    def.pageSize = 512;
    def.keyCount = 1;
    def.segments.push_back({1, 8, 0});
    Ccombuffer reply;
    // The four status bytes come first, then the definition.
    reply.WriteU32(0);
    reply.WriteFileDefinition(def);
    Reply(Payload(reply));
    ASSERT_EQ(a.FileStat(image), status::Ok);
    EXPECT_EQ(LastSent(), (Bytes{12, 0, 0, 0}));
    const orv::FileDefinition back = orv::DecodeFileDefinition(image, sizeof image);
    EXPECT_EQ(back.recordLength, kRecordLength);
    ASSERT_EQ(back.segments.size(), 1u);
    EXPECT_EQ(back.segments[0].length, 8);
}

TEST_F(RemoteFile, KeyDescriptorsThatDoNotDescribeTheRecordsRefuseTheOpen) {
    // Key descriptor bytes: ten u16 fields (key length at index 6), the
    // declared segment count, then (position, length) per segment.
    const auto descriptor = [](std::uint16_t keyLength,
                               std::vector<std::pair<std::uint16_t, std::uint16_t>> segments,
                               std::uint16_t declared) {
        Ccombuffer b;
        // These nine fields and the segment count written after them make up the ten.
        const std::uint16_t fields[] = {0, 0, 0xFFFF, 0, 0, 0, keyLength, 0, 0};
        for (std::uint16_t f : fields)
            b.WriteU16(f);
        b.WriteU16(declared);
        for (const auto& [pos, len] : segments) {
            b.WriteU16(pos);
            b.WriteU16(len);
        }
        return Payload(b);
    };
    const auto open = [](std::uint16_t keyCount, const std::vector<Bytes>& kds) {
        // An open reply byte by byte: status 0 in four bytes, server handle 9, two zero bytes,
        // record length 32, then the key count.
        Bytes p = {0, 0, 0, 0, 9, 0, 0, 0, kRecordLength, 0};
        p.push_back(static_cast<std::uint8_t>(keyCount));
        p.push_back(0);
        for (const Bytes& kd : kds)
            p.insert(p.end(), kd.begin(), kd.end());
        return p;
    };
    // 25 segments of one byte add up to the key length of 25, so that case agrees in its sum and
    // is wrong in its count.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> many(25, {0, 1});
    struct Case {
        const char* what;
        Bytes reply;
        orv::Status status;
    };
    // The open checks the descriptors against each other and against the record. A segment of 8
    // bytes at position 30 would end at 38 in a record of 32, and a key length of 9 does not match
    // one segment of 8.
    const Case cases[] = {
        {"valid", open(1, {descriptor(8, {{0, 8}}, 1)}), status::Ok},
        {"no segment", open(1, {descriptor(0, {}, 0)}), status::BadData},
        {"25 segments", open(1, {descriptor(25, many, 25)}), status::BadData},
        {"length not the segments' sum", open(1, {descriptor(9, {{0, 8}}, 1)}), status::BadData},
        {"segment past the record", open(1, {descriptor(8, {{30, 8}}, 1)}), status::BadData},
        {"key longer than 256",
         open(1, {descriptor(300, {{0, 150}, {0, 150}}, 2)}), status::BadData},
        {"fewer descriptors than keys", open(2, {descriptor(8, {{0, 8}}, 1)}), status::BadData},
        {"more descriptors than keys",
         open(1, {descriptor(8, {{0, 8}}, 1), descriptor(4, {{8, 4}}, 1)}), status::BadData},
        {"descriptor cut short", open(1, {Bytes{0, 0, 0, 0}}), status::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves only this case's requests in the list, so a refused open shows exactly two: the
        // open and the FileClose.
        client->sent.clear();
        std::string text;
        // A refused file's server handle is closed: its FileClose gets a reply.
        EXPECT_EQ(Open(a, "/data/f.orv", c.reply, &text,
                       c.status == status::Ok ? Bytes{} : Failure(0, "")),
                  c.status);
        if (c.status == status::Ok) {
            EXPECT_EQ(a.File()->KeyCount(), 1);
            // The file has to go before the next case, which opens the same path and must read its
            // own descriptors.
            Reply(Failure(0, ""));
            a.Close();
        } else {
            EXPECT_FALSE(text.empty());
            ASSERT_EQ(Sent(), 2u);
            EXPECT_EQ(LastSent(), (Bytes{1, 0, 9, 0})); // the server's handle is closed
        }
        EXPECT_EQ(Crxfile::FileCount(), 0u);
    }
}

TEST_F(RemoteFile, AMalformedReplyClosesTheConnectionWith99) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    // The status still says success, but the body ends five bytes early, so the failure shows only
    // in decoding.
    Bytes cut = RecordReply(0, 1);
    cut.resize(cut.size() - 5);
    Reply(cut);
    EXPECT_EQ(a.ReadFirst(0, buffer, sizeof buffer, &length, 0), status::NoConnection);
    EXPECT_EQ(client->abandoned, 1);
    EXPECT_FALSE(client->IsConnected());
    std::uint32_t count = 0;
    // No reply is queued: once the connection is given up, later calls fail without waiting for an
    // answer.
    EXPECT_EQ(a.RecordCount(&count), status::NoConnection);
}

TEST_F(RemoteFile, ARecordTooLongForOneMessageIsRefusedWithAText) {
    ASSERT_EQ(Open(a, "/data/f.orv", OpenReply(0)), status::Ok);
    // 65530 still fits the 16-bit length argument, but not a message that must also hold the
    // request's other fields. The client notices this before it sends.
    const Bytes huge(65530, 1);
    const std::size_t before = Sent();
    EXPECT_EQ(a.Insert(huge.data(), static_cast<std::uint16_t>(huge.size()), 0),
              status::BufferTooSmall);
    EXPECT_EQ(Sent(), before);
    EXPECT_NE(a.GetErrorText().find("longer than one message"), std::string::npos)
        << a.GetErrorText();
}

} // namespace
