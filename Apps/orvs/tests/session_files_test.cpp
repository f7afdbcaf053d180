// The session's record-file requests, driven with byte-exact frames through
// the in-memory session on real record files.
#include "support/record_wire.h"
#include "support/session_harness.h"

#include "server_state.h"

#include "orv/handle/ihandle.h"
#include "orv/tests/support/definition_builder.h"
#include "orv/tests/support/wire_golden.h"
#include "orv/wire/combuffer.h"
#include "platform/timing.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvstest;

constexpr std::uint16_t kRecordLength = 32;
constexpr std::uint8_t kFirst = 12, kNext = 4, kPrevious = 2, kExact = 1;

// Zero padding makes byte order equal to numeric order, so Key(2) sorts before Key(10). The result
// is exactly 8 bytes, such as K0000012, without the terminator.
Bytes Key(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "K%07d", i);
    return Bytes(text, text + 8);
}

// Record(3) is the 8-byte key K0000003, the 9 bytes payload-3 and 15 zero bytes. The number can be
// read back from the key, which Batch relies on.
Bytes Record(int i) {
    Bytes r = Key(i);
    const std::string tail = "payload-" + std::to_string(i);
    r.insert(r.end(), tail.begin(), tail.end());
    r.resize(kRecordLength, 0);
    return r;
}

Bytes Malformed() {
    return Failure(1, "Malformed request");
}

Bytes BadName() {
    return Failure(11, "Bad file name");
}

// Restores the read-ahead cap and the path check when a test ends.
struct StateGuard {
    // Both settings belong to the process, not to a session, so they would otherwise carry over
    // into later tests.
    ~StateGuard() {
        orvs::SetRecordReadAheadCap(orvs::kDefaultReadAheadBytes);
        orvs::SetPathResolver(nullptr);
    }
};

class SessionFiles : public ::testing::Test {
protected:
    // The single key covers the first 8 bytes of the record, where Key puts its text, and allows
    // no duplicates.
    void SetUp() override {
        path_ = dir_.path() + "/people.dat";
        orv::Cihandle creator;
        ASSERT_EQ(creator.Create(path_, orvtest::Definition(kRecordLength, 512, 0, {{{1, 8, 0}}})),
                  0u);
    }

    // A session after Hello, with the file open as handle 0.
    std::uint16_t Open(MemorySession& s, std::uint16_t highest = 7) {
        // EXPECT is used because ASSERT cannot return from a function that has a result. If no
        // frame came, at() throws instead of reading past the end.
        EXPECT_TRUE(s.Handshake(3, highest));
        const auto frames = s.Exchange(OpenRequest(path_));
        EXPECT_EQ(frames.size(), 1u);
        EXPECT_EQ(StatusOf(frames.at(0)), 0u);
        // The handle follows the four status bytes, low byte first.
        return static_cast<std::uint16_t>(frames.at(0)[4] | (frames.at(0)[5] << 8));
    }

    // Inserts records 1..n; answers their addresses.
    std::vector<std::uint32_t> Fill(MemorySession& s, std::uint16_t h, int n) {
        // The entry at index 0 is a filler, so addresses[i] belongs to Record(i).
        std::vector<std::uint32_t> addresses{0};
        for (int i = 1; i <= n; ++i) {
            const auto frames = s.Exchange(InsertRequest(h, Record(i)));
            bool ok = false;
            const Reply r = ParsePositionReply(frames.at(0), false, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(r.status, 0u);
            addresses.push_back(r.pos.current);
        }
        return addresses;
    }

    // The reply is a status and a four-byte count. Its top byte is not read, which is enough for
    // the few records counted here.
    std::uint32_t Count(MemorySession& s, std::uint16_t h) {
        const auto frames = s.Exchange(CountRequest(h));
        EXPECT_EQ(frames.at(0).size(), 8u);
        return frames.at(0)[4] | (frames.at(0)[5] << 8) | (frames.at(0)[6] << 16);
    }

    // Records (by number) carried by the frames of one answer; checks the
    // statuses: 401 on all frames but the last, which has `last`.
    std::vector<int> Batch(const std::vector<Bytes>& frames, std::uint32_t last = 0) {
        // Status 401 announces that another frame follows. An answer with records 3 and 4
        // therefore has the statuses 401 and 0, and one that runs into the end of the key has 401
        // and then 9.
        std::vector<int> numbers;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            bool ok = false;
            const Reply r = ParseRecordReply(frames[i], &ok);
            EXPECT_TRUE(ok) << i;
            EXPECT_EQ(r.status, i + 1 < frames.size() ? 401u : last) << i;
            // A frame with a status only, such as the closing 9, adds no number. Otherwise the
            // seven digits after the K are converted, so 0000005 gives 5.
            if (r.hasFields)
                numbers.push_back(
                    std::stoi(std::string(r.record.begin() + 1, r.record.begin() + 8)));
        }
        return numbers;
    }

