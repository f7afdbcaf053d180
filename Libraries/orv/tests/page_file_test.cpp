#include "orv/format/bytes.h"
#include "orv/format/crc15.h"
#include "orv/format/header_page.h"
#include "orv/format/new_file.h"
#include "orv/format/page.h"
#include "orv/page/page_cache.h"
#include "orv/page/page_file.h"
#include "orv/page/rollback_journal.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace orv;
using orvtest::ReadWholeFile;
using orvtest::WriteWholeFile;

// A record file of `keys` + 2 pages: header, one root index page per key, one data page.
std::string NewFileBytes(std::uint16_t pageSize, unsigned keys, bool crc) {
    FileDefinition def;
    def.recordLength = 40;
    def.pageSize = pageSize;
    def.keyCount = static_cast<std::uint16_t>(keys);
    for (unsigned k = 0; k < keys; ++k)
        def.segments.push_back({static_cast<std::uint16_t>(1 + 4 * k), 4, 0});
    std::vector<std::uint8_t> image;
    EXPECT_EQ(format::BuildNewFileLayout(def, crc, &image), status::Ok);
    return std::string(image.begin(), image.end());
}

class PageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        ReleasePageCache();
        platform::set_sleep_function([](std::uint32_t) {});
        path_ = dir_.file("pages.orv");
    }
    void TearDown() override {
        files_.clear();
        ReleasePageCache();
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
    CPageFile& Open(const std::string& path, int mode, int crcMode = 0) {
        files_.push_back(std::make_unique<CPageFile>());
        CPageFile& f = *files_.back();
        f.SetName(path);
        EXPECT_EQ(f.Open(mode), status::Ok);
        f.SetCrcMode(crcMode);
        return f;
    }
    // Reads one page in a read bracket of its own.
    std::string ReadPage(CPageFile& f, std::uint32_t page, Status* result = nullptr) {
        std::string out;
        Status s = f.BeginRead();
        CPageBuffer* b = nullptr;
        if (s == status::Ok) {
            s = f.GetPage(page, &b);
            if (s == status::Ok)
                out.assign(reinterpret_cast<char*>(b->Data()), f.PageSize());
            Status e = f.EndRead();
            if (s == status::Ok)
                s = e;
        }
        if (result)
            *result = s;
        else
            EXPECT_EQ(s, status::Ok);
        return out;
    }
    // Writes `text` at `offset` of a page in an update bracket of its own.
    Status WriteText(CPageFile& f, std::uint32_t page, std::size_t offset, const std::string& text,
                     bool writeThrough = false) {
        if (Status s = f.BeginUpdate(); s != status::Ok)
            return s;
        CPageBuffer* b = nullptr;
        if (Status s = f.GetPage(page, &b); s != status::Ok) {
            f.AbortUpdate();
            return s;
        }
        std::memcpy(b->Data() + offset, text.data(), text.size());
        CPageFile::MarkDirty(b);
        return f.EndUpdate(writeThrough);
    }

    orvtest::TempDir dir_;
    std::string path_;
    std::vector<std::unique_ptr<CPageFile>> files_;
};

TEST_F(PageFileTest, OpenChecksTheFirstBytes) {
    WriteWholeFile(path_, NewFileBytes(1024, 1, false));
    CPageFile f;
    f.SetName(path_);
    EXPECT_EQ(f.Open(3), status::Ok);
    EXPECT_EQ(f.PageSize(), 1024);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Close(), 1);

    struct Case {
        const char* name;
        std::string bytes;
        Status expect;
    } cases[] = {
        {"page size 768",
         [] {
             std::string b = NewFileBytes(512, 1, false);
             b[8] = 0x00, b[9] = 0x03;
             return b;
         }(),
         status::NotRecordFile},
        {"page number 1",
         [] {
             std::string b = NewFileBytes(512, 1, false);
             b[2] = 1;
             return b;
         }(),
         status::NotRecordFile},
        {"five bytes", "abcde", status::NotRecordFile},
        {"empty", "", status::NotRecordFile},
    };
    for (const Case& c : cases) {
        WriteWholeFile(path_, c.bytes);
        CPageFile g;
        g.SetName(path_);
        EXPECT_EQ(g.Open(3), c.expect) << c.name;
        EXPECT_FALSE(g.IsOpen()) << c.name;
    }
    CPageFile missing;
    missing.SetName(dir_.file("missing.orv"));
    EXPECT_EQ(missing.Open(3), status::FileNotFound);
}

TEST_F(PageFileTest, PrivateFilePagesAreReadOncePerBracketAndStayValid) {
    WriteWholeFile(path_, NewFileBytes(512, 3, false));
    CPageFile& f = Open(path_, 3);
    ASSERT_TRUE(f.IsPrivate());
    ASSERT_EQ(f.BeginRead(), status::Ok);
    CPageBuffer* a = nullptr;
    CPageBuffer* b = nullptr;
    ASSERT_EQ(f.GetPage(2, &a), status::Ok);
    ASSERT_EQ(f.GetPage(2, &b), status::Ok);
    EXPECT_EQ(a, b);
    EXPECT_EQ(format::GetPageNumber(a->Data()), 2u);
    ASSERT_EQ(f.EndRead(), status::Ok);
    EXPECT_EQ(f.Counters().pageReads, 2u); // header and page 2

    ReadPage(f, 2);
    ReadPage(f, 0);
    EXPECT_EQ(f.Counters().pageReads, 2u); // nothing read again: no other process can write it
    EXPECT_EQ(f.Counters().stampReads, 0u);
}

