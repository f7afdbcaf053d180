/*
 * Runs Cxfile against real files in a temporary directory: creating, opening, sharing between
 * handles, reporting the definition, and updating under the file lock. The static calls
 * CreateLocal and OpenLocal lead in; an opened file is shared by its handles through Cxfilemgr and
 * closes when the last one is released. Tests that care about stored bytes release the file first
 * and then read it back from disk. Settings such as the CRC mode, flush mode and cache limit
 * belong to the whole process, so the fixture resets them around each test.
 */
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/bytes.h"
#include "orv/format/crc15.h"
#include "orv/format/header_page.h"
#include "orv/format/record_address.h"
#include "orv/log/errorlog.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/definition_builder.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orv;
using orvtest::ReadWholeFile;
using orvtest::WriteWholeFile;

using orvtest::Definition;
using orvtest::Key;
using orvtest::Seg;

class XfileTest : public ::testing::Test {
protected:
    // Starts from default settings whatever ran before, and replaces the platform sleep with a
    // function that returns at once, so waits inside the library do not slow the tests.
    void SetUp() override {
        ResetLibrarySettings();
        platform::set_sleep_function([](std::uint32_t) {});
        path_ = dir_.file("table.orv");
    }
    // A file left open would stay registered and disturb the next test, so each test has to
    // release what it opened. The null pointer takes the test's sleep function out again.
    void TearDown() override {
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u) << "a test left a file open";
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
    // Passing another expected status turns this into a check for a refused open; the file pointer
    // then has no use. The text is printed only if the status differs.
    Cxfile* OpenFile(Cfilehandle* h, std::uint8_t mode = kDefaultHandleOpenMode,
                     Status expect = status::Ok) {
        Cxfile* f = nullptr;
        std::string text;
        EXPECT_EQ(Cxfile::OpenLocal(h, path_, mode, &text, nullptr, &f), expect) << text;
        return f;
    }
    FileDefinition Stat(Cxfile* f, Cfilehandle* h) {
        std::array<std::uint8_t, kFileDefinitionImageSize> image{};
        EXPECT_EQ(f->FileStat(h, image.data(), image.size()), status::Ok);
        return DecodeFileDefinition(image.data(), image.size());
    }

    // The directory is declared before the handles, so it is destroyed after them.
    orvtest::TempDir dir_;
    std::string path_;
    Cfilehandle a_, b_;
    Cfilehandle* A = &a_;
    Cfilehandle* B = &b_;
};

TEST_F(XfileTest, CreateReopenAndFileStatReportTheDefinitionBack) {
    // Segment positions in these layouts count from 1. One set covers files without keys, keys of
    // several segments and the variable, compressed and key-only flags.
    const std::vector<std::pair<const char*, FileDefinition>> layouts = {
        {"no keys", Definition(10, 512, 0, {})},
        {"one key", Definition(100, 512, 0, {{{1, 8, kSegModifiable}}})},
        {"segments and duplicates", Definition(60, 512, 0x0040,
                                               {{{1, 4, 0}},
                                                {{5, 10, kSegDuplicates | kSegModifiable},
                                                 {21, 6, kSegDuplicates | kSegModifiable}},
                                                {{31, 20, kSegDuplicates}}})},
        {"variable part", Definition(40, 512, format::kFileVariable, {{{3, 6, kSegDuplicates}}})},
        {"compressed", Definition(300, 512, format::kFileCompressed, {{{1, 10, 0}}})},
        {"key only", Definition(12, 512, format::kFileKeyOnly, {{{1, 12, 0}}})},
        {"eight segments", Definition(64, 512, 0,
                                      {{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}},
                                       {{5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}}})},
    };
    for (std::uint16_t ps : format::kPageSizes) {
        // The definition is taken by value, so setting its page size below leaves the layouts
        // unchanged for the next round. Each round creates over the file of the round before.
        for (auto [name, def] : layouts) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(ps));
            def.pageSize = ps;
            std::string text;
            ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, &text), status::Ok) << text;
            EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u); // created and closed again
            Cxfile* f = OpenFile(A);
            ASSERT_NE(f, nullptr);
            const FileDefinition back = Stat(f, A);
            EXPECT_EQ(back.recordLength, def.recordLength);
            EXPECT_EQ(back.pageSize, ps);
            EXPECT_EQ(back.keyCount, def.keyCount);
            EXPECT_EQ(back.recordCount, 0u);
            EXPECT_EQ(back.flags, def.flags);
            // A new file has two pages besides one for each key: 2 without keys, 5 with three.
            EXPECT_EQ(back.pageCount, def.keyCount + 2u);
            ASSERT_EQ(back.segments.size(), def.segments.size());
            for (std::size_t i = 0; i < def.segments.size(); ++i) {
                // The definition given to CreateLocal counts positions from 1, while FileStat
                // reports offsets from 0: position 21 comes back as 20.
                EXPECT_EQ(back.segments[i].position, def.segments[i].position - 1) << i;
                EXPECT_EQ(back.segments[i].length, def.segments[i].length) << i;
                EXPECT_EQ(back.segments[i].flags, def.segments[i].flags) << i;
                EXPECT_EQ(back.segments[i].word, 0u) << i;
            }
            std::uint32_t count = 99;
            EXPECT_EQ(f->RecordCount(A, &count), status::Ok);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(f->KeyCount(), def.keyCount);
            EXPECT_EQ(f->PageLimit(), format::PageLimit(ps, f->SlotSize()));
            EXPECT_EQ(f->Release(A), status::Ok);
        }
    }
}

