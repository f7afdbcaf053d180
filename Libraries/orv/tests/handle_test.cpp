// Handles: walking keys, the one record lock, write-through and statuses are
// tested against an in-memory record file (support/fake_idxfile.h); opening,
// creating, sharing and closing real files through handles against the local
// record file.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/file_definition.h"
#include "orv/format/header_page.h"
#include "orv/handle/fhandlefactory.h"
#include "orv/handle/ihandle.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/fake_idxfile.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orv;
using orvtest::FakeIdxfile;

constexpr std::uint16_t kIdKey = 0;    // byte 0, unique
constexpr std::uint16_t kGroupKey = 1; // byte 1, duplicates

// Records of 4 bytes: id, group, two bytes of payload.
FakeIdxfile::Bytes Rec(std::uint8_t id, char group, std::uint8_t payload = 0) {
    return {id, static_cast<std::uint8_t>(group), payload, 0};
}

// The file is a member and the handles are locals of the tests, so handles detach while the file
// still exists. Keep that order when adding tests, since a handle's destructor reaches its file.
class HandleFakeTest : public ::testing::Test {
protected:
    // Records are 4 bytes long. Key positions count from 0 here, unlike the segments of a
    // FileDefinition, which count from 1.
    HandleFakeTest() : file_(4, {{0, 1, false}, {1, 1, true}}) {}

    // Ids 1..6 in groups b a b a c b: group a holds 2 4, b holds 1 3 6, c holds 5.
    void AddSix() {
        const char groups[] = "babacb";
        // Records go straight into the file and not through a handle, so handles attached later
        // start with no position and no lock.
        for (std::uint8_t id = 1; id <= 6; ++id)
            address_[id] = file_.Add(Rec(id, groups[id - 1]));
    }
    // Reads with `first` and then with `step` until it answers something else
    // than 0; answers the ids read and the status that ended the walk.
    std::pair<std::vector<int>, Status> Walk(Cihandle& h, const std::function<Status()>& first,
                                             bool forward) {
        std::vector<int> ids;
        // The first call decides the key and the starting place, and the steps only follow the
        // position it left. It must also fill buf_, because the id is taken from there.
        Status s = first();
        while (s == status::Ok) {
            ids.push_back(buf_[0]);
            s = forward ? h.ReadNext(buf_.data(), 4, &len_, 0)
                        : h.ReadPrevious(buf_.data(), 4, &len_, 0);
        }
        return {ids, s};
    }

    FakeIdxfile file_;
    // Indexed by id, so slot 0 stays unused and address_[3] is the address of record 3.
    std::array<std::uint32_t, 7> address_{};
    std::array<std::uint8_t, 4> buf_{};
    std::uint16_t len_ = 0;
};

// Groups sort a, b, c, and inside a group records keep the order of insertion: 2 4, then 1 3 6,
// then 5. A backward walk must give the exact reverse, including the order inside each group.
TEST_F(HandleFakeTest, WalksTwoKeysForwardAndBackwardWithDuplicatesInInsertionOrder) {
    AddSix();
    Cihandle h;
    file_.Attach(h);
    std::uint8_t* b = buf_.data();
    struct Case {
        const char* what;
        std::function<Status()> first;
        bool forward;
        std::vector<int> ids;
    };
    // The case functions capture these by reference, so they have to live as long as the table.
    const std::uint8_t groupB = 'b';
    const std::uint8_t id4 = 4;
    const std::vector<Case> cases = {
        {"unique key forward",
         [&] { return h.ReadFirst(kIdKey, b, 4, &len_, 0); },
         true,
         {1, 2, 3, 4, 5, 6}},
        {"unique key backward",
         [&] { return h.ReadLast(kIdKey, b, 4, &len_, 0); },
         false,
         {6, 5, 4, 3, 2, 1}},
        {"duplicates forward",
         [&] { return h.ReadFirst(kGroupKey, b, 4, &len_, 0); },
         true,
         {2, 4, 1, 3, 6, 5}},
        {"duplicates backward",
         [&] { return h.ReadLast(kGroupKey, b, 4, &len_, 0); },
         false,
         {5, 6, 3, 1, 4, 2}},
        {"from a key value forward",
         [&] { return h.ReadByKey(kGroupKey, &groupB, 1, b, 4, &len_, 0, 1); },
         true,
         {1, 3, 6, 5}},
        {"from an id backward",
         [&] { return h.ReadByKey(kIdKey, &id4, 1, b, 4, &len_, 0, 1); },
         false,
         {4, 3, 2, 1}},
        {"by address in the middle of a chain, forward",
         [&] { return h.ReadByAddress(kGroupKey, address_[3], b, 4, &len_, 0); },
         true,
         {3, 6, 5}},
        {"by address in the middle of a chain, backward",
         [&] { return h.ReadByAddress(kGroupKey, address_[3], b, 4, &len_, 0); },
         false,
         {3, 1, 4, 2}},
        {"found key, then on",
         [&] {
             // FindKey puts the handle on the first b, record 1, without returning it, so the walk
             // begins with 3. Should the search fail, BadData ends the walk with no ids and a
             // status the check below rejects.
             return h.FindKey(kGroupKey, &groupB, 1, 1) == status::Ok ? h.ReadNext(b, 4, &len_, 0)
                                                                      : status::BadData;
         },
         true,
         {3, 6, 5}},
    };
    for (const Case& c : cases) {
        // One handle serves the whole table. Each starting call sets a new position, so it doesn't
        // matter that the previous walk ran off the end.
        const auto [ids, end] = Walk(h, c.first, c.forward);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(end, status::EndOfFile) << c.what;
    }
}

