/*
 * Writes events through EventSource and reads them back through EventLog, using a fresh temporary
 * folder for each test. The checks cover both the parsed records and the raw line in the log, so a
 * change of file format shows up even if reader and writer still agree.
 */
#include "platform/event_log.h"

#include "support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

TEST(EventLog, RecordsAreAppendedOneALine) {
    TempFolder dir;
    platform::EventSource source;
    ASSERT_EQ(platform::EventSource::Register(dir.path(), "ORVS", source), 0u);
    ASSERT_EQ(source.Report(1, 0, 0xC0000002, "bob", "first\nsecond\tcolumn \\ end"), 0u);
    ASSERT_EQ(source.Report(4, 2, 0x40000000, "", "info"), 0u);
    // A damaged line (cut short) is skipped by readers.
    {
        // The stream closes at the end of this block, so the bad line is in the file before the
        // next report is appended.
        std::ofstream log(platform::EventLog::LogPath(dir.path()), std::ios::app);
        log << "garbage without fields\n";
    }
    ASSERT_EQ(source.Report(2, 0, 0x80000001, "bob", "warn"), 0u);
    std::vector<platform::EventRecord> records;
    ASSERT_EQ(platform::EventLog::Read(dir.path(), records), 0u);
    // Four lines are in the file, but only the three reported events count; "warn" shows that
    // reading goes on past the bad line.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].source, "ORVS");
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].id, 0xC0000002u);
    EXPECT_EQ(records[0].user, "bob");
    EXPECT_EQ(records[0].text, "first\nsecond\tcolumn \\ end");
    EXPECT_EQ(records[1].category, 2);
    EXPECT_EQ(records[2].text, "warn");
    std::ifstream log(platform::EventLog::LogPath(dir.path()));
    std::string line;
    std::getline(log, line);
    // The search starts at the tab before the source because other text precedes it on the line.
    EXPECT_NE(line.find("\tORVS\t1\t0\t0xC0000002\tbob\tfirst\\nsecond\\tcolumn \\\\ end"),
              std::string::npos)
        << line;
}

TEST(EventLog, SourceNamesMustBePlain) {
    TempFolder dir;
    platform::EventSource source;
    EXPECT_EQ(platform::EventSource::Register(dir.path(), "", source),
              platform::winerr::InvalidParameter);
    EXPECT_EQ(platform::EventSource::Register(dir.path(), "a\nb", source),
              platform::winerr::InvalidParameter);
    // Both registrations failed, so the source was never opened and cannot report.
    EXPECT_EQ(source.Report(1, 0, 1, "", "x"), platform::winerr::InvalidHandle);
    std::vector<platform::EventRecord> records;
    EXPECT_EQ(platform::EventLog::Read(dir.path(), records), 0u); // no log yet: empty
    EXPECT_TRUE(records.empty());
}

} // namespace