TEST_F(PageFileTest, PrivateFileCutBehindItsBackFailsReadsAndStillTakesWrites) {
    // Pages of the system's page size: a cut page is gone from the mapping.
    constexpr std::size_t ps = 4096;
    WriteWholeFile(path_, NewFileBytes(ps, 3, false));
    CPageFile& f = Open(path_, 3);
    ASSERT_TRUE(f.IsPrivate());
    ReadPage(f, 0);
    const std::string whole = ReadWholeFile(path_);
    ASSERT_EQ(truncate(path_.c_str(), 2 * ps), 0); // pages 2 and up are gone
    Status s = status::Ok;
    ReadPage(f, 3, &s);
    EXPECT_NE(s, status::Ok);
    // The failed page is read again once the file is whole.
    WriteWholeFile(path_, whole);
    EXPECT_EQ(ReadPage(f, 3), whole.substr(3 * ps, ps));
    // A page written past the end of the file as the file knew it.
    ASSERT_EQ(truncate(path_.c_str(), 3 * ps), 0); // page 3 lies past the end
    ASSERT_EQ(WriteText(f, 3, 100, "MORE"), status::Ok); // cached, so not read again
    EXPECT_EQ(ReadWholeFile(path_).substr(3 * ps + 100, 4), "MORE");
}

TEST_F(PageFileTest, PageKindAndNumberAreChecked) {
    std::string bytes = NewFileBytes(512, 2, false);
    format::PutPageNumber(reinterpret_cast<std::uint8_t*>(&bytes[2 * 512]), 7); // page 2 says 7
    WriteWholeFile(path_, bytes);
    CPageFile& f = Open(path_, 3);
    ASSERT_EQ(f.BeginRead(), status::Ok);
    CPageBuffer* b = nullptr;
    EXPECT_EQ(f.GetPage(2, &b), status::BadData);
    EXPECT_EQ(f.GetPageOfKind(1, true, &b), status::BadData);  // index page asked as data page
    EXPECT_EQ(f.GetPageOfKind(3, false, &b), status::BadData); // data page asked as other
    EXPECT_EQ(f.GetPageOfKind(3, true, &b), status::Ok);
    EXPECT_EQ(f.EndRead(), status::Ok);
    // The bad page was dropped: it is read again next time.
    const auto reads = f.Counters().pageReads;
    Status s;
    ReadPage(f, 2, &s);
    EXPECT_EQ(s, status::BadData);
    EXPECT_EQ(f.Counters().pageReads, reads + 1);
}

TEST_F(PageFileTest, UpdateWritesPagesWithTheNextFlushSequence) {
    WriteWholeFile(path_, NewFileBytes(512, 2, false));
    CPageFile& f = Open(path_, 3);
    ASSERT_EQ(WriteText(f, 2, 100, "HELLO"), status::Ok);
    std::string disk = ReadWholeFile(path_);
    auto* d = reinterpret_cast<const std::uint8_t*>(disk.data());
    EXPECT_EQ(disk.substr(2 * 512 + 100, 5), "HELLO");
    EXPECT_EQ(format::GetStamp(d), 1);        // header: sequence 0 -> 1
    EXPECT_EQ(format::GetStamp(d + 1024), 1); // page 2 carries the same sequence
    EXPECT_EQ(format::GetStamp(d + 512), 0);  // page 1 was not written
    EXPECT_EQ(f.Counters().pageWrites, 2u);

    ASSERT_EQ(WriteText(f, 1, 100, "X"), status::Ok);
    disk = ReadWholeFile(path_);
    d = reinterpret_cast<const std::uint8_t*>(disk.data());
    EXPECT_EQ(format::GetStamp(d), 2);
    EXPECT_EQ(format::GetStamp(d + 512), 2);
    EXPECT_EQ(format::GetStamp(d + 1024), 1);
}

TEST_F(PageFileTest, FlushSequenceSkips7FFF) {
    std::string bytes = NewFileBytes(512, 1, false);
    format::PutStamp(reinterpret_cast<std::uint8_t*>(&bytes[0]), 0x7FFE);
    WriteWholeFile(path_, bytes);
    CPageFile& f = Open(path_, 3);
    ASSERT_EQ(WriteText(f, 1, 100, "A"), status::Ok);
    EXPECT_EQ(format::GetStamp(reinterpret_cast<const std::uint8_t*>(ReadWholeFile(path_).data())),
              0);
}