// Two ways of stepping back are covered: from 3 to 1 inside group b, and from 1, the head of that
// group, to 4, the last record of group a.
TEST_F(HandleFakeTest, ChangingDirectionInsideAChainFollowsItsLinks) {
    AddSix();
    Cihandle h;
    file_.Attach(h);
    std::uint8_t* b = buf_.data();
    ASSERT_EQ(h.ReadFirst(kGroupKey, b, 4, &len_, 0), status::Ok); // 2 (a)
    ASSERT_EQ(h.ReadNext(b, 4, &len_, 0), status::Ok);             // 4 (a)
    ASSERT_EQ(h.ReadNext(b, 4, &len_, 0), status::Ok);             // 1 (b)
    ASSERT_EQ(h.ReadNext(b, 4, &len_, 0), status::Ok);             // 3 (b)
    EXPECT_EQ(buf_[0], 3);
    ASSERT_EQ(h.ReadPrevious(b, 4, &len_, 0), status::Ok);
    EXPECT_EQ(buf_[0], 1);
    ASSERT_EQ(h.ReadPrevious(b, 4, &len_, 0), status::Ok); // end of b's chain: search below b
    EXPECT_EQ(buf_[0], 4);
}

// A position alone must be enough to go on: handle b never reads a record before it is given a's
// position, yet it knows the key value, the address and the next record.
TEST_F(HandleFakeTest, ACopiedPositionWalksOnLikeTheOriginal) {
    AddSix();
    Cihandle a, b;
    file_.Attach(a);
    file_.Attach(b);
    ASSERT_EQ(a.ReadByAddress(kGroupKey, address_[1], buf_.data(), 4, &len_, 0), status::Ok);
    ASSERT_EQ(b.SetPosition(a.position), status::Ok);
    std::array<std::uint8_t, 8> key{};
    // The answer is the number of bytes copied, which is the key's length of 1 and not the 8 bytes
    // of room offered.
    EXPECT_EQ(b.CopyKey(key.data(), key.size()), 1u);
    EXPECT_EQ(key[0], 'b');
    std::uint32_t current = 0;
    ASSERT_EQ(b.GetCurrentAddress(&current), status::Ok);
    EXPECT_EQ(current, address_[1]);
    ASSERT_EQ(b.ReadNext(buf_.data(), 4, &len_, 0), status::Ok);
    EXPECT_EQ(buf_[0], 3);
    // With no room nothing is copied and the answer is 0, even though the handle has a key.
    EXPECT_EQ(b.CopyKey(key.data(), 0), 0u);
}

