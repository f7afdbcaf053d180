#include "daemon_config.h"
#include "daemon_database.h"
#include "event_log.h"
#include "log_mask.h"
#include "support/daemon_test_env.h"

#include <optional>
#include <sqlite3.h>

// The table names only the fields each case checks.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct ConfigCase {
    const char* what;
    const char* ini;
    std::optional<std::string> request_folder;
    std::optional<bool> forward;
    std::optional<int> company;
    std::optional<std::int32_t> min_sessions;
    std::optional<std::int32_t> max_sessions;
    std::optional<std::int32_t> idle_sessions;
    std::optional<std::uint32_t> idle_timeout;
    std::optional<std::uint32_t> idle_ms;
    std::optional<std::uint32_t> max_age;
    std::optional<std::int32_t> port;
    std::optional<std::uint32_t> timeout;
    std::optional<int> inet_timeout;
    std::optional<std::int32_t> cleardown_period;
    std::optional<std::int32_t> cleardown_age;
    std::optional<std::int32_t> check_period;
};

using ConfigTest = DaemonTest;

TEST_F(ConfigTest, SettingsTable) {
    const ConfigCase cases[] = {
        {.what = "defaults",
         .ini = "",
         .request_folder = "..\\VOZe1\\Browser\\",
         .forward = false,
         .company = 0,
         .min_sessions = 2,
         .max_sessions = 5,
         .idle_sessions = 1,
         .idle_timeout = 300,
         .idle_ms = 300000,
         .max_age = 1440,
         .port = 2293,
         .timeout = 15,
         .inet_timeout = 30000,
         .cleardown_period = 360,
         .cleardown_age = 10080,
         .check_period = 1440},
        {.what = "separator added",
         .ini = "[Merovane]\r\nBrowserPath=C:\\Requests\r\n",
         .request_folder = "C:\\Requests\\"},
        {.what = "drive only", .ini = "[Merovane]\nBrowserPath=C:\n", .request_folder = "C:"},
        {.what = "slash kept",
         .ini = "[Merovane]\nBrowserPath=C:\\Requests/\n",
         .request_folder = "C:\\Requests/"},
        {.what = "empty folder", .ini = "[Merovane]\nBrowserPath=\n", .request_folder = ""},
        {.what = "https forwards",
         .ini = "[Merovane]\nMerovanePath=https://peer.example/web VOZE=3\n",
         .forward = true,
         .company = 0},
        {.what = "http forwards",
         .ini = "[Merovane]\nMerovanePath=http://peer.example/web\n",
         .forward = true,
         .company = 0},
        {.what = "capitals are a command line",
         .ini = "[Merovane]\nMerovanePath=HTTP://peer.example VOZE=4\n",
         .forward = false,
         .company = 4},
        {.what = "standard command line",
         .ini = "[Merovane]\nMerovanePath=\"..\\QZUtils\\VW61.exe\" VOZE=1 QZLOGIN=~DX "
                "QZPASS=pw KV01_FILTER=CON: K:QZ KV00\n",
         .forward = false,
         .company = 1},
        {.what = "VOZE without a blank before it",
         .ini = "[Merovane]\nMerovanePath=run.exe xVOZE=7\n",
         .company = 0},
        {.what = "min above 16",
         .ini = "[Merovane]\nMinSessions=20\nMaxSessions=3\n",
         .min_sessions = 16,
         .max_sessions = 16},
        {.what = "max below min",
         .ini = "[Merovane]\nMinSessions=3\nMaxSessions=2\n",
         .min_sessions = 3,
         .max_sessions = 3},
        {.what = "idle above max",
         .ini = "[Merovane]\nIdleSessions=9\nMaxSessions=5\n",
         .idle_sessions = 5},
        {.what = "negatives",
         .ini = "[Merovane]\nMinSessions=-4\nIdleSessions=-1\nMaxSessions=40\n",
         .min_sessions = 0,
         .max_sessions = 16,
         .idle_sessions = 0},
        {.what = "idle timeout raised",
         .ini = "[Merovane]\nIdleTimeout=10\nMaxAge=5\n",
         .idle_timeout = 30,
         .idle_ms = 30000,
         .max_age = 30},
        {.what = "negative idle timeout is large, its wait capped",
         .ini = "[Merovane]\nIdleTimeout=-1\nMaxAge=-2\n",
         .idle_timeout = 0xFFFFFFFFu,
         .idle_ms = 0x7FFFFFFFu,
         .max_age = 0xFFFFFFFEu},
        {.what = "idle timeout whose milliseconds would wrap",
         .ini = "[Merovane]\nIdleTimeout=4294968\n",
         .idle_timeout = 4294968,
         .idle_ms = 0x7FFFFFFFu},
        {.what = "timeout raised",
         .ini = "[Server]\nTimeout=0\n",
         .timeout = 1,
         .inet_timeout = 2000},
        {.what = "negative timeout",
         .ini = "[Server]\nTimeout=-1\n",
         .timeout = 0xFFFFFFFFu,
         .inet_timeout = 0},
        {.what = "largest HTTP timeout",
         .ini = "[Server]\nTimeout=1073741\n",
         .inet_timeout = 2147482000},
        {.what = "HTTP timeout past the signed range",
         .ini = "[Server]\nTimeout=1073742\n",
         .inet_timeout = 0},
        {.what = "HTTP timeout that would wrap to a small number",
         .ini = "[Server]\nTimeout=2147484\n",
         .inet_timeout = 0},
        {.what = "port kept as read", .ini = "[Server]\nPort=70000\n", .port = 70000},
        {.what = "hex port", .ini = "[Server]\nPort=0x8000\n", .port = 32768},
        {.what = "clean-down raised",
         .ini = "[RequestCache]\nCleardownPeriod=0\nCleardownAge=-3\n",
         .cleardown_period = 1,
         .cleardown_age = 1},
        {.what = "negative check period",
         .ini = "[UpdateCheck]\nCheckPeriod=-5\n",
         .check_period = 0},
        {.what = "check period off", .ini = "[UpdateCheck]\nCheckPeriod=0\n", .check_period = 0},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.ini);
        if (c.request_folder) {
            EXPECT_EQ(g_request_folder, *c.request_folder);
        }
        if (c.forward) {
            EXPECT_EQ(g_forward_mode, *c.forward);
        }
        if (c.company) {
            EXPECT_EQ(g_default_company, *c.company);
        }
        if (c.min_sessions) {
            EXPECT_EQ(g_min_sessions, *c.min_sessions);
        }
        if (c.max_sessions) {
            EXPECT_EQ(g_max_sessions, *c.max_sessions);
            EXPECT_EQ(g_daemon_slots.size(), static_cast<std::size_t>(*c.max_sessions));
        }
        if (c.idle_sessions) {
            EXPECT_EQ(g_idle_sessions, *c.idle_sessions);
        }
        if (c.idle_timeout) {
            EXPECT_EQ(g_idle_timeout, *c.idle_timeout);
        }
        if (c.idle_ms) {
            EXPECT_EQ(idle_timeout_ms(), *c.idle_ms);
        }
        if (c.max_age) {
            EXPECT_EQ(g_max_age, *c.max_age);
        }
        if (c.port) {
            EXPECT_EQ(g_port, *c.port);
        }
        if (c.timeout) {
            EXPECT_EQ(g_timeout, *c.timeout);
        }
        if (c.inet_timeout) {
            EXPECT_EQ(g_inet_timeout, *c.inet_timeout);
        }
        if (c.cleardown_period) {
            EXPECT_EQ(g_cleardown_period, *c.cleardown_period);
        }
        if (c.cleardown_age) {
            EXPECT_EQ(g_cleardown_age, *c.cleardown_age);
        }
        if (c.check_period) {
            EXPECT_EQ(g_check_period, *c.check_period);
        }
        release_configuration();
        close_daemon_database();
    }
}