// Checks the figures worked out from a 60-byte record with three keys, of which the second has two
// segments and the last two allow duplicates.
TEST_F(XfileTest, KeyTableAndFileFiguresComeFromTheHeader) {
    const FileDefinition def = Definition(
        60, 1024, 0,
        {{{1, 4, 0}},
         {{5, 10, kSegDuplicates | kSegModifiable}, {21, 6, kSegDuplicates | kSegModifiable}},
         {{31, 20, kSegDuplicates}}});
    ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
    Cxfile* f = OpenFile(A);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->Keys().size(), 3u);
    const CKeyAdmin& k1 = f->Keys()[1];
    EXPECT_EQ(k1.keyNumber, 1);
    // The first key uses segment entry 0 alone, so the second key starts at entry 1.
    EXPECT_EQ(k1.firstSegment, 1);
    // Only keys that allow duplicates are numbered here. Key 1 is therefore the first of them with
    // index 0, key 2 gets 1, and key 0 has none.
    EXPECT_EQ(k1.duplicateIndex, 0);
    EXPECT_EQ(k1.duplicates, 1);
    EXPECT_EQ(k1.modifiable, 1);
    // Segments of 10 and 6 bytes make a 16-byte key, and the entry is 12 bytes larger. A page of
    // 1024 bytes less 12 then holds 1012 / 28 = 36 entries, rounded down.
    EXPECT_EQ(k1.keyLength, 16);
    EXPECT_EQ(k1.entrySize, 28);
    EXPECT_EQ(k1.entriesPerPage, (1024 - 12) / 28);
    EXPECT_EQ(k1.segmentCount, 2);
    EXPECT_EQ(k1.segmentPosition[1], 20);
    EXPECT_EQ(k1.segmentLength[1], 6);
    EXPECT_EQ(f->Keys()[2].duplicateIndex, 1);
    EXPECT_EQ(f->Keys()[0].duplicateIndex, kNoDuplicateIndex);
    EXPECT_EQ(f->DuplicateKeys(), 2);
    // Duplicate links follow the 60 record bytes, 8 for each duplicate key: the first at 60, the
    // second at 68. The slot thus ends at 76, the slot size expected below.
    EXPECT_EQ(f->DuplicateLinkOffset(1), 60);
    EXPECT_EQ(f->DuplicateLinkOffset(2), 68);
    EXPECT_EQ(f->SegmentCount(), 4);
    EXPECT_EQ(f->LongestKey(), 20);
    // The last key covers 20 bytes from position 31, so a record must reach byte 50 to contain all
    // the key segments.
    EXPECT_EQ(f->CoverLength(), 50);
    EXPECT_EQ(f->SlotSize(), 76);
    EXPECT_EQ(f->FixedLength(), 60);
    EXPECT_EQ(f->AddressCycle(), 4194304u);
    f->Release(A);
}

