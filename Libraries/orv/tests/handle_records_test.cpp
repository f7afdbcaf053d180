// Records walked and locked through handles on a real record file.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/file_definition.h"
#include "orv/handle/ihandle.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace orv;

// A 20-byte record: id at bytes 0-3 (big-endian, so keys sort by id), group at bytes 4-5.
std::array<std::uint8_t, 20> FileRec(std::uint8_t id, char group, std::uint8_t payload = 0) {
    // The array starts zeroed, so bytes 0-2 of the id and bytes 7-19 stay 0. FileRec(3, 'b', 7)
    // gives 0 0 0 3 'g' 'b' 7 and then 13 zeros.
    std::array<std::uint8_t, 20> r{};
    r[3] = id;
    r[4] = 'g';
    r[5] = static_cast<std::uint8_t>(group);
    r[6] = payload;
    return r;
}

// Six records in groups b a b a c b: key 0 (the id, unique) walks 1..6; key 1
// (the group, with duplicates) holds a: 2 4, b: 1 3 6, c: 5.
class HandleRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings belong to the whole process, so they go back to their defaults before the file
        // is opened. The empty sleep function keeps waits from taking real time.
        ResetLibrarySettings();
        platform::set_sleep_function([](std::uint32_t) {});
        path_ = dir_.file("table.orv");
        FileDefinition def;
        def.recordLength = 20;
        def.pageSize = 512;
        def.keyCount = 2;
        // Positions count from 1 here: {1, 4} covers bytes 0-3 and {5, 2} covers bytes 4-5. The
        // second segment needs the duplicates flag because ids 1, 3 and 6 share group b.
        def.segments.push_back({1, 4, 0});
        def.segments.push_back({5, 2, kSegDuplicates | kSegModifiable});
        ASSERT_EQ(h_.OpenOrCreate(path_, 3, &def, nullptr, nullptr, nullptr, nullptr), status::Ok);
        const char groups[] = "babacb";
        for (std::uint8_t id = 1; id <= 6; ++id) {
            const auto r = FileRec(id, groups[id - 1]);
            ASSERT_EQ(h_.Insert(r.data(), 20, 0), status::Ok);
            // The insert leaves the handle on the new record, so its address can be fetched at
            // once. Slots follow the id, which leaves slot 0 of address_ unused.
            ASSERT_EQ(h_.GetCurrentAddress(&address_[id]), status::Ok);
        }
    }
    void TearDown() override {
        // The result is ignored because a test may have closed h_ already. The close has to come
        // before the file count is checked.
        h_.Close();
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u) << "a test left a file open";
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
    static Cxfile* Local(const Cihandle& h) { return dynamic_cast<Cxfile*>(h.File()); }
    // Collects ids until a read answers something other than Ok, and hands that status out through
    // end. Callers must compare it with EndOfFile, or a failed read would look like a short walk.
    std::vector<int> Walk(Cihandle& h, std::uint16_t key, bool forward, Status* end) {
        std::vector<int> ids;
        Status s = forward ? h.ReadFirst(key, buf_.data(), 20, &len_, 0)
                           : h.ReadLast(key, buf_.data(), 20, &len_, 0);
        while (s == status::Ok) {
            ids.push_back(buf_[3]);
            s = forward ? h.ReadNext(buf_.data(), 20, &len_, 0)
                        : h.ReadPrevious(buf_.data(), 20, &len_, 0);
        }
        *end = s;
        return ids;
    }

    orvtest::TempDir dir_;
    std::string path_;
    Cihandle h_;
    std::array<std::uint32_t, 7> address_{};
    std::array<std::uint8_t, 20> buf_{};
    std::uint16_t len_ = 0;
};

TEST_F(HandleRecordsTest, WalksTwoKeysOfARecordFileBothWays) {
    struct Case {
        std::uint16_t key;
        bool forward;
        std::vector<int> ids;
    };
    for (const Case& c : {Case{0, true, {1, 2, 3, 4, 5, 6}}, Case{0, false, {6, 5, 4, 3, 2, 1}},
                          Case{1, true, {2, 4, 1, 3, 6, 5}}, Case{1, false, {5, 6, 3, 1, 4, 2}}}) {
        Status end = status::Ok;
        EXPECT_EQ(Walk(h_, c.key, c.forward, &end), c.ids) << c.key << " " << c.forward;
        EXPECT_EQ(end, status::EndOfFile);
    }
    // From the middle of a duplicate chain, read by address.
    ASSERT_EQ(h_.ReadByAddress(1, address_[3], buf_.data(), 20, &len_, 0), status::Ok);
    // Record 3 sits between 1 and 6 in group b, so key 1 leads to 6. Following key 0 instead would
    // give 4.
    ASSERT_EQ(h_.ReadNext(buf_.data(), 20, &len_, 0), status::Ok);
    EXPECT_EQ(buf_[3], 6);
    std::uint32_t count = 0;
    ASSERT_EQ(h_.RecordCount(&count), status::Ok);
    EXPECT_EQ(count, 6u);
}