TEST_F(ConfigTest, TextSettingsAndDefaults) {
    Load("");
    EXPECT_EQ(g_runtime_command, "");
    EXPECT_EQ(g_xsl_script_path, "..\\QZProgs\\QZPKV01A.XSL");
    EXPECT_EQ(g_update_url, kDefaultUpdateUrl);
    EXPECT_EQ(g_crypt_key_length, 0);
    release_configuration();
    close_daemon_database();

    Load("[merovane]\nxslscriptpath = \"C:\\x.xsl\"\n[UpdateCheck]\nUpdateUrl=https://u.test/p\n");
    EXPECT_EQ(g_xsl_script_path, "C:\\x.xsl");
    EXPECT_EQ(g_update_url, "https://u.test/p");
}

TEST_F(ConfigTest, CreatesTheWakeEventAndEmptySlots) {
    Load("[Merovane]\nMaxSessions=7\n");
    ASSERT_NE(g_wake_event, nullptr);
    EXPECT_FALSE(g_wake_event->IsSet());
    ASSERT_EQ(g_daemon_slots.size(), 7u);
    for (CDaemonSlot* slot : g_daemon_slots)
        EXPECT_EQ(slot, nullptr);
    release_configuration();
    EXPECT_EQ(g_wake_event, nullptr);
    EXPECT_TRUE(g_daemon_slots.empty());
}