// The full answer for two one-segment keys takes 16 + 2 * 16 = 48 bytes. A smaller buffer gets
// BufferTooSmall but still receives the header and the whole entries that fit, so that status does
// not mean an untouched buffer.
TEST_F(XfileTest, FileStatBufferSizes) {
    ASSERT_EQ(
        Cxfile::CreateLocal(path_, Definition(20, 512, 0, {{{1, 2, 0}}, {{5, 3, 0}}}), 3, nullptr),
        status::Ok);
    Cxfile* f = OpenFile(A);
    std::array<std::uint8_t, 40> image;
    image.fill(0xEE);
    EXPECT_EQ(f->FileStat(A, image.data(), 16), status::BufferTooSmall);
    EXPECT_EQ(format::GetU16(image.data()), 20);
    EXPECT_EQ(format::GetU16(image.data() + 2), 512);
    EXPECT_EQ(image[16], 0xEE); // nothing past the buffer
    image.fill(0xEE);
    EXPECT_EQ(f->FileStat(A, image.data(), 40), status::BufferTooSmall); // room for one entry
    // The header still declares two keys; the size of 32 is what limits decoding to the one entry
    // present.
    const FileDefinition one = DecodeFileDefinition(image.data(), 32);
    ASSERT_EQ(one.segments.size(), 1u);
    EXPECT_EQ(one.segments[0].position, 0);
    EXPECT_EQ(image[32], 0); // the rest of the buffer is zeroed
    EXPECT_EQ(f->FileStat(A, image.data(), 15), status::BufferTooSmall);
    f->Release(A);

    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0, {}), 3, nullptr), status::Ok);
    f = OpenFile(A);
    // Without keys the header is the whole answer, so the same 16 bytes that were too few above
    // are now enough.
    EXPECT_EQ(f->FileStat(A, image.data(), 16), status::Ok);
    f->Release(A);
}

// Creating over an existing file must not touch it until the whole definition has passed. The file
// is compared byte for byte after each refusal, for CreateLocal and for OpenLocal with a
// definition. The slot case sits just past its limit: 507 against 512 - 6 = 506.
TEST_F(XfileTest, RefusedCreationLeavesTheExistingFileUntouched) {
    const FileDefinition good = Definition(20, 512, 0, {{{1, 4, 0}}});
    ASSERT_EQ(Cxfile::CreateLocal(path_, good, 3, nullptr), status::Ok);
    const std::string before = ReadWholeFile(path_);

    struct Case {
        const char* name;
        FileDefinition def;
        Status expect;
    } cases[] = {
        {"9 segments with 512-byte pages",
         Definition(64, 512, 0,
                    {{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}},
                     {{4, 1, 0}, {5, 1, 0}, {6, 1, 0}},
                     {{7, 1, 0}, {8, 1, 0}, {9, 1, 0}}}),
         status::TooManySegments},
        {"segment flags differ in bit 1",
         Definition(20, 512, 0, {{{1, 2, 0}, {3, 2, kSegModifiable}}}), status::SegmentFlagsDiffer},
        {"slot larger than page size - 6", Definition(507, 512, 0, {{{1, 4, 0}}}),
         status::SlotTooLarge},
        {"key of 257 bytes", Definition(300, 4096, 0, {{{1, 200, 0}, {201, 57, 0}}}),
         status::KeyTooLong},
        {"second key fails after the first is fine",
         Definition(20, 512, 0, {{{1, 4, 0}}, {{5, 2, kSegDuplicates}, {7, 2, 0}}}),
         status::SegmentFlagsDiffer},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(Cxfile::CreateLocal(path_, c.def, 3, &text), c.expect) << c.name;
        EXPECT_EQ(ReadWholeFile(path_), before) << c.name;
        Cxfile* f = nullptr;
        EXPECT_EQ(Cxfile::OpenLocal(A, path_, 3, &text, &c.def, &f), c.expect) << c.name;
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(ReadWholeFile(path_), before) << c.name;
    }
    // A limit refused for a new path creates nothing.
    EXPECT_EQ(Cxfile::CreateLocal(dir_.file("new.orv"), cases[0].def, 3, nullptr),
              status::TooManySegments);
    // With no earlier file to protect, a refusal must not leave an empty or partial one behind.
    EXPECT_FALSE(FileExists(dir_.file("new.orv")));
}

