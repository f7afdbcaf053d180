#include "daemon_config.h"
#include "daemon_database.h"
#include "event_log.h"
#include "log_mask.h"
#include "mail_sender.h"
#include "mail_settings.h"
#include "mail_status.h"
#include "mail_stylesheet.h"
#include "platform/timing.h"
#include "support/child_process.h"
#include "support/daemon_test_env.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

// The table names only the fields each case checks.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kZeroRow = -210866760000; // a row holding 0, read as a time

class MailSenderTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        platform::set_tick_function([this] { return tick_; });
        platform::set_system_time_function([this] { return now_; });
        now_ = platform::kFileTimeUnixEpochSeconds * platform::kFileTimeTicksPerSecond;
        g_request_folder = "C:\\Suite\\VOZe1\\Browser\\";
    }
    void TearDown() override {
        platform::set_tick_function(nullptr);
        platform::set_system_time_function(nullptr);
        close_mail_sender();
        g_mail_state = kMailUnconfigured;
        g_mail_settings = {};
        g_old_mailer_hooks = {};
        g_request_folder.clear();
        DaemonTest::TearDown();
    }

    // Opens the database and sets the sender up from these settings, with the
    // mail folders below the test folder.
    void InitConfigured(const std::string& extra = "") {
        open_daemon_database(15);
        base_ = (dir_ / "Mail").string();
        init_mail_sender(WriteIni("[QZMail]\nServerUrl=smtp://mail.example\nBasePath=" + base_ +
                                  "\nFileFilter=*.EML\n" + extra));
        ASSERT_EQ(g_mail_state, kMailStopped);
        events_.clear();
    }

    std::vector<std::string> Logged() const {
        std::vector<std::string> out;
        for (const RecordedEvent& e : events_)
            out.push_back(e.message);
        return out;
    }

    std::string Row(const char* name) {
        const std::vector<std::string> rows = Query(
            std::string("SELECT \"value\" FROM dx_config WHERE \"name\" = 'QZMail.") + name + "';");
        return rows.empty() ? "(none)" : rows[0];
    }

    // The current real time in seconds, as SQLite's 'now' sees it.
    static std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

    std::uint32_t tick_ = 1000;
    std::uint64_t now_ = 0;
    std::string base_;
};

struct SettingsCase {
    const char* what;
    const char* section;
    MailSettings expected;
};

TEST_F(MailSenderTest, SettingsWithDefaultsAndClamps) {
    const MailSettings defaults;
    const SettingsCase cases[] = {
        {"defaults", "", defaults},
        {"everything set",
         "ServerUrl=smtps://mail.example:465\nUser=me:pw\nBasePath=C:\\Suite\\QZMail\n"
         "FileFilter=*.EML\nStartTLS=Yes\nVerifyCert=no\nVerifyHost=N\nCleardownPeriod=60\n"
         "CleardownAge=120\nStrict=2\n",
         {"smtps://mail.example:465", "me:pw", "C:\\Suite\\QZMail", "*.EML", true, false, false, 60,
          120, 2}},
        {"lower-case yes, empty no, clamps",
         "StartTLS=y\nVerifyCert=\nVerifyHost=yes\nCleardownPeriod=0\nCleardownAge=-3\nStrict=-5\n",
         {"", "", "", "", true, false, true, 1, 1, 0}},
        {"numbers as the profile functions read them",
         "CleardownPeriod=0x10\nCleardownAge=12abc\nStrict=abc\n",
         {"", "", "", "", false, true, true, 16, 12, 0}},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.what);
        g_mail_settings.server_url = "left over";
        read_mail_settings(WriteIni(std::string("[QZMail]\n") + c.section));
        const MailSettings& s = g_mail_settings;
        EXPECT_EQ(s.server_url, c.expected.server_url);
        EXPECT_EQ(s.user, c.expected.user);
        EXPECT_EQ(s.base_path, c.expected.base_path);
        EXPECT_EQ(s.file_filter, c.expected.file_filter);
        EXPECT_EQ(s.start_tls, c.expected.start_tls);
        EXPECT_EQ(s.verify_cert, c.expected.verify_cert);
        EXPECT_EQ(s.verify_host, c.expected.verify_host);
        EXPECT_EQ(s.cleardown_period, c.expected.cleardown_period);
        EXPECT_EQ(s.cleardown_age, c.expected.cleardown_age);
        EXPECT_EQ(s.strict, c.expected.strict);
    }

    // Text values are cut to 1023 characters.
    read_mail_settings(WriteIni("[QZMail]\nFileFilter=" + std::string(2000, 'x') + "\n"));
    EXPECT_EQ(g_mail_settings.file_filter, std::string(1023, 'x'));
}

