// A writer process that dies in the middle of an update of a shared file
// leaves the file torn and its journal complete. Another process that shares
// the file undoes that update before it reads anything: in its next read
// bracket, in its next update bracket, or when it opens the file.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include "support/helper_process.h"
#include "support/process_records.h"
#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

using orvtest::HexText;
using orvtest::ProcessRecord;

std::string Word(const std::string& reply, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n && at != std::string::npos; ++i)
        at = reply.find(' ', at + 1);
    if (at == std::string::npos)
        return {};
    if (n > 0)
        ++at;
    return reply.substr(at, reply.find(' ', at) - at);
}

enum class First { Read, Update, Open };

struct Case {
    const char* name;
    First first; // what the second process does first after the writer died
};

void PrintTo(const Case& v, std::ostream* os) {
    *os << v.name;
}

class JournalProcessTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        path_ = dir_.file("shared.orv");
        FileDefinition def;
        def.recordLength = 40;
        def.pageSize = 512;
        def.keyCount = 2;
        def.segments = {{1, 4, 0},
                        {5, 1, static_cast<std::uint16_t>(kSegDuplicates | kSegModifiable)}};
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
        SetProcessOpenMode(1); // shared for writing
        Cfilehandle h;
        Cxfile* f = nullptr;
        ASSERT_EQ(Cxfile::OpenLocal(&h, path_, 3, nullptr, nullptr, &f), status::Ok);
        for (std::uint32_t k = 0; k < 60; ++k) {
            const Bytes r = ProcessRecord(k, 0);
            ASSERT_EQ(f->Insert(&h, r.data(), 40, 0, true), status::Ok);
        }
        f->Release(&h);
    }
    void TearDown() override {
        ReleasePageCache();
        ResetLibrarySettings();
    }

    orvtest::TempDir dir_;
    std::string path_;
};

TEST_P(JournalProcessTest, ASecondProcessUndoesAKilledWritersUpdateBeforeItReads) {
    const First first = GetParam().first;
    const std::string before = orvtest::ReadWholeFile(path_);
    orvtest::HelperProcess reader("lockhelper");
    ASSERT_EQ(reader.Command("openmode 1"), "0");
    if (first != First::Open) {
        ASSERT_EQ(reader.Command("xopen " + path_), "0");
        // Pages of the record the writer will change are now in its cache.
        ASSERT_EQ(Word(reader.Command("xreadkey 1 " + HexText(ProcessRecord(7, 0))), 0), "0");
    }
    {
        orvtest::HelperProcess writer("lockhelper");
        ASSERT_EQ(writer.Command("openmode 1"), "0");
        ASSERT_EQ(writer.Command("xopen " + path_), "0");
        ASSERT_EQ(Word(writer.Command("xreadkey 1 " + HexText(ProcessRecord(7, 0))), 0), "0");
        // Dies after writing the data and index pages, before the header.
        ASSERT_EQ(writer.Command("xdiebefore page 0"), "0");
        writer.Send("xupdate " + HexText(ProcessRecord(7, 1)));
        EXPECT_FALSE(writer.Reply()); // it ended without answering
    }
    // Half the update is on disk, the mark says so, and the journal is complete.
    const std::string torn = orvtest::ReadWholeFile(path_);
    ASSERT_NE(torn, before);
    EXPECT_EQ(torn.substr(10, 2), std::string("\x00\xC0", 2));
    EXPECT_EQ(torn.substr(12, 500), before.substr(12, 500)); // the header was not written
    ASSERT_TRUE(std::filesystem::exists(CRollbackJournal::PathFor(path_)));

    switch (first) {
    case First::Read: {
        const std::string reply = reader.Command("xreadkey 1 " + HexText(ProcessRecord(7, 0)));
        EXPECT_EQ(Word(reply, 0), "0") << reply;
        EXPECT_EQ(Word(reply, 2), HexText(ProcessRecord(7, 0)));
        EXPECT_EQ(orvtest::ReadWholeFile(path_), before);
        break;
    }
    case First::Open: {
        ASSERT_EQ(reader.Command("xopen " + path_), "0");
        EXPECT_EQ(orvtest::ReadWholeFile(path_), before);
        EXPECT_EQ(reader.Command("xcount"), "0 60");
        break;
    }
    case First::Update: {
        const std::string reply = reader.Command("xinsert " + HexText(ProcessRecord(100, 0)));
        EXPECT_EQ(Word(reply, 0), "0") << reply;
        EXPECT_EQ(reader.Command("xcount"), "0 61");
        break;
    }
    }
    EXPECT_EQ(Word(reader.Command("xcounters"), 4), "rollbacks=1");
    ASSERT_EQ(reader.Command("xclose"), "0");

    // The file is sound and holds record 7 as it was.
    Cfilehandle h;
    Cxfile* f = nullptr;
    ASSERT_EQ(Cxfile::OpenLocal(&h, path_, 3, nullptr, nullptr, &f), status::Ok);
    const orvtest::CheckResult check = orvtest::CheckRecordFile(f);
    EXPECT_EQ(check.problems, "");
    EXPECT_EQ(check.records, first == First::Update ? 61u : 60u);
    Bytes buf = ProcessRecord(7, 0);
    std::uint16_t length = 0;
    ASSERT_EQ(f->ReadByKey(&h, 0, buf.data(), 40, &length, true, 0, 1), status::Ok);
    EXPECT_EQ(buf, ProcessRecord(7, 0));
    f->Release(&h);
}

INSTANTIATE_TEST_SUITE_P(Brackets, JournalProcessTest,
                         ::testing::Values(Case{"ReadBracket", First::Read},
                                           Case{"UpdateBracket", First::Update},
                                           Case{"Open", First::Open}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