TEST_F(PageFileTest, WriteThroughForcesOnlyInFlushModeOne) {
    WriteWholeFile(path_, NewFileBytes(512, 1, false));
    CPageFile& f = Open(path_, 3);
    struct Case {
        int flushMode;
        bool writeThrough;
        std::uint64_t syncs;
    } cases[] = {{1, true, 1}, {1, false, 0}, {0, true, 0}, {2, true, 0}};
    for (const Case& c : cases) {
        f.ResetCounters();
        f.SetFlushModeValue(c.flushMode);
        ASSERT_EQ(WriteText(f, 1, 100, "A", c.writeThrough), status::Ok);
        EXPECT_EQ(f.Counters().syncs, c.syncs) << c.flushMode << " " << c.writeThrough;
        EXPECT_EQ(f.Counters().pageWrites, 2u); // the pages are written either way
    }
}

TEST_F(PageFileTest, CrcFilesAreWrittenWithCrcsAndCheckedByMode) {
    WriteWholeFile(path_, NewFileBytes(1024, 2, true));
    CPageFile& f = Open(path_, 3, 1);
    ASSERT_EQ(WriteText(f, 2, 200, "CRC"), status::Ok);
    std::string disk = ReadWholeFile(path_);
    for (int p = 0; p < 4; ++p)
        EXPECT_TRUE(
            format::CheckCrc15(reinterpret_cast<const std::uint8_t*>(disk.data()) + p * 1024, 1024))
            << p;

    // Mode 2: a page damaged on disk answers 206, and is read again next time.
    f.SetCrcMode(2);
    f.Close();
    disk[2 * 1024 + 300] ^= 0x40;
    WriteWholeFile(path_, disk);
    ASSERT_EQ(f.Open(3), status::Ok);
    f.SetCrcMode(2);
    Status s;
    ReadPage(f, 2, &s);
    EXPECT_EQ(s, status::CrcErrorDisk);
    disk[2 * 1024 + 300] ^= 0x40;
    WriteWholeFile(path_, disk);
    ReadPage(f, 2, &s);
    EXPECT_EQ(s, status::Ok);

    // Mode 3: a page damaged in memory answers 207 when it is taken from the cache.
    f.SetCrcMode(3);
    ASSERT_EQ(f.BeginRead(), status::Ok);
    CPageBuffer* b = nullptr;
    ASSERT_EQ(f.GetPage(2, &b), status::Ok);
    b->Data()[500] ^= 1;
    EXPECT_EQ(f.GetPage(2, &b), status::CrcErrorCache);
    EXPECT_EQ(f.GetPage(2, &b), status::Ok); // read again from disk
    EXPECT_EQ(f.EndRead(), status::Ok);

    // Recovery: CRCs are not checked.
    disk[2 * 1024 + 300] ^= 0x40;
    WriteWholeFile(path_, disk);
    f.Close();
    ASSERT_EQ(f.Open(3), status::Ok);
    f.SetCrcMode(3);
    f.SetRecovery(true);
    ReadPage(f, 2, &s);
    EXPECT_EQ(s, status::Ok);
}

// A write that fails during the flush: the update answers the failure, nothing
// reaches the file, and the cache does not keep the lost change.
TEST_F(PageFileTest, FailedFlushIsReportedAndLeavesTheFileAsItWas) {
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        WriteWholeFile(path_, NewFileBytes(512, 2, false));
        const std::string before = ReadWholeFile(path_);
        CPageFile& f = Open(path_, mode);
        ReadPage(f, 2); // page 2 cached
        f.SetWriteFailureHook([](WriteStep step, std::uint32_t) { return step == WriteStep::Page; });
        EXPECT_EQ(WriteText(f, 2, 100, "LOST", true), status::OsError);
        EXPECT_EQ(ReadWholeFile(path_), before);
        EXPECT_EQ(f.Counters().syncs, 0u);
        EXPECT_EQ(f.HeldLock(), Cosfile::LockKind::None);
        f.SetWriteFailureHook(nullptr);
        EXPECT_EQ(ReadPage(f, 2).substr(100, 4), std::string(4, '\0'));
        // The next update works and the file carries it.
        EXPECT_EQ(WriteText(f, 2, 100, "KEPT"), status::Ok);
        EXPECT_EQ(ReadWholeFile(path_).substr(2 * 512 + 100, 4), "KEPT");
        files_.clear();
    }
}

// The header is written last: when writing it fails, the data page already
// written is put back from the journal, so the file is as it was (update mark
// cleared), and the failure is answered.
TEST_F(PageFileTest, FailedHeaderWriteIsReportedAndUndone) {
    WriteWholeFile(path_, NewFileBytes(512, 2, false));
    const std::string before = ReadWholeFile(path_);
    CPageFile& f = Open(path_, 1);
    std::vector<std::pair<WriteStep, std::uint32_t>> steps;
    f.SetWriteFailureHook([&](WriteStep step, std::uint32_t page) {
        steps.emplace_back(step, page);
        return step == WriteStep::Page && page == 0;
    });
    EXPECT_EQ(WriteText(f, 2, 100, "DATA"), status::OsError);
    using S = WriteStep;
    const std::vector<std::pair<WriteStep, std::uint32_t>> expected = {
        {S::Mark, 0},    {S::Journal, 0}, {S::Page, 2},
        {S::Page, 0},    {S::Restore, 2}, {S::Restore, 0},
        {S::Retire, 0},
    };
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(ReadWholeFile(path_), before);
    EXPECT_EQ(f.Counters().rollbacks, 1u);
    EXPECT_FALSE(f.JournalPending());
    f.SetWriteFailureHook(nullptr);
    EXPECT_EQ(ReadPage(f, 2).substr(100, 4), std::string(4, '\0'));
}