    TempFolder dir_;
    std::string path_;
    // Destroyed before path_, because members go in reverse order. A resolver that reads path_ is
    // thus removed while the string still exists.
    StateGuard guard_;
};

TEST_F(SessionFiles, CreateAndOpenOverTheWire) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    const std::string name = dir_.path() + "/made.dat";
    orv::Ccombuffer create;
    create.WriteU16(2);
    create.WriteString(name);
    create.WriteFileDefinition(orvtest::Definition(48, 1024, 0, {{{1, 4, 0}}, {{5, 6, 1}}}));
    EXPECT_EQ(s.Exchange(create), std::vector<Bytes>{orvgolden::kStatusOk});
    // The new file is closed again, so a client has to open it before using it.
    EXPECT_EQ(s.FileTableSize(), 0u); // no handle is kept

    // The reply carries the key table the engine reads back.
    orv::Cihandle local;
    // The expected reply is built from what the engine itself reports for the same file, so that
    // the test does not repeat the engine's flags and key descriptors as constants. The table is
    // reached through a pointer, and local stays open while it is used.
    std::uint16_t flags = 0, length = 0, keys = 0;
    const std::vector<orv::CKeyAdmin>* table = nullptr;
    ASSERT_EQ(local.Open(name, 3, &flags, &length, &keys, &table), 0u);
    orv::Ccombuffer expected;
    // The reply holds the status, handle 0, the flags, the record length 48, the number of keys
    // and then one descriptor for each key.
    expected.WriteU32(0);
    expected.WriteU16(0);
    expected.WriteU16(flags);
    expected.WriteU16(48);
    expected.WriteU16(2);
    expected.WriteKeyDescriptor((*table)[0]);
    expected.WriteKeyDescriptor((*table)[1]);
    EXPECT_EQ(s.Exchange(OpenRequest(name)),
              std::vector<Bytes>{Bytes(expected.Data(), expected.Data() + expected.Length())});

    // Creating over an open file is refused with the engine's status.
    EXPECT_EQ(StatusOf(s.Exchange(create).at(0)), 85u);
}

TEST_F(SessionFiles, SlotsAreReusedAfterClose) {
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    for (std::uint16_t h = 0; h < 3; ++h) {
        const auto frames = s.Exchange(OpenRequest(path_));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0][4] | (frames[0][5] << 8), h);
    }
    // Frees the middle one of three slots. The next open must take handle 1 again and not 3, and
    // the table keeps its size of 3.
    EXPECT_EQ(s.Exchange(CloseRequest(1)), std::vector<Bytes>{orvgolden::kStatusOk});
    const auto again = s.Exchange(OpenRequest(path_));
    EXPECT_EQ(again[0][4] | (again[0][5] << 8), 1);
    EXPECT_EQ(s.FileTableSize(), 3u);

    // A failed open takes no slot.
    EXPECT_EQ(StatusOf(s.Exchange(OpenRequest(dir_.path() + "/missing.dat")).at(0)), 12u);
    // With slot 2 free, the failed open that follows could have claimed it. The later successful
    // open still gets 2, so it did not.
    EXPECT_EQ(s.Exchange(CloseRequest(2)), std::vector<Bytes>{orvgolden::kStatusOk});
    EXPECT_EQ(StatusOf(s.Exchange(OpenRequest(dir_.path() + "/missing.dat")).at(0)), 12u);
    const auto third = s.Exchange(OpenRequest(path_));
    EXPECT_EQ(third[0][4] | (third[0][5] << 8), 2);
}