TEST_F(ConfigTest, DatabaseUsesTimeoutAndHasTheSchema) {
    Load("[Server]\nTimeout=0\n");
    ASSERT_NE(g_database, nullptr);
    EXPECT_EQ(Query("PRAGMA busy_timeout;"), std::vector<std::string>{"1000"});
    EXPECT_EQ(Query("SELECT name FROM sqlite_master ORDER BY name;"),
              (std::vector<std::string>{"dx_config", "dx_log", "dx_log_by_time", "dx_requests",
                                        "dx_requests_by_created", "sqlite_autoindex_dx_config_1",
                                        "sqlite_autoindex_dx_requests_1"}));
    EXPECT_TRUE(events_.empty());
}

TEST_F(ConfigTest, HooksRunInTheirPlaces) {
    std::vector<std::string> calls;
    g_configuration_hooks.check_fatal_mode = [&] {
        calls.push_back(g_database ? "fatal with database" : "fatal without database");
    };
    g_configuration_hooks.init_mail_sender = [&](const std::string& ini) {
        calls.push_back("mail " + std::filesystem::path(ini).filename().string());
    };
    Load("");
    EXPECT_EQ(calls, (std::vector<std::string>{"fatal with database", "mail Dorvex.ini"}));
}

TEST_F(ConfigTest, DirectoryNamedLikeTheDatabaseIsReportedAndStartUpGoesOn) {
    std::filesystem::create_directory(dir_ / "Dorvex.db");
    Load("[Merovane]\nMaxSessions=3\n");
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_[0].message,
              "Failed to open database \"Dorvex.db\" with error 14: unable to open database file");
    EXPECT_EQ(events_[0].type, kEventError);
    // Each failure is reported once, with the failure to store it in the broken
    // connection; nothing loops.
    ASSERT_EQ(events_.size(), 4u);
    EXPECT_EQ(events_[1].id, kEventIdLogFailure);
    EXPECT_EQ(events_[2].message,
              "Failed to initialise table with error 21: unable to open database file");
    EXPECT_EQ(events_[3].id, kEventIdLogFailure);
    ASSERT_NE(g_wake_event, nullptr);
    EXPECT_EQ(g_daemon_slots.size(), 3u);
    std::string block;
    read_event_log(block);
    EXPECT_EQ(block, "");
}

struct KeyCase {
    const char* text;
    int length;
    std::array<std::uint8_t, 16> key;
    bool malformed;
};

TEST(CryptKey, DerivationTable) {
    const KeyCase cases[] = {
        {"", 0, {}, false},
        {"0123456789abcdefFEDCBA9876543210",
         16,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32,
          0x10},
         false},
        {"0123456789abcdef0123456789abcde", // 31 digits: 15 bytes, the last stays zero
         15,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
          0x00},
         true},
        {"0G", 1, {0xFF}, true},
        {"G0", 1, {0xF0}, true},
        {"5G", 1, {0x4F}, true},
        {"GG", 1, {0xEF}, true},
        {"7", 0, {}, true},
        {"abcd", 2, {0xAB, 0xCD}, false},
        {"00112233445566778899aabbccddeeff01",
         16,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
          0xFF},
         true},
    };
    for (const KeyCase& c : cases) {
        std::array<std::uint8_t, 16> key{};
        EXPECT_EQ(derive_crypt_key(c.text, key), c.length) << c.text;
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(crypt_key_is_malformed(c.text), c.malformed) << c.text;
    }
}