TEST_F(PageFileTest, AbortedUpdateLeavesTheFileAndTheCacheAsTheyWere) {
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        WriteWholeFile(path_, NewFileBytes(512, 2, false));
        const std::string before = ReadWholeFile(path_);
        CPageFile& f = Open(path_, mode);
        ReadPage(f, 2);
        ASSERT_EQ(f.BeginUpdate(), status::Ok);
        if (mode == 1) { // the update mark
            EXPECT_EQ(ReadWholeFile(path_).substr(10, 2), std::string("\x00\xC0", 2));
        }
        CPageBuffer* b = nullptr;
        ASSERT_EQ(f.GetPage(2, &b), status::Ok);
        std::memcpy(b->Data() + 100, "GONE", 4);
        CPageFile::MarkDirty(b);
        format::HeaderPage(f.HeaderBuffer()->Data()).SetRecordCount(9);
        CPageFile::MarkDirty(f.HeaderBuffer());
        EXPECT_EQ(f.AbortUpdate(), status::Ok);
        EXPECT_EQ(ReadWholeFile(path_), before);
        EXPECT_EQ(ReadPage(f, 2).substr(100, 4), std::string(4, '\0'));
        EXPECT_EQ(format::HeaderPage(reinterpret_cast<std::uint8_t*>(ReadPage(f, 0).data()))
                      .RecordCount(),
                  0u);
        files_.clear();
    }
}

using Steps = std::vector<std::pair<WriteStep, std::uint32_t>>;

// The writes of an update in order: the journal before any page, the header
// page last, the journal retired at the end; a shared file's update mark set
// first and cleared after the journal is retired; forced to disk between the
// pages and the retirement when the update asks for it in flush mode 1.
TEST_F(PageFileTest, UpdatesWriteTheirJournalFirstAndRetireItLast) {
    using S = WriteStep;
    struct Case {
        int mode;
        bool durable;
        Steps steps;
    } cases[] = {
        {3, false, {{S::Journal, 0}, {S::Page, 2}, {S::Page, 0}, {S::Retire, 0}}},
        {3, true, {{S::Journal, 0}, {S::Page, 2}, {S::Page, 0}, {S::Sync, 0}, {S::Retire, 0}}},
        {1,
         false,
         {{S::Mark, 0}, {S::Journal, 0}, {S::Page, 2}, {S::Page, 0}, {S::Retire, 0}, {S::Mark, 0}}},
        {1,
         true,
         {{S::Mark, 0},
          {S::Journal, 0},
          {S::Page, 2},
          {S::Page, 0},
          {S::Sync, 0},
          {S::Retire, 0},
          {S::Mark, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.durable ? " durable" : ""));
        WriteWholeFile(path_, NewFileBytes(1024, 1, true));
        CPageFile& f = Open(path_, c.mode, 2);
        f.SetFlushModeValue(c.durable ? 1 : 0);
        Steps steps;
        std::string atRetire;
        f.SetWriteFailureHook([&](WriteStep step, std::uint32_t page) {
            steps.emplace_back(step, page);
            if (step == WriteStep::Retire)
                atRetire = ReadWholeFile(path_);
            return false;
        });
        ASSERT_EQ(WriteText(f, 2, 100, "JOURNALED", true), status::Ok);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(f.Counters().journals, 1u);
        EXPECT_EQ(f.Counters().syncs, c.durable ? 1u : 0u);
        // Until the journal is retired a shared file's header shows the
        // mark; without it the header carries its right CRC.
        EXPECT_EQ(atRetire.substr(10, 2),
                  c.mode == 1 ? std::string("\x00\xC0", 2) : std::string(2, '\0'));
        atRetire[10] = atRetire[11] = 0;
        EXPECT_TRUE(format::CheckCrc15(reinterpret_cast<const std::uint8_t*>(atRetire.data()), 1024));
        const std::string after = ReadWholeFile(path_);
        EXPECT_EQ(after.substr(10, 2), std::string(2, '\0'));
        EXPECT_EQ(after.substr(2 * 1024 + 100, 9), "JOURNALED");
        // The journal is done, and goes when the file closes.
        CRollbackJournal journal;
        journal.SetRecordFile(path_);
        EXPECT_FALSE(journal.Load(1024, true));
        files_.clear();
        EXPECT_FALSE(std::filesystem::exists(CRollbackJournal::PathFor(path_)));
    }
}

// Whatever write of the update fails once its journal is written, the pages
// written are put back and the file is as it was, the failure answered.
TEST_F(PageFileTest, AFailureAfterTheJournalPutsThePagesBack) {
    using S = WriteStep;
    const std::pair<WriteStep, std::uint32_t> failures[] = {
        {S::Page, 2}, {S::Page, 1}, {S::Page, 0}, {S::Sync, 0}, {S::Retire, 0}};
    for (int mode : {3, 1}) {
        for (const auto& [failing, page] : failures) {
            SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(static_cast<int>(failing)) +
                         " " + std::to_string(page));
            WriteWholeFile(path_, NewFileBytes(512, 2, false));
            const std::string before = ReadWholeFile(path_);
            CPageFile& f = Open(path_, mode);
            f.SetFlushModeValue(1);
            // Once; forcing to disk is retried, so it fails for every try of the flush.
            int failures = 0;
            const int tries = failing == WriteStep::Sync ? Cosfile::kAttempts : 1;
            f.SetWriteFailureHook([&](WriteStep step, std::uint32_t p) {
                return step == failing && p == page && failures < tries && ++failures > 0;
            });
            ASSERT_EQ(f.BeginUpdate(), status::Ok);
            for (std::uint32_t p : {2u, 1u}) {
                CPageBuffer* b = nullptr;
                ASSERT_EQ(f.GetPage(p, &b), status::Ok);
                std::memcpy(b->Data() + 200, "CHANGED", 7);
                CPageFile::MarkDirty(b);
            }
            EXPECT_EQ(f.EndUpdate(true), status::OsError);
            EXPECT_EQ(failures, tries);
            EXPECT_TRUE(ReadWholeFile(path_) == before);
            EXPECT_EQ(f.Counters().rollbacks, 1u);
            EXPECT_FALSE(f.JournalPending());
            EXPECT_EQ(ReadPage(f, 2).substr(200, 7), std::string(7, '\0'));
            EXPECT_EQ(WriteText(f, 2, 200, "KEPT"), status::Ok);
            EXPECT_EQ(ReadWholeFile(path_).substr(2 * 512 + 200, 4), "KEPT");
            files_.clear();
        }
    }
}