TEST_F(SessionFiles, BadHandleAnswers3AndDumpsTheTable) {
    const std::string log = dir_.path() + "/error.log";
    // The dump goes to the process-wide error log, which is therefore sent to a file in this
    // test's folder.
    orvs::ErrorLog().SetFile(log);
    MemorySession s;
    s.SetId("1a2c");
    ASSERT_TRUE(s.Handshake());
    // Handles 0 to 2 are now open, so 3 is the first invalid handle, just past the end of the
    // table.
    for (int i = 0; i < 3; ++i)
        s.Exchange(OpenRequest(path_));
    EXPECT_EQ(s.Exchange(CloseRequest(7)), std::vector<Bytes>{orvgolden::kFailureNotOpen});
    // Every handle request names itself in the text.
    struct Case {
        Bytes request;
        const char* name;
    } cases[] = {
        {CountRequest(3), "RecordCount"},
        {ReadRequest(3, 0, 0, kFirst, 10, {}), "RecordRead"},
        {FindRequest(3, 0, kFirst, {}), "RecordFind"},
        {ByteWriter().u16(6).u16(3).u32(0).bytes(PosBytes({})), "RecordDelete"},
        {InsertRequest(3, Record(1)), "RecordInsert"},
        {ByteWriter().u16(8).u16(3).u16(0).u16(0).bytes(PosBytes({})), "RecordUpdate"},
        {GetRequest(3, 0, 0, 0, 10), "RecordGet"},
        {UnlockRequest(3), "RecordUnlock"},
        {StatRequest(3), "FileStat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.Exchange(c.request),
                  std::vector<Bytes>{Failure(3, std::string("File not open {") + c.name + ":3:3}")})
            << c.name;
    }
    // Waits for the final line of the last dump, from FileStat. The log keeps its order, so the
    // FileClose dump made first is then complete too.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find("[dumpFileHandles:FileStat:1a2c] index=2") != std::string::npos;
        },
        20000));
    orvs::ErrorLog().SetFile("");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Each later request has written a dump of its own, so only the lines of FileClose are
        // kept. Whatever the log puts before the bracket and a trailing carriage return are cut
        // off.
        const auto at = line.find("[dumpFileHandles:FileClose:");
        if (at != std::string::npos)
            lines.push_back(line.substr(at, line.find_last_not_of("\r") + 1 - at));
    }
    // One header line and one line for each of the three open handles.
    ASSERT_EQ(lines.size(), 4u);
    // The last open took slot 2. Nothing has been closed yet, which shows as 65535.
    EXPECT_EQ(lines[0], "[dumpFileHandles:FileClose:1a2c] lastFileOpen=2 lastFileClose=65535 "
                        "size=3 requestedHandle=7");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i + 1].rfind("[dumpFileHandles:FileClose:1a2c] index=" + std::to_string(i) +
                                         " handle=",
                                     0),
                  0u);
        // The number printed for an open file may differ from run to run, so it only has to be
        // something other than 0.
        EXPECT_NE(lines[i + 1].substr(lines[i + 1].find("handle=") + 7), "0");
    }
}

TEST_F(SessionFiles, ForwardReadsBatchOneTwoFourAndABackwardReadResets) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    // The forward reads use up 1 + 1 + 2 + 4 + 8 = 16 records. Twenty leave some over, so the end
    // of the key does not cut the last batch.
    Fill(s, h, 20);

    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kFirst, 100, {}))), (std::vector<int>{1}));
    int last = 1;
    const std::vector<std::vector<int>> forward = {
        {2}, {3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
    for (const auto& expected : forward) {
        s.ResetCounters();
        // A client goes on from the last record it received, not from the first of the batch:
        // after 3 and 4 the next request carries Key(4). That is what counts as a continuation.
        EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(last)))), expected);
        EXPECT_EQ(s.Sends(), 1u); // the frames of one answer go out together
        last = expected.back();
    }
    // Turning back answers one record, the next backward read one, then two.
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kPrevious, 100, Key(16)))),
              (std::vector<int>{15}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kPrevious, 100, Key(15)))),
              (std::vector<int>{14}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kPrevious, 100, Key(14)))),
              (std::vector<int>{13, 12}));
    // Any other request puts the run back to none.
    EXPECT_EQ(StatusOf(s.Exchange(UnlockRequest(h)).at(0)), 0u);
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kPrevious, 100, Key(12)))),
              (std::vector<int>{11}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kPrevious, 100, Key(11)))),
              (std::vector<int>{10, 9}));
    // A read with another key is no continuation; the next one is again.
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kPrevious, 100, Key(5)))),
              (std::vector<int>{4}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kPrevious, 100, Key(4)))),
              (std::vector<int>{3}));
}

