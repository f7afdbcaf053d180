/*
 * Checks the path of a log message: it is formatted, printed, handed to the event log sink and,
 * depending on its type and id, stored in the dx_log table, from which read_event_log builds a
 * text block. The fixture opens a database before each test, and the tests compare what the sink
 * collected in events_ with the rows read back from the table. Some tests drop the table, refuse
 * inserts or close the database to show that the sink still gets the message when it cannot be
 * stored.
 */
#include "daemon_database.h"
#include "event_log.h"
#include "support/daemon_test_env.h"

#include <atomic>
#include <sqlite3.h>
#include <thread>

namespace {

class EventLogTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        open_daemon_database(15);
        ASSERT_NE(g_database, nullptr);
        ASSERT_TRUE(events_.empty());
    }
    // Rows come in the order they were inserted, each as message|type|id with the id in unsigned
    // decimal: 0xC0000002 reads 3221225474. An empty table gives an empty string.
    std::string Stored() {
        std::string all;
        for (const std::string& row :
             Query("SELECT message || '|' || event_type || '|' || event_id FROM dx_log "
                   "ORDER BY rowid;"))
            all += row + "\n";
        return all;
    }
};

// The default id is replaced by one that fits the type, and type 8 gets the information id. Events
// with the ids 0x40000000 and 0xC0000005 are reported but not stored, while the other information
// ids tried here are stored.
TEST_F(EventLogTest, StoringRules) {
    struct Case {
        std::uint16_t type;
        std::uint32_t id;
        std::uint32_t reported_id;
        const char* stored; // the dx_log row, or empty when not stored
    };
    const Case cases[] = {
        {kEventError, kEventIdDefault, 0xC0000002, "m|1|3221225474\n"},
        {kEventWarning, kEventIdDefault, 0x80000001, "m|2|2147483649\n"},
        {kEventInformation, kEventIdDefault, 0x40000000, ""},
        {kEventInformation, 3, 3, "m|4|3\n"},
        {kEventInformation, 0x40000006, 0x40000006, "m|4|1073741830\n"},
        {kEventError, 0xC0000004, 0xC0000004, "m|1|3221225476\n"},
        {kEventError, 0xC0000005, 0xC0000005, ""},
        {kEventInformation, 0x40000000, 0x40000000, ""},
        {8, kEventIdDefault, 0x40000000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.id);
        Exec("DELETE FROM dx_log;");
        events_.clear();
        log_message_id(c.type, c.id, "%s", "m");
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].message, "m");
        EXPECT_EQ(events_[0].type, c.type);
        EXPECT_EQ(events_[0].id, c.reported_id);
        EXPECT_EQ(Stored(), c.stored);
    }
}

TEST_F(EventLogTest, FrontEndsUseTheirTypesAndDefaultIds) {
    log_error("error %d", 1);
    log_message(kEventWarning, "warning %s", "two");
    log_message(kEventInformation, "info %u", 3u);
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[0].message, "error 1");
    EXPECT_EQ(events_[0].id, kEventIdError);
    EXPECT_EQ(events_[1].message, "warning two");
    EXPECT_EQ(events_[1].id, kEventIdWarning);
    EXPECT_EQ(events_[2].message, "info 3");
    EXPECT_EQ(events_[2].id, kEventIdInformation);
    EXPECT_EQ(Stored(), "error 1|1|3221225474\nwarning two|2|2147483649\n");
}

// The text is cut to 10238 characters before it is used, so output, sink and table agree; the line
// break is added after the cut. "%%" is formatted even without arguments, which makes the first
// text 14 characters long.
TEST_F(EventLogTest, PrintsEachMessageAndCutsLongOnes) {
    const std::string long_text(20000, 'x');
    testing::internal::CaptureStdout();
    log_error("short %%d stays");
    log_error("%s", long_text.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "short %d stays\n" + std::string(10238, 'x') + "\n");
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].message.size(), 10238u);
    EXPECT_EQ(Query("SELECT length(message) FROM dx_log ORDER BY rowid;"),
              (std::vector<std::string>{"14", "10238"}));
}

// One failed insert gives two events: the message and the report of the failure. The report is not
// stored in turn, or the missing table would cause another report without end. It quotes the
// message, so %n has to come through as text there as well.
TEST_F(EventLogTest, FailedPrepareIsLoggedOnceAndNotStored) {
    Exec("DROP TABLE dx_log;");
    log_error("boom %s", "%s%n"); // outside text passed as an argument stays text
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].message, "boom %s%n");
    EXPECT_EQ(events_[1].message,
              "Failed to record log \"boom %s%n\" (prepare) with error 1: no such table: dx_log");
    EXPECT_EQ(events_[1].type, kEventError);
    EXPECT_EQ(events_[1].id, kEventIdLogFailure);
}