TEST_F(MailSenderTest, LoginSecretsNeverReachTheLog) {
    read_mail_settings(WriteIni("[QZMail]\nServerUrl=smtp://relay:r3lay-pw@mail.example:25\n"
                                "User=sender@x.example:s3cret:part\n"));
    log_error("ServerUrl %s, User %s", g_mail_settings.server_url.c_str(),
              g_mail_settings.user.c_str());
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].message,
              "ServerUrl smtp://***@mail.example:25, User sender@x.example:***");
}

TEST_F(MailSenderTest, SuiteRootIsTheRequestFolderUpToItsLastVoze) {
    struct Case {
        const char* request_folder;
        const char* root;
        bool error;
    };
    const Case cases[] = {
        {"C:\\Suite\\VOZe001\\Browser\\", "C:\\Suite\\", false},
        {"C:\\Suite\\voze2\\x\\VOZE3\\r\\", "C:\\Suite\\voze2\\x\\", false},
        {"..\\VOZe1\\Browser\\", "..\\", false},
        {"D:\\Requests\\", "D:\\Requests\\", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_folder);
        events_.clear();
        g_request_folder = c.request_folder;
        init_mail_sender(WriteIni(""));
        EXPECT_EQ(g_mail_root, c.root);
        EXPECT_EQ(Logged(), c.error ? std::vector<std::string>{"QZMail: Failed to find VOZe folder"}
                                    : std::vector<std::string>{});
    }
}

TEST_F(MailSenderTest, SetUpTakesTheStateFromTheSettings) {
    struct Case {
        const char* what;
        const char* section;
        bool old_mailer;   // the take-over finds the old mailer (state 1)
        bool migrate_runs; // the take-over is asked
        int state;
        const char* outbox;
    };
    const Case cases[] = {
        {"nothing set", "", false, true, kMailUnconfigured, ""},
        {"nothing set, old mailer found", "", true, true, kMailOldMailerFound, ""},
        {"only BasePath: nothing is taken over", "BasePath=C:\\Mail\n", true, false,
         kMailUnconfigured, ""},
        {"configured", "ServerUrl=smtp://m.example\nBasePath=C:\\Mail\nFileFilter=*.EML\n", true,
         false, kMailStopped, "C:\\Mail\\Outbox\\"},
        {"a separator is kept", "ServerUrl=smtp://m.example\nBasePath=/srv/mail/\nFileFilter=*\n",
         false, false, kMailStopped, "/srv/mail/Outbox\\"},
        {"a drive alone is kept", "ServerUrl=smtp://m.example\nBasePath=M:\nFileFilter=*\n", false,
         false, kMailStopped, "M:Outbox\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool migrated = false;
        g_old_mailer_hooks.migrate_mail_settings = [&](const std::string&) {
            migrated = true;
            if (c.old_mailer)
                g_mail_state = kMailOldMailerFound;
        };
        g_mail_state = kMailSenderStarted; // set-up starts afresh
        init_mail_sender(WriteIni(std::string("[QZMail]\n") + c.section));
        EXPECT_EQ(migrated, c.migrate_runs);
        EXPECT_EQ(g_mail_state, c.state);
        EXPECT_EQ(g_mail_outbox, c.outbox);
        if (c.state == kMailStopped) {
            const std::string base = g_mail_settings.base_path;
            EXPECT_EQ(g_mail_sent, base + "Sent\\");
            EXPECT_EQ(g_mail_unsent, base + "Unsent\\");
        }
        EXPECT_NE(g_mail_stylesheet, nullptr);
    }
}

TEST_F(MailSenderTest, SetUpCreatesTheStatusRowsOnce) {
    open_daemon_database(15);
    Exec("INSERT INTO dx_config VALUES ('QZMail.Sent', '2024-01-02 03:04:05');");
    init_mail_sender(WriteIni(""));
    EXPECT_EQ(Query("SELECT \"name\" || '=' || \"value\" FROM dx_config ORDER BY \"name\";"),
              (std::vector<std::string>{"QZMail.Active=0", "QZMail.Failed=0",
                                        "QZMail.Sent=2024-01-02 03:04:05", "QZMail.Unsent=0"}));
    EXPECT_TRUE(events_.empty());

    Exec("DROP TABLE dx_config;");
    init_mail_sender(WriteIni(""));
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{
                  "QZMail: Failed to create config with error 1: no such table: dx_config"}));
}