// An update that made the file longer is undone by cutting the file back.
TEST_F(PageFileTest, AnUndoneUpdateCutsTheFileBackToItsSize) {
    for (int mode : {3, 1}) {
        SCOPED_TRACE(mode);
        WriteWholeFile(path_, NewFileBytes(512, 1, false));
        const std::string before = ReadWholeFile(path_);
        CPageFile& f = Open(path_, mode);
        ASSERT_EQ(f.BeginUpdate(), status::Ok);
        // A new page at the end, written at once as the record store does.
        CPageBuffer* b = f.GetBuffer(3);
        ASSERT_NE(b, nullptr);
        std::memset(b->Data(), 0, 512);
        format::PutPageNumber(b->Data(), 3);
        CPageFile::MarkDirty(b);
        ASSERT_EQ(f.WritePage(b->Data(), 3), status::Ok);
        format::HeaderPage(f.HeaderBuffer()->Data()).SetPageCount(4);
        CPageFile::MarkDirty(f.HeaderBuffer());
        EXPECT_EQ(ReadWholeFile(path_).size(), 4u * 512);
        f.SetWriteFailureHook([](WriteStep step, std::uint32_t page) {
            return step == WriteStep::Page && page == 0;
        });
        EXPECT_EQ(f.EndUpdate(false), status::OsError);
        EXPECT_EQ(ReadWholeFile(path_), before);
        files_.clear();
    }
}

// A journal that could not be undone at once (the disk refused) stays on
// disk: the next bracket of the process undoes it before it reads, and so
// does the next open of the file, unless the open is for recovery or cannot
// write the file, which leave it alone.
TEST_F(PageFileTest, AJournalLeftBehindIsUndoneByTheNextBracketOrOpen) {
    enum class Next { Bracket, Open, RecoveryOpen, ReadOnlyOpen };
    for (int mode : {3, 1}) {
        for (Next next : {Next::Bracket, Next::Open, Next::RecoveryOpen, Next::ReadOnlyOpen}) {
            SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(static_cast<int>(next)));
            WriteWholeFile(path_, NewFileBytes(512, 2, false));
            const std::string before = ReadWholeFile(path_);
            CPageFile& f = Open(path_, mode);
            // The header write fails, and so does putting page 2 back.
            f.SetWriteFailureHook([](WriteStep step, std::uint32_t page) {
                return (step == WriteStep::Page && page == 0) ||
                       (step == WriteStep::Restore && page == 2);
            });
            EXPECT_EQ(WriteText(f, 2, 100, "TORN"), status::OsError);
            EXPECT_TRUE(f.JournalPending());
            const std::string torn = ReadWholeFile(path_);
            ASSERT_EQ(torn.substr(2 * 512 + 100, 4), "TORN");
            f.SetWriteFailureHook(nullptr);
            if (next == Next::Bracket) {
                EXPECT_EQ(ReadPage(f, 2).substr(100, 4), std::string(4, '\0'));
                EXPECT_FALSE(f.JournalPending());
                EXPECT_EQ(ReadWholeFile(path_), before);
                files_.clear();
                continue;
            }
            files_.clear(); // closed with the journal still to be undone
            ASSERT_TRUE(std::filesystem::exists(CRollbackJournal::PathFor(path_)));
            auto g = std::make_unique<CPageFile>();
            g->SetName(path_);
            g->SetRecovery(next == Next::RecoveryOpen);
            ASSERT_EQ(g->Open(next == Next::ReadOnlyOpen ? 0 : mode), status::Ok);
            if (next == Next::Open) {
                EXPECT_EQ(ReadWholeFile(path_), before);
                EXPECT_EQ(g->Counters().rollbacks, 1u);
            } else {
                EXPECT_EQ(ReadWholeFile(path_), torn);
                g->Close();
                CRollbackJournal journal;
                journal.SetRecordFile(path_);
                EXPECT_TRUE(journal.Load(512, true)); // still there for a later open
                g->SetRecovery(false);
                ASSERT_EQ(g->Open(mode), status::Ok);
                EXPECT_EQ(ReadWholeFile(path_), before);
            }
            g.reset();
            EXPECT_FALSE(std::filesystem::exists(CRollbackJournal::PathFor(path_)));
        }
    }
}