// An attached handle that has read nothing answers NoCurrent, while one without a file answers
// NotOpen. Unlock is the exception: with no file it still answers Ok.
TEST_F(HandleFakeTest, StatusesWithoutAFileOrAPosition) {
    AddSix();
    Cihandle attached, loose;
    file_.Attach(attached);
    std::uint8_t* b = buf_.data();
    std::uint32_t address = 0;
    struct Case {
        const char* what;
        std::function<Status()> call;
        Status expect;
    };
    // The cases share two handles and run in order. The empty names come last because the error
    // text they leave on loose is checked after the loop.
    const std::vector<Case> cases = {
        {"next before any read", [&] { return attached.ReadNext(b, 4, &len_, 0); },
         status::NoCurrent},
        {"previous before any read", [&] { return attached.ReadPrevious(b, 4, &len_, 0); },
         status::NoCurrent},
        {"delete before any read", [&] { return attached.Delete(); }, status::NoCurrent},
        {"current address before any read", [&] { return attached.GetCurrentAddress(&address); },
         status::NoCurrent},
        {"close of an unattached handle", [&] { return loose.Close(); }, status::NotOpen},
        {"read by address unattached",
         [&] { return loose.ReadByAddress(kIdKey, address_[1], b, 4, &len_, 0); }, status::NotOpen},
        {"current address unattached", [&] { return loose.GetCurrentAddress(&address); },
         status::NotOpen},
        {"read first unattached", [&] { return loose.ReadFirst(kIdKey, b, 4, &len_, 0); },
         status::NotOpen},
        {"delete unattached", [&] { return loose.Delete(); }, status::NotOpen},
        {"unlock unattached", [&] { return loose.Unlock(); }, status::Ok},
        {"not supported", [&] { return attached.NotSupported(7, b, 9); }, status::NotSupported},
        {"not supported unattached", [&] { return loose.NotSupported(0, nullptr, 0); },
         status::NotSupported},
        {"empty name", [&] { return loose.Open("", 3, nullptr, nullptr, nullptr, nullptr); },
         status::BadFileName},
        {"create with an empty name", [&] { return loose.Create("", FileDefinition{}); },
         status::BadFileName},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expect) << c.what;
    // The failed open and create must leave the handle unattached, with flags of 0 and the text of
    // the last failure.
    EXPECT_FALSE(loose.IsOpen());
    EXPECT_EQ(loose.GetErrorText(), "Bad file name");
    EXPECT_EQ(loose.GetFileFlags(), 0);
}

// Follows one lock through its life: taken on record 3, kept on a second read, moved to record 4,
// dropped by an update, then taken by the other handle and dropped by its close.
TEST_F(HandleFakeTest, TwoHandlesHoldOneLockEachUntilUpdateOrClose) {
    AddSix();
    Cihandle a, b;
    file_.Attach(a);
    file_.Attach(b);
    std::uint8_t* buf = buf_.data();
    const std::uint8_t id3 = 3;
    ASSERT_EQ(a.ReadByKey(kIdKey, &id3, 1, buf, 4, &len_, 2, 1), status::Ok);
    EXPECT_EQ(a.LockedAddress(), address_[3]);
    EXPECT_EQ(b.ReadByKey(kIdKey, &id3, 1, buf, 4, &len_, 2, 1), status::RecordLocked);
    // A refused lock must not be noted by the handle, or it would later try to release a lock that
    // belongs to a.
    EXPECT_EQ(b.LockedAddress(), kNoAddress);
    EXPECT_EQ(b.ReadByKey(kIdKey, &id3, 1, buf, 4, &len_, 0, 1), status::Ok); // no lock asked
    // Re-reading its own record keeps a's lock.
    ASSERT_EQ(a.ReadByAddress(kIdKey, address_[3], buf, 4, &len_, 2), status::Ok);
    // The file's view is checked as well as the handle's: file_ names the holder of an address,
    // and nullptr means that nobody holds it.
    EXPECT_EQ(file_.LockHolder(address_[3]), &a);
    // A locked read of another record moves the lock there.
    ASSERT_EQ(a.ReadNext(buf, 4, &len_, 2), status::Ok);
    EXPECT_EQ(file_.LockHolder(address_[4]), &a);
    EXPECT_EQ(file_.LockHolder(address_[3]), nullptr);
    // The count guards against a move that takes the new lock without giving up the old one.
    EXPECT_EQ(file_.LockCount(), 1u);
    // An update releases the lock.
    const auto changed = Rec(4, 'a', 9);
    ASSERT_EQ(a.Update(changed.data(), 4, kIdKey), status::Ok);
    EXPECT_EQ(a.LockedAddress(), kNoAddress);
    EXPECT_EQ(file_.LockCount(), 0u);
    ASSERT_EQ(b.ReadByAddress(kIdKey, address_[4], buf, 4, &len_, 2), status::Ok);
    // Payload 9 is a's change, so b sees the updated record as soon as the lock is free.
    EXPECT_EQ(buf_[2], 9);
    // Closing releases it.
    EXPECT_EQ(a.ReadByAddress(kIdKey, address_[4], buf, 4, &len_, 2), status::RecordLocked);
    ASSERT_EQ(b.Close(), status::Ok);
    EXPECT_EQ(file_.LockCount(), 0u);
    EXPECT_EQ(a.ReadByAddress(kIdKey, address_[4], buf, 4, &len_, 2), status::Ok);
    // So does an explicit unlock.
    EXPECT_EQ(a.Unlock(), status::Ok);
    EXPECT_EQ(file_.LockCount(), 0u);
}