// Unlike CreateLocal, which closes the file again, OpenLocal with a definition leaves the new file
// attached to the handle.
TEST_F(XfileTest, OpenWithDefinitionCreatesAndStaysOpen) {
    const FileDefinition def = Definition(20, 1024, 0, {{{1, 4, 0}}});
    Cxfile* f = nullptr;
    ASSERT_EQ(Cxfile::OpenLocal(A, path_, 3, nullptr, &def, &f), status::Ok);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->IsOpen());
    EXPECT_EQ(f->PageSize(), 1024);
    EXPECT_EQ(Stat(f, A).pageCount, 3u);
    // A definition while the file is open is refused.
    Cxfile* g = nullptr;
    EXPECT_EQ(Cxfile::OpenLocal(B, path_, 3, nullptr, &def, &g), status::FileInUse);
    EXPECT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::FileInUse);
    // Both refused calls leave the count at one, so neither of them attached to the open file.
    EXPECT_EQ(f->UseCount(), 1u);
    f->Release(A);
}

// A journal left beside an older file of the same name belongs to that file:
// creating the file anew deletes it, so it is never applied to the new one.
TEST_F(XfileTest, CreatingAFileDeletesAnOldJournal) {
    // Both ways of creating are tried. Each pass starts with a journal on disk and no record file,
    // because the file is removed at the end of the pass.
    const FileDefinition def = Definition(20, 512, 0, {{{1, 4, 0}}});
    for (bool openToCreate : {false, true}) {
        SCOPED_TRACE(openToCreate);
        {
            // The journal object lives only in this block, so just its file on disk is left when
            // the record file is created.
            CRollbackJournal old;
            old.SetRecordFile(path_);
            old.Start(512, 512);
            const std::vector<std::uint8_t> junk(512, 0xEE), other(512, 0x11);
            old.AddChanges(0, junk.data(), other.data(), 12);
            old.AddChanges(1, junk.data(), other.data(), 6);
            ASSERT_EQ(old.Write(false, true), status::Ok);
        }
        Cxfile* f = nullptr;
        if (openToCreate) {
            ASSERT_EQ(Cxfile::OpenLocal(A, path_, 3, nullptr, &def, &f), status::Ok);
        } else {
            ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
            EXPECT_FALSE(std::filesystem::exists(CRollbackJournal::PathFor(path_)));
            f = OpenFile(A);
            ASSERT_NE(f, nullptr);
        }
        // No rollback was counted at open, and the page count is that of a fresh file with one
        // key: 1 + 2 = 3.
        EXPECT_EQ(f->Counters().rollbacks, 0u);
        EXPECT_EQ(Stat(f, A).pageCount, 3u);
        const std::vector<std::uint8_t> record(20, 'r');
        EXPECT_EQ(f->Insert(A, record.data(), 20, 0, true), status::Ok);
        f->Release(A);
        // The journal was filled with 0xEE and 0x11 bytes; four zero bytes at the start of the
        // file show that neither pattern was written there.
        EXPECT_EQ(ReadWholeFile(path_).substr(0, 4), std::string(4, '\0'));
        std::filesystem::remove(path_);
    }
}

// The limit is 259 characters for the whole path, directory included. An empty name and one of 260
// are refused with the text set; exactly 259 works.
TEST_F(XfileTest, BadNamesAnswer11WithTheirText) {
    const FileDefinition def = Definition(20, 512, 0, {{{1, 4, 0}}});
    const std::string tooLong = "/" + std::string(259, 'n');
    // The name is padded by what the directory leaves over, so the total is 259 however long the
    // temporary path is.
    const std::string longest = dir_.path() + "/" + std::string(259 - dir_.path().size() - 1, 'n');
    ASSERT_EQ(longest.size(), 259u);
    for (const std::string& name : {std::string(), tooLong}) {
        std::string text;
        Cxfile* f = nullptr;
        EXPECT_EQ(Cxfile::OpenLocal(A, name, 3, &text, nullptr, &f), status::BadFileName);
        EXPECT_EQ(text, "Bad file name");
        text.clear();
        EXPECT_EQ(Cxfile::CreateLocal(name, def, 3, &text), status::BadFileName);
        EXPECT_EQ(text, "Bad file name");
    }
    EXPECT_EQ(Cxfile::CreateLocal(longest, def, 3, nullptr), status::Ok);
}