TEST_F(SessionFiles, NoBatchesWithoutReadAhead) {
    // Each case takes away one condition for batching: a client version that is high enough, reads
    // without a lock, and a cap above zero.
    struct Case {
        const char* name;
        std::uint16_t highest;
        std::uint8_t lock;
        std::uint32_t cap;
    } cases[] = {
        {"version 5 client", 5, 0, orvs::kDefaultReadAheadBytes},
        {"locked reads", 7, 1, orvs::kDefaultReadAheadBytes},
        {"read-ahead 0", 7, 0, 0},
    };
    {
        // The records are inserted once, by a session that is gone before the cases start.
        MemorySession filler;
        Fill(filler, Open(filler), 6);
    }
    for (const Case& c : cases) {
        orvs::SetRecordReadAheadCap(c.cap);
        MemorySession s;
        const std::uint16_t h = Open(s, c.highest);
        EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, c.lock, kFirst, 100, {}))),
                  (std::vector<int>{1}))
            << c.name;
        for (int i = 2; i <= 5; ++i) {
            // With batching, the second of these reads would have answered 3 and 4 together.
            const auto frames = s.Exchange(ReadRequest(h, 0, c.lock, kNext, 100, Key(i - 1)));
            EXPECT_EQ(Batch(frames), (std::vector<int>{i})) << c.name;
        }
    }
}

TEST_F(SessionFiles, ByteCapBoundsTheBatch) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    Fill(s, h, 12);
    // A reply of a 32-byte record with an 8-byte key is 66 bytes: a cap of 200
    // bytes allows 200 / 66 - 1 = 2 records per answer.
    orvs::SetRecordReadAheadCap(200);
    s.Exchange(ReadRequest(h, 0, 0, kFirst, 100, {}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(1)))), (std::vector<int>{2}));
    const auto two = s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(2)));
    ASSERT_EQ(two.size(), 2u);
    // The 66 bytes are the status (4), the length (2), the position with its key (24), the lock
    // (4) and the record (32).
    EXPECT_EQ(two[0].size(), 66u);
    EXPECT_EQ(Batch(two), (std::vector<int>{3, 4}));
    // The run would have grown to four records here; the cap keeps the answer at two.
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(4)))),
              (std::vector<int>{5, 6}));
}

TEST_F(SessionFiles, BatchCountSaturates) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    Fill(s, h, 1);
    // Starts a run on the only record. Each read after it finds no next record and answers 9, yet
    // still counts as going on. Doubling a count 64 times would overflow even 64 bits.
    s.Exchange(ReadRequest(h, 0, 0, kFirst, 100, {}));
    // Reads on at the end of the key keep the run going without a batch
    // ever starting, so nothing caps the count: it must stop growing.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(1))), 9),
                  std::vector<int>{});
    // A second session adds the records, because a request other than a read in the first one
    // would end its run.
    MemorySession writer;
    const std::uint16_t w = Open(writer);
    for (int i = 2; i <= 40; ++i)
        ASSERT_EQ(StatusOf(writer.Exchange(InsertRequest(w, Record(i))).at(0)), 0u);
    orvs::SetRecordReadAheadCap(10 * 66);
    // The byte cap still bounds the answer: 660 / 66 - 1 = 9 records.
    const auto frames = s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(1)));
    EXPECT_EQ(Batch(frames), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(SessionFiles, CapBelowOneFrame) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    // Forty records leave 36 single reads after the batch of two, long enough to show that the run
    // does not start batching again later.
    Fill(s, h, 40);
    // 50 bytes hold no 66-byte frame: each batch stops after its second frame
    // and the run never batches again, however long it goes on.
    orvs::SetRecordReadAheadCap(50);
    s.Exchange(ReadRequest(h, 0, 0, kFirst, 100, {}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(1)))), (std::vector<int>{2}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(2)))),
              (std::vector<int>{3, 4}));
    for (int i = 5; i <= 40; ++i)
        EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(i - 1)))),
                  (std::vector<int>{i}));
}