// A lock survives a failed search and a failed update, moves when another record is read with a
// lock, and goes away with a successful delete.
TEST_F(HandleFakeTest, FailuresKeepTheLockAndSuccessfulDeleteDropsIt) {
    AddSix();
    Cihandle h;
    file_.Attach(h);
    std::uint8_t* buf = buf_.data();
    // Ids run from 1 to 6, so 40 matches no record.
    const std::uint8_t id2 = 2, missing = 40;
    ASSERT_EQ(h.ReadByKey(kIdKey, &id2, 1, buf, 4, &len_, 1, 1), status::Ok);
    EXPECT_EQ(h.ReadByKey(kIdKey, &missing, 1, buf, 4, &len_, 1, 1), status::KeyNotFound);
    EXPECT_EQ(file_.LockHolder(address_[2]), &h);
    // A record cut to a short buffer still counts as read and locked.
    ASSERT_EQ(h.ReadByAddress(kIdKey, address_[5], buf, 2, &len_, 1), status::BufferTooSmall);
    // Two bytes of room for a 4-byte record gives BufferTooSmall, yet the lock goes from record 2
    // to record 5. A caller that treats this status as a plain failure would overlook the lock it
    // now holds.
    EXPECT_EQ(h.LockedAddress(), address_[5]);
    EXPECT_EQ(file_.LockHolder(address_[2]), nullptr);
    // An update that would duplicate a unique key fails and keeps the lock.
    const auto clash = Rec(1, 'c');
    EXPECT_EQ(h.Update(clash.data(), 4, kIdKey), status::DuplicateKey);
    EXPECT_EQ(file_.LockHolder(address_[5]), &h);
    // Delete removes the current record, drops the lock and the current address.
    ASSERT_EQ(h.Delete(), status::Ok);
    EXPECT_EQ(file_.LockCount(), 0u);
    std::uint32_t current = 0;
    EXPECT_EQ(h.GetCurrentAddress(&current), status::NoCurrent);
    // The position must not slide to a neighbour after a delete. A second delete answers
    // NoCurrent, and the count falls by just one, from 6 to 5.
    EXPECT_EQ(h.Delete(), status::NoCurrent);
    std::uint32_t count = 0;
    ASSERT_EQ(h.RecordCount(&count), status::Ok);
    EXPECT_EQ(count, 5u);
}

