// Records a scan by key reads ahead along its leaf are served only while they
// are what the file holds: a walker's reads on a private file are checked
// against an in-memory model while another handle inserts, updates in place
// and deletes records between them and the walker jumps elsewhere.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/handle/ihandle.h"
#include "orv/page/settings.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kRecordLength = 40;

// Key 0: the record's first four bytes, a number stored high byte first so
// that the key's order is the numbers' order; the rest carries a version.
Bytes MakeRecord(std::uint32_t n, std::uint32_t version) {
    Bytes r(kRecordLength);
    for (int i = 0; i < 4; ++i)
        r[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    for (std::size_t i = 4; i < r.size(); ++i)
        r[i] = static_cast<std::uint8_t>(version * 31 + i);
    return r;
}

Bytes KeyOf(std::uint32_t n) {
    const Bytes r = MakeRecord(n, 0);
    return Bytes(r.begin(), r.begin() + 4);
}

class ReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        SetCrcModeSetting(crcMode_);
        path_ = dir_.file("ahead.orv");
        FileDefinition def;
        def.recordLength = kRecordLength;
        def.pageSize = 512; // small leaves: many leaf ends
        def.keyCount = 1;
        def.segments = {{1, 4, 0}};
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
        ASSERT_EQ(walker_.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
        ASSERT_EQ(writer_.Open(path_, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
        file_ = dynamic_cast<Cxfile*>(walker_.File());
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        walker_.Close();
        writer_.Close();
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
        ResetLibrarySettings();
    }

    void Insert(std::uint32_t n) {
        const Bytes r = MakeRecord(n, 0);
        ASSERT_EQ(writer_.Insert(r.data(), kRecordLength, 0), status::Ok);
        std::uint32_t address = 0;
        ASSERT_EQ(writer_.GetCurrentAddress(&address), status::Ok);
        model_[n] = {r, address};
    }
    // The writer stands on record n.
    void Place(std::uint32_t n) {
        Bytes r(kRecordLength);
        std::uint16_t length = 0;
        const Bytes key = KeyOf(n);
        ASSERT_EQ(writer_.ReadByKey(0, key.data(), 4, r.data(), kRecordLength, &length, 0,
                                    kReadExact),
                  status::Ok);
    }
    void Update(std::uint32_t n, std::uint32_t version) {
        ASSERT_NO_FATAL_FAILURE(Place(n));
        const Bytes r = MakeRecord(n, version);
        ASSERT_EQ(writer_.Update(r.data(), kRecordLength, 0), status::Ok);
        model_[n].record = r;
    }
    void Delete(std::uint32_t n) {
        ASSERT_NO_FATAL_FAILURE(Place(n));
        ASSERT_EQ(writer_.Delete(), status::Ok);
        model_.erase(n);
    }

    // The walker's read answered `s` with `got`: it must be the record after
    // (before) the one it stood on, `at`, or the end of the file.
    void Expect(Status s, const Bytes& got, std::uint16_t length, std::uint16_t size,
                std::uint32_t at, bool forward, std::uint32_t* now, int step) {
        auto it = forward ? model_.upper_bound(at) : model_.lower_bound(at);
        if (!forward)
            it = it == model_.begin() ? model_.end() : std::prev(it);
        if (it == model_.end()) {
            ASSERT_EQ(s, status::EndOfFile) << "step " << step;
            return;
        }
        ASSERT_EQ(s, size < kRecordLength ? status::BufferTooSmall : status::Ok) << "step " << step;
        ASSERT_EQ(length, kRecordLength) << "step " << step;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + size, it->second.record.begin()))
            << "step " << step << " key " << it->first;
        std::uint32_t address = 0;
        ASSERT_EQ(walker_.GetCurrentAddress(&address), status::Ok);
        ASSERT_EQ(address, it->second.address) << "step " << step;
        *now = it->first;
    }

    struct Held {
        Bytes record;
        std::uint32_t address = 0;
    };

    int crcMode_ = 0;
    orvtest::TempDir dir_;
    std::string path_;
    Cihandle walker_, writer_;
    Cxfile* file_ = nullptr;
    std::map<std::uint32_t, Held> model_;
};

