#include "orv/page/rollback_journal.h"

#include "platform/file.h"
#include "platform/file_operations.h"
#include "platform/root_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPage = 512;

Bytes Page(std::uint8_t fill) {
    return Bytes(kPage, fill);
}

std::string Text(const CRollbackJournal::Entry& e) {
    return std::string(reinterpret_cast<const char*>(e.bytes), e.length);
}

class RollbackJournalTest : public ::testing::Test {
protected:
    std::string RecordFile() const { return dir_.file("data.orv"); }
    std::string JournalFile() const { return CRollbackJournal::PathFor(RecordFile()); }

    // A journal of two pages: page 3 changed at 100..103, the header at 20..21.
    void WriteTwoPages(CRollbackJournal& j, bool shared) {
        j.SetRecordFile(RecordFile());
        j.Start(kPage, 4 * kPage);
        Bytes before = Page('b'), after = before;
        std::memcpy(after.data() + 100, "NEW!", 4);
        j.AddChanges(3, before.data(), after.data(), 6);
        Bytes header = Page('h'), changed = header;
        changed[20] = changed[21] = 'X';
        j.AddChanges(0, header.data(), changed.data(), 12);
        ASSERT_EQ(j.Write(false, shared), status::Ok);
    }

    orvtest::TempDir dir_;
};

TEST(RollbackJournal, NameIsTheRecordFilesPlusASuffix) {
    EXPECT_EQ(CRollbackJournal::PathFor("/data/Firm/cust.orv"), "/data/Firm/cust.orv-journal");
}

// Which bytes of a page go to the journal: always the kept first bytes, and
// the run from the first to the last changed byte (joined to the kept bytes
// when it starts close after them).
TEST_F(RollbackJournalTest, EntriesHoldTheKeptBytesAndTheChangedRun) {
    struct Case {
        const char* name;
        std::vector<std::size_t> changed; // offsets changed by the update
        std::vector<std::pair<std::uint16_t, std::uint16_t>> entries; // offset, length
    } cases[] = {
        {"nothing changed", {}, {{0, 6}}},
        {"one byte far in", {300}, {{0, 6}, {300, 1}}},
        {"a run far in", {300, 301, 340}, {{0, 6}, {300, 41}}},
        {"close after the kept bytes", {20}, {{0, 21}}},
        {"inside the kept bytes", {4, 5}, {{0, 6}}},
        {"the last byte", {511}, {{0, 6}, {511, 1}}},
        {"first and last", {7, 511}, {{0, 512}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes before(kPage);
        for (std::size_t i = 0; i < kPage; ++i)
            before[i] = static_cast<std::uint8_t>(i * 7);
        Bytes after = before;
        for (std::size_t at : c.changed)
            after[at] ^= 0xFF;
        CRollbackJournal j;
        j.SetRecordFile(RecordFile());
        j.Start(kPage, 0);
        j.AddChanges(9, before.data(), after.data(), 6);
        ASSERT_EQ(j.Write(false, false), status::Ok);
        ASSERT_EQ(j.Entries().size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const CRollbackJournal::Entry& e = j.Entries()[i];
            EXPECT_EQ(e.page, 9u);
            EXPECT_EQ(e.offset, c.entries[i].first);
            EXPECT_EQ(e.length, c.entries[i].second);
            EXPECT_EQ(0, std::memcmp(e.bytes, before.data() + e.offset, e.length));
        }
    }
}

TEST_F(RollbackJournalTest, AWrittenJournalLoadsUntilItIsRetired) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "private");
        CRollbackJournal writer;
        WriteTwoPages(writer, shared);

        CRollbackJournal reader;
        reader.SetRecordFile(RecordFile());
        ASSERT_TRUE(reader.Load(kPage, true));
        EXPECT_EQ(reader.FileSizeBefore(), 4u * kPage);
        const auto& e = reader.Entries();
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[0].page, 3u);
        EXPECT_EQ(e[0].offset, 0u);
        EXPECT_EQ(Text(e[0]), "bbbbbb");
        EXPECT_EQ(e[1].page, 3u);
        EXPECT_EQ(e[1].offset, 100u);
        EXPECT_EQ(Text(e[1]), "bbbb");
        EXPECT_EQ(e[2].page, 0u);
        EXPECT_EQ(Text(e[2]), std::string(22, 'h')); // joined: 0..21
        // Another page size: not a journal of this file.
        EXPECT_FALSE(reader.Load(1024, true));

        ASSERT_EQ(writer.Retire(false), status::Ok);
        EXPECT_FALSE(reader.Load(kPage, true));
        writer.Remove();
        EXPECT_FALSE(std::filesystem::exists(JournalFile()));
        EXPECT_FALSE(reader.Load(kPage, true));
    }
}