// Both handles share one file, so this shows that forcing follows the open mode of the handle that
// makes the change and not a state of the file.
TEST_F(HandleFakeTest, OpenModeEightWritesWithoutForcingToDisk) {
    Cihandle through, noThrough;
    // The mode is set by hand before attaching, because Attach bypasses Open, which would
    // otherwise take it as an argument.
    noThrough.openMode = kDefaultHandleOpenMode | kOpenNoWriteThrough;
    file_.Attach(through);
    file_.Attach(noThrough);
    const auto r1 = Rec(1, 'a'), r2 = Rec(2, 'a'), r2b = Rec(2, 'b');
    ASSERT_EQ(noThrough.Insert(r1.data(), 4, kIdKey), status::Ok);
    ASSERT_EQ(noThrough.Insert(r2.data(), 4, kIdKey), status::Ok);
    // The last insert made record 2 current, so the update moves that record to group b and the
    // delete removes it. Id 2 is then free for the insert through the other handle.
    ASSERT_EQ(noThrough.Update(r2b.data(), 4, kIdKey), status::Ok);
    ASSERT_EQ(noThrough.Delete(), status::Ok);
    EXPECT_EQ(file_.forcedFlushes, 0u);
    // Four changes were made: two inserts, an update and a delete. Each must have reached the file
    // with the write-through flag off.
    EXPECT_EQ(file_.writeThroughFlags, std::vector<bool>(4, false));
    ASSERT_EQ(through.Insert(r2.data(), 4, kIdKey), status::Ok);
    // The count was 0 until now, so this one flush comes from the insert through the default
    // handle.
    EXPECT_EQ(file_.forcedFlushes, 1u);
}

// The key number passed to Insert picks the key that later steps follow.
TEST_F(HandleFakeTest, InsertPositionsTheHandleOnTheNewRecord) {
    AddSix();
    Cihandle h;
    file_.Attach(h);
    const auto r = Rec(7, 'a');
    ASSERT_EQ(h.Insert(r.data(), 4, kGroupKey), status::Ok);
    // The new record ends group a's chain; next is the first of b.
    ASSERT_EQ(h.ReadNext(buf_.data(), 4, &len_, 0), status::Ok);
    // Group a now runs 2 4 7, so the step after 7 crosses into group b and finds record 1.
    EXPECT_EQ(buf_[0], 1);
    // A key number that names no key leaves no position.
    const auto r8 = Rec(8, 'c');
    ASSERT_EQ(h.Insert(r8.data(), 4, 0xFFFE), status::Ok);
    // The insert itself succeeds. What is lost is the place to go on from, so the next step
    // answers NoCurrent.
    EXPECT_EQ(h.ReadNext(buf_.data(), 4, &len_, 0), status::NoCurrent);
}

// While a handle is attached, the file's text hides the handle's own. The failed open comes first
// so that there is an older text to come back after the close.
TEST_F(HandleFakeTest, ErrorTextAndFlagsComeFromTheAttachedFile) {
    Cihandle h;
    EXPECT_EQ(h.Open("", 3, nullptr, nullptr, nullptr, nullptr), status::BadFileName);
    file_.Attach(h);
    file_.SetErrorText("[3] 5: Access is denied.");
    EXPECT_EQ(h.GetErrorText(), "[3] 5: Access is denied.");
    ASSERT_EQ(h.Close(), status::Ok);
    EXPECT_EQ(h.GetErrorText(), "Bad file name"); // the handle's own text again
}

TEST_F(HandleFakeTest, DestroyingAnAttachedHandleReleasesItsLockAndTheFile) {
    AddSix();
    {
        // The inner scope ends the handle's life without a call to Close, so its destructor has to
        // do the work.
        Cihandle h;
        file_.Attach(h);
        ASSERT_EQ(h.ReadFirst(kIdKey, buf_.data(), 4, &len_, 1), status::Ok);
        EXPECT_EQ(file_.LockCount(), 1u);
    }
    EXPECT_EQ(file_.LockCount(), 0u);
    // This was the only handle attached, so its leaving also closes the file.
    EXPECT_TRUE(file_.closed);
    EXPECT_TRUE(file_.Handles().empty());
}

// A new handle must be told apart from one that has read something: no key, a key length of 0, and
// kNoAddress for the previous, current, next and locked records.
TEST(HandleFactoryTest, MakesUnattachedHandlesWithNoPosition) {
    Cfhandlefactory factory;
    std::unique_ptr<Cfhandle> made = factory.CreateHandle();
    ASSERT_NE(made, nullptr);
    // The factory returns the base type, so the cast both checks the concrete type and gives
    // access to the members tested below.
    auto* h = dynamic_cast<Cihandle*>(made.get());
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(h->IsOpen());
    EXPECT_EQ(h->openMode, kDefaultHandleOpenMode);
    EXPECT_EQ(h->position.pos.keyNumber, kNoKey);
    EXPECT_EQ(h->position.pos.KeyLength(), 0);
    EXPECT_EQ(h->position.previous, kNoAddress);
    EXPECT_EQ(h->position.current, kNoAddress);
    EXPECT_EQ(h->position.next, kNoAddress);
    EXPECT_EQ(h->LockedAddress(), kNoAddress);
    EXPECT_EQ(h->GetErrorText(), "");
}