TEST_F(ReadAheadTest, ARecordChangedAfterItWasReadAheadIsReadAsItIsNow) {
    for (std::uint32_t n = 0; n < 30; ++n)
        ASSERT_NO_FATAL_FAILURE(Insert(n * 2));
    Bytes got(kRecordLength);
    std::uint16_t length = 0;
    ASSERT_EQ(walker_.ReadFirst(0, got.data(), kRecordLength, &length, 0), status::Ok);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(walker_.ReadNext(got.data(), kRecordLength, &length, 0), status::Ok);
    const std::uint64_t served = file_->ReadAheadServed();
    ASSERT_EQ(walker_.ReadNext(got.data(), kRecordLength, &length, 0), status::Ok);
    ASSERT_EQ(got, model_[8].record);
    ASSERT_GT(file_->ReadAheadServed(), served) << "the scan was not read ahead";

    // The next record, already read ahead, changes; one is put in before it;
    // the one after it goes.
    ASSERT_NO_FATAL_FAILURE(Update(10, 7));
    ASSERT_EQ(walker_.ReadNext(got.data(), kRecordLength, &length, 0), status::Ok);
    EXPECT_EQ(got, model_[10].record);
    ASSERT_NO_FATAL_FAILURE(Insert(11));
    ASSERT_NO_FATAL_FAILURE(Delete(12));
    ASSERT_EQ(walker_.ReadNext(got.data(), kRecordLength, &length, 0), status::Ok);
    EXPECT_EQ(got, model_[11].record);
    ASSERT_EQ(walker_.ReadNext(got.data(), kRecordLength, &length, 0), status::Ok);
    EXPECT_EQ(got, model_[14].record);
}

TEST_F(ReadAheadTest, ScansMatchTheModelWhileTheFileChangesAndTheWalkerJumps) {
    std::mt19937 rng(7);
    std::uint32_t nextNumber = 0;
    for (int i = 0; i < 600; ++i)
        ASSERT_NO_FATAL_FAILURE(Insert(nextNumber += 1 + rng() % 5));

    const std::uint64_t served = file_->ReadAheadServed();
    Bytes got(kRecordLength);
    std::uint16_t length = 0;
    bool forward = true;
    bool placed = false; // the walker stands on a record
    std::uint32_t at = 0;
    for (int step = 0; step < 20000; ++step) {
        const unsigned roll = rng() % 100;
        if (!placed) {
            forward = rng() % 2;
            const Status s = forward ? walker_.ReadFirst(0, got.data(), kRecordLength, &length, 0)
                                     : walker_.ReadLast(0, got.data(), kRecordLength, &length, 0);
            ASSERT_EQ(s, status::Ok);
            at = forward ? model_.begin()->first : model_.rbegin()->first;
            ASSERT_EQ(got, model_[at].record);
            placed = true;
        } else if (roll < 3) {
            forward = !forward;
        } else if (roll < 6) {
            // Jump to a record by its key, or by its address.
            auto it = model_.begin();
            std::advance(it, static_cast<long>(rng() % model_.size()));
            Status s = status::Ok;
            if (rng() % 2) {
                const Bytes key = KeyOf(it->first);
                s = walker_.ReadByKey(0, key.data(), 4, got.data(), kRecordLength, &length, 0,
                                      kReadExact);
            } else {
                s = walker_.ReadByAddress(0, it->second.address, got.data(), kRecordLength,
                                          &length, 0);
            }
            ASSERT_EQ(s, status::Ok) << "step " << step;
            ASSERT_EQ(got, it->second.record) << "step " << step;
            at = it->first;
        } else if (roll < 14) {
            // Change a record near the walker (likely read ahead) or anywhere.
            auto it = model_.lower_bound(at);
            const int span = static_cast<int>(rng() % 40) - 20;
            for (int i = 0; i < span && it != model_.end() && std::next(it) != model_.end(); ++i)
                ++it;
            for (int i = 0; i > span && it != model_.begin(); --i)
                --it;
            if (it == model_.end())
                --it;
            const std::uint32_t n = it->first;
            const unsigned what = rng() % 4;
            if (what == 0 && model_.size() > 50)
                ASSERT_NO_FATAL_FAILURE(Delete(n));
            else if (what == 1 && !model_.count(n + 1))
                ASSERT_NO_FATAL_FAILURE(Insert(n + 1));
            else
                ASSERT_NO_FATAL_FAILURE(Update(n, static_cast<std::uint32_t>(step)));
        } else {
            // Read on; now and then into a buffer too small for the record.
            const std::uint16_t size = rng() % 20 == 0 ? 12 : kRecordLength;
            std::fill(got.begin(), got.end(), 0);
            const Status s = forward ? walker_.ReadNext(got.data(), size, &length, 0)
                                     : walker_.ReadPrevious(got.data(), size, &length, 0);
            ASSERT_NO_FATAL_FAILURE(Expect(s, got, length, size, at, forward, &at, step));
            if (s == status::EndOfFile)
                placed = false;
        }
    }
    EXPECT_GT(file_->ReadAheadServed(), served + 1000);
}

} // namespace