// A journal whose write was cut short or damaged is not complete: loading it
// finds nothing to undo.
TEST_F(RollbackJournalTest, IncompleteJournalsAreNotLoaded) {
    const std::function<void(std::string&)> damages[] = {
        [](std::string& j) { j.resize(j.size() - 1); },             // the last byte missing
        [](std::string& j) { j.resize(70); },                       // cut inside an entry
        [](std::string& j) { j.resize(40); },                       // cut inside the header
        [](std::string& j) { j[j.size() - 2] ^= 0x01; },            // a byte of the header entry
        [](std::string& j) { j[64 + 8] ^= 0x20; },                  // a byte of the first entry
        [](std::string& j) { j[16] ^= 0x01; },                      // the size before the update
        [](std::string& j) { j[24] ^= 0x08; },                      // the byte count of the entries
        [](std::string& j) { j[12] ^= 0x01; },                      // the entry count
        [](std::string& j) { j[0] = 0; },                           // the mark of a journal
    };
    CRollbackJournal writer;
    WriteTwoPages(writer, true);
    writer.Close();
    const std::string whole = orvtest::ReadWholeFile(JournalFile());
    ASSERT_EQ(whole.size(), 64u + (8 + 6) + (8 + 4) + (8 + 22));
    for (std::size_t i = 0; i < std::size(damages); ++i) {
        SCOPED_TRACE(i);
        std::string bytes = whole;
        damages[i](bytes);
        orvtest::WriteWholeFile(JournalFile(), bytes);
        CRollbackJournal reader;
        reader.SetRecordFile(RecordFile());
        EXPECT_FALSE(reader.Load(kPage, true));
        EXPECT_TRUE(reader.Entries().empty());
    }
    orvtest::WriteWholeFile(JournalFile(), whole);
    CRollbackJournal reader;
    reader.SetRecordFile(RecordFile());
    EXPECT_TRUE(reader.Load(kPage, true));
}

// A journal other processes use may be deleted by one of them when it is
// done; the next journal is written under the name again, where it is found.
TEST_F(RollbackJournalTest, ASharedJournalDeletedByAnotherIsWrittenAnew) {
    CRollbackJournal writer;
    WriteTwoPages(writer, true);
    ASSERT_EQ(writer.Retire(false), status::Ok);
    ASSERT_EQ(platform::delete_file(JournalFile()), platform::winerr::Success);
    WriteTwoPages(writer, true);
    CRollbackJournal reader;
    reader.SetRecordFile(RecordFile());
    EXPECT_TRUE(reader.Load(kPage, true));
}