// Two openers of one shared file (separate open files lock each other like
// two processes). The reader revalidates its cached pages by their stamps.
TEST_F(PageFileTest, SharedFileRevalidatesCachedPagesByStamp) {
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "CRC stamps" : "sequence stamps");
        WriteWholeFile(path_, NewFileBytes(512, 3, crc));
        CPageFile& writer = Open(path_, 1, crc ? 1 : 0);
        CPageFile& reader = Open(path_, 1, crc ? 1 : 0);
        ASSERT_FALSE(reader.IsPrivate());
        for (std::uint32_t p : {1u, 2u, 3u})
            ReadPage(reader, p);

        // Nothing changed: with sequence stamps the header's stamp proves it;
        // with CRC stamps every cached page reads its stamp.
        reader.ResetCounters();
        for (std::uint32_t p : {1u, 2u, 3u})
            ReadPage(reader, p);
        EXPECT_EQ(reader.Counters().pageReads, 3u); // the header, once per bracket
        EXPECT_EQ(reader.Counters().stampReads, crc ? 3u : 0u);

        // Page 2 changed: only page 2 is read again.
        ASSERT_EQ(WriteText(writer, 2, 100, "NEW"), status::Ok);
        reader.ResetCounters();
        ASSERT_EQ(reader.BeginRead(), status::Ok);
        CPageBuffer* b = nullptr;
        for (std::uint32_t p : {1u, 2u, 3u}) {
            ASSERT_EQ(reader.GetPage(p, &b), status::Ok);
            if (p == 2) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(b->Data()) + 100, 3), "NEW");
            }
        }
        ASSERT_EQ(reader.EndRead(), status::Ok);
        EXPECT_EQ(reader.Counters().stampReads, 3u);
        EXPECT_EQ(reader.Counters().pageReads, 2u); // header and page 2
        files_.clear();
    }
}

TEST_F(PageFileTest, CacheLimitBelowOnePageReusesTheHead) {
    SetCacheByteLimit(100);
    WriteWholeFile(path_, NewFileBytes(512, 3, false));
    CPageFile& f = Open(path_, 3);
    ReadPage(f, 1); // header and page 1 in use at once: two buffers
    EXPECT_EQ(GetPageCacheStats().buffers, 2u);
    for (std::uint32_t p : {2u, 3u, 1u, 2u})
        ReadPage(f, p);
    EXPECT_EQ(GetPageCacheStats().buffers, 2u);
    EXPECT_EQ(GetPageCacheStats().totalBytes, 1024u);
}

TEST_F(PageFileTest, CacheLimitHoldsUnderManyFiles) {
    SetCacheByteLimit(8 * 512);
    std::vector<CPageFile*> files;
    for (int i = 0; i < 20; ++i) {
        const std::string path = dir_.file("f" + std::to_string(i) + ".orv");
        WriteWholeFile(path, NewFileBytes(512, 3, false));
        files.push_back(&Open(path, 3));
    }
    for (int round = 0; round < 3; ++round) {
        for (CPageFile* f : files) {
            for (std::uint32_t p : {1u, 2u, 3u, 4u}) {
                ReadPage(*f, p);
                EXPECT_LE(GetPageCacheStats().totalBytes, 8u * 512);
            }
        }
    }
    const PageCacheStats stats = GetPageCacheStats();
    EXPECT_EQ(stats.buffers, stats.listed); // nothing left in use
    files_.clear();
    EXPECT_EQ(GetPageCacheStats().buffers, stats.buffers); // closed files' buffers stay, free
    ReleasePageCache();
    EXPECT_EQ(GetPageCacheStats().buffers, 0u);
    EXPECT_EQ(GetPageCacheStats().totalBytes, 0u);
}