// Real record files opened through handles.
class HandleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        platform::set_sleep_function([](std::uint32_t) {});
        path_ = dir_.file("table.orv");
        // The temporary handle is destroyed at the end of the statement, which leaves the file
        // closed. Tests therefore start with an empty table on disk and no open files.
        ASSERT_EQ(Cihandle().Create(path_, Definition()), status::Ok);
    }
    void TearDown() override {
        // Handles are locals of the tests and are gone by now, so a count above 0 means that a
        // detach went wrong.
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u) << "a test left a file open";
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
    // 20-byte records; key 0: bytes 1-4 unique; key 1: bytes 5-6 with duplicates.
    static FileDefinition Definition() {
        FileDefinition def;
        def.recordLength = 20;
        def.pageSize = 512;
        def.keyCount = 2;
        def.segments.push_back({1, 4, 0});
        def.segments.push_back({5, 2, kSegDuplicates | kSegModifiable});
        return def;
    }
    // Gives the local record file behind a handle, or null if the handle's file is of another
    // type. Call it on open handles, since the tests use the result without checking it.
    static Cxfile* Local(const Cihandle& h) { return dynamic_cast<Cxfile*>(h.File()); }

    orvtest::TempDir dir_;
    std::string path_;
};

// What Open hands out, what the stat image holds and what the handle answers afterwards must agree
// with the definition the file was created from.
TEST_F(HandleFileTest, OpenReportsTheFileAndStatDescribesIt) {
    Cihandle h;
    std::uint16_t flags = 1, recordLength = 0, keyCount = 0;
    const std::vector<CKeyAdmin>* keys = nullptr;
    ASSERT_EQ(h.Open(path_, 3, &flags, &recordLength, &keyCount, &keys), status::Ok);
    EXPECT_TRUE(h.IsOpen());
    EXPECT_EQ(recordLength, 20);
    EXPECT_EQ(keyCount, 2);
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[1].duplicates, 1);
    EXPECT_EQ(h.GetFileFlags(), flags);

    std::array<std::uint8_t, kHandleFileStatSize> image{};
    ASSERT_EQ(h.FileStat(image.data()), status::Ok);
    // The image is decoded back into a definition, so the check reads fields instead of raw bytes.
    const FileDefinition stat = DecodeFileDefinition(image.data(), image.size());
    EXPECT_EQ(stat.recordLength, 20);
    EXPECT_EQ(stat.keyCount, 2);
    ASSERT_EQ(stat.segments.size(), 2u);
    EXPECT_EQ(stat.segments[1].position, 4); // positions from 0 in the image
    // Starting from 7 makes sure that the 0 expected below was really written by the call.
    std::uint32_t count = 7;
    ASSERT_EQ(h.RecordCount(&count), status::Ok);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(h.File()->GetFileTime(), 0u);
    EXPECT_EQ(h.Close(), status::Ok);
    EXPECT_FALSE(h.IsOpen());
    // A second close is harmless but not silent: it answers NotOpen.
    EXPECT_EQ(h.Close(), status::NotOpen);
}