TEST_F(MailSenderTest, ConfigurationLoadRunsTheSetUp) {
    g_configuration_hooks.init_mail_sender = init_mail_sender;
    Load("[Merovane]\nBrowserPath=C:\\Suite\\VOZe7\\Browser\n"
         "[QZMail]\nServerUrl=smtp://m.example\nBasePath=C:\\Suite\\QZMail\nFileFilter=*.EML\n");
    EXPECT_EQ(g_mail_root, "C:\\Suite\\");
    EXPECT_EQ(g_mail_state, kMailStopped);
    EXPECT_EQ(Query("SELECT count(*) FROM dx_config WHERE \"name\" LIKE 'QZMail.%';"),
              std::vector<std::string>{"4"});
}

TEST_F(MailSenderTest, SetActiveStartsAndStops) {
    InitConfigured();
    std::vector<std::string> repointed;
    g_old_mailer_hooks.repoint_print_parameters = [&] { repointed.push_back("repointed"); };

    set_mail_active(true);
    EXPECT_EQ(g_mail_state, kMailSenderStarted);
    const std::vector<std::string> created = {"QZMail: Started",
                                              "QZMail: Created folder \"" + base_ + "\\\"",
                                              "QZMail: Created folder \"" + base_ + "\\Outbox\\\"",
                                              "QZMail: Created folder \"" + base_ + "\\Sent\\\"",
                                              "QZMail: Created folder \"" + base_ + "\\Unsent\\\""};
    EXPECT_EQ(Logged(), created);
    for (const char* folder : {"Outbox", "Sent", "Unsent"})
        EXPECT_TRUE(fs::is_directory(dir_ / "Mail" / folder)) << folder;
    EXPECT_EQ(repointed.size(), 1u);
    // Created folders are kept in the stored log.
    EXPECT_EQ(Query("SELECT count(*) FROM dx_log WHERE event_id = 1073741830;"),
              std::vector<std::string>{"4"});
    EXPECT_NEAR(read_mail_status_time("Active"), UnixNow(), 5);

    // Started already: only the row is renewed.
    events_.clear();
    Exec(
        "UPDATE dx_config SET \"value\" = '2000-01-01 00:00:00' WHERE \"name\" = 'QZMail.Active';");
    set_mail_active(true);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(repointed.size(), 1u);
    EXPECT_NEAR(read_mail_status_time("Active"), UnixNow(), 5);

    set_mail_active(false);
    EXPECT_EQ(g_mail_state, kMailStopped);
    EXPECT_EQ(Logged(), std::vector<std::string>{"QZMail: Stopped"});
    EXPECT_EQ(Row("Active"), "0");

    // Stopped already: the row only; a new start finds the folders there.
    events_.clear();
    set_mail_active(false);
    EXPECT_TRUE(events_.empty());
    set_mail_active(true);
    EXPECT_EQ(Logged(), std::vector<std::string>{"QZMail: Started"});
    EXPECT_EQ(repointed.size(), 2u);
}