// Releasing the cache while a bracket runs frees only what no bracket holds:
// the bracket's pages stay readable and go back to their file at its end.
TEST_F(PageFileTest, ReleasingTheCacheLeavesABracketsPagesWithIt) {
    WriteWholeFile(path_, NewFileBytes(512, 3, false));
    CPageFile& f = Open(path_, 3);
    ReadPage(f, 1); // page 1 cached, not in use
    ASSERT_EQ(f.BeginRead(), status::Ok);
    CPageBuffer* held = nullptr;
    ASSERT_EQ(f.GetPage(2, &held), status::Ok);
    ReleasePageCache();
    EXPECT_EQ(GetPageCacheStats().buffers, 2u); // the bracket's header and page 2
    EXPECT_EQ(GetPageCacheStats().listed, 0u);
    EXPECT_EQ(format::GetPageNumber(held->Data()), 2u);
    ASSERT_EQ(f.EndRead(), status::Ok);
    EXPECT_EQ(GetPageCacheStats().listed, 2u);
    const std::string again = ReadPage(f, 2);
    EXPECT_EQ(format::GetPageNumber(reinterpret_cast<const std::uint8_t*>(again.data())), 2u);
    EXPECT_EQ(ReadPage(f, 1).size(), 512u); // read again from the file
}

// Read brackets of one private file on two threads hold the same page at
// once: the page is pinned by both, the clock takes none of it back while
// the other thread reads every page, bracket after bracket, through a tight
// cache, and it goes back to the cache only when the last bracket ends.
TEST_F(PageFileTest, ReadBracketsOnTwoThreadsShareAPinnedPage) {
    constexpr unsigned kKeys = 6; // pages 1..6 index roots, 7 data
    WriteWholeFile(path_, NewFileBytes(512, kKeys, false));
    SetCacheByteLimit(4 * 512);
    CPageFile& f = Open(path_, 3);
    ASSERT_TRUE(f.ParallelReads());
    ASSERT_EQ(f.BeginRead(), status::Ok);
    CPageBuffer* held = nullptr;
    ASSERT_EQ(f.GetPage(2, &held), status::Ok);
    const std::string before(reinterpret_cast<const char*>(held->Data()), 512);

    std::string failure;
    std::thread other([&] {
        if (f.InBracketOnThisThread() || f.HeaderBuffer()) {
            failure = "the first thread's bracket is seen here";
            return;
        }
        for (int round = 0; round < 3 && failure.empty(); ++round) {
            for (std::uint32_t p = 1; p <= kKeys + 1 && failure.empty(); ++p) {
                if (f.BeginRead() != status::Ok) {
                    failure = "read bracket refused";
                    break;
                }
                CPageBuffer* b = nullptr;
                if (f.GetPage(p, &b) != status::Ok || format::GetPageNumber(b->Data()) != p ||
                    (p == 2 && b != held))
                    failure = "page " + std::to_string(p) + " wrong in round " +
                              std::to_string(round);
                if (f.EndRead() != status::Ok)
                    failure = "read bracket failed";
            }
        }
    });
    other.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(f.Counters().pageReads, 2u * (kKeys + 1)); // the clock did take pages back
    EXPECT_EQ(held->PageNumber(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held->Data()), 512), before);
    PageCacheStats stats = GetPageCacheStats();
    EXPECT_EQ(stats.buffers - stats.listed, 2u); // still pinned: the header and page 2
    ASSERT_EQ(f.EndRead(), status::Ok);
    stats = GetPageCacheStats();
    EXPECT_EQ(stats.buffers, stats.listed);
}

// Read brackets side by side on a file other processes may write hold one
// reader byte for the process: the first takes it, a later one joins, and
// the byte goes only when the last bracket ends. A bracket of a later lock
// period reads the header again.
TEST_F(PageFileTest, SharedReadBracketsSideBySideHoldOneReaderByte) {
    WriteWholeFile(path_, NewFileBytes(512, 3, false));
    CPageFile& f = Open(path_, 1);
    ASSERT_FALSE(f.IsPrivate());
    bool alone = false;
    ASSERT_EQ(f.BeginRead(&alone), status::Ok);
    ASSERT_FALSE(alone);
    const int byte = f.ReaderByte();
    ASSERT_GE(byte, 0);
    CPageBuffer* page = nullptr;
    ASSERT_EQ(f.GetPage(2, &page), status::Ok);
    const std::uint64_t reads = f.Counters().pageReads; // header and page 2

    std::string failure;
    std::thread joiner([&] {
        bool retry = false;
        CPageBuffer* b = nullptr;
        if (f.BeginRead(&retry) != status::Ok || retry)
            failure = "read bracket refused";
        else if (f.GetPage(2, &b) != status::Ok || b != page)
            failure = "page 2 not shared";
        if (failure.empty() && f.EndRead() != status::Ok)
            failure = "read bracket failed";
    });
    joiner.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(f.Counters().pageReads, reads); // joined: nothing read again
    EXPECT_EQ(f.ReaderByte(), byte);          // the joiner left the byte to this bracket
    ASSERT_EQ(f.EndRead(), status::Ok);
    EXPECT_EQ(f.HeldLock(), Cosfile::LockKind::None);

    // A new lock period: the header is read again; page 2 is trusted again
    // because the header's flush sequence did not move.
    ASSERT_EQ(f.BeginRead(&alone), status::Ok);
    ASSERT_EQ(f.GetPage(2, &page), status::Ok);
    EXPECT_EQ(f.Counters().pageReads, reads + 1);
    EXPECT_EQ(format::GetPageNumber(page->Data()), 2u);
    ASSERT_EQ(f.EndRead(), status::Ok);
}

