// Two processes on one shared record file: the test process and the lock
// helper, each with its own page cache.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/helper_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orv;

class SharedFileProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        path_ = dir_.file("shared.orv");
        FileDefinition def;
        def.recordLength = 20;
        def.pageSize = 512;
        def.keyCount = 3;
        def.segments = {{1, 4, 0}, {5, 4, 0}, {9, 4, 0}}; // pages 1-3 index roots, 4 data
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
        SetProcessOpenMode(1); // shared for writing
        ASSERT_EQ(Cxfile::OpenLocal(handle(), path_, 3, nullptr, nullptr, &file_), status::Ok);
        ASSERT_EQ(helper_.Command("openmode 1"), "0");
        ASSERT_EQ(helper_.Command("xopen " + path_), "0");
    }
    void TearDown() override {
        if (file_)
            file_->Release(handle());
        ResetLibrarySettings();
    }
    Cfilehandle* handle() { return &handle_; }
    // Pages read in one read bracket; returns the text at `offset` of the last.
    std::string ReadPages(std::initializer_list<std::uint32_t> pages, std::size_t offset,
                          std::size_t count) {
        std::lock_guard<orv::Crwlock> guard(file_->FileLock());
        EXPECT_EQ(file_->BeginRead(), status::Ok);
        std::string text;
        for (std::uint32_t p : pages) {
            CPageBuffer* b = nullptr;
            EXPECT_EQ(file_->GetPage(p, &b), status::Ok);
            if (b)
                text.assign(reinterpret_cast<char*>(b->Data()) + offset, count);
        }
        EXPECT_EQ(file_->EndRead(), status::Ok);
        return text;
    }
    Status Lock(std::uint32_t address) {
        std::lock_guard<orv::Crwlock> guard(file_->FileLock());
        return file_->LockRecord(handle(), address);
    }

    orvtest::TempDir dir_;
    std::string path_;
    Cfilehandle handle_;
    Cxfile* file_ = nullptr;
    orvtest::HelperProcess helper_{"lockhelper"};
};

TEST_F(SharedFileProcessTest, SecondProcessSeesPagesWrittenAfterTheUpdate) {
    ReadPages({1, 2, 3}, 0, 0);
    ASSERT_EQ(helper_.Command("xwrite 2 100 HELLO"), "0");

    file_->ResetCounters();
    EXPECT_EQ(ReadPages({1, 3, 2}, 100, 5), "HELLO");
    // The header changed, so each cached page read its stamp; only page 2 was
    // read again (with the header).
    EXPECT_EQ(file_->Counters().stampReads, 3u);
    EXPECT_EQ(file_->Counters().pageReads, 2u);

    // Nothing changed since: the header's stamp shows it, no stamp is read.
    file_->ResetCounters();
    EXPECT_EQ(ReadPages({1, 3, 2}, 100, 5), "HELLO");
    EXPECT_EQ(file_->Counters().stampReads, 0u);
    EXPECT_EQ(file_->Counters().pageReads, 1u);

    // And the other way round.
    {
        std::lock_guard<orv::Crwlock> guard(file_->FileLock());
        ASSERT_EQ(file_->BeginUpdate(), status::Ok);
        CPageBuffer* b = nullptr;
        ASSERT_EQ(file_->GetPage(3, &b), status::Ok);
        std::copy_n("WORLD", 5, b->Data() + 50);
        CPageFile::MarkDirty(b);
        ASSERT_EQ(file_->EndUpdate(true), status::Ok);
    }
    EXPECT_EQ(helper_.Command("xread 3 50 5"), "0 574f524c44");
}

TEST_F(SharedFileProcessTest, RecordLocksHoldAcrossProcesses) {
    ASSERT_EQ(Lock(1030), status::Ok);
    EXPECT_EQ(helper_.Command("xlock 1030"), "84");
    EXPECT_EQ(helper_.Command("xlock 1050"), "0");
    EXPECT_EQ(Lock(1050), status::RecordLocked);
    ASSERT_EQ(file_->Unlock(handle(), 1030), status::Ok);
    EXPECT_EQ(helper_.Command("xlock 1030"), "0");
    EXPECT_EQ(helper_.Command("xunlock 1050"), "0");
    EXPECT_EQ(Lock(1050), status::Ok);
    // Closing the file releases the helper's remaining lock.
    EXPECT_EQ(Lock(1030), status::RecordLocked);
    EXPECT_EQ(helper_.Command("xclose"), "0");
    EXPECT_EQ(Lock(1030), status::Ok);
}

} // namespace