TEST_F(MailSenderTest, SetActiveWithoutConfigurationChangesOnlyTheRow) {
    open_daemon_database(15);
    init_mail_sender(WriteIni(""));
    set_mail_active(true);
    EXPECT_EQ(g_mail_state, kMailUnconfigured);
    EXPECT_TRUE(events_.empty());
    EXPECT_NEAR(read_mail_status_time("Active"), UnixNow(), 5);
    set_mail_active(false);
    EXPECT_EQ(Row("Active"), "0");
    EXPECT_TRUE(events_.empty());
}

TEST_F(MailSenderTest, FoldersThatCannotBeCreatedAreReported) {
    open_daemon_database(15);
    const std::string base = (dir_ / "missing" / "Mail").string();
    init_mail_sender(
        WriteIni("[QZMail]\nServerUrl=smtp://m.example\nBasePath=" + base + "\nFileFilter=*\n"));
    events_.clear();
    set_mail_active(true);
    EXPECT_EQ(g_mail_state, kMailSenderStarted);
    std::vector<std::string> expected = {"QZMail: Started"};
    for (const char* folder : {"", "Outbox\\", "Sent\\", "Unsent\\"})
        expected.push_back("QZMail: Could not create folder \"" + base + "\\" + folder +
                           "\" with error 3");
    EXPECT_EQ(Logged(), expected);
}

TEST_F(MailSenderTest, FoldersOnADriveThatMapsNowhereAreNotCreated) {
    open_daemon_database(15);
    unsetenv("MEROVANE_DRIVE_Q");
    init_mail_sender(
        WriteIni("[QZMail]\nServerUrl=smtp://m.example\nBasePath=Q:\\Mail\nFileFilter=*\n"));
    events_.clear();
    set_mail_active(true);
    EXPECT_THAT(Logged(),
                testing::Contains("QZMail: Could not create folder \"Q:\\Mail\\Outbox\\\" "
                                  "with error 3"));
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_FALSE(entry.is_directory()) << entry.path();
}

TEST_F(MailSenderTest, StatusTimes) {
    open_daemon_database(15);
    init_mail_sender(WriteIni(""));
    EXPECT_EQ(read_mail_status_time("Sent"), kZeroRow);
    EXPECT_EQ(last_mail_sent_time(), kZeroRow);

    // Before the daemon sent a mail, the old mailer's last one stands in once
    // the old mailer was found (states 1 to 3).
    g_old_mailer_hooks.find_last_old_mail = [] { return std::int64_t{1600000000}; };
    EXPECT_EQ(last_mail_sent_time(), kZeroRow);
    g_mail_state = kMailOldMailerFound;
    EXPECT_EQ(last_mail_sent_time(), 1600000000);

    write_mail_status_time("Sent", 1700000000);
    EXPECT_EQ(Row("Sent"), "2023-11-14 22:13:20");
    EXPECT_EQ(read_mail_status_time("Sent"), 1700000000);
    EXPECT_EQ(last_mail_sent_time(), 1700000000);

    write_mail_status_time("Failed", -1);
    EXPECT_NEAR(read_mail_status_time("Failed"), UnixNow(), 5);
    write_mail_status_time("Failed", 0);
    EXPECT_EQ(Row("Failed"), "0");
    EXPECT_EQ(read_mail_status_time("Failed"), kZeroRow);

    // A row that is not there.
    EXPECT_EQ(read_mail_status_time("Other"), -1);
    EXPECT_TRUE(events_.empty());

    // Failures are logged.
    Exec("DROP TABLE dx_config;");
    EXPECT_EQ(read_mail_status_time("Sent"), -1);
    write_mail_status_time("Sent", -1);
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{
                  "QZMail: Failed to read config Sent (prepare) with error 1: no such table: "
                  "dx_config",
                  "QZMail: Failed to update config Sent with error 1: no such table: dx_config"}));

    // Without a database: never, and nothing written.
    close_daemon_database();
    events_.clear();
    EXPECT_EQ(read_mail_status_time("Sent"), -1);
    write_mail_status_time("Sent", -1);
    set_mail_active(true);
    EXPECT_TRUE(events_.empty());
}