TEST_F(HandleRecordsTest, TwoHandlesOfOneProcessHoldOneLockEach) {
    Cihandle other;
    ASSERT_EQ(other.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    std::uint8_t* b = buf_.data();
    // The key is given as it is stored, with the low byte last.
    const std::array<std::uint8_t, 4> id3{0, 0, 0, 3};
    ASSERT_EQ(h_.ReadByKey(0, id3.data(), 4, b, 20, &len_, 2, 1), status::Ok);
    EXPECT_EQ(other.ReadByKey(0, id3.data(), 4, b, 20, &len_, 2, 1), status::RecordLocked);
    EXPECT_EQ(other.ReadByKey(0, id3.data(), 4, b, 20, &len_, 0, 1), status::Ok);
    ASSERT_EQ(h_.ReadByAddress(0, address_[3], b, 20, &len_, 2), status::Ok); // lock kept
    EXPECT_EQ(Local(h_)->LocksHeld(), 1u);
    EXPECT_EQ(other.ReadByAddress(0, address_[3], b, 20, &len_, 2), status::RecordLocked);
    // The update releases the lock.
    const auto changed = FileRec(3, 'b', 7);
    ASSERT_EQ(h_.Update(changed.data(), 20, 0), status::Ok);
    EXPECT_EQ(Local(h_)->LocksHeld(), 0u);
    ASSERT_EQ(other.ReadByAddress(0, address_[3], b, 20, &len_, 2), status::Ok);
    // Payload 7 shows that the second handle reads what the first one wrote.
    EXPECT_EQ(buf_[6], 7);
    EXPECT_EQ(h_.ReadByAddress(0, address_[3], b, 20, &len_, 2), status::RecordLocked);
    // Closing releases it.
    ASSERT_EQ(other.Close(), status::Ok);
    EXPECT_EQ(Local(h_)->LocksHeld(), 0u);
    EXPECT_EQ(h_.ReadByAddress(0, address_[3], b, 20, &len_, 2), status::Ok);
    // A locked read of another record moves the lock.
    ASSERT_EQ(h_.ReadNext(b, 20, &len_, 2), status::Ok);
    EXPECT_EQ(Local(h_)->LocksHeld(), 1u);
    Cihandle third;
    ASSERT_EQ(third.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    // Both halves of the move are checked: record 4 is now refused to others, while record 3 can
    // be locked again.
    EXPECT_EQ(third.ReadByAddress(0, address_[4], b, 20, &len_, 2), status::RecordLocked);
    EXPECT_EQ(third.ReadByAddress(0, address_[3], b, 20, &len_, 2), status::Ok);
}

TEST_F(HandleRecordsTest, OpenModeEightChangesRecordsWithoutForcingThemToDisk) {
    SetFlushModeSetting(1);
    // SetUp opened the file before the flush setting was changed, so it is closed here and opened
    // anew for each case.
    h_.Close();
    struct Case {
        std::uint8_t mode;
        bool forced;
    };
    for (const Case c : {Case{3 | kOpenNoWriteThrough, false}, Case{3, true}}) {
        ASSERT_EQ(h_.Open(path_, c.mode, nullptr, nullptr, nullptr, nullptr), status::Ok);
        // Counting starts after the open, so that only the insert, update and delete below are
        // measured.
        Local(h_)->ResetCounters();
        const auto r = FileRec(static_cast<std::uint8_t>(20 + c.mode), 'z');
        ASSERT_EQ(h_.Insert(r.data(), 20, 0), status::Ok);
        // The id stays the same and the group goes from z to y, so the update changes key 1 but
        // not the unique key.
        const auto r2 = FileRec(static_cast<std::uint8_t>(20 + c.mode), 'y');
        ASSERT_EQ(h_.Update(r2.data(), 20, 0), status::Ok);
        ASSERT_EQ(h_.Delete(), status::Ok);
        EXPECT_EQ(Local(h_)->Counters().syncs > 0, c.forced) << int{c.mode};
        // Pages must be written in both modes. Without this check the unforced case would also
        // pass if nothing had been written at all.
        EXPECT_GT(Local(h_)->Counters().pageWrites, 0u);
        h_.Close();
    }
}

} // namespace