// Threads reading and writing their own files through a cache far smaller
// than their pages: the clock keeps taking buffers back from one file while
// others find their pages cached. Every page read is the page asked for, with
// what its file's last update wrote, and no buffer is left in use.
TEST_F(PageFileTest, ThreadsShareATightCacheWithoutMixingPages) {
    constexpr int kThreads = 6;
    constexpr std::uint32_t kPages = 8; // header, 6 index roots, one data page
    SetCacheByteLimit(6 * 512);
    std::vector<CPageFile*> files;
    for (int t = 0; t < kThreads; ++t) {
        const std::string path = dir_.file("t" + std::to_string(t) + ".orv");
        WriteWholeFile(path, NewFileBytes(512, kPages - 2, false));
        files.push_back(&Open(path, 3));
    }
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CPageFile& f = *files[t];
            std::mt19937 rng(t);
            std::vector<std::uint32_t> written(kPages, 0); // round last written into each page
            for (std::uint32_t round = 1; round <= 300 && failures[t].empty(); ++round) {
                const std::uint32_t target = 1 + rng() % (kPages - 1);
                if (round % 5 == 0) {
                    std::uint8_t text[4];
                    format::PutU32(text, round);
                    if (WriteText(f, target, 200, std::string(text, text + 4)) != status::Ok) {
                        failures[t] = "update failed";
                        break;
                    }
                    written[target] = round;
                    continue;
                }
                if (f.BeginRead() != status::Ok) {
                    failures[t] = "read bracket refused";
                    break;
                }
                for (std::uint32_t page : {target, 1 + (target % (kPages - 1)), target}) {
                    CPageBuffer* b = nullptr;
                    if (f.GetPage(page, &b) != status::Ok ||
                        format::GetPageNumber(b->Data()) != page ||
                        (written[page] && format::GetU32(b->Data() + 200) != written[page]))
                        failures[t] = "page " + std::to_string(page) + " wrong in round " +
                                      std::to_string(round);
                }
                if (f.EndRead() != status::Ok)
                    failures[t] = "read bracket failed";
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    const PageCacheStats stats = GetPageCacheStats();
    EXPECT_EQ(stats.buffers, stats.listed); // nothing left in use
    // Beyond the limit only while every buffer was in use: at most the pages
    // the brackets held at once.
    EXPECT_LE(stats.totalBytes, std::size_t{6 + 3 * kThreads} * 512);
}

TEST_F(PageFileTest, SmallBuffersGiveWayToALargerPageSize) {
    SetCacheByteLimit(4 * 512);
    const std::string small = dir_.file("small.orv");
    WriteWholeFile(small, NewFileBytes(512, 3, false));
    CPageFile& s = Open(small, 3);
    ASSERT_EQ(s.BeginRead(), status::Ok);
    CPageBuffer* b = nullptr;
    for (std::uint32_t p : {1u, 2u, 3u})
        ASSERT_EQ(s.GetPage(p, &b), status::Ok);
    ASSERT_EQ(s.EndRead(), status::Ok);
    EXPECT_EQ(GetPageCacheStats().buffers, 4u);
    s.Close();

    WriteWholeFile(path_, NewFileBytes(4096, 1, false));
    CPageFile& big = Open(path_, 3);
    const std::string page = ReadPage(big, 1);
    EXPECT_EQ(format::GetPageNumber(reinterpret_cast<const std::uint8_t*>(page.data())), 1u);
    const PageCacheStats stats = GetPageCacheStats();
    EXPECT_EQ(stats.largestPageSize, 4096);
    EXPECT_EQ(stats.buffers, 2u);
    EXPECT_EQ(stats.totalBytes, 2u * 4096);
}

TEST(PageSettings, DefaultsAndReset) {
    ResetLibrarySettings();
    EXPECT_EQ(CrcModeSetting(), 0);
    EXPECT_EQ(FlushModeSetting(), 1);
    EXPECT_EQ(CacheByteLimit(), 430080u);
    EXPECT_EQ(ProcessOpenMode(), 3);
    SetCrcModeSetting(2);
    SetFlushModeSetting(0);
    SetCacheByteLimit(1);
    SetProcessOpenMode(4);
    EXPECT_EQ(CrcModeSetting(), 2);
    EXPECT_EQ(ProcessOpenMode(), 4);
    ResetLibrarySettings();
    EXPECT_EQ(CrcModeSetting(), 0);
    EXPECT_EQ(FlushModeSetting(), 1);
    EXPECT_EQ(CacheByteLimit(), 430080u);
    EXPECT_EQ(ProcessOpenMode(), 3);
}

} // namespace
