// The timed work of the request-folder loop with the test's own tick count:
// the clean-downs of the stored log and of the request store with its report,
// the FATAL-mode check, the periodic update check and the mail sender's
// upkeep, each on the first pass of the process and then once its period has
// passed, across the tick's wrap too.
#include "daemon_config.h"
#include "daemon_database.h"
#include "daemon_hooks.h"
#include "timed_work.h"

#include "platform/timing.h"

#include "support/daemon_test_env.h"

#include <atomic>

namespace {

constexpr std::uint16_t kError = 1;
constexpr std::uint16_t kInformation = 4;

class TimedWork : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        platform::set_tick_function([this] { return tick_.load(); });
        g_timed_work_timers = {};
        g_first_update_check = true;
        g_request_count = 0;
        g_duplicate_count = 0;
        g_daemon_hooks = {};
        g_configuration_hooks = {};
    }
    void TearDown() override {
        g_daemon_hooks = {};
        g_timed_work_timers = {};
        g_first_update_check = true;
        g_request_count = 0;
        g_duplicate_count = 0;
        platform::set_tick_function(nullptr);
        DaemonTest::TearDown();
    }

    // One pass's timed work at the given tick.
    RequestFolderPass Run(std::uint32_t tick) {
        tick_ = tick;
        RequestFolderPass pass;
        run_timed_work(pass);
        return pass;
    }

    // A stored log entry that many minutes old.
    void LogEntry(const std::string& message, int minutes_old) {
        Exec("INSERT INTO dx_log VALUES (strftime('%s', 'now', '-" + std::to_string(minutes_old) +
             " minutes'), '" + message + "', 1, 1);");
    }
    void StoredRequest(const std::string& guid, int minutes_old) {
        Exec("INSERT INTO dx_requests (guid, created) VALUES ('" + guid + "', datetime('now', '-" +
             std::to_string(minutes_old) + " minutes'));");
    }
    std::vector<std::string> LogMessages() {
        return Query("SELECT message FROM dx_log WHERE event_id = 1 ORDER BY message;");
    }

    std::atomic<std::uint32_t> tick_{0};
};

TEST_F(TimedWork, LogEntriesOlderThanSevenDaysGoOnceADay) {
    Load("");
    LogEntry("old", 10081);
    LogEntry("new", 10079);
    Run(5000);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"new"});

    LogEntry("old again", 10081);
    Run(5000 + 86400000 - 1); // not a day yet
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{"new", "old again"}));
    Run(5000 + 86400000);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"new"});
    EXPECT_TRUE(events_.empty());
}

TEST_F(TimedWork, RequestStoreCleanDownReportsOnlyWhatHappened) {
    Load("[RequestCache]\nCleardownPeriod=10\nCleardownAge=60\n");
    StoredRequest("old", 61);
    StoredRequest("new", 59);
    Run(1000);
    EXPECT_EQ(Query("SELECT guid FROM dx_requests;"), std::vector<std::string>{"new"});
    EXPECT_TRUE(events_.empty()) << "nothing counted: no report";

    g_request_count = 7;
    g_duplicate_count = 2;
    Run(1000 + 599999);
    EXPECT_TRUE(events_.empty()) << "not yet 10 minutes";
    Run(1000 + 600000);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].message, "In the past 10 minutes: 7 requests with 2 duplicates prevented");
    EXPECT_EQ(events_[0].type, kInformation);
    EXPECT_EQ(g_request_count.load(), 0);
    EXPECT_EQ(g_duplicate_count.load(), 0);

    // Duplicates alone are reported too.
    g_duplicate_count = 1;
    Run(1000 + 1200000);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].message, "In the past 10 minutes: 0 requests with 1 duplicates prevented");
}

TEST_F(TimedWork, CleanDownFailuresAreLoggedAndTheWorkGoesOn) {
    Load("");
    Exec("DROP TABLE dx_requests;");
    Exec("DROP TABLE dx_log;");
    int checks = 0;
    g_daemon_hooks.check_for_update = [&](int) {
        ++checks;
        return 200;
    };
    Run(1);
    EXPECT_TRUE(
        HasEvent(kError, "Failed to clear down log entries with error 1: no such table: dx_log"));
    EXPECT_TRUE(
        HasEvent(kError, "Failed to clear down table with error 1: no such table: dx_requests"));
    EXPECT_EQ(checks, 1);
    // Taken as done: not tried again before the period.
    events_.clear();
    Run(2);
    EXPECT_TRUE(events_.empty());
}

TEST_F(TimedWork, UpdateCheckOnTheFirstPassAndEveryCheckPeriod) {
    struct Case {
        const char* what;
        int check_period; // minutes
        std::uint32_t start;
        std::vector<std::uint32_t> later; // ticks of later passes
        int checks;
    };
    const Case cases[] = {
        {"never with CheckPeriod 0", 0, 1000, {1000 + 999999999}, 0},
        {"at the first pass, then every 2 minutes", 2, 1000, {120999, 121000, 240999, 241000}, 3},
        // 4096 ms before the wrap, then 119999 and 120000 ms after the start.
        {"across the tick's wrap", 2, 0xFFFFF000u, {115903, 115904}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_timed_work_timers = {};
        g_first_update_check = true;
        g_check_period = c.check_period;
        std::vector<int> statuses;
        std::vector<bool> first_flags;
        g_daemon_hooks.check_for_update = [&](int status) {
            statuses.push_back(status);
            first_flags.push_back(g_first_update_check);
            return 404;
        };
        Run(c.start);
        for (std::uint32_t tick : c.later)
            Run(tick);
        EXPECT_EQ(static_cast<int>(statuses.size()), c.checks);
        for (int status : statuses)
            EXPECT_EQ(status, 200);
        // The check sees the first-check flag set on its first call only.
        for (std::size_t i = 0; i < first_flags.size(); ++i)
            EXPECT_EQ(first_flags[i], i == 0) << i;
        EXPECT_EQ(g_first_update_check.load(), c.checks == 0);
    }
}

TEST_F(TimedWork, FatalCheckEveryPassAndTheMailUpkeepAsksForARestart) {
    Load("");
    int fatal_checks = 0;
    g_configuration_hooks.check_fatal_mode = [&] { ++fatal_checks; };
    bool changed = false;
    g_daemon_hooks.poll_mail_sender = [&] { return changed; };
    EXPECT_FALSE(Run(1).restart);
    changed = true;
    EXPECT_TRUE(Run(2).restart);
    EXPECT_EQ(fatal_checks, 2);
}

TEST_F(TimedWork, WithoutADatabaseOnlyTheCleanDownsAreLeftOut) {
    Load("");
    close_daemon_database();
    int fatal_checks = 0;
    g_configuration_hooks.check_fatal_mode = [&] { ++fatal_checks; };
    g_request_count = 3;
    Run(1);
    EXPECT_EQ(fatal_checks, 1);
    EXPECT_EQ(g_request_count.load(), 3) << "reported with the next clean-down";
    EXPECT_TRUE(events_.empty());
}

} // namespace