// Creates a file in the folder; its creation time is now (real time).
void Touch(const fs::path& path, bool read_only = false) {
    std::ofstream(path) << "mail";
    if (read_only)
        fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
}

TEST_F(MailSenderTest, PollStartsStopsAndCleansDown) {
    InitConfigured("CleardownPeriod=10\nCleardownAge=60\n");
    set_mail_active(true); // creates the folders
    set_mail_active(false);
    const fs::path sent = dir_ / "Mail" / "Sent";
    const fs::path unsent = dir_ / "Mail" / "Unsent";
    Touch(sent / "old.EML");
    Touch(unsent / "old.EML", true);
    fs::create_directory(sent / "folder");
    // The clean-down's clock: an hour and a minute from now, so that these
    // files count as older than CleardownAge.
    const std::uint64_t minute = 60 * platform::kFileTimeTicksPerSecond;
    const std::uint64_t real_now =
        (static_cast<std::uint64_t>(UnixNow()) + platform::kFileTimeUnixEpochSeconds) *
        platform::kFileTimeTicksPerSecond;
    now_ = real_now + 61 * minute;
    events_.clear();

    // Stopped, and QZMail.Active says so: nothing changes, the row is read
    // again on every pass.
    bool changed = false;
    poll_mail_sender(changed);
    poll_mail_sender(changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(g_mail_state, kMailStopped);
    EXPECT_TRUE(fs::exists(sent / "old.EML"));

    // A confirmation eight days old does not start it; one six days old does,
    // and the first pass cleans Sent and Unsent at once (read-only files and
    // files changed since they were made too; folders stay).
    Exec("UPDATE dx_config SET \"value\" = datetime('now', '-8 days') WHERE \"name\" = "
         "'QZMail.Active';");
    poll_mail_sender(changed);
    EXPECT_FALSE(changed);
    Exec("UPDATE dx_config SET \"value\" = datetime('now', '-6 days') WHERE \"name\" = "
         "'QZMail.Active';");
    const timespec later[2] = {{0, UTIME_NOW}, {UnixNow() + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sent / "old.EML").c_str(), later, 0), 0);
    tick_ = 5000;
    poll_mail_sender(changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g_mail_state, kMailSenderStarted);
    EXPECT_EQ(Logged(), std::vector<std::string>{"QZMail: Started"});
    EXPECT_FALSE(fs::exists(sent / "old.EML"));
    EXPECT_FALSE(fs::exists(unsent / "old.EML"));
    EXPECT_TRUE(fs::is_directory(sent / "folder"));

    // Later clean-downs follow CleardownPeriod (10 minutes of ticks), by
    // creation time against CleardownAge.
    Touch(sent / "new.EML");
    now_ = real_now + 59 * minute;
    changed = false;
    tick_ = 5000 + 600000 - 1;
    poll_mail_sender(changed);
    EXPECT_FALSE(changed);
    Touch(sent / "due.EML");
    tick_ = 5000 + 600000;
    poll_mail_sender(changed);
    EXPECT_TRUE(fs::exists(sent / "new.EML")); // 59 minutes old
    now_ = real_now + 61 * minute;
    tick_ += 599999;
    poll_mail_sender(changed);
    EXPECT_TRUE(fs::exists(sent / "new.EML")); // not due yet
    tick_ += 1;
    poll_mail_sender(changed);
    EXPECT_FALSE(fs::exists(sent / "new.EML"));
    EXPECT_FALSE(fs::exists(sent / "due.EML"));
    EXPECT_FALSE(changed);

    // Once started and cleaned down, an old confirmation no longer stops it.
    Exec("UPDATE dx_config SET \"value\" = 0 WHERE \"name\" = 'QZMail.Active';");
    poll_mail_sender(changed);
    EXPECT_EQ(g_mail_state, kMailSenderStarted);
    EXPECT_EQ(Logged(), std::vector<std::string>{"QZMail: Started"});

    // Stopping is reported once.
    set_mail_active(false);
    poll_mail_sender(changed);
    EXPECT_TRUE(changed);
    changed = false;
    poll_mail_sender(changed);
    EXPECT_FALSE(changed);
}