TEST_F(SessionFiles, RecordGetReadsAheadAlongDuplicates) {
    // The fixture's own file refuses duplicates, so this test needs a file whose key allows them.
    const std::string name = dir_.path() + "/dups.dat";
    orv::Cihandle creator;
    ASSERT_EQ(creator.Create(name, orvtest::Definition(kRecordLength, 512, 0,
                                                       {{{1, 8, orv::kSegDuplicates}}})),
              0u);
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    const auto opened = s.Exchange(OpenRequest(name));
    ASSERT_EQ(StatusOf(opened.at(0)), 0u);
    for (int i = 1; i <= 8; ++i) {
        Bytes r = Record(i);
        std::copy_n(Key(1).begin(), 8, r.begin()); // one key value for all
        // With equal keys the records can only be told apart by their content. Byte 12 lies behind
        // the key and holds the digits 1 to 8 in the order of insertion.
        r[12] = static_cast<std::uint8_t>('0' + i);
        ASSERT_EQ(StatusOf(s.Exchange(InsertRequest(0, r)).at(0)), 0u);
    }
    // Joins the marker bytes of an answer into a text, so 34 means that records 3 and 4 came in
    // that order.
    auto order = [](const std::vector<Bytes>& frames) {
        std::string seen;
        for (const Bytes& f : frames)
            seen += static_cast<char>(ParseRecordReply(f).record.at(12));
        return seen;
    };
    // The position in a reply names the next record with the same key value. RecordGet on that
    // address continues the run just as a forward read does.
    auto next = [](const Bytes& frame) { return ParseRecordReply(frame).pos.next; };
    // An exact read lands on the first of the duplicates. The steps after it grow as for
    // RecordRead: one record, then two, then four.
    auto first = s.Exchange(ReadRequest(0, 0, 0, kExact, 100, Key(1)));
    EXPECT_EQ(order(first), "1");
    auto one = s.Exchange(GetRequest(0, 0, next(first.back()), 0, 100));
    EXPECT_EQ(order(one), "2");
    auto two = s.Exchange(GetRequest(0, 0, next(one.back()), 0, 100));
    EXPECT_EQ(order(two), "34");
    EXPECT_EQ(ParseRecordReply(two[0]).status, 401u);
    auto four = s.Exchange(GetRequest(0, 0, next(two.back()), 0, 100));
    EXPECT_EQ(order(four), "5678");
    // An address that is no neighbour starts no batch.
    EXPECT_EQ(order(s.Exchange(GetRequest(0, 0, ParseRecordReply(first[0]).pos.current, 0, 100))),
              "1");
}

TEST_F(SessionFiles, BatchEndsWith9AtTheEndOfTheKey) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    Fill(s, h, 5);
    s.Exchange(ReadRequest(h, 0, 0, kFirst, 100, {}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(1)))), (std::vector<int>{2}));
    EXPECT_EQ(Batch(s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(2)))),
              (std::vector<int>{3, 4}));
    // The run has reached four records, but only record 5 is left. The client learns of the end in
    // the same answer, without another request.
    const auto frames = s.Exchange(ReadRequest(h, 0, 0, kNext, 100, Key(4)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Batch(frames, 9), (std::vector<int>{5}));
    bool ok = false;
    ParseRecordReply(frames[1], &ok); // status 9 and its text, nothing else
    EXPECT_TRUE(ok);
}

TEST_F(SessionFiles, ShortBufferCutsTheRecordWith22) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    const auto addresses = Fill(s, h, 3);
    // RecordFind gives the position without the record. It is used to build the expected bytes of
    // the read below.
    const auto found = s.Exchange(FindRequest(h, 0, kExact, Key(3)));
    const Reply where = ParsePositionReply(found.at(0), false);
    ASSERT_EQ(where.status, 0u);
    ASSERT_EQ(where.pos.current, addresses[3]);

    const Bytes record = Record(3);
    // Status 22 comes with as much of the record as fits. The length field gives the 10 bytes
    // delivered, not the full 32, and 0xFFFFFFFF means that no lock is held.
    const Bytes expected = ByteWriter()
                               .u32(22)
                               .u16(10)
                               .bytes(PosBytes(where.pos))
                               .u32(0xFFFFFFFF)
                               .bytes(record.data(), 10);
    EXPECT_EQ(s.Exchange(ReadRequest(h, 0, 0, kExact, 10, Key(3))), std::vector<Bytes>{expected});

    // RecordGet answers in the same layout.
    // A read by address knows no neighbours in a key without duplicates.
    const Pos byAddress{0, 0xFFFFFFFF, addresses[3], 0xFFFFFFFF, Key(3)};
    const Bytes get = ByteWriter()
                          .u32(22)
                          .u16(4)
                          .bytes(PosBytes(byAddress))
                          .u32(0xFFFFFFFF)
                          .bytes(record.data(), 4);
    EXPECT_EQ(s.Exchange(GetRequest(h, 0, addresses[3], 0, 4)), std::vector<Bytes>{get});
    // A buffer of exactly the record's length is enough, so the status is 0 again.
    const auto whole = s.Exchange(GetRequest(h, 0, addresses[3], 0, 32));
    EXPECT_EQ(ParseRecordReply(whole.at(0)).record, record);
    EXPECT_EQ(ParseRecordReply(whole.at(0)).status, 0u);
}

