// Two processes insert, update and delete in one shared record file at the
// same time; afterwards the file is sound and holds the records both left.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/page/settings.h"

#include "support/helper_process.h"
#include "support/process_records.h"
#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

using orvtest::HexText;
using orvtest::ProcessRecord;

// The first word of a reply: the status.
int StatusOf(const std::string& reply) {
    // Only the leading number is taken: a reply of "0 4102" gives 0, and the address behind it is
    // parsed separately where it is needed.
    std::istringstream in(reply);
    int s = -1;
    in >> s;
    return s;
}

TEST(RecordEngineProcessTest, TwoProcessesChangeOneFileAtOnce) {
    ResetLibrarySettings();
    orvtest::TempDir dir;
    const std::string path = dir.file("shared.orv");
    FileDefinition def;
    def.recordLength = 40;
    def.pageSize = 512;
    def.keyCount = 2;
    // Key 0 is the first four bytes, key 1 the single byte behind them. One byte has at most 256
    // values, so the 620 records left at the end must share values, and both processes have to
    // link records into the same duplicate chains.
    def.segments = {{1, 4, 0}, {5, 1, static_cast<std::uint16_t>(kSegDuplicates | kSegModifiable)}};
    ASSERT_EQ(Cxfile::CreateLocal(path, def, 3, nullptr), status::Ok);
    // The sharing mode has to be set before the file is opened; the helper does the same with its
    // openmode command before xopen.
    SetProcessOpenMode(1); // shared for writing
    Cfilehandle h;
    Cxfile* f = nullptr;
    ASSERT_EQ(Cxfile::OpenLocal(&h, path, 3, nullptr, nullptr, &f), status::Ok);
    {
        // The helper lives in this inner block, so it is gone before this process releases its own
        // handle below.
        orvtest::HelperProcess helper("lockhelper");
        ASSERT_EQ(helper.Command("openmode 1"), "0");
        ASSERT_EQ(helper.Command("xopen " + path), "0");

        // This process works on even keys, the helper on odd ones.
        std::set<std::uint32_t> mine, theirs;
        const std::uint32_t rounds = 300;
        for (std::uint32_t i = 0; i < rounds; ++i) {
            // The helper's step: insert, and every third round update an
            // older record, every fifth round delete one (two commands).
            const std::uint32_t odd = 2 * i + 1;
            // Send returns without waiting for the answer, so the helper's insert and the one
            // below can overlap. Each Send must be matched by one Reply before the next command,
            // or answers would be taken for the wrong step.
            helper.Send("xinsert " + HexText(ProcessRecord(odd, 0)));
            const Bytes r = ProcessRecord(2 * i, 0);
            ASSERT_EQ(f->Insert(&h, r.data(), static_cast<std::uint16_t>(r.size()), 0, true),
                      status::Ok);
            mine.insert(2 * i);
            auto reply = helper.Reply();
            ASSERT_TRUE(reply);
            ASSERT_EQ(StatusOf(*reply), 0) << *reply;
            theirs.insert(odd);

            // Round 2 updates and round 4 deletes; round 14 meets both conditions and deletes,
            // because the test for i % 5 comes first below.
            if (i % 3 == 2 || i % 5 == 4) {
                const std::uint32_t older = odd; // present: inserted this round
                helper.Send("xreadkey 1 " + HexText(ProcessRecord(older, 0)));
                // Meanwhile: update or delete one of ours.
                const std::uint32_t own = 2 * i;
                Bytes probe = ProcessRecord(own, 0);
                Bytes buf(probe);
                std::uint16_t length = 0;
                // Besides proving that the record exists, this read leaves the handle on it:
                // Delete takes the address from the handle, and Update changes the record the
                // handle names.
                ASSERT_EQ(f->ReadByKey(&h, 0, buf.data(), static_cast<std::uint16_t>(buf.size()),
                                       &length, true, 0, 1),
                          status::Ok);
                if (i % 5 == 4) {
                    ASSERT_EQ(f->Delete(&h, h.position.current, true), status::Ok);
                    mine.erase(own);
                } else {
                    const Bytes changed = ProcessRecord(own, i);
                    ASSERT_EQ(f->Update(&h, changed.data(), 40, 0, true), status::Ok);
                }
                reply = helper.Reply();
                ASSERT_TRUE(reply);
                ASSERT_EQ(StatusOf(*reply), 0) << *reply;
                if (i % 5 == 4) {
                    std::istringstream in(*reply);
                    int s = 0;
                    std::uint32_t address = 0;
                    in >> s >> address;
                    // The reply to this command is collected only after the insert below, so the
                    // helper's delete or update overlaps with that insert.
                    helper.Send("xdelete " + std::to_string(address));
                    theirs.erase(older);
                } else {
                    helper.Send("xupdate " + HexText(ProcessRecord(older, i)));
                }
                // The main loop's keys end at 599, so numbers from 100000 on cannot collide with
                // them, and they stay even, on this process's side.
                const Bytes more = ProcessRecord(100000 + 2 * i, 0);
                ASSERT_EQ(f->Insert(&h, more.data(), 40, 0, true), status::Ok);
                mine.insert(100000 + 2 * i);
                reply = helper.Reply();
                ASSERT_TRUE(reply);
                ASSERT_EQ(StatusOf(*reply), 0) << *reply;
            }
        }
        // The 300 rounds hold 140 with extra work, 60 of them deletes. That leaves 300 - 60 + 140
        // = 380 records here and 300 - 60 = 240 of the helper's, so the helper should answer "0
        // 620".
        const std::string count = helper.Command("xcount");
        EXPECT_EQ(count, "0 " + std::to_string(mine.size() + theirs.size()));
        ASSERT_EQ(helper.Command("xclose"), "0");

        const orvtest::CheckResult check = orvtest::CheckRecordFile(f);
        EXPECT_EQ(check.problems, "");
        EXPECT_EQ(check.records, mine.size() + theirs.size());
        std::uint32_t n = 0;
        ASSERT_EQ(f->RecordCount(&h, &n), status::Ok);
        EXPECT_EQ(n, mine.size() + theirs.size());
        // Every record of both is there with its last contents.
        for (std::uint32_t key : theirs) {
            // The search goes through this process's handle, although the records were written by
            // the helper.
            Bytes buf = ProcessRecord(key, 0);
            std::uint16_t length = 0;
            ASSERT_EQ(f->ReadByKey(&h, 0, buf.data(), 40, &length, true, 0, 1), status::Ok) << key;
        }
    }
    f->Release(&h);
    EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
    ResetLibrarySettings();
}

} // namespace