TEST(CryptKey, BytesBeyondThePairsKeepTheirValue) {
    std::array<std::uint8_t, 16> key;
    key.fill(0x55);
    EXPECT_EQ(derive_crypt_key("0102", key), 2);
    EXPECT_EQ(key[0], 0x01);
    EXPECT_EQ(key[1], 0x02);
    EXPECT_EQ(key[2], 0x55);
}

TEST_F(ConfigTest, BadCryptKeyIsUsedAndWarnedOnceAndStored) {
    Load("[Web]\nCryptKey=0GA1\n");
    EXPECT_EQ(g_crypt_key_length, 2);
    EXPECT_EQ(g_crypt_key[0], 0xFF);
    EXPECT_EQ(g_crypt_key[1], 0xA1);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, kEventWarning);
    EXPECT_EQ(events_[0].message.find("0GA1"), std::string::npos);
    EXPECT_EQ(Query("SELECT event_type FROM dx_log;"), std::vector<std::string>{"2"});
}

TEST_F(ConfigTest, GoodCryptKeyIsNotWarned) {
    Load("[Web]\nCryptKey=000102030405060708090a0b0c0d0e0f\n");
    EXPECT_EQ(g_crypt_key_length, 16);
    EXPECT_EQ(g_crypt_key[15], 0x0F);
    EXPECT_TRUE(events_.empty());
}

TEST_F(ConfigTest, RuntimePasswordAndKeyNeverReachTheLog) {
    Load("[Merovane]\nMerovanePath=\"run.exe\" VOZE=1 QZLOGIN=~DX QZPASS=hunter22 KV00\n"
         "[Web]\nCryptKey=6b6579206b6579206b6579206b657921\n");
    testing::internal::CaptureStdout();
    log_error("Could not start %s", g_runtime_command.c_str());
    log_error("password %s, key %s", "hunter22", "6b6579206b6579206b6579206b657921");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Could not start \"run.exe\" VOZE=1 QZLOGIN=~DX QZPASS=*** KV00\n"
                   "password ***, key ***\n");
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].message, "Could not start \"run.exe\" VOZE=1 QZLOGIN=~DX QZPASS=*** KV00");
    EXPECT_EQ(events_[1].message, "password ***, key ***");
    EXPECT_EQ(Query("SELECT message FROM dx_log ORDER BY rowid;"),
              (std::vector<std::string>{events_[0].message, events_[1].message}));
}

TEST_F(ConfigTest, UrlPasswordsNeverReachTheLog) {
    Load("[Merovane]\nMerovanePath=https://fw:Forw%40rd1@upstream.test/raw\n"
         "[UpdateCheck]\nUpdateUrl=https://site:Upd8te!@updates.test/updates.php\n");
    testing::internal::CaptureStdout();
    log_error("Forwarding to %s", g_runtime_command.c_str());
    log_error("Update Check: Could not connect to \"%s\" with error %d", g_update_url.c_str(),
              12029);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::vector<std::string> expected = {
        "Forwarding to https://fw:***@upstream.test/raw",
        "Update Check: Could not connect to \"https://site:***@updates.test/updates.php\" with "
        "error 12029"};
    EXPECT_EQ(out, expected[0] + "\n" + expected[1] + "\n");
    ASSERT_EQ(events_.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(events_[i].message, expected[i]);
    EXPECT_EQ(Query("SELECT message FROM dx_log ORDER BY rowid;"), expected);
}

TEST_F(ConfigTest, RuntimeCommandLineIsNotTakenForAUrl) {
    Load("[Merovane]\nMerovanePath=\"run.exe\" VOZE=1 http://a:b@c\n");
    EXPECT_EQ(mask_secrets("a:b@c"), "a:b@c");
}

} // namespace