TEST_F(SessionFiles, NoReplyExceedsThePayloadLimit) {
    const std::string name = dir_.path() + "/long.dat";
    orv::Cihandle local;
    ASSERT_EQ(local.Create(name, orvtest::Definition(100, 4096, 0x0001, {{{1, 8, 0}}})), 0u);
    ASSERT_EQ(local.Open(name, 3, nullptr, nullptr, nullptr, nullptr), 0u);
    // Inserted through a local handle, because a request that carries 65535 record bytes and its
    // own header would not fit into one frame.
    Bytes big(65535, 0x61);
    const Bytes key = Key(1);
    // The record needs a real key at its start, or the exact read below could not find it.
    std::copy(key.begin(), key.end(), big.begin());
    ASSERT_EQ(local.Insert(big.data(), static_cast<std::uint16_t>(big.size()), 0), 0u);

    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    const auto opened = s.Exchange(OpenRequest(name));
    ASSERT_EQ(StatusOf(opened.at(0)), 0u);
    const auto frames = s.Exchange(ReadRequest(0, 0, 0, kExact, 65535, Key(1)));
    ASSERT_EQ(frames.size(), 1u);
    // 65534 is the largest payload, since a length of 65535 would be read as a keep-alive.
    EXPECT_EQ(frames[0].size(), 65534u);
    bool ok = false;
    const Reply r = ParseRecordReply(frames[0], &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 22u);
    // Status, length, position and lock take 4 + 2 + 24 + 4 = 34 bytes, so 65500 bytes of the
    // record fit. The client asked for 65535 and gets status 22 as with a short buffer.
    EXPECT_EQ(r.length, 65534u - 34u);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + r.length), r.record);
    EXPECT_EQ(s.Oversized(), 0u);
}

TEST_F(SessionFiles, DeleteNeedsTheCurrentRecord) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    const auto addresses = Fill(s, h, 4);
    // Puts both the client and the server on record 2, so that the address of record 3 in the next
    // request does not match.
    const Reply two = ParseRecordReply(s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(2))).at(0));
    ASSERT_EQ(two.pos.current, addresses[2]);

    // A stale address: 8 with the handle's text, nothing deleted.
    const auto stale =
        s.Exchange(ByteWriter().u16(6).u16(h).u32(addresses[3]).bytes(PosBytes(two.pos)));
    EXPECT_EQ(StatusOf(stale.at(0)), 8u);
    EXPECT_EQ(Count(s, h), 4u);

    // The client's position is loaded first: the server's position is on
    // record 4 (as after a read-ahead batch), the client's on record 3.
    const Reply three =
        ParseRecordReply(s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(3))).at(0));
    s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(4)));
    const auto deleted =
        s.Exchange(ByteWriter().u16(6).u16(h).u32(addresses[3]).bytes(PosBytes(three.pos)));
    bool ok = false;
    const Reply r = ParsePositionReply(deleted.at(0), true, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 0u);
    // No lock is held after the delete.
    EXPECT_EQ(r.locked, 0xFFFFFFFFu);
    EXPECT_EQ(Count(s, h), 3u);
}

TEST_F(SessionFiles, VersionFiveDeleteCarriesNoPosition) {
    MemorySession s;
    const std::uint16_t h = Open(s, 5);
    const auto addresses = Fill(s, h, 2);
    // Version 5 requests carry no position, so the server compares the address with its own
    // current record. That is record 1 here: the address of record 2 is refused with 8 and that of
    // record 1 is accepted.
    s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(1)));
    EXPECT_EQ(StatusOf(s.Exchange(ByteWriter().u16(6).u16(h).u32(addresses[2])).at(0)), 8u);
    EXPECT_EQ(StatusOf(s.Exchange(ByteWriter().u16(6).u16(h).u32(addresses[1])).at(0)), 0u);
    EXPECT_EQ(Count(s, h), 1u);
}

TEST_F(SessionFiles, LockAndUnlock) {
    // The sleep is replaced by a function that returns at once, so the refused lock costs no real
    // time. Restore puts the normal one back even if an assertion leaves the test early.
    platform::set_sleep_function([](std::uint32_t) {}); // the pause before 84
    struct Restore {
        ~Restore() { platform::set_sleep_function(nullptr); }
    } restore;
    MemorySession s;
    const std::uint16_t h = Open(s);
    const auto addresses = Fill(s, h, 2);
    const Reply locked =
        ParseRecordReply(s.Exchange(ReadRequest(h, 0, 1, kExact, 100, Key(2))).at(0));
    // The reply names the address of the record that is now locked.
    EXPECT_EQ(locked.locked, addresses[2]);
    // Another session cannot lock it.
    MemorySession other;
    const std::uint16_t o = Open(other);
    EXPECT_EQ(StatusOf(other.Exchange(ReadRequest(o, 0, 2, kExact, 100, Key(2))).at(0)), 84u);
    // The same request of the other session succeeds after this, which shows that the lock alone
    // was the reason for 84.
    EXPECT_EQ(s.Exchange(UnlockRequest(h)), std::vector<Bytes>{orvgolden::kStatusOk});
    EXPECT_EQ(
        ParseRecordReply(other.Exchange(ReadRequest(o, 0, 2, kExact, 100, Key(2))).at(0)).locked,
        addresses[2]);
}