// Two opens of one path share a single file object with a use count. Closing b takes the count
// from 2 to 1 and keeps the file open; losing a closes it.
TEST_F(HandleFileTest, TheLastCloseClosesTheSharedFile) {
    // Held by pointer so that the test can destroy this handle midway while b lives on.
    auto a = std::make_unique<Cihandle>();
    Cihandle b;
    ASSERT_EQ(a->Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    ASSERT_EQ(b.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    ASSERT_EQ(a->File(), b.File());
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 1u);
    EXPECT_EQ(Local(b)->UseCount(), 2u);
    ASSERT_EQ(b.Close(), status::Ok);
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 1u);
    EXPECT_TRUE(Local(*a)->CPageFile::IsOpen());
    // The remaining handle must still work after the other one has closed.
    std::uint32_t count = 0;
    EXPECT_EQ(a->RecordCount(&count), status::Ok);
    a.reset(); // destruction detaches like a close
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
    // The handle can be opened again.
    ASSERT_EQ(b.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    EXPECT_EQ(b.Close(), status::Ok);
}

TEST_F(HandleFileTest, OpeningAnAttachedHandleAgainLeavesTheFormerFile) {
    const std::string other = dir_.file("other.orv");
    Cihandle h;
    ASSERT_EQ(h.Create(other, Definition()), status::Ok);
    ASSERT_EQ(h.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    ASSERT_EQ(h.Open(other, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    // One open file is left although the handle was never closed in between, so the second open
    // let go of the former file.
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 1u);
    EXPECT_EQ(Local(h)->Name(), other);
    ASSERT_EQ(h.Close(), status::Ok);
}

TEST_F(HandleFileTest, OpenModesEightAndFourTurnForcedFlushesOff) {
    // With the setting at 1, a plain open gives flush mode 1. A result of 0 in the table can then
    // only come from the open mode.
    SetFlushModeSetting(1);
    struct Case {
        std::uint8_t mode;
        int flushMode;
    };
    for (const Case c : {Case{3, 1}, Case{3 | kOpenNoWriteThrough, 0}, Case{3 | kOpenExclusive, 0},
                         Case{3 | kOpenNoWriteThrough | kOpenExclusive, 0}}) {
        // Declared inside the loop so that the file is closed before the next round. An exclusive
        // open would otherwise collide with the handle before it.
        Cihandle h;
        ASSERT_EQ(h.Open(path_, c.mode, nullptr, nullptr, nullptr, nullptr), status::Ok);
        EXPECT_EQ(Local(h)->FlushMode(), c.flushMode) << int{c.mode};
        EXPECT_EQ(h.openMode, c.mode);
    }
}

TEST_F(HandleFileTest, FailedOpensLeaveTheirTextWithTheHandle) {
    Cihandle h;
    EXPECT_EQ(h.Open(dir_.file("missing.orv"), 3, nullptr, nullptr, nullptr, nullptr),
              status::FileNotFound);
    EXPECT_FALSE(h.IsOpen());
    // The exact wording is left open here, since only the presence of a text matters for a missing
    // file.
    EXPECT_NE(h.GetErrorText(), "");
    // A name of 300 characters is turned down as a bad name and not reported as a missing file.
    // Its text replaces the one from the failure before.
    EXPECT_EQ(h.Open(std::string(300, 'x'), 3, nullptr, nullptr, nullptr, nullptr),
              status::BadFileName);
    EXPECT_EQ(h.GetErrorText(), "Bad file name");

    Cihandle exclusive;
    // While this handle holds the file exclusively, an ordinary open of the same path is refused
    // even within the same process.
    ASSERT_EQ(exclusive.Open(path_, 3 | kOpenExclusive, nullptr, nullptr, nullptr, nullptr),
              status::Ok);
    EXPECT_EQ(h.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::FileInUse);
    EXPECT_FALSE(h.IsOpen());
    // Creating over an open file is refused.
    EXPECT_EQ(h.Create(path_, Definition()), status::FileInUse);
}

// The factory's root keeps its handles' files inside: what leads out is
// refused with 11 "Bad file name" and the handle knows why; the factory's
// wait cancel reaches its handles.
TEST_F(HandleFileTest, AFactoryRootKeepsItsHandlesFilesInside) {
    const std::string root = dir_.file("root");
    const std::string outside = dir_.file("outside");
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(outside);
    // Inside the root there are now two ways out: a folder link named out, and below a file link
    // named kept.orv.
    std::filesystem::create_directory_symlink(outside, root + "/out");
    // This file really exists, so a refusal in the cases below cannot be mistaken for a file that
    // was not found.
    ASSERT_EQ(Cihandle().Create(outside + "/kept.orv", Definition()), status::Ok);
    std::filesystem::create_symlink(outside + "/kept.orv", root + "/kept.orv");
    auto folder = std::make_shared<platform::RootFolder>();
    ASSERT_EQ(folder->Open(root), 0u);

    // Declared before the factory and the handle, so it outlives both; they keep a plain pointer
    // to it.
    struct Gone : Cwaitcancel {
        bool WaitCancelled() override { return true; }
    } cancel;
    Cfhandlefactory factory;
    // Root and cancel are set before CreateHandle, and the handle it makes must carry both.
    factory.SetRoot(folder);
    factory.SetWaitCancel(&cancel);
    std::unique_ptr<Cfhandle> made = factory.CreateHandle();
    auto* h = dynamic_cast<Cihandle*>(made.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root, folder);
    EXPECT_EQ(h->waitCancel, &cancel);

    struct Case {
        std::string name;
        bool create;
        Status status;
        bool leftRoot;
    };
    // Order matters: the first case creates a.orv and the second opens it. b.orv is never created,
    // so it shows that a missing file inside the root answers FileNotFound with leftRoot false.
    // The others leave through a folder link, a file link, a ".." step or a path that starts
    // outside.
    const Case cases[] = {
        {root + "/sub/a.orv", true, status::Ok, false},
        {root + "/sub/a.orv", false, status::Ok, false},
        {root + "/sub/b.orv", false, status::FileNotFound, false},
        {root + "/out/c.orv", true, status::BadFileName, true},
        {root + "/kept.orv", false, status::BadFileName, true},
        {root + "/../outside/kept.orv", false, status::BadFileName, true},
        {outside + "/kept.orv", false, status::BadFileName, true},
        {outside + "/d.orv", true, status::BadFileName, true},
    };
    for (const Case& c : cases) {
        const Status s = c.create ? h->Create(c.name, Definition())
                                  : h->Open(c.name, 3, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(s, c.status) << c.name;
        EXPECT_EQ(h->leftRoot, c.leftRoot) << c.name;
        if (c.leftRoot) {
            EXPECT_EQ(h->GetErrorText(), "Bad file name") << c.name;
        }
        // The result is ignored because the refused cases have nothing to close.
        h->Close();
    }
    // A refused create must leave nothing behind. Had c.orv been made through the link, it would
    // show up in the outside folder.
    EXPECT_FALSE(std::filesystem::exists(outside + "/c.orv"));
    EXPECT_FALSE(std::filesystem::exists(outside + "/d.orv"));
}

TEST_F(HandleFileTest, OpenOrCreateMakesTheFileAndAttaches) {
    Cihandle h;
    std::uint16_t keyCount = 0;
    const FileDefinition def = Definition();
    // The file does not exist yet, so the definition is used to make it, and the handle is open on
    // it afterwards. Null outputs are allowed for values the caller doesn't want.
    ASSERT_EQ(h.OpenOrCreate(dir_.file("new.orv"), 3, &def, nullptr, nullptr, &keyCount, nullptr),
              status::Ok);
    EXPECT_EQ(keyCount, 2);
    Cihandle second;
    // A definition given while the file is open is refused.
    EXPECT_EQ(
        second.OpenOrCreate(dir_.file("new.orv"), 3, &def, nullptr, nullptr, nullptr, nullptr),
        status::FileInUse);
    ASSERT_EQ(h.Close(), status::Ok);
}

// Covers the two extremes of a definition: a file whose single key spans the whole 8-byte record,
// and one with no keys at all.
TEST_F(HandleFileTest, KeyOnlyFilesReportOneKey) {
    FileDefinition def;
    def.recordLength = 8;
    def.pageSize = 512;
    def.keyCount = 1;
    def.flags = format::kFileKeyOnly;
    def.segments.push_back({1, 8, 0});
    Cihandle h;
    std::uint16_t keyCount = 0;
    ASSERT_EQ(h.OpenOrCreate(dir_.file("keys.orv"), 3, &def, nullptr, nullptr, &keyCount, nullptr),
              status::Ok);
    EXPECT_EQ(keyCount, 1);
    ASSERT_EQ(h.Close(), status::Ok);

    FileDefinition none;
    none.recordLength = 8;
    none.pageSize = 512;
    ASSERT_EQ(
        h.OpenOrCreate(dir_.file("plain.orv"), 3, &none, nullptr, nullptr, &keyCount, nullptr),
        status::Ok);
    // keyCount still held 1 from the file before, so 0 shows that the output is written even when
    // there are no keys.
    EXPECT_EQ(keyCount, 0);
    ASSERT_EQ(h.Close(), status::Ok);
}

} // namespace