// The trigger lets the insert be prepared but makes it fail when it runs; SQLite reports
// RAISE(ABORT) as constraint error 19 with the trigger's own text.
TEST_F(EventLogTest, FailedStepIsLoggedOnceAndNotStored) {
    Exec("CREATE TRIGGER refuse BEFORE INSERT ON dx_log BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END;");
    log_message(kEventWarning, "w");
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].message, "Failed to record log \"w\" (step) with error 19: refused");
    EXPECT_EQ(events_[1].id, kEventIdLogFailure);
    Exec("DROP TRIGGER refuse;");
    EXPECT_EQ(Stored(), "");
}

TEST_F(EventLogTest, ThreadsShareTheConnection) {
    std::atomic<int> reported{0}, failures{0};
    set_event_log_sink([&](const char*, std::uint16_t, std::uint32_t id) {
        ++reported;
        if (id == kEventIdLogFailure)
            ++failures;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                log_error("thread %d entry %d", t, i);
        });
    for (std::thread& th : threads)
        th.join();
    // 4 threads with 50 entries each make 200; a failed insert would add a report of its own and
    // raise this count too.
    EXPECT_EQ(reported.load(), 200);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM dx_log;"), std::vector<std::string>{"200"});
}

TEST_F(EventLogTest, WithoutDatabaseEventsStillReachTheEventLog) {
    close_daemon_database();
    log_error("no db");
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].message, "no db");
    std::string block = "kept";
    // Without a database the block is left as it was, without even the empty frame that an empty
    // table gives.
    read_event_log(block);
    EXPECT_EQ(block, "kept");
}

TEST_F(EventLogTest, EmptyBlock) {
    std::string block;
    read_event_log(block);
    EXPECT_EQ(block, "<log>\r\n</log>\r\n");
}

// An entry is time, message, type and id, separated by tabs and appended to what the block already
// holds. For equal times the later insertion comes first, so 'second' precedes the row inserted
// before it. The entry from three days ago is left out, the leading space is dropped, and quotes
// are not escaped.
TEST_F(EventLogTest, BlockListsRecentEntriesNewestFirstEscaped) {
    const std::string now = Query("SELECT strftime('%s', 'now');").at(0);
    const long long t = std::stoll(now);
    Exec("INSERT INTO dx_log VALUES (" + std::to_string(t - 100) +
         ", ' a<b & \"c\"', 1, 3221225474);");
    Exec("INSERT INTO dx_log VALUES (" + std::to_string(t - 100) + ", 'second', 2, 2147483649);");
    Exec("INSERT INTO dx_log VALUES (" + std::to_string(t - 10) + ", 'newest', 4, 3);");
    Exec("INSERT INTO dx_log VALUES (" + std::to_string(t - 3 * 86400) + ", 'old', 1, 1);");
    std::string block = "x";
    read_event_log(block);
    const std::string a = std::to_string(t - 100), b = std::to_string(t - 10);
    EXPECT_EQ(block, "x<log>\r\n" + b + "\tnewest\t4\t3\r\n" + a + "\tsecond\t2\t2147483649\r\n" +
                         a + "\ta&lt;b &amp; \"c\"\t1\t3221225474\r\n</log>\r\n");
}

TEST_F(EventLogTest, BlockHoldsAtMost500Entries) {
    // SQLite keeps 'now' fixed while one statement runs, so all 600 rows share a second and the
    // insertion order decides which 500 stay: e600 down to e101.
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
         "INSERT INTO dx_log SELECT strftime('%s', 'now'), 'e' || i, 4, 3 FROM n;");
    std::string block;
    read_event_log(block);
    std::size_t lines = 0;
    for (std::size_t pos = 0; (pos = block.find("\r\n", pos)) != std::string::npos; pos += 2)
        ++lines;
    // 500 entries plus the opening and the closing line of the frame.
    EXPECT_EQ(lines, 502u);
    EXPECT_NE(block.find("\te600\t"), std::string::npos);
    EXPECT_EQ(block.find("\te100\t"), std::string::npos);
}

// Unlike an empty table, a failed read leaves out the frame as well, so a caller can tell the two
// apart.
TEST_F(EventLogTest, UnreadableLogIsReportedAndAppendsNothing) {
    Exec("DROP TABLE dx_log;");
    std::string block;
    read_event_log(block);
    EXPECT_EQ(block, "");
    // The error itself, and the failure to store it in the same missing table.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].message,
              "Failed to read log (prepare) with error 1: no such table: dx_log");
    EXPECT_EQ(events_[1].id, kEventIdLogFailure);
}

} // namespace