TEST_F(SessionFiles, UpdateWithThePositionOfTheClient) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    Fill(s, h, 3);
    // The lock byte is 1, so the update below has a lock to release.
    const Reply two = ParseRecordReply(s.Exchange(ReadRequest(h, 0, 1, kExact, 100, Key(2))).at(0));
    s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(3))); // moves the server's position away
    Bytes changed = Record(2);
    // Byte 20 lies behind the 8-byte key, so the record can still be read back with Key(2).
    changed[20] = 'X';
    const auto updated = s.Exchange(ByteWriter()
                                        .u16(8)
                                        .u16(h)
                                        .u16(0)
                                        .u16(kRecordLength)
                                        .bytes(changed)
                                        .bytes(PosBytes(two.pos)));
    bool ok = false;
    const Reply r = ParsePositionReply(updated.at(0), true, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.locked, 0xFFFFFFFFu); // an update releases the held lock
    EXPECT_EQ(ParseRecordReply(s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(2))).at(0)).record,
              changed);
}

TEST_F(SessionFiles, FileStatAnswersTheDefinition) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    Fill(s, h, 3);
    const auto frames = s.Exchange(StatRequest(h));
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& f = frames[0];
    // The status comes first, followed by 16 bytes about the file, 2 bytes, and 16 bytes for the
    // one key segment.
    ASSERT_EQ(f.size(), 4u + 16u + 2u + 16u);
    EXPECT_EQ(StatusOf(f), 0u);
    EXPECT_EQ(f[4] | (f[5] << 8), kRecordLength);
    EXPECT_EQ(f[6] | (f[7] << 8), 512);
    EXPECT_EQ(f[8] | (f[9] << 8), 1);
    // The high half of the count is at byte 10 and the low half at byte 12, so three records
    // appear as 0, 0, 3, 0.
    EXPECT_EQ(f[12], 3); // record count, halves swapped
    EXPECT_EQ(f[20] | (f[21] << 8), 1);
    EXPECT_EQ(f[24] | (f[25] << 8), 8); // the segment's length
}

TEST_F(SessionFiles, MalformedRequestsAreNeverActedOn) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    Fill(s, h, 2);
    // A complete, well-formed position, which one case below cuts after 10 bytes.
    const Bytes pos = PosBytes({0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, Key(1)});
    // Each request breaks off at a different field. A name that is missing, empty or cut gives 11,
    // any other missing part gives status 1. The handle is valid wherever it is complete, so it
    // cannot be the cause of the failure.
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"FileOpen without a name", ByteWriter().u16(0).u8(3), BadName()},
        {"FileOpen without mode and name", ByteWriter().u16(0), BadName()},
        {"FileOpen with an empty name", ByteWriter().u16(0).u8(3).str(""), BadName()},
        {"FileOpen with a cut name", ByteWriter().u16(0).u8(3).u32(20).bytes("abc", 3), BadName()},
        {"FileCreate without a name", ByteWriter().u16(2), BadName()},
        {"FileCreate without a definition", ByteWriter().u16(2).str(dir_.path() + "/x.dat"),
         Malformed()},
        {"FileClose cut handle", ByteWriter().u16(1).u8(0), Malformed()},
        {"RecordCount without handle", ByteWriter().u16(3), Malformed()},
        {"RecordRead cut key",
         ByteWriter().u16(4).u16(h).u16(0).u8(0).u8(1).u16(100).u16(8).bytes("K00", 3),
         Malformed()},
        {"RecordRead without buffer size", ByteWriter().u16(4).u16(h).u16(0).u8(0).u8(1),
         Malformed()},
        {"RecordFind cut key", ByteWriter().u16(5).u16(h).u16(0).u8(1).u16(8), Malformed()},
        {"RecordDelete without position", ByteWriter().u16(6).u16(h).u32(0), Malformed()},
        {"RecordDelete cut position", ByteWriter().u16(6).u16(h).u32(0).bytes(pos.data(), 10),
         Malformed()},
        {"RecordInsert shorter than declared",
         ByteWriter().u16(7).u16(h).u16(0).u16(kRecordLength).bytes(Record(9).data(), 20),
         Malformed()},
        {"RecordUpdate shorter than declared",
         ByteWriter().u16(8).u16(h).u16(0).u16(kRecordLength).bytes(Record(1).data(), 31),
         Malformed()},
        {"RecordUpdate without position",
         ByteWriter().u16(8).u16(h).u16(0).u16(kRecordLength).bytes(Record(1)), Malformed()},
        {"RecordGet without buffer size", ByteWriter().u16(9).u16(h).u16(0).u32(0).u8(0),
         Malformed()},
        {"RecordUnlock without handle", ByteWriter().u16(10), Malformed()},
        {"FileStat without handle", ByteWriter().u16(12).u8(1), Malformed()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.Exchange(c.request), std::vector<Bytes>{c.reply}) << c.name;
    // The checks from here on show that nothing was half done: no record was added or deleted, no
    // slot was taken, record 1 is unchanged after the cut update, and Key(9) from the cut insert
    // is not found.
    EXPECT_EQ(Count(s, h), 2u);
    EXPECT_EQ(s.FileTableSize(), 1u);
    EXPECT_EQ(ParseRecordReply(s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(1))).at(0)).record,
              Record(1));
    EXPECT_EQ(StatusOf(s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(9))).at(0)), 4u);
}