// A journal only this process uses goes through a mapping that grows with it.
TEST_F(RollbackJournalTest, AMappedJournalGrowsForALargeUpdate) {
    CRollbackJournal writer;
    writer.SetRecordFile(RecordFile());
    for (std::uint32_t pages : {2u, 300u, 5u}) {
        SCOPED_TRACE(pages);
        writer.Start(kPage, pages * kPage);
        const Bytes before = Page('o'), after = Page('n');
        for (std::uint32_t p = 1; p <= pages; ++p)
            writer.AddChanges(p, before.data(), after.data(), 6);
        ASSERT_EQ(writer.Write(true, false), status::Ok);
        CRollbackJournal reader;
        reader.SetRecordFile(RecordFile());
        ASSERT_TRUE(reader.Load(kPage, false));
        EXPECT_EQ(reader.Entries().size(), pages);
        EXPECT_EQ(reader.Entries().back().page, pages);
        EXPECT_EQ(Text(reader.Entries().back()), std::string(kPage, 'o'));
        ASSERT_EQ(writer.Retire(true), status::Ok);
        EXPECT_FALSE(reader.Load(kPage, false));
    }
}

TEST_F(RollbackJournalTest, AJournalThatCannotBeMadeIsAnError) {
    CRollbackJournal j;
    j.SetRecordFile(dir_.file("no/such/folder/data.orv"));
    j.Start(kPage, 0);
    const Bytes page = Page(0);
    j.AddChanges(0, page.data(), page.data(), 12);
    EXPECT_EQ(j.Write(false, false), status::FileNotFound);
    EXPECT_NE(j.ErrorText().find("opening"), std::string::npos) << j.ErrorText();
    EXPECT_FALSE(j.Load(kPage, false));
}

// Below a root the journal is written, found and deleted inside it, as the
// record file is; and wherever it lies, a link in the journal's place is
// refused rather than followed into the file it names.
TEST_F(RollbackJournalTest, TheJournalStaysBelowTheRootAndIsNeverALink) {
    namespace fs = std::filesystem;
    const std::string base = fs::canonical(dir_.path()).string();
    const std::string root = base + "/root";
    fs::create_directories(root + "/sub");
    fs::create_directories(base + "/outside");
    fs::create_directory_symlink("../outside", root + "/out");
    orvtest::WriteWholeFile(root + "/victim.orv", "victim");
    fs::create_symlink("victim.orv", root + "/linked.orv-journal");
    auto folder = std::make_shared<platform::RootFolder>();
    ASSERT_EQ(folder->Open(root), platform::winerr::Success);

    auto write = [&](CRollbackJournal& j, const std::string& record,
                     std::shared_ptr<const platform::RootFolder> r) {
        j.SetRecordFile(record, std::move(r));
        j.Start(kPage, kPage);
        const Bytes before = Page('b');
        Bytes after = before;
        after[40] = 'a';
        j.AddChanges(1, before.data(), after.data(), 6);
        return j.Write(true, true);
    };
    CRollbackJournal inside;
    ASSERT_EQ(write(inside, root + "/sub/data.orv", folder), status::Ok);
    EXPECT_TRUE(fs::exists(root + "/sub/data.orv-journal"));
    CRollbackJournal reader;
    reader.SetRecordFile(root + "/sub/data.orv", folder);
    EXPECT_TRUE(reader.Load(kPage, true));
    inside.Remove();
    EXPECT_FALSE(fs::exists(root + "/sub/data.orv-journal"));

    struct Case {
        const char* name;
        std::string record;
        bool rooted;
    };
    const Case refused[] = {
        {"folder swapped for a link out", root + "/out/data.orv", true},
        {"not below the root", base + "/outside/data.orv", true},
        {"link in the journal's place, below the root", root + "/linked.orv", true},
        {"link in the journal's place, no root", root + "/linked.orv", false},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        CRollbackJournal j;
        EXPECT_NE(write(j, c.record, c.rooted ? folder : nullptr), status::Ok);
        EXPECT_FALSE(j.ErrorText().empty());
    }
    EXPECT_TRUE(fs::is_empty(base + "/outside"));
    EXPECT_EQ(orvtest::ReadWholeFile(root + "/victim.orv"), "victim");
    EXPECT_TRUE(fs::is_symlink(root + "/linked.orv-journal"));
}

} // namespace