// A missing file and a file with foreign content give different statuses. Without a definition,
// OpenLocal does not create the missing file.
TEST_F(XfileTest, OpenFailures) {
    std::string text;
    Cxfile* f = nullptr;
    EXPECT_EQ(Cxfile::OpenLocal(A, dir_.file("missing.orv"), 3, &text, nullptr, &f),
              status::FileNotFound);
    WriteWholeFile(path_, std::string(600, 'x'));
    EXPECT_EQ(Cxfile::OpenLocal(A, path_, 3, &text, nullptr, &f), status::NotRecordFile);
    EXPECT_EQ(f, nullptr);
}

TEST_F(XfileTest, HandlesShareOneFileByExactPath) {
    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    Cxfile* f = OpenFile(A);
    Cxfile* g = nullptr;
    // The same path written another way is the same file.
    ASSERT_EQ(Cxfile::OpenLocal(B, dir_.path() + "/./sub/../table.orv", 3, nullptr, nullptr, &g),
              status::Ok);
    EXPECT_EQ(f, g);
    EXPECT_EQ(f->UseCount(), 2u);
    // The newest handle comes first in the list.
    EXPECT_EQ(f->Handles(), (std::vector<Cfilehandle*>{B, A}));
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 1u);
    // Linux names are case-sensitive: another letter case is another file.
    std::string upper = dir_.file("TABLE.orv");
    Cxfile* u = nullptr;
    // B is still attached to the first file during this failed open. The attachment survives it,
    // as the use count and the release of B below show.
    EXPECT_EQ(Cxfile::OpenLocal(B, upper, 3, nullptr, nullptr, &u), status::FileNotFound);
    f->Release(A);
    EXPECT_EQ(g->UseCount(), 1u);
    EXPECT_TRUE(g->IsOpen());
    g->Release(B);
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
}

// An exclusive open conflicts in both directions: it is refused while another handle has the file,
// and it keeps later handles out even if they ask for ordinary access.
TEST_F(XfileTest, ExclusiveOpensInTheProcess) {
    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    Cxfile* f = OpenFile(A);
    OpenFile(B, kDefaultHandleOpenMode | kOpenExclusive, status::FileInUse);
    EXPECT_EQ(f->UseCount(), 1u);
    f->Release(A);
    f = OpenFile(A, kDefaultHandleOpenMode | kOpenExclusive);
    EXPECT_EQ(f->OpenModeByte(), kDefaultHandleOpenMode | kOpenExclusive);
    OpenFile(B, kDefaultHandleOpenMode, status::FileInUse);
    f->Release(A);
    f = OpenFile(A); // the exclusive open is gone with its file
    f->Release(A);
}

// The CRC mode in force at creation is recorded in the file as flag 0x8000, so the requested
// 0x0040 comes back as 0x8040. Later writes keep the CRCs right even when the process setting is
// 0, otherwise a later open with checking on would fail.
TEST_F(XfileTest, CrcFlagMeansCrcWritesWhateverTheMode) {
    SetCrcModeSetting(2);
    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0x0040, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    SetCrcModeSetting(0);
    Cxfile* f = OpenFile(A);
    EXPECT_EQ(Stat(f, A).flags, 0x8040);
    EXPECT_GE(f->CrcMode(), 1);
    // Changes the header while the setting is 0, so the CRC tested below has to be computed anew
    // by this write.
    ASSERT_EQ(f->SetCurrentDataPage(7), status::Ok);
    f->Release(A);
    const std::string disk = ReadWholeFile(path_);
    const auto* header = reinterpret_cast<const std::uint8_t*>(disk.data());
    EXPECT_TRUE(format::CheckCrc15(header, 512));
    EXPECT_EQ(format::HeaderPage(const_cast<std::uint8_t*>(header)).CurrentDataPage(), 7u);

    // Checked in mode 2: a damaged header answers 206 at open.
    SetCrcModeSetting(2);
    std::string damaged = disk;
    // Flips a single bit of the header without updating its CRC.
    damaged[0x30] ^= 1;
    WriteWholeFile(path_, damaged);
    OpenFile(A, kDefaultHandleOpenMode, status::CrcErrorDisk);
    // Recovery does not check.
    Cxfile* r = OpenFile(A, kDefaultHandleOpenMode | kOpenRecovery);
    ASSERT_NE(r, nullptr);
    r->Release(A);
}

