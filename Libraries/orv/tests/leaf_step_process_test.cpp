// Reading on by key from the handle's last leaf gives exactly what a search
// from the root gives: two handles walk the same key side by side, one reading
// on as usual, the other made to search at every step, while a writer (a
// handle of this process, or a second process on a shared file) inserts and
// deletes records between their reads.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/handle/ihandle.h"
#include "orv/page/settings.h"

#include "support/helper_process.h"
#include "support/process_records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

using orvtest::HexText;
using orvtest::ProcessRecord;

constexpr std::uint16_t kRecordLength = 40;

struct WalkCase {
    const char* name;
    bool shared;     // the writer is a second process
    int crcMode;     // of both processes
    std::uint16_t key;
    bool forward;
    bool readsAhead; // the walker is served records read ahead
};

// Changes the file between the walkers' reads: inserts records with new
// numbers and deletes records it inserted, through a handle of this process or
// through the helper process.
class Writer {
public:
    Writer(const std::string& path, const WalkCase& c, std::set<std::uint32_t>* used)
        : used_(used) {
        if (c.shared) {
            helper_ = std::make_unique<orvtest::HelperProcess>("lockhelper");
            EXPECT_EQ(helper_->Command("openmode 1"), "0");
            EXPECT_EQ(helper_->Command("crcmode " + std::to_string(c.crcMode)), "0");
            EXPECT_EQ(helper_->Command("xopen " + path), "0");
        } else {
            EXPECT_EQ(local_.Open(path, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
        }
    }
    ~Writer() {
        if (!helper_)
            local_.Close();
    }

    void Insert(std::mt19937& rng) {
        std::uint32_t n = 0;
        do
            n = rng() % 100000;
        while (!used_->insert(n).second);
        const Bytes r = ProcessRecord(n, 0);
        std::uint32_t address = 0;
        if (helper_) {
            std::istringstream reply(helper_->Command("xinsert " + HexText(r)));
            int s = -1;
            reply >> s >> address;
            ASSERT_EQ(s, 0);
        } else {
            ASSERT_EQ(local_.Insert(r.data(), kRecordLength, 0), status::Ok);
            ASSERT_EQ(local_.GetCurrentAddress(&address), status::Ok);
        }
        mine_.push_back(address);
    }

    void DeleteOne(std::mt19937& rng) {
        if (mine_.empty())
            return;
        const std::size_t i = rng() % mine_.size();
        const std::uint32_t address = mine_[i];
        mine_.erase(mine_.begin() + static_cast<std::ptrdiff_t>(i));
        if (helper_) {
            ASSERT_EQ(helper_->Command("xdelete " + std::to_string(address)), "0");
        } else {
            Bytes buf(kRecordLength);
            std::uint16_t length = 0;
            ASSERT_EQ(local_.ReadByAddress(0, address, buf.data(), kRecordLength, &length, 0),
                      status::Ok);
            ASSERT_EQ(local_.Delete(), status::Ok);
        }
    }

private:
    std::set<std::uint32_t>* used_;
    std::unique_ptr<orvtest::HelperProcess> helper_;
    Cihandle local_;
    std::vector<std::uint32_t> mine_;
};

class LeafStepTest : public ::testing::TestWithParam<WalkCase> {
protected:
    void TearDown() override { ResetLibrarySettings(); }
};

TEST_P(LeafStepTest, WalkMatchesSearchWhileAnotherWriterChangesTheFile) {
    const WalkCase& c = GetParam();
    ResetLibrarySettings();
    SetCrcModeSetting(c.crcMode);
    orvtest::TempDir dir;
    const std::string path = dir.file("walk.orv");
    FileDefinition def;
    def.recordLength = kRecordLength;
    def.pageSize = 512; // small pages: many leaves, splits and merges
    def.keyCount = 2;
    // Key 1 is the number's third byte: a few hundred values, most of them
    // shared by a short chain of records.
    def.segments = {{1, 4, 0}, {3, 1, static_cast<std::uint16_t>(kSegDuplicates | kSegModifiable)}};
    ASSERT_EQ(Cxfile::CreateLocal(path, def, 3, nullptr), status::Ok);
    if (c.shared)
        SetProcessOpenMode(1); // shared for writing

    std::mt19937 rng(c.key * 2 + (c.forward ? 1 : 0) + (c.shared ? 10 : 0) + c.crcMode * 100);
    std::set<std::uint32_t> used;
    Cihandle walker, searcher;
    ASSERT_EQ(walker.Open(path, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    ASSERT_EQ(searcher.Open(path, 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    Cxfile* file = dynamic_cast<Cxfile*>(walker.File());
    ASSERT_NE(file, nullptr);
    {
        Writer writer(path, c, &used);
        for (int i = 0; i < 300; ++i)
            ASSERT_NO_FATAL_FAILURE(writer.Insert(rng));

        Bytes a(kRecordLength), b(kRecordLength);
        std::uint16_t la = 0, lb = 0;
        Status sa = c.forward ? walker.ReadFirst(c.key, a.data(), kRecordLength, &la, 0)
                              : walker.ReadLast(c.key, a.data(), kRecordLength, &la, 0);
        Status sb = c.forward ? searcher.ReadFirst(c.key, b.data(), kRecordLength, &lb, 0)
                              : searcher.ReadLast(c.key, b.data(), kRecordLength, &lb, 0);
        const std::uint64_t stepsBefore = file->LeafSteps();
        const std::uint64_t servedBefore = file->ReadAheadServed();
        int steps = 0;
        while (sa == status::Ok && steps < 3000) {
            ASSERT_EQ(sa, sb) << "step " << steps;
            ASSERT_EQ(a, b) << "step " << steps;
            ASSERT_EQ(walker.position.current, searcher.position.current) << "step " << steps;
            ASSERT_EQ(walker.position.pos.KeyLength(), searcher.position.pos.KeyLength());
            ASSERT_EQ(std::memcmp(walker.position.pos.Key(), searcher.position.pos.Key(),
                                  walker.position.pos.KeyLength()),
                      0);
            // Runs of reads with no change between them, then bursts of changes
            // before, at and after the walkers' records.
            if (rng() % 4 == 0) {
                const int changes = 1 + static_cast<int>(rng() % 4);
                for (int i = 0; i < changes; ++i) {
                    if (rng() % 2)
                        ASSERT_NO_FATAL_FAILURE(writer.Insert(rng));
                    else
                        ASSERT_NO_FATAL_FAILURE(writer.DeleteOne(rng));
                }
            }
            // The searcher always searches from the root.
            searcher.leafHint = LeafHint{};
            searcher.readAhead.Clear();
            sa = c.forward ? walker.ReadNext(a.data(), kRecordLength, &la, 0)
                           : walker.ReadPrevious(a.data(), kRecordLength, &la, 0);
            sb = c.forward ? searcher.ReadNext(b.data(), kRecordLength, &lb, 0)
                           : searcher.ReadPrevious(b.data(), kRecordLength, &lb, 0);
            ++steps;
        }
        EXPECT_EQ(sa, status::EndOfFile);
        EXPECT_EQ(sb, status::EndOfFile);
        EXPECT_GT(steps, 100);
        // The walk did read on from its leaf, and where the file qualifies
        // (private, mapped, CRCs not checked on loading, a key without
        // duplicates) it was served records read ahead.
        EXPECT_GT(file->LeafSteps(), stepsBefore);
        if (c.readsAhead) {
            EXPECT_GT(file->ReadAheadServed(), servedBefore);
        } else {
            EXPECT_EQ(file->ReadAheadServed(), servedBefore);
        }
    }
    walker.Close();
    searcher.Close();
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LeafStepTest,
    ::testing::Values(WalkCase{"PrivateUniqueForward", false, 0, 0, true, true},
                      WalkCase{"PrivateUniqueBackward", false, 0, 0, false, true},
                      WalkCase{"PrivateCrcStampedUniqueBackward", false, 1, 0, false, true},
                      WalkCase{"PrivateCrcCheckedUniqueForward", false, 2, 0, true, false},
                      WalkCase{"PrivateDuplicatesForward", false, 0, 1, true, false},
                      WalkCase{"SharedUniqueForward", true, 0, 0, true, false},
                      WalkCase{"SharedUniqueBackward", true, 0, 0, false, false},
                      WalkCase{"SharedDuplicatesBackward", true, 0, 1, false, false},
                      WalkCase{"SharedCrcUniqueForward", true, 2, 0, true, false},
                      WalkCase{"SharedCrcCheckedCacheBackward", true, 3, 0, false, false}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

} // namespace