TEST_F(MailSenderTest, PollStopsAStartedSenderWithoutARecentConfirmation) {
    InitConfigured();
    set_mail_active(true);
    Exec("UPDATE dx_config SET \"value\" = datetime('now', '-8 days') WHERE \"name\" = "
         "'QZMail.Active';");
    events_.clear();
    bool changed = false;
    poll_mail_sender(changed);
    EXPECT_EQ(g_mail_state, kMailStopped);
    EXPECT_FALSE(changed); // it was never reported as started
    EXPECT_EQ(Logged(), std::vector<std::string>{"QZMail: Stopped"});

    // A poll that cannot read the row counts as no confirmation.
    set_mail_active(true);
    Exec("DROP TABLE dx_config;");
    events_.clear();
    poll_mail_sender(changed);
    EXPECT_EQ(g_mail_state, kMailStopped);
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{
                  "QZMail: Failed to poll config (prepare) with error 1: no such table: dx_config",
                  "QZMail: Stopped"}));
}

// A CleardownAge that reaches back before 1601 keeps every file instead of
// wrapping round to a cut-off in the far future.
TEST_F(MailSenderTest, HugeCleardownAgeKeepsEveryFile) {
    InitConfigured("CleardownAge=2147483647\n");
    set_mail_active(true);
    Touch(dir_ / "Mail" / "Sent" / "a.EML");
    now_ = (static_cast<std::uint64_t>(UnixNow()) + platform::kFileTimeUnixEpochSeconds) *
           platform::kFileTimeTicksPerSecond;
    bool changed = false;
    poll_mail_sender(changed);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(fs::exists(dir_ / "Mail" / "Sent" / "a.EML"));
}

TEST_F(MailSenderTest, CloseStopsAStartedSenderAndFreesTheStyleSheet) {
    InitConfigured();
    close_mail_sender();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(g_mail_stylesheet, nullptr);

    load_mail_stylesheet();
    set_mail_active(true);
    events_.clear();
    close_mail_sender();
    EXPECT_EQ(g_mail_state, kMailStopped);
    EXPECT_EQ(Logged(), std::vector<std::string>{"QZMail: Stopped"});
    EXPECT_EQ(g_mail_stylesheet, nullptr);
}

// Sending a mail holds the lock: a stop from another thread waits for it.
TEST_F(MailSenderTest, StateChangesWaitForTheMailInProgress) {
    InitConfigured();
    set_mail_active(true);
    std::atomic<bool> calling{false};
    std::thread other;
    {
        std::lock_guard<std::mutex> sending(g_mail_lock);
        other = std::thread([&] {
            calling = true;
            set_mail_active(false);
        });
        ASSERT_TRUE(WaitUntil([&] { return calling.load(); }));
        EXPECT_EQ(g_mail_state, kMailSenderStarted);
    }
    other.join();
    EXPECT_EQ(g_mail_state, kMailStopped);
}

} // namespace