TEST_F(XfileTest, FileWithoutCrcsIsReadWithoutChecks) {
    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    SetCrcModeSetting(3);
    const std::string logPath = dir_.file("orv-errors.log");
    LibraryErrorLog().SetFile(logPath);
    Cxfile* f = OpenFile(A);
    // The process asks for mode 3, but the file was created without CRCs and so runs with 0.
    // Checking it anyway would report errors on sound pages.
    EXPECT_EQ(f->CrcMode(), 0);
    const std::string warning = "Warning: CRC checking not enabled for file " + path_ + "\r\n";
    // The log is polled rather than read once, so the test does not depend on the line being there
    // the moment the open returns.
    EXPECT_TRUE(orvtest::Eventually(
        [&] { return ReadWholeFile(logPath).find(warning) != std::string::npos; }));
    Cxfile* g = OpenFile(B); // shares the open file: no second warning
    EXPECT_EQ(g, f);
    g->Release(B);
    ASSERT_EQ(f->SetCurrentDataPage(5), status::Ok);
    std::uint32_t n = 0;
    EXPECT_EQ(f->RecordCount(A, &n), status::Ok);
    f->Release(A);
    EXPECT_EQ(
        format::GetU16(reinterpret_cast<const std::uint8_t*>(ReadWholeFile(path_).data()) + 4), 1);
    const std::string log = ReadWholeFile(logPath);
    // First and last match are at the same place, so the warning occurs once; that it occurs at
    // all was established above.
    EXPECT_EQ(log.find(warning), log.rfind(warning)); // once
    LibraryErrorLog().SetFile("");
}

TEST_F(XfileTest, FlushModeTimeAndErrorText) {
    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    Cxfile* f = OpenFile(A);
    EXPECT_EQ(f->FlushMode(), 1); // from the process setting
    // The argument and the stored mode differ: 0 becomes 2, 2 becomes 0, and any other value
    // tried, even a negative one, becomes 1. The process setting is not turned round this way, as
    // the last lines of the test show.
    const std::pair<int, int> cases[] = {{0, 2}, {2, 0}, {1, 1}, {7, 1}, {-1, 1}};
    for (auto [arg, stored] : cases) {
        f->SetFlushMode(arg);
        EXPECT_EQ(f->FlushMode(), stored) << arg;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // File times count 100-nanosecond steps from 1601. The constant added is the number of seconds
    // from 1601 to 1970, and ten million steps make a second. The comparison allows ten minutes
    // either way.
    const std::uint64_t nowFileTime =
        (std::chrono::duration_cast<std::chrono::seconds>(now).count() + 11644473600ull) *
        10000000ull;
    const std::uint64_t t = f->GetFileTime();
    EXPECT_GT(t, nowFileTime - 600ull * 10000000ull);
    EXPECT_LT(t, nowFileTime + 600ull * 10000000ull);
    EXPECT_EQ(f->GetErrorText(), "");
    f->Release(A);

    // The process setting is picked up when a file is opened, so the file has to be opened again
    // to see the new value.
    SetFlushModeSetting(0);
    f = OpenFile(A);
    EXPECT_EQ(f->FlushMode(), 0);
    f->Release(A);
}

// Inside a running update the change joins that update and shares its fate: dropped by
// AbortUpdate, kept by EndUpdate. Inside a read it is refused. With no operation running, as in
// other tests here, the same call succeeds by itself.
TEST_F(XfileTest, CurrentDataPageInsideARunningUpdate) {
    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    Cxfile* f = OpenFile(A);
    {
        // The lock is held across the whole series of begin and end calls. The block ends before
        // Release, because the guard refers to the file's own lock and the last release closes the
        // file.
        std::lock_guard<orv::Crwlock> guard(f->FileLock());
        ASSERT_EQ(f->BeginUpdate(), status::Ok);
        EXPECT_EQ(f->SetCurrentDataPage(9), status::Ok);
        EXPECT_EQ(f->AbortUpdate(), status::Ok); // dropped with the update
        ASSERT_EQ(f->BeginRead(), status::Ok);
        EXPECT_EQ(f->SetCurrentDataPage(9), status::NotSupported); // not inside a read
        // Page 2 is the value of the new file, so neither the aborted change nor the refused one
        // left a trace in the header buffer.
        EXPECT_EQ(format::HeaderPage(f->HeaderBuffer()->Data()).CurrentDataPage(), 2u);
        EXPECT_EQ(f->EndRead(), status::Ok);
        ASSERT_EQ(f->BeginUpdate(), status::Ok);
        EXPECT_EQ(f->SetCurrentDataPage(9), status::Ok);
        EXPECT_EQ(f->EndUpdate(false), status::Ok);
    }
    f->Release(A);
    const std::string disk = ReadWholeFile(path_);
    // The value is stored with its halves swapped, so it has to be read with GetSwapped.
    EXPECT_EQ(format::GetSwapped(reinterpret_cast<const std::uint8_t*>(disk.data()) + 0x1E), 9u);
}

} // namespace