TEST_F(SessionFiles, ShortRecordIsZeroFilled) {
    MemorySession s;
    const std::uint16_t h = Open(s);
    Fill(s, h, 1); // leaves a full record in the file's record buffer
    // Only the 8 key bytes are sent. Without zero filling, payload-1 from the insert before could
    // show up behind the new key.
    const Bytes shortRecord = Key(2);
    const auto frames = s.Exchange(InsertRequest(h, shortRecord));
    ASSERT_EQ(StatusOf(frames.at(0)), 0u);
    Bytes expected = shortRecord;
    expected.resize(kRecordLength, 0);
    EXPECT_EQ(ParseRecordReply(s.Exchange(ReadRequest(h, 0, 0, kExact, 100, Key(2))).at(0)).record,
              expected);
}

// The root check decides what is opened: a refused name gets 11 and takes no
// slot; an accepted one opens exactly the path the check resolved.
TEST_F(SessionFiles, PathResolverDecidesWhatIsOpened) {
    const std::string alias = "D:\\db\\t.orv";
    // Knows the alias only and answers with an empty name for everything else. It reads path_ and
    // the local alias by reference, so it must not be called after the test has ended.
    orvs::SetPathResolver([&](const char* path) {
        return std::string(path) == alias ? path_ : std::string();
    });
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    // Opcode 2 with a name and a small definition that is valid, so that only the name can be the
    // reason for a refusal.
    auto create = [](const std::string& name) {
        orv::Ccombuffer c;
        c.WriteU16(2);
        c.WriteString(name);
        c.WriteFileDefinition(orvtest::Definition(16, 512, 0, {{{1, 4, 0}}}));
        return c;
    };
    // The file exists under this very path, yet the resolver does not accept it, so existence
    // alone does not help.
    EXPECT_EQ(s.Exchange(OpenRequest(path_)), std::vector<Bytes>{BadName()});
    EXPECT_EQ(s.Exchange(create(path_)), std::vector<Bytes>{BadName()});
    EXPECT_EQ(s.FileTableSize(), 0u);
    // Removed so that the create through the alias has to make the file anew, which shows that it
    // went to the resolved path.
    std::remove(path_.c_str());
    const auto created = s.Exchange(create(alias));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], Bytes({0, 0, 0, 0}));
    EXPECT_TRUE(std::ifstream(path_).good());
    const auto opened = s.Exchange(OpenRequest(alias));
    ASSERT_EQ(opened.size(), 1u);
    // Status 0 and handle 0: the refused requests before have left the first slot free.
    EXPECT_EQ(Bytes(opened[0].begin(), opened[0].begin() + 6), Bytes({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.FileTableSize(), 1u);
}

TEST_F(SessionFiles, SessionEndReleasesItsFiles) {
    {
        // This session ends with its file open and a record locked, without sending a close or an
        // unlock. Its end alone has to release both.
        MemorySession s;
        const std::uint16_t h = Open(s);
        Fill(s, h, 1);
        s.Exchange(ReadRequest(h, 0, 1, kExact, 100, Key(1))); // holds a lock
    }
    MemorySession next;
    const std::uint16_t h = Open(next);
    // Lock byte 2 is the request that answers 84 while another session holds the record, so 0
    // proves that the lock is gone.
    EXPECT_EQ(StatusOf(next.Exchange(ReadRequest(h, 0, 2, kExact, 100, Key(1))).at(0)), 0u);
    // Exclusive opening works once nobody holds the file.
    next.CloseAllHandles();
    EXPECT_EQ(StatusOf(next.Exchange(OpenRequest(path_, 3 | 0x04)).at(0)), 0u);
}

} // namespace