namespace {

// Threads share one open file through its own lock and the cache through the
// cache lock: updates of one file are serialised while another file is read.
TEST_F(XfileTest, ThreadsShareFilesAndTheCache) {
    const std::string other = dir_.file("other.orv");
    ASSERT_EQ(Cxfile::CreateLocal(path_, Definition(20, 512, 0, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    ASSERT_EQ(Cxfile::CreateLocal(other, Definition(20, 1024, 0, {{{1, 4, 0}}}), 3, nullptr),
              status::Ok);
    // Room for four 512-byte pages or two of 1024 bytes, so the two files compete for a small
    // cache while the threads run.
    SetCacheByteLimit(2048);
    Cxfile* f = OpenFile(A);
    Cxfile* g = nullptr;
    ASSERT_EQ(Cxfile::OpenLocal(B, other, 3, nullptr, nullptr, &g), status::Ok);

    constexpr int kRounds = 200;
    auto bump = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // The lock must cover everything from BeginUpdate to EndUpdate. Otherwise both threads
            // could read the same counter value and one increment would be lost. A failing ASSERT
            // returns from the lambda, and the guard still unlocks.
            std::lock_guard<orv::Crwlock> guard(f->FileLock());
            ASSERT_EQ(f->BeginUpdate(), status::Ok);
            CPageBuffer* b = nullptr;
            ASSERT_EQ(f->GetPage(2, &b), status::Ok);
            format::PutU16(b->Data() + 100,
                           static_cast<std::uint16_t>(format::GetU16(b->Data() + 100) + 1));
            // Marks the page as changed before the update ends, so that EndUpdate knows it has to
            // be written.
            CPageFile::MarkDirty(b);
            ASSERT_EQ(f->EndUpdate(false), status::Ok);
        }
    };
    auto read = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Starts at 1 so that the 0 expected below must have been stored by the call. The
            // reader takes no lock of its own around it.
            std::uint32_t n = 1;
            ASSERT_EQ(g->RecordCount(B, &n), status::Ok);
            ASSERT_EQ(n, 0u);
        }
    };
    std::thread t1(bump), t2(bump), t3(read);
    // The threads use the files through plain pointers, so all of them must have finished before
    // the handles are released.
    t1.join();
    t2.join();
    t3.join();
    g->Release(B);
    f->Release(A);
    const std::string disk = ReadWholeFile(path_);
    // Page 2 starts at byte 1024, which puts the counter at 1124. Two threads with 200 rounds each
    // must give 400; a smaller number means that an update was lost.
    EXPECT_EQ(format::GetU16(reinterpret_cast<const std::uint8_t*>(disk.data()) + 2 * 512 + 100),
              2 * kRounds);
}

} // namespace
